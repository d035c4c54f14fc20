#include "erase/remove_tree.h"

#include <cstring>
#include <memory>

#include "core/messages.h"
#include "core/result_codes.h"

namespace kelvarix {

namespace {

constexpr const char* kSeparator = "\\";
constexpr const char* kEverything = "\\*.*";

// What one level of the walk holds. It lives on the heap so that each level
// costs the stack only a few words: trees may be thousands of levels deep.
// The paths are not here: every level works on the walk's one path text
// (below), so that memory grows with the depth, not with its square.
struct Level {
  // The search of the level above, whose listing holds this level's
  // directory, and where the directory's name begins in the walk's text;
  // for the desktop, the search that holds it (KorHoldDirectory).
  SearchHandle parent = kNewSearchHandle;
  bool desktop = false;
  std::size_t nameAt = 0;
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  // The directory's status as it was, while the walk has made it writable.
  FileStatus status;
  bool madeWritable = false;
};

std::string EntryName(const FindEntry& entry) {
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

// The services get the walk's paths as what its searches listed, so that
// they act on the directories the walk holds open and never look a text up
// again: the walk's text is what is printed. `path` is that text, from the
// desktop to the level's own directory (with the pattern's wildcard after it
// for a search).

// The level's directory (or its pattern): an entry of the search above, or
// the desktop its hold holds.
KorPath Searched(const Level& level, const std::string& path) {
  if (level.desktop) return KorPath::Listed(level.parent, path);
  const std::string_view text(path);
  const std::size_t end = text.find_last_of("\\/");
  return KorPath::Entry(level.parent, text.substr(level.nameAt, end - level.nameAt), text);
}

// The level's own directory while its search lists it.
KorPath Listed(const Level& level, const std::string& path) {
  return KorPath::Listed(level.search, path);
}

// The level's directory, to remove once its search is closed: an entry of
// the search above, or the desktop its hold holds.
KorPath Emptied(const Level& level, const std::string& path) {
  if (level.desktop) return KorPath::Listed(level.parent, path);
  return KorPath::Entry(level.parent, std::string_view(path).substr(level.nameAt), path);
}

bool IsDirectory(const FindEntry& entry) {
  return (entry.attributes & kAttrDirectory) != 0;
}

bool IsDotOrDotDot(const std::string& name) {
  return name == "." || name == "..";
}

// Prints a line that names an entry (as standard output shows a name).
// False when an interruption kept the line from going out: the entry is
// then left as it is, so that the lines that went out name exactly what is
// gone. A line that standard output refuses for another reason does not
// stop the walk.
bool Print(Context& ctx, Text line, const std::string& path) {
  return ctx.console.Write(ComposeLineFor(ctx.console, TextOf(line), path)) ||
         !ctx.interrupts.Noted();
}

// The directory a search pattern lists: the pattern without "\*.*".
std::string DirectoryOf(const std::string& pattern) {
  return pattern.substr(0, pattern.size() - std::strlen(kEverything));
}

bool PastLimit(const Context& ctx) {
  return ctx.FindCallCount > ctx.MaxFindCalls;
}

// A read-only directory is made writable while its search is open, before
// its entries go: the path of an open search's own directory names the
// directory that search opened, never what a link put there since. The
// codes of the attribute calls are not used: the deletions that follow
// decide.
void MakeWritable(Context& ctx, Level& level, const std::string& path) {
  if ((level.entry.attributes & kAttrReadOnly) == 0) return;
  if (ctx.services.KorQueryPathInfo(Listed(level, path), InfoLevel::kStandard, &level.status,
                                    kFileStatusLength) != kNoError) {
    return;
  }
  FileStatus writable = level.status;
  writable.attributes = kAttrDirectory;
  level.madeWritable = ctx.services.KorSetPathInfo(Listed(level, path), InfoLevel::kStandard,
                                                   &writable, kFileStatusLength, 0) == kNoError;
}

// A directory that stays (the walk stopped inside it) gets back what it had.
void PutBack(Context& ctx, const Level& level, const std::string& path) {
  if (!level.madeWritable) return;
  ctx.services.KorSetPathInfo(Listed(level, path), InfoLevel::kStandard, &level.status,
                              kFileStatusLength, 0);
}

std::int32_t RemoveLevel(Context& ctx, std::string& path, SearchHandle parent, std::size_t nameAt,
                         bool desktop);

// A file is deleted as it is: a read-only one too, without its attributes
// being changed first, since the file may have other names outside the tree.
// `child`: its path, whose name begins at `nameAt`.
std::int32_t EraseFile(Context& ctx, const Level& level, const std::string& child,
                       std::size_t nameAt) {
  if (!Print(ctx, Text::kEraseFile, child)) return kResultInterrupted;
  const std::string_view text(child);
  const KorRc rc = ctx.services.KorDelete(KorPath::Entry(level.search, text.substr(nameAt), text));
  return rc == kNoError ? 0 : ctx.Failed(rc, kResultDeleteFailed, child);
}

// Handles one listed entry, whose path `child` holds from `nameAt` on: a
// file is deleted, a subdirectory removed whole, "." and ".." passed over.
std::int32_t RemoveEntry(Context& ctx, Level& level, std::string& child, std::size_t nameAt) {
  if (!IsDirectory(level.entry)) return EraseFile(ctx, level, child, nameAt);
  if (IsDotOrDotDot(EntryName(level.entry))) return 0;
  return RemoveLevel(ctx, child, level.search, nameAt, false);
}

// A directory that could not be searched, from its search's pattern.
std::int32_t ScanFailed(Context& ctx, KorRc rc, const std::string& pattern) {
  Print(ctx, Text::kUnableToScan, pattern);
  return ctx.Failed(rc, kResultScanFailed, DirectoryOf(pattern));
}

// `pattern`: the directory's path and "\*.*".
std::int32_t StartSearch(Context& ctx, Level& level, const std::string& pattern) {
  std::uint32_t count = 1;
  ++ctx.FindCallCount;
  const KorRc rc =
      ctx.services.KorFindFirst(Searched(level, pattern), &level.search, kFindEverything,
                                &level.entry, kFindBufferLength, &count, InfoLevel::kStandard);
  if (rc != kNoError) {
    level.search = kNewSearchHandle;
    return ScanFailed(ctx, rc, pattern);
  }
  // The listing must start with the directory's own entry: a drive's root has
  // none, and is never removed.
  if (!IsDirectory(level.entry) || EntryName(level.entry) != ".") {
    ctx.FailedPath = DirectoryOf(pattern);
    return kResultFirstEntryNotDot;
  }
  return 0;
}

std::int32_t WalkEntries(Context& ctx, std::string& path, Level& level) {
  const std::size_t length = path.size();
  std::int32_t result = 0;
  while (result == 0) {
    std::uint32_t count = 1;
    ++ctx.FindCallCount;
    const KorRc rc =
        ctx.services.KorFindNext(level.search, &level.entry, kFindBufferLength, &count);
    if (rc == kErrorNoMoreFiles) break;
    if (rc != kNoError) return ctx.Failed(rc, kResultFindNextFailed, path);
    path.append(kSeparator)
        .append(level.entry.name, strnlen(level.entry.name, sizeof level.entry.name));
    result = RemoveEntry(ctx, level, path, length + std::strlen(kSeparator));
    path.resize(length);
    if (PastLimit(ctx)) result = kResultTooManyFinds;
    if (ctx.interrupts.Noted()) result = kResultInterrupted;
  }
  return result;
}

std::int32_t RemoveEmptiedDirectory(Context& ctx, const Level& level, const std::string& path) {
  if (!Print(ctx, Text::kRemoveDirectory, path)) return kResultInterrupted;
  const KorRc rc = ctx.services.KorDeleteDir(Emptied(level, path));
  return rc == kNoError ? 0 : ctx.Failed(rc, kResultDeleteDirFailed, path);
}

// Removes the directory whose path `path` holds: the entry of the search
// `parent` whose name begins at `nameAt`, or the desktop that `parent`
// holds. Deeper levels append to the same text and cut it back before they
// return.
std::int32_t RemoveLevel(Context& ctx, std::string& path, SearchHandle parent, std::size_t nameAt,
                         bool desktop) {
  const auto level = std::make_unique<Level>();
  const std::size_t length = path.size();
  level->parent = parent;
  level->desktop = desktop;
  level->nameAt = nameAt;
  path.append(kEverything);
  std::int32_t result = StartSearch(ctx, *level, path);
  path.resize(length);
  if (PastLimit(ctx)) result = kResultTooManyFinds;
  // Once the desktop's search holds it, before the first change: from here
  // on the kernel refuses the process any change outside the tree, where
  // the host can say so. Its code changes nothing: without, the walk goes
  // on as it would.
  if (result == 0 && desktop) {
    ctx.services.KorConfine(JobKind::kErase, FileHandle{}, Listed(*level, path));
  }
  if (result == 0) MakeWritable(ctx, *level, path);
  if (result == 0) result = WalkEntries(ctx, path, *level);
  if (result != 0) PutBack(ctx, *level, path);

  if (level->search != kNewSearchHandle) {
    const KorRc rc = ctx.services.KorFindClose(level->search);
    if (rc != kNoError && result == 0) result = ctx.Failed(rc, kResultFindCloseFailed, path);
  }
  if (result != 0) return result;
  return RemoveEmptiedDirectory(ctx, *level, path);
}

}  // namespace

// The desktop is held from the start: the directory that holds it stays
// open, so that the desktop is searched and at the end removed where it was
// found, whatever is renamed above it meanwhile. The hold looks the
// desktop's path up, the first half of its search: a hold that fails is
// the search that failed, and counts as one. Its release, once the walk is
// over, has nothing to report: the desktop is gone or the walk's result
// says why not.
std::int32_t RemoveTree(Context& ctx, const std::string& path) {
  std::string walkPath = path;
  const std::string pattern = walkPath + kEverything;
  SearchHandle hold = kNewSearchHandle;
  const KorRc held = ctx.services.KorHoldDirectory(pattern, &hold);
  if (held != kNoError) {
    ++ctx.FindCallCount;
    return ScanFailed(ctx, held, pattern);
  }
  const std::int32_t result = RemoveLevel(ctx, walkPath, hold, 0, true);
  ctx.services.KorFindClose(hold);
  return result;
}

}  // namespace kelvarix
