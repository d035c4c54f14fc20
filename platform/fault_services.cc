#include "platform/fault_services.h"

#include <algorithm>
#include <utility>

namespace kelvarix {

const char* ServiceName(Service service) {
  static constexpr const char* kNames[kServiceCount] = {
      "KorOpen",       "KorRead",          "KorWrite",         "KorClose",
      "KorSetFilePtr", "KorQueryFileInfo", "KorQueryPathInfo", "KorSetPathInfo",
      "KorDelete",     "KorDeleteDir",     "KorFindFirst",     "KorFindNext",
      "KorFindClose",  "KorSetCurrentDir", "KorQuerySysInfo",  "KorAllocMem",
      "KorFreeMem",    "KorReopen",        "KorSetFileInfo",   "KorDeleteFile",
      "KorCopyRange",  "KorPassHoles",     "KorFlush",         "KorExit"};
  return kNames[static_cast<std::size_t>(service)];
}

void FaultServices::FailCall(Service service, std::uint32_t n, KorRc rc) {
  faultService_ = service;
  faultCall_ = n;
  faultPersists_ = false;
  faultRc_ = rc;
}

void FaultServices::FailFrom(Service service, std::uint32_t n, KorRc rc) {
  FailCall(service, n, rc);
  faultPersists_ = true;
}

void FaultServices::ShortWrite(std::uint32_t n, std::uint32_t stored) {
  shortWriteCall_ = n;
  shortWriteStored_ = stored;
}

void FaultServices::BeforeCall(Service service, std::uint32_t n, std::function<void()> hook) {
  hookService_ = service;
  hookCall_ = n;
  hook_ = std::move(hook);
}

std::optional<KorRc> FaultServices::Enter(Service service) {
  const std::uint32_t n = ++calls_[Index(service)];
  if (hookService_ == service && hookCall_ == n && hook_) hook_();
  lastInjected_ =
      faultService_ == service && (faultCall_ == n || (faultPersists_ && n > faultCall_));
  if (!lastInjected_) return std::nullopt;
  faultFired_ = true;
  return faultRc_;
}

KorRc FaultServices::KorOpen(const KorPath& path, FileHandle* handle,
                             std::uint32_t* actionTaken, std::uint32_t initialSize,
                             std::uint32_t attributes, std::uint32_t action, std::uint32_t mode,
                             const void* extendedAttributes) {
  if (auto rc = Enter(Service::kOpen)) return *rc;
  const KorRc rc = inner_.KorOpen(path, handle, actionTaken, initialSize, attributes, action, mode,
                                  extendedAttributes);
  if (rc == kNoError) handles_.insert(*handle);
  return rc;
}

KorRc FaultServices::KorReopen(FileHandle handle, FileHandle* newHandle, std::uint32_t action,
                               std::uint32_t mode) {
  if (auto rc = Enter(Service::kReopen)) return *rc;
  const KorRc rc = inner_.KorReopen(handle, newHandle, action, mode);
  if (rc == kNoError) handles_.insert(*newHandle);
  return rc;
}

KorRc FaultServices::KorRead(FileHandle handle, void* buffer, std::uint32_t length,
                             std::uint32_t* bytesRead) {
  if (auto rc = Enter(Service::kRead)) return *rc;
  return inner_.KorRead(handle, buffer, length, bytesRead);
}

KorRc FaultServices::KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                              std::uint32_t* bytesWritten) {
  if (auto rc = Enter(Service::kWrite)) return *rc;
  if (shortWriteCall_ != 0 && calls_[Index(Service::kWrite)] == shortWriteCall_) {
    faultFired_ = true;
    return inner_.KorWrite(handle, buffer, std::min(length, shortWriteStored_), bytesWritten);
  }
  return inner_.KorWrite(handle, buffer, length, bytesWritten);
}

KorRc FaultServices::KorCopyRange(FileHandle source, FileHandle destination, std::uint32_t length,
                                  std::uint64_t* moved) {
  if (auto rc = Enter(Service::kCopyRange)) return *rc;
  return inner_.KorCopyRange(source, destination, length, moved);
}

KorRc FaultServices::KorPassHoles(FileHandle first, FileHandle second, std::uint64_t* passed) {
  if (auto rc = Enter(Service::kPassHoles)) return *rc;
  return inner_.KorPassHoles(first, second, passed);
}

KorRc FaultServices::KorFlush(FileHandle handle) {
  if (auto rc = Enter(Service::kFlush)) return *rc;
  return inner_.KorFlush(handle);
}

