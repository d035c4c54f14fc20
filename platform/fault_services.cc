#include "platform/fault_services.h"

#include <algorithm>
#include <utility>

namespace kelvarix {

const char* ServiceName(Service service) {
  return kServiceNames[static_cast<std::size_t>(service)];
}

void FaultServices::FailCall(Service service, std::uint32_t n, KorRc rc) {
  faultService_ = service;
  faultCall_ = n;
  // Cleared here so that a single-call plan made after FailFrom does not inherit its persistence.
  faultPersists_ = false;
  faultRc_ = rc;
}

// FailCall resets the persistence flag, so the flag has to be raised after it. With n = 3, calls
// 3, 4, 5 and later fail, where FailCall alone would fail just call 3.
void FaultServices::FailFrom(Service service, std::uint32_t n, KorRc rc) {
  FailCall(service, n, rc);
  faultPersists_ = true;
}

// Kept apart from the fault slot, so both can be planned together. Calls count from 1, so n = 0
// switches the short write off.
void FaultServices::ShortWrite(std::uint32_t n, std::uint32_t stored) {
  shortWriteCall_ = n;
  shortWriteStored_ = stored;
}

void FaultServices::BeforeCall(Service service, std::uint32_t n, std::function<void()> hook) {
  hookService_ = service;
  hookCall_ = n;
  hook_ = std::move(hook);
}

void FaultServices::MisdirectDelete(std::uint32_t n, std::string path) {
  misdirectedCall_ = n;
  misdirectedPath_ = std::move(path);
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

KorRc FaultServices::KorOpen(const KorPath& path, FileHandle* handle, ActionTaken* actionTaken,
                             std::uint32_t initialSize, std::uint32_t attributes, OpenAction action,
                             OpenMode mode, const void* extendedAttributes) {
  if (auto rc = Enter(Service::kOpen)) return *rc;
  const KorRc rc = inner_.KorOpen(path, handle, actionTaken, initialSize, attributes, action, mode,
                                  extendedAttributes);
  if (rc == kNoError) handles_.insert(*handle);
  return rc;
}

KorRc FaultServices::KorReopen(FileHandle handle, FileHandle* newHandle, OpenAction action,
                               OpenMode mode) {
  if (auto rc = Enter(Service::kReopen)) return *rc;
  const KorRc rc = inner_.KorReopen(handle, newHandle, action, mode);
  if (rc == kNoError) handles_.insert(*newHandle);
  return rc;
}

KorRc FaultServices::KorWrite(FileHandle handle, const void* buffer, std::uint32_t length,
                              std::uint32_t* bytesWritten) {
  if (auto rc = Enter(Service::kWrite)) return *rc;
  // Enter has already raised the counter, so it now holds this call's number. A fault planned for
  // the same write has returned before this point and takes precedence.
  if (shortWriteCall_ != 0 && calls_[Index(Service::kWrite)] == shortWriteCall_) {
    faultFired_ = true;
    // The smaller length wins: with 100 stored bytes planned, a 512-byte write passes on 100 and a
    // 50-byte write passes on 50. The byte count and code come from the inner layer.
    return inner_.KorWrite(handle, buffer, std::min(length, shortWriteStored_), bytesWritten);
  }
  return inner_.KorWrite(handle, buffer, length, bytesWritten);
}

KorRc FaultServices::KorClose(FileHandle handle) {
  // The injected code is held back rather than returned at once, because the inner close must
  // still run or the real handle would leak.
  const auto injected = Enter(Service::kClose);
  const KorRc rc = inner_.KorClose(handle);
  // Erased whatever the inner close returned, so the held count tracks close attempts, not their
  // success. A handle that was never recorded is ignored.
  handles_.erase(handle);
  return injected ? *injected : rc;
}

KorRc FaultServices::KorFindFirst(const KorPath& pattern, SearchHandle* handle, FindAttributes mask,
                                  FindEntry* buffer, std::uint32_t length, std::uint32_t* count,
                                  InfoLevel level) {
  if (auto rc = Enter(Service::kFindFirst)) return *rc;
  const KorRc rc = inner_.KorFindFirst(pattern, handle, mask, buffer, length, count, level);
  if (rc == kNoError) searches_.insert(*handle);
  return rc;
}

KorRc FaultServices::KorHoldDirectory(const KorPath& pattern, SearchHandle* handle) {
  if (auto rc = Enter(Service::kHoldDirectory)) return *rc;
  const KorRc rc = inner_.KorHoldDirectory(pattern, handle);
  if (rc == kNoError) searches_.insert(*handle);
  return rc;
}

KorRc FaultServices::KorFindClose(SearchHandle handle) {
  const auto injected = Enter(Service::kFindClose);
  const KorRc rc = inner_.KorFindClose(handle);
  searches_.erase(handle);
  // The injected code hides the inner one, even when the inner close failed as well.
  return injected ? *injected : rc;
}

KorRc FaultServices::KorAllocMem(void** block, std::uint32_t size, MemoryUse use) {
  if (auto rc = Enter(Service::kAllocMem)) return *rc;
  const KorRc rc = inner_.KorAllocMem(block, size, use);
  if (rc == kNoError) blocks_.insert(*block);
  return rc;
}

KorRc FaultServices::KorFreeMem(void* block) {
  const auto injected = Enter(Service::kFreeMem);
  const KorRc rc = inner_.KorFreeMem(block);
  blocks_.erase(block);
  return injected ? *injected : rc;
}

KorRc FaultServices::KorDelete(const KorPath& path) {
  if (auto rc = Enter(Service::kDelete)) return *rc;
  if (misdirectedCall_ != 0 && Calls(Service::kDelete) == misdirectedCall_) {
    return inner_.KorDelete(KorPath(misdirectedPath_));
  }
  return inner_.KorDelete(path);
}

void FaultServices::KorExit(ExitAction, std::uint32_t code) {
  ++calls_[Index(Service::kExit)];
  exitCode_ = code;
}

// The calls that the layer only counts, and may fail before they reach the
// inner layer.
#define KOR_FORWARD_kForwarded(result, name, parameters, arguments) \
  result FaultServices::Kor##name parameters {                      \
    if (auto rc = Enter(Service::k##name)) return *rc;              \
    return inner_.Kor##name arguments;                              \
  }
#define KOR_FORWARD_kOwnForwarding(result, name, parameters, arguments)
#define KOR_FORWARD(result, name, parameters, arguments, fault) \
  KOR_FORWARD_##fault(result, name, parameters, arguments)
KOR_SERVICES(KOR_FORWARD)
#undef KOR_FORWARD
#undef KOR_FORWARD_kOwnForwarding
#undef KOR_FORWARD_kForwarded

}  // namespace kelvarix
