// The services over a tree kept in memory, for the tests of the jobs' logic
// where a disk adds nothing but time: the erase's walk, its search counts and
// its limit, its checks before the prompt. It gives the native calls under
// the part of the services common to every host (portable_services.h), so
// that the searches' life, the handles and the argument checks are the
// program's own; what it gives in place of a host is plain: one tree for
// every drive, names in byte order, "." and ".." listed first in every
// directory but the root, a read-only directory whose entries may not be
// removed (as for an ordinary user on Linux) and which may not be removed
// itself (as on Windows), a file "in use" whose deletion and exclusive open
// are refused as sharing conflicts.
//
// The copy's services are not here: what its tests find (sharing, holes,
// flushes, owners, the medium) is the host's, and they run on real disks.
// Those services answer 50.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable_services.h"

namespace kelvarix::testing {

// One file or directory of the tree.
struct MemoryNode {
  bool directory = false;
  // Its attributes but the directory bit, which `directory` says.
  std::uint32_t attributes = 0;
  std::size_t size = 0;
  bool inUse = false;  // another program holds it open, sharing nothing
  std::map<std::string, std::shared_ptr<MemoryNode>> entries;  // in byte order
};

// One search of the tree, or a hold.
struct MemorySearch {
  std::shared_ptr<MemoryNode> directory;
  std::uint32_t mask = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
  // A hold: the directory that holds the held one (none for the root),
  // and its name there.
  bool holds = false;
  std::shared_ptr<MemoryNode> holder;
  std::string holderName;
};

// One open file.
struct MemoryFile {
  std::shared_ptr<MemoryNode> node;
};

// The refusals of a layer's own rules: the tree has none.
struct MemoryRefusal {
  KorRc code = kNoError;
};

class MemoryServices final : public PortableServices<MemorySearch, MemoryFile, MemoryRefusal> {
 public:
  // `bootDrive` (1 for A) and the version (in tenths, as "20.40" is 20 and
  // 40) are what KorQuerySysInfo gives.
  explicit MemoryServices(std::uint32_t bootDrive = 3, std::uint32_t major = 20,
                          std::uint32_t minor = 40);
  ~MemoryServices() override;
  MemoryServices(const MemoryServices&) = delete;
  MemoryServices& operator=(const MemoryServices&) = delete;

  // ---- The tree, as a test makes and reads it ----
  // Texts name places from the root, with "\" or "/" between names and an
  // optional drive ("C:") first. Each makes what is missing above it.
  void MakeDirectory(std::string_view path, std::uint32_t attributes = 0);
  void MakeFile(std::string_view path, std::uint32_t attributes = 0);
  // The node at `path`, or nullptr.
  MemoryNode* NodeAt(std::string_view path) const;
  // Every path below `path`, relative to it with "/" between names (as
  // TreeContents gives a disk's).
  std::vector<std::string> Contents(std::string_view path) const;

 private:
  using Search = MemorySearch;
  using OpenFile = MemoryFile;

  // The node `path` names, and the directory that holds it with its name
  // there (no holder for the root). 3 where a directory on the way is
  // missing, 2 where only the last name is.
  struct Place {
    std::shared_ptr<MemoryNode> holder;
    std::string name;
    std::shared_ptr<MemoryNode> node;
  };
  KorRc Locate(const KorPath& path, Place* place) const;
  KorRc LocateText(std::string_view text, Place* place) const;
  std::shared_ptr<MemoryNode> Make(std::string_view path, bool directory, std::uint32_t attributes);
  // The directory a search's pattern lists.
  KorRc SearchedDirectory(const KorPath& pattern, Place* place) const;
  static void Describe(const std::string& name, const MemoryNode& node, FindEntry* entry);

  KorRc StartSearch(const KorPath& pattern, FindAttributes mask, Search* search,
                    FindEntry* first) override;
  KorRc FetchEntry(Search& search, FindEntry* entry) override;
  KorRc EndSearch(Search& search) override;
  KorRc Hold(const KorPath& pattern, Search* hold) override;
  void* MapBlock(std::uint32_t size) override;
  KorRc UnmapBlock(void* block, std::size_t size) override;
  KorRc SystemValue(std::uint32_t index, std::uint32_t* value) override;
  std::string DescribeRefusal(const MemoryRefusal& refusal) const override;
  KorRc CloseFile(OpenFile& file) override;
  KorRc OpenNamedFile(const KorPath& path, OpenAction action, OpenMode mode, FileHandle* handle,
                      ActionTaken* actionTaken) override;
  KorRc ReopenFile(OpenFile& origin, OpenAction action, OpenMode mode,
                   FileHandle* newHandle) override;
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
  KorRc RemoveNamedFile(const KorPath& path) override;
  KorRc RemoveNamedDirectory(const KorPath& path) override;
  KorRc ChangeCurrentDirectory(const KorPath& path) override;
  std::string DescribeCode(KorRc rc) const override;
  void EndProcess(std::uint32_t code) override;
  KorRc StatusOfPath(const KorPath& path, FileStatus* status) override;
  KorRc StampPath(const KorPath& path, const FileStatus& status) override;
  KorRc ConfineJob(JobKind job, OpenFile* source, const KorPath& place) override;

  std::shared_ptr<MemoryNode> root_ = std::make_shared<MemoryNode>();
  std::uint32_t bootDrive_;
  std::uint32_t major_;
  std::uint32_t minor_;
};

}  // namespace kelvarix::testing
