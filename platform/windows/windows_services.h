// The services on Windows: the operating system's own sharing modes, DOS
// attributes, drive letters and times, reached with the wide (UTF-16) calls;
// the program's UTF-8 texts are converted at each call (windows_paths.h).
//
// The class is defined across files, one concern each: windows_services.cc
// (start, paths, deletion, system values, memory, exit), windows_files.cc
// (opening, reopening, reading, writing), windows_status.cc (status
// records), windows_listings.cc (searches); status_access.h says how a file
// is opened for its attributes, link_rules.h which links a path may lead
// through.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/portable_services.h"
#include "platform/windows/link_rules.h"

namespace kelvarix {

// The Windows layer's record of one search, or of a hold.
struct WindowsSearch {
  // The listed directory, held open without sharing its deletion, so that
  // it cannot be renamed, removed or swapped for a link while it is listed
  // and its entries are removed by path.
  HANDLE directory = INVALID_HANDLE_VALUE;
  HANDLE find = INVALID_HANDLE_VALUE;
  std::wstring path;  // the directory's full path
  std::uint32_t mask = 0;
  bool rootLike = false;  // lists no "." and ".."
  WIN32_FIND_DATAW pending{};
  bool hasPending = false;
  // Not started inside another search (the desktop's): the links on its
  // path are checked.
  bool topLevel = false;
  // A hold (KorHoldDirectory): `path` alone, nothing open, nothing listed.
  bool holds = false;
};

// An open file and the access it was opened with: KorDeleteFile needs to
// know whether the handle may delete.
struct WindowsOpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD access = 0;
  // Reads past the system's cache (FILE_FLAG_NO_BUFFERING): one that
  // gives fewer bytes than asked is the end of the file.
  bool noCache = false;
};

class WindowsServices final : public PortableServices<WindowsSearch, WindowsOpenFile, Refusal> {
 public:
  // Relative paths resolve against the directory the program started in,
  // for the layer's whole life.
  WindowsServices();
  // For tests: relative paths resolve against `startDirectory` (UTF-8).
  explicit WindowsServices(const std::string& startDirectory);
  ~WindowsServices() override;
  WindowsServices(const WindowsServices&) = delete;
  WindowsServices& operator=(const WindowsServices&) = delete;

  // Empty when the layer could find what it needs; else why not.
  const std::string& StartFailure() const { return startFailure_; }

 private:
  using Search = WindowsSearch;
  using OpenFile = WindowsOpenFile;

  // Paths (windows_services.cc): the call path of `path`, once every link
  // on the way may be followed (link_rules.h), the one at its last name
  // when `last` says that the call follows it. `unnamed` when the path
  // names no file, 5 when a link may not be followed. A call that takes a
  // path starts afresh here: no refusal of an earlier call is kept past it.
  // An entry of an open search, or the directory a search lists (or,
  // closed, listed), is found by that search's own path, not checked: its
  // search checked the way to it and holds it open without sharing its
  // deletion, so nothing on that way can become a link meanwhile, and a
  // walk pays no check per entry.
  KorRc Resolve(const KorPath& path, LastName last, KorRc unnamed, std::wstring* callPath) const;
  KorRc ResolveListed(const KorPath& path, KorRc unnamed, std::wstring* full) const;
  static KorRc DeleteDirectoryLink(const std::wstring& target);
  static KorRc DeleteReadOnlyFile(const std::wstring& target);
  // Deletion through a handle that has DELETE access (windows_services.cc).
  static KorRc DeleteOpenFile(HANDLE file);
  // Files (windows_files.cc).
  FileHandle Register(HANDLE file, DWORD access);
  static HANDLE Reopen(HANDLE file, DWORD access, DWORD sharing, KorRc* rc, DWORD flags = 0);
  // Status records (windows_status.cc).
  static KorRc FillStatus(HANDLE file, FileStatus* status);
  static KorRc ApplyStatus(HANDLE file, const FileStatus& status);
  // Searches (windows_listings.cc).
  KorRc StartSearch(const KorPath& pattern, FindAttributes mask, Search* search,
                    FindEntry* first) override;
  static KorRc OpenListedDirectory(Search& search);
  KorRc FetchEntry(Search& search, FindEntry* buffer) override;
  KorRc EndSearch(Search& search) override;
  KorRc Hold(const KorPath& pattern, Search* hold) override;
  // Memory, system values, refusals' words (windows_services.cc); closing
  // (windows_files.cc).
  void* MapBlock(std::uint32_t size) override;
  KorRc UnmapBlock(void* block, std::size_t size) override;
  KorRc SystemValue(std::uint32_t index, std::uint32_t* value) override;
  std::string DescribeRefusal(const Refusal& refusal) const override;
  KorRc CloseFile(OpenFile& file) override;
  // Opens (windows_files.cc).
  KorRc OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode, FileHandle* handle,
                      ActionTaken* actionTaken) override;
  KorRc ReopenFile(OpenFile& origin, OpenAction action, OpenMode mode,
                   FileHandle* newHandle) override;
  KorRc RefusalOfOpen(DWORD error, const std::wstring& target, OpenAction action) const;
  // The services on open files (windows_files.cc, windows_status.cc; the
  // deletion in windows_services.cc).
  KorRc ReadFrom(OpenFile& file, void* buffer, std::uint32_t length,
                 std::uint32_t* bytesRead) override;
  KorRc WriteTo(OpenFile& file, const void* buffer, std::uint32_t length,
                std::uint32_t* bytesWritten) override;
  KorRc MoveRange(OpenFile& from, OpenFile& to, std::uint32_t length,
                  std::uint64_t* moved) override;
  KorRc SkipHoles(OpenFile& first, OpenFile& second, std::uint64_t* passed) override;
  KorRc FlushToMedium(OpenFile& file) override;
  KorRc CarryExtendedAttributes(OpenFile& from, OpenFile& to,
                                std::vector<AttributeLeftOut>* leftOut) override;
  KorRc Seek(OpenFile& file, std::int32_t distance, SeekFrom method,
             std::uint32_t* newPosition) override;
  KorRc StatusOfOpen(OpenFile& file, FileStatus* status) override;
  KorRc StampOpen(OpenFile& file, const FileStatus& status) override;
  KorRc DeleteOpen(OpenFile& file) override;
  // Paths' status (windows_status.cc), the confinement (windows_services.cc).
  // Paths, codes, the process (windows_services.cc).
  KorRc RemoveNamedFile(const KorPath& path) override;
  KorRc RemoveNamedDirectory(const KorPath& path) override;
  KorRc ChangeCurrentDirectory(const KorPath& path) override;
  std::string DescribeCode(KorRc rc) const override;
  void EndProcess(std::uint32_t code) override;
  KorRc StatusOfPath(const KorPath& path, FileStatus* status) override;
  KorRc StampPath(const KorPath& path, const FileStatus& status) override;
  KorRc ConfineJob(JobKind job, OpenFile* source, const KorPath& place) override;
  bool SearchedPath(std::string_view pattern, std::wstring* full) const;

  std::string startFailure_;
  std::wstring startDirectory_;
};

}  // namespace kelvarix
