// The services on Linux: drive paths map onto one directory that stands for
// every drive's root ("/" in production), relative paths resolve against the
// directory the program started in, DOS attributes live in user.DOSATTRIB,
// sharing modes are kept as lock markers (sharing.h).
//
// The class is defined across files, one concern each: linux_services.cc
// (start, paths, deletion, system values, memory, exit), linux_files.cc
// (opening with its sharing checks, opening a handle's file again),
// linux_data.cc (reading, writing, moving, flushing, seeking, closing),
// linux_status.cc (status records), linux_listings.cc (searches).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/interrupts.h"
#include "platform/linux/dos_record.h"
#include "platform/linux/extended_attributes.h"
#include "platform/linux/kernel_copy.h"
#include "platform/linux/path_lookup.h"
#include "platform/linux/sparse_reader.h"
#include "platform/linux/staged_writer.h"
#include "platform/portable_services.h"

namespace kelvarix {

// The Linux layer's record of one search, or of a hold.
struct LinuxSearch {
  int fd = -1;           // the listed directory; -1 for a hold
  struct statx self {};  // the listed directory's own status, or the held one's when held
  std::uint32_t mask = 0;
  std::vector<std::string> names;  // "." and ".." first (unless a root), then sorted
  std::size_t next = 0;
  // A hold (KorHoldDirectory): the directory that holds the held one's
  // name (its holder), and that name, so that the held directory is
  // searched and removed without its path being looked up again.
  bool holds = false;
  int holder = -1;
  std::string holderName;
};

// The Linux layer's record of one open file.
struct LinuxOpenFile {
  int fd = -1;
  // A readable descriptor of the same file that carries the open's sharing
  // record: `fd` itself, or a second one for a write-only open.
  int recordFd = -1;
  OpenMode mode;
  std::unique_ptr<SparseReader> reader;  // a handle that reads
  std::unique_ptr<StagedWriter> writer;  // a write-only handle
  // The directory where the file was found or created, and its name
  // there: what KorDeleteFile removes, and a way back to the file where
  // /proc is not mounted. Owned by the handle.
  int directory = -1;
  std::string name;
  DataSeen dataSeen;  // a source's data, for KorCopyRange
  // The open this handle comes from created the file: a flush makes its
  // name in `directory` durable too.
  bool created = false;
  // A handle of this line created or emptied the file: its content is
  // the caller's, and a stamp gives it the record's owner and group.
  bool rewritten = false;
  // For a status handle of a file written through a handle of its line: a
  // duplicate of the writer's descriptor, held from the writer's open to
  // this handle's close, through which the last steps (the extended
  // attributes, the stamp, the flushes) reach the file without opening it
  // again, whatever mode the stamp gives it (0004 lets its owner open it
  // for nothing). The writer's record of its sharing is not on it.
  int lastStepsFd = -1;
  // A handle opened for its data: the file's extended attributes as they
  // were when it was opened, and the code of their reading, for
  // KorCopyExtendedAttributes.
  bool carriedRead = false;
  ExtendedAttributes carried{};
  KorRc carriedRc = kNoError;
};

class LinuxServices final : public PortableServices<LinuxSearch, LinuxOpenFile, Refusal> {
 public:
  // `driveRoot` stands for the root of every drive; relative host paths
  // resolve against `startDirectory` for the layer's whole life, wherever
  // KorSetCurrentDir moves the process. The process-wide settings the layer
  // relies on are made once, by PrepareProcess (process.h).
  explicit LinuxServices(const std::string& driveRoot = "/",
                         const std::string& startDirectory = ".");
  ~LinuxServices() override;
  LinuxServices(const LinuxServices&) = delete;
  LinuxServices& operator=(const LinuxServices&) = delete;

  // Empty when the layer could open what it needs; else why not. A layer
  // that failed to start must not be used: every path would be wrong.
  const std::string& StartFailure() const { return startFailure_; }