KorRc FaultServices::KorClose(FileHandle handle) {
  const auto injected = Enter(Service::kClose);
  const KorRc rc = inner_.KorClose(handle);
  handles_.erase(handle);
  return injected ? *injected : rc;
}

KorRc FaultServices::KorSetFilePtr(FileHandle handle, std::int32_t distance, std::uint32_t method,
                                   std::uint32_t* newPosition) {
  if (auto rc = Enter(Service::kSetFilePtr)) return *rc;
  return inner_.KorSetFilePtr(handle, distance, method, newPosition);
}

KorRc FaultServices::KorQueryFileInfo(FileHandle handle, std::uint32_t level, FileStatus* status,
                                      std::uint32_t length) {
  if (auto rc = Enter(Service::kQueryFileInfo)) return *rc;
  return inner_.KorQueryFileInfo(handle, level, status, length);
}

KorRc FaultServices::KorQueryPathInfo(const KorPath& path, std::uint32_t level,
                                      FileStatus* status, std::uint32_t length) {
  if (auto rc = Enter(Service::kQueryPathInfo)) return *rc;
  return inner_.KorQueryPathInfo(path, level, status, length);
}

KorRc FaultServices::KorSetPathInfo(const KorPath& path, std::uint32_t level,
                                    const FileStatus* status, std::uint32_t length,
                                    std::uint32_t options) {
  if (auto rc = Enter(Service::kSetPathInfo)) return *rc;
  return inner_.KorSetPathInfo(path, level, status, length, options);
}

KorRc FaultServices::KorSetFileInfo(FileHandle handle, std::uint32_t level,
                                    const FileStatus* status, std::uint32_t length) {
  if (auto rc = Enter(Service::kSetFileInfo)) return *rc;
  return inner_.KorSetFileInfo(handle, level, status, length);
}

KorRc FaultServices::KorDeleteFile(FileHandle handle) {
  if (auto rc = Enter(Service::kDeleteFile)) return *rc;
  return inner_.KorDeleteFile(handle);
}

KorRc FaultServices::KorDelete(const KorPath& path) {
  if (auto rc = Enter(Service::kDelete)) return *rc;
  return inner_.KorDelete(path);
}

KorRc FaultServices::KorDeleteDir(const KorPath& path) {
  if (auto rc = Enter(Service::kDeleteDir)) return *rc;
  return inner_.KorDeleteDir(path);
}

KorRc FaultServices::KorFindFirst(const KorPath& pattern, SearchHandle* handle,
                                  std::uint32_t attributeMask, FindEntry* buffer,
                                  std::uint32_t length, std::uint32_t* count, std::uint32_t level) {
  if (auto rc = Enter(Service::kFindFirst)) return *rc;
  const KorRc rc =
      inner_.KorFindFirst(pattern, handle, attributeMask, buffer, length, count, level);
  if (rc == kNoError) searches_.insert(*handle);
  return rc;
}

KorRc FaultServices::KorFindNext(SearchHandle handle, FindEntry* buffer, std::uint32_t length,
                                 std::uint32_t* count) {
  if (auto rc = Enter(Service::kFindNext)) return *rc;
  return inner_.KorFindNext(handle, buffer, length, count);
}

KorRc FaultServices::KorFindClose(SearchHandle handle) {
  const auto injected = Enter(Service::kFindClose);
  const KorRc rc = inner_.KorFindClose(handle);
  searches_.erase(handle);
  return injected ? *injected : rc;
}

KorRc FaultServices::KorSetCurrentDir(const KorPath& path) {
  if (auto rc = Enter(Service::kSetCurrentDir)) return *rc;
  return inner_.KorSetCurrentDir(path);
}

KorRc FaultServices::KorQuerySysInfo(std::uint32_t first, std::uint32_t last, void* buffer,
                                     std::uint32_t length) {
  if (auto rc = Enter(Service::kQuerySysInfo)) return *rc;
  return inner_.KorQuerySysInfo(first, last, buffer, length);
}

KorRc FaultServices::KorAllocMem(void** block, std::uint32_t size, std::uint32_t flags) {
  if (auto rc = Enter(Service::kAllocMem)) return *rc;
  const KorRc rc = inner_.KorAllocMem(block, size, flags);
  if (rc == kNoError) blocks_.insert(*block);
  return rc;
}

KorRc FaultServices::KorFreeMem(void* block) {
  const auto injected = Enter(Service::kFreeMem);
  const KorRc rc = inner_.KorFreeMem(block);
  blocks_.erase(block);
  return injected ? *injected : rc;
}

void FaultServices::KorExit(std::uint32_t, std::uint32_t code) {
  ++calls_[Index(Service::kExit)];
  exitCode_ = code;
}

}  // namespace kelvarix
