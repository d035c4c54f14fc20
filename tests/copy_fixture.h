// The copy job's tests: what a test can see of a file, and a fixture that
// runs the job over the real file system with the fault layer in between.
// Shared by the tests that hold on every platform and those for Linux alone.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/report.h"
#include "copy/copy_in_use_file.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "tests/test_support.h"
#if !defined(_WIN32)
#include <sys/stat.h>

#include "tests/test_support_linux.h"
#endif

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

namespace fs = std::filesystem;

// The times every test source gets: distinctive, and long past.
inline const testing::FileTimes kSourceTimes = {{1600000001, 123456789}, {1500000003, 987654321}};

// Windows gives a file the archive bit whenever it is written (and Wine
// cannot clear it): where a check expects no archive bit, it leaves that bit
// out there.
inline std::uint32_t Comparable(std::uint32_t attributes) {
#if defined(_WIN32)
  return attributes & ~kAttrArchive;
#else
  return attributes;
#endif
}

// What a test can see of a file.
struct FileState {
  bool exists = false;
  std::string contents;
  std::uint32_t attributes = 0;
  testing::FileTimes times;
#if !defined(_WIN32)
  mode_t mode = 0;        // the permission bits
  std::string dosAttrib;  // user.DOSATTRIB as stored
  std::string dosText;    // its text part, up to the NUL
#endif

  static FileState Of(const std::string& path) {
    using testing::ReadFile;
    FileState s;
    std::error_code ignored;
    const fs::file_status status = fs::symlink_status(path, ignored);
    if (!fs::exists(status)) return s;
    s.exists = true;
    // The times first: on Windows reading may move the access time.
    s.times = testing::TimesOf(path);
    s.attributes = testing::AttributesOf(path);
    if (fs::is_regular_file(status)) s.contents = ReadFile(path);
#if !defined(_WIN32)
    struct stat st {};
    lstat(path.c_str(), &st);
    s.mode = st.st_mode & 07777;
    s.dosAttrib = testing::DosAttrib(path);
    s.dosText = s.dosAttrib.substr(0, s.dosAttrib.find('\0'));
#endif
    return s;
  }
  bool SameTimes(const FileState& o) const {
    return times == o.times;
  }
  // Unchanged: on Linux down to the access time, which the layer keeps by
  // reading with O_NOATIME; on Windows the layer asks the same of the
  // system, which Wine ignores (WindowsJobTest checks it where it can).
  bool Unchanged(const FileState& o) const {
#if defined(_WIN32)
    const bool timesKept = times.written.seconds == o.times.written.seconds &&
                           times.written.nanoseconds == o.times.written.nanoseconds;
    return exists == o.exists && contents == o.contents && attributes == o.attributes &&
           (!exists || timesKept);
#else
    return *this == o;
#endif
  }
  bool operator==(const FileState& o) const {
    bool same = exists == o.exists && contents == o.contents && attributes == o.attributes &&
                (!exists || SameTimes(o));
#if !defined(_WIN32)
    same = same && mode == o.mode && dosAttrib == o.dosAttrib;
#endif
    return same;
  }
};

inline std::ostream& operator<<(std::ostream& os, const FileState& s) {
  if (!s.exists) return os << "(missing)";
  os << s.contents.size() << " bytes, attributes 0x" << std::hex << s.attributes << std::dec
     << ", written " << s.times.written.seconds << "." << s.times.written.nanoseconds;
#if !defined(_WIN32)
  os << ", mode " << std::oct << s.mode << std::dec << ", DOSATTRIB '" << s.dosAttrib << "'";
#endif
  return os;
}

// The two ways a copy's bytes are moved: the kernel moves them where the host can
// (KorCopyRange; Linux), and reads and writes of chunks carry them where it
// refuses (and on Windows, always).
enum class CopyMethod { kKernel, kChunks };
inline const char* NameOf(CopyMethod method) {
  return method == CopyMethod::kKernel ? "kernel" : "chunks";
}
// Whether the kernel moves a copy's bytes here.
inline bool KernelCopiesHere(CopyMethod method) {
  return method == CopyMethod::kKernel && !testing::kWindows;
}
// Makes `services` refuse the kernel's copy where `method` says chunks.
inline void UseMethod(FaultServices& services, CopyMethod method) {
  if (method == CopyMethod::kChunks) services.FailFrom(Service::kCopyRange, 1, kErrorNotSupported);
}
// A call of a service: the moment just before it.
struct Moment {
  Service service;
  std::uint32_t call;
};
// A moment while the copy's bytes are being written: its first bytes are in
// the destination, the rest to come.
inline Moment WhileWritten(CopyMethod method) {
  return KernelCopiesHere(method) ? Moment{Service::kCopyRange, 2} : Moment{Service::kWrite, 2};
}

// One copy job over the real file system, with the fault layer in between.
class CopyTest : public ::testing::Test {
 protected:
  CopyTest()
      : host_(testing::MakeHost(dir_.path().string())),
        services_(*host_),
        ctx_(services_, console_) {}

  std::int32_t Copy(const std::string& source, const std::string& destination,
                    std::uint16_t options = 0) {
    return CopyInUseFile(ctx_, source, destination, options);
  }
  std::string Report(const std::string& source, const std::string& destination,
                     std::int32_t result) {
    StringConsole out;
    Context reportCtx(services_, out);
    reportCtx.LastSystemRc = ctx_.LastSystemRc;
    ReportResult(reportCtx, source, destination, static_cast<std::uint16_t>(result));
    return out.output();
  }
  // A source with distinctive times, hidden and system, and the permission
  // bits `mode` (on Windows: read-only where the owner may not write).
  std::string MakeSource(const std::string& name, std::size_t size, unsigned mode = 0640) {
    const std::string path = dir_ / name;
    testing::WriteFile(path, testing::PatternBytes(size, 7));
    testing::SetTimesOf(path, kSourceTimes);
#if defined(_WIN32)
    const std::uint32_t readOnly = (mode & 0200) == 0 ? kAttrReadOnly : 0;
    testing::SetAttributesOf(path, kAttrHidden | kAttrSystem | readOnly);
#else
    testing::SetDosAttrib(path, "0x6");  // hidden, system
    chmod(path.c_str(), mode);
#endif
    return path;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::HostServices> host_;
  FaultServices services_;
  StringConsole console_;
  Context ctx_;
};

}  // namespace kelvarix