  // From now on the layer acts as where /proc is not mounted (a rescue
  // system, an empty chroot): a handle's file is opened again by its name.
  // Tests run both ways.
  void ActAsIfProcWereNotMounted() { procMounted_ = false; }

  // From now on KorConfine confines the process (the program's own layer;
  // a layer of the tests' own, in their process, confines nothing).
  void ConfineTheJobs() { confinesJobs_ = true; }

  // From now on the layer asks `interrupts` (nullptr: none, as before this
  // call) whether an interruption was noted at the last moment before a
  // change that cannot be given back: an existing file is then not emptied,
  // and the call that would empty it fails with the file as it was.
  void ConsultInterruptions(const Interrupts* interrupts) { interrupts_ = interrupts; }

 private:
  using Search = LinuxSearch;
  using OpenFile = LinuxOpenFile;
  // Where a text to look up begins: the directory it is relative to, and
  // the rest of it in host form.
  struct Location {
    int directory = -1;
    std::string path;
  };

  // Paths (linux_services.cc).
  Location Locate(std::string_view text) const;
  // Where `path` ends: a text looked up by the rules of path_lookup.h; an
  // entry or the directory of an open search where it is, one name never
  // followed. A call that looks a path up starts afresh here: no refusal
  // of an earlier call is kept past it. `steps`: whether a text's steps
  // into directories are judged (path_lookup.h).
  KorRc Find(const KorPath& path, bool followLast, Found* found,
             StepRule steps = StepRule::kJudged) const;
  // `asDirectory`: the text names a directory to list, taken as that name
  // itself whatever separators and "." parts end it.
  KorRc FindText(std::string_view text, bool followLast, Found* found, bool asDirectory = false,
                 StepRule steps = StepRule::kJudged) const;
  // Keeps why the layer refuses the call in hand, and gives its code.
  KorRc Refuse(RefusalKind kind, std::vector<RefusalValue> values = {}) const;
  // Files (linux_files.cc).
  KorRc OpenExisting(const Found& found, OpenMode mode, int* fd) const;
  KorRc CreateNew(const Found& found, int* fd) const;
  KorRc OpenForReplace(const Found& found, int* fd, ActionTaken* actionTaken) const;
  // The file a handle has open: its descriptor, the directory where it
  // was found (-1 for none) with its name there, and its line's descriptor
  // for the last steps (-1 for none).
  struct OpenedFile {
    int fd = -1;
    int directory = -1;
    const std::string& name;
    int lastStepsFd = -1;
  };
  static OpenedFile OpenedFileOf(const OpenFile& file) {
    return {file.fd, file.directory, file.name, file.lastStepsFd};
  }
  // A descriptor of the handle's file that can flush it and carry a status
  // change: the line's own for its last steps, else one opened again, which
  // `*opened` says the caller closes. 2 for a file that has lost its name.
  KorRc ChangeDescriptor(const OpenedFile& file, int* fd, bool* opened) const;
  // Gives `status` a duplicate of `writerFd` for the last steps of its line.
  static void KeepForLastSteps(int writerFd, OpenFile* status);
  // Unlinks the file's name in its directory while that name still names
  // the file; a name that now names another file is left alone (2).
  static KorRc UnlinkWhileItNames(const OpenedFile& file);
  KorRc OpenAgain(const OpenedFile& file, int flags, int* fd) const;
  KorRc OpenAgainPastTheCache(const OpenedFile& file, int flags, int* fd) const;
  KorRc Register(int fd, Found found, OpenMode mode, ActionTaken actionTaken, FileHandle* handle);
  KorRc Share(const OpenedFile& file, OpenMode mode, bool created, int* recordFd) const;
  // Status records (linux_status.cc).
  KorRc FillStatus(const OpenedFile& file, FileStatus* status) const;
  // `rewritten`: this line of handles created or emptied the file, which
  // takes the record's owner and group too.
  KorRc ChangeStatus(const OpenedFile& file, const FileStatus& status, bool rewritten) const;
  KorRc StoreKept(OpenFile& file);
  // Searches (linux_listings.cc).
  KorRc FindSearched(const KorPath& pattern, Found* found) const;
  static bool StillNamesTheHeld(const Search& hold);
  KorRc StartSearch(const KorPath& pattern, FindAttributes mask, Search* search,
                    FindEntry* first) override;
  KorRc FetchEntry(Search& search, FindEntry* buffer) override;
  KorRc EndSearch(Search& search) override;
  KorRc Hold(const KorPath& pattern, Search* hold) override;
  // Memory, system values, refusals' words (linux_services.cc); closing
  // (linux_data.cc).
  void* MapBlock(std::uint32_t size) override;
  KorRc UnmapBlock(void* block, std::size_t size) override;
  KorRc SystemValue(std::uint32_t index, std::uint32_t* value) override;
  std::string DescribeRefusal(const Refusal& refusal) const override;
  KorRc CloseFile(OpenFile& file) override;
  // Opens (linux_files.cc).
  KorRc OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode, FileHandle* handle,
                      ActionTaken* actionTaken) override;
  KorRc ReopenFile(OpenFile& origin, OpenAction action, OpenMode mode,
                   FileHandle* newHandle) override;
  // The services on open files (linux_data.cc, linux_status.cc; the
  // deletion in linux_services.cc).
  KorRc ReadFrom(OpenFile& file, void* buffer, std::uint32_t length,
                 std::uint32_t* bytesRead) override;
  KorRc WriteTo(OpenFile& file, const void* buffer, std::uint32_t length,
                std::uint32_t* bytesWritten) override;
  KorRc MoveRange(OpenFile& from, OpenFile& to, std::uint32_t length,
                  std::uint64_t* moved) override;
  KorRc SkipHoles(OpenFile& first, OpenFile& second, std::uint64_t* passed) override;
  KorRc FlushToMedium(OpenFile& file) override;
  KorRc CarryExtendedAttributes(OpenFile& carrier, OpenFile& destination,
                                std::vector<AttributeLeftOut>* leftOut) override;
  KorRc Seek(OpenFile& file, std::int32_t distance, SeekFrom method,
             std::uint32_t* newPosition) override;
  KorRc StatusOfOpen(OpenFile& file, FileStatus* status) override;
  KorRc StampOpen(OpenFile& file, const FileStatus& status) override;
  KorRc DeleteOpen(OpenFile& file) override;
  // Paths' status (linux_status.cc), the confinement (linux_services.cc).
  // Paths, codes, the process (linux_services.cc).
  KorRc RemoveNamedFile(const KorPath& path) override;
  KorRc RemoveNamedDirectory(const KorPath& path) override;
  KorRc ChangeCurrentDirectory(const KorPath& path) override;
  std::string DescribeCode(KorRc rc) const override;
  void EndProcess(std::uint32_t code) override;
  KorRc StatusOfPath(const KorPath& path, FileStatus* status) override;
  KorRc StampPath(const KorPath& path, const FileStatus& status) override;
  KorRc ConfineJob(JobKind job, OpenFile* source, const KorPath& place) override;
  KorRc DescribeEntry(const Search& search, const std::string& name, FindEntry* entry) const;
  bool IsRootDirectory(int fd, const struct statx& dir) const;

  std::string startFailure_;
  std::string driveRootText_;  // the drive root as given, for the description of a refusal
  int hostRoot_ = -1;          // "/", where absolute paths begin
  uid_t user_ = 0;             // who runs the program
  PathLookup lookup_{-1, 0};
  int driveRoot_ = -1;
  dev_t driveRootDevice_ = 0;  // the drive root's identity, to know it when listed
  ino_t driveRootInode_ = 0;
  int startDirectory_ = -1;
  mutable EntryDosRecords entryDosRecords_;
  bool procMounted_ = true;
  const Interrupts* interrupts_ = nullptr;
  bool confinesJobs_ = false;
};

}  // namespace kelvarix
