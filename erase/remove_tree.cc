#include "erase/remove_tree.h"

#include <cstring>
#include <memory>

#include "app/result_codes.h"

namespace kelvarix {

namespace {

// What one level of the walk holds. It lives on the heap so that each level
// costs the stack only a few words: trees may be thousands of levels deep.
struct Level {
  std::string pattern;
  SearchHandle search = kNewSearchHandle;
  FindEntry entry;
  std::string child;
  FileStatus status;
};

std::string EntryName(const FindEntry& entry) {
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

bool IsDirectory(const FindEntry& entry) {
  return (entry.attributes & kAttrDirectory) != 0;
}

bool IsDotOrDotDot(const std::string& name) {
  return name == "." || name == "..";
}

void Print(Context& ctx, const char* prefix, const std::string& path) {
  ctx.console.Write(std::string(prefix) + path + "\n");
}

bool PastLimit(const Context& ctx) {
  return ctx.FindCallCount > ctx.MaxFindCalls;
}

bool QueryStatus(Context& ctx, Level& level, const std::string& path) {
  return ctx.services.KorQueryPathInfo(path, kInfoLevelStandard, &level.status,
                                       kFileStatusLength) == kNoError;
}

void SetAttributes(Context& ctx, Level& level, const std::string& path, std::uint32_t attributes) {
  level.status.attributes = attributes;
  ctx.services.KorSetPathInfo(path, kInfoLevelStandard, &level.status, kFileStatusLength, 0);
}

// The codes of the attribute calls are not used: the deletion that follows
// decides.
void ClearFileReadOnly(Context& ctx, Level& level) {
  if (QueryStatus(ctx, level, level.child)) SetAttributes(ctx, level, level.child, 0);
}

void ClearDirectoryReadOnly(Context& ctx, Level& level, const std::string& path) {
  if (QueryStatus(ctx, level, path) && (level.status.attributes & kAttrReadOnly) != 0) {
    SetAttributes(ctx, level, path, kAttrDirectory);
  }
}

std::int32_t DeleteFile(Context& ctx, Level& level) {
  Print(ctx, "Erase -------> ", level.child);
  if ((level.entry.attributes & kAttrReadOnly) != 0) ClearFileReadOnly(ctx, level);
  const KorRc rc = ctx.services.KorDelete(level.child);
  return rc == kNoError ? 0 : ctx.Failed(rc, kResultDeleteFailed);
}

// Handles one listed entry: a file is deleted, a subdirectory removed
// whole, "." and ".." passed over.
std::int32_t RemoveEntry(Context& ctx, const std::string& path, Level& level) {
  const std::string name = EntryName(level.entry);
  level.child = path + "\\" + name;
  if (!IsDirectory(level.entry)) return DeleteFile(ctx, level);
  if (IsDotOrDotDot(name)) return 0;
  return RemoveTree(ctx, level.child);
}

std::int32_t StartSearch(Context& ctx, Level& level) {
  std::uint32_t count = 1;
  ++ctx.FindCallCount;
  const KorRc rc =
      ctx.services.KorFindFirst(level.pattern, &level.search, kFindEverything, &level.entry,
                                kFindBufferLength, &count, kInfoLevelStandard);
  if (rc != kNoError) {
    level.search = kNewSearchHandle;
    ctx.console.Write("\nKELVARIX:  Unable to scan \"" + level.pattern +
                      "\".  Does this directory exist?\n");
    return ctx.Failed(rc, kResultScanFailed);
  }
  // The listing must start with the directory's own entry: a drive's root has
  // none, and is never removed.
  if (!IsDirectory(level.entry) || EntryName(level.entry) != ".") return kResultFirstEntryNotDot;
  return 0;
}

std::int32_t WalkEntries(Context& ctx, const std::string& path, Level& level) {
  std::int32_t result = 0;
  while (result == 0) {
    std::uint32_t count = 1;
    ++ctx.FindCallCount;
    const KorRc rc =
        ctx.services.KorFindNext(level.search, &level.entry, kFindBufferLength, &count);
    if (rc == kErrorNoMoreFiles) break;
    if (rc != kNoError) return ctx.Failed(rc, kResultFindNextFailed);
    result = RemoveEntry(ctx, path, level);
    if (PastLimit(ctx)) result = kResultTooManyFinds;
    if (ctx.interrupts.Noted()) result = kResultInterrupted;
  }
  return result;
}

std::int32_t RemoveEmptiedDirectory(Context& ctx, const std::string& path, Level& level) {
  Print(ctx, "RD ======> ", path);
  ClearDirectoryReadOnly(ctx, level, path);
  const KorRc rc = ctx.services.KorDeleteDir(path);
  return rc == kNoError ? 0 : ctx.Failed(rc, kResultDeleteDirFailed);
}

}  // namespace

std::int32_t RemoveTree(Context& ctx, const std::string& path) {
  const auto level = std::make_unique<Level>();
  level->pattern = path + "\\*.*";

  std::int32_t result = StartSearch(ctx, *level);
  if (PastLimit(ctx)) result = kResultTooManyFinds;
  if (result == 0) result = WalkEntries(ctx, path, *level);

  if (level->search != kNewSearchHandle) {
    const KorRc rc = ctx.services.KorFindClose(level->search);
    if (rc != kNoError && result == 0) result = ctx.Failed(rc, kResultFindCloseFailed);
  }
  if (result != 0) return result;
  return RemoveEmptiedDirectory(ctx, path, *level);
}

}  // namespace kelvarix
