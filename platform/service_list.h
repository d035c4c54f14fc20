// The operating-system services as a list, for the code that every one of
// them needs alike. Each entry is
//
//   X(result, Name, (parameters), (arguments), fault, half)
//
// for the service KorName, declared with what it does in services.h. From
// the list come the layers' overrides, which the compiler matches to those
// declarations: a host's layer declares the services its host gives
// (KOR_NATIVE_SERVICE_OVERRIDES; `half` kNative), the part common to every
// host gives the others (kPortable: portable_services.h), and the fault
// layer declares them all (KOR_SERVICE_OVERRIDES). And the fault layer's
// list of services (fault_services.h) and its forwarding of the calls that
// it only counts and may fail (`fault` kForwarded; the others, which keep
// track of what is obtained and released, it writes out itself:
// kOwnForwarding).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kor_path.h"
#include "platform/kor_types.h"

// clang-format off
#define KOR_SERVICES(X)                                                                            \
  X(KorRc, Open, (const KorPath& path, FileHandle* handle, ActionTaken* actionTaken,               \
                  std::uint32_t initialSize, std::uint32_t attributes, OpenAction action,          \
                  OpenMode mode, const void* extendedAttributes),                                  \
    (path, handle, actionTaken, initialSize, attributes, action, mode, extendedAttributes),        \
    kOwnForwarding, kPortable)                                                                     \
  X(KorRc, Reopen, (FileHandle handle, FileHandle* newHandle, OpenAction action, OpenMode mode),   \
    (handle, newHandle, action, mode), kOwnForwarding, kPortable)                                  \
  X(KorRc, Read, (FileHandle handle, void* buffer, std::uint32_t length,                           \
                  std::uint32_t* bytesRead), (handle, buffer, length, bytesRead),                  \
    kForwarded, kPortable)                                                                         \
  X(KorRc, Write, (FileHandle handle, const void* buffer, std::uint32_t length,                    \
                   std::uint32_t* bytesWritten), (handle, buffer, length, bytesWritten),           \
    kOwnForwarding, kPortable)                                                                     \
  X(KorRc, CopyRange, (FileHandle source, FileHandle destination, std::uint32_t length,            \
                       std::uint64_t* moved), (source, destination, length, moved),                \
    kForwarded, kPortable)                                                                         \
  X(KorRc, PassHoles, (FileHandle first, FileHandle second, std::uint64_t* passed),                \
    (first, second, passed), kForwarded, kPortable)                                                \
  X(KorRc, Flush, (FileHandle handle), (handle), kForwarded, kPortable)                            \
  X(KorRc, CopyExtendedAttributes, (FileHandle source, FileHandle destination,                     \
                                    std::vector<AttributeLeftOut>* leftOut),                       \
    (source, destination, leftOut), kForwarded, kPortable)                                         \
  X(KorRc, Confine, (JobKind job, FileHandle source, const KorPath& place), (job, source, place),  \
    kForwarded, kNative)                                                                           \
  X(KorRc, Close, (FileHandle handle), (handle), kOwnForwarding, kPortable)                        \
  X(KorRc, SetFilePtr, (FileHandle handle, std::int32_t distance, SeekFrom method,                 \
                        std::uint32_t* newPosition), (handle, distance, method, newPosition),      \
    kForwarded, kPortable)                                                                         \
  X(KorRc, QueryFileInfo, (FileHandle handle, InfoLevel level, FileStatus* status,                 \
                           std::uint32_t length), (handle, level, status, length),                 \
    kForwarded, kPortable)                                                                         \
  X(KorRc, QueryPathInfo, (const KorPath& path, InfoLevel level, FileStatus* status,               \
                           std::uint32_t length), (path, level, status, length),                   \
    kForwarded, kNative)                                                                           \
  X(KorRc, SetFileInfo, (FileHandle handle, InfoLevel level, const FileStatus* status,             \
                         std::uint32_t length), (handle, level, status, length),                   \
    kForwarded, kPortable)                                                                         \
  X(KorRc, SetPathInfo, (const KorPath& path, InfoLevel level, const FileStatus* status,           \
                         std::uint32_t length, std::uint32_t options),                             \
    (path, level, status, length, options), kForwarded, kNative)                                   \
  X(KorRc, Delete, (const KorPath& path), (path), kOwnForwarding, kNative)                         \
  X(KorRc, DeleteDir, (const KorPath& path), (path), kForwarded, kNative)                          \
  X(KorRc, DeleteFile, (FileHandle handle), (handle), kForwarded, kPortable)                       \
  X(KorRc, FindFirst, (const KorPath& pattern, SearchHandle* handle, FindAttributes mask,          \
                       FindEntry* buffer, std::uint32_t length, std::uint32_t* count,              \
                       InfoLevel level), (pattern, handle, mask, buffer, length, count, level),    \
    kOwnForwarding, kPortable)                                                                     \
  X(KorRc, FindNext, (SearchHandle handle, FindEntry* buffer, std::uint32_t length,                \
                      std::uint32_t* count), (handle, buffer, length, count),                      \
    kForwarded, kPortable)                                                                         \
  X(KorRc, FindClose, (SearchHandle handle), (handle), kOwnForwarding, kPortable)                  \
  X(KorRc, HoldDirectory, (const KorPath& pattern, SearchHandle* handle), (pattern, handle),       \
    kOwnForwarding, kPortable)                                                                     \
  X(KorRc, SetCurrentDir, (const KorPath& path), (path), kForwarded, kNative)                      \
  X(KorRc, QuerySysInfo, (std::uint32_t first, std::uint32_t last, void* buffer,                   \
                          std::uint32_t length), (first, last, buffer, length),                    \
    kForwarded, kPortable)                                                                         \
  X(KorRc, AllocMem, (void** block, std::uint32_t size, MemoryUse use), (block, size, use),        \
    kOwnForwarding, kPortable)                                                                     \
  X(KorRc, FreeMem, (void* block), (block), kOwnForwarding, kPortable)                             \
  X(void, Exit, (ExitAction action, std::uint32_t code), (action, code), kOwnForwarding, kNative)
// clang-format on

// A layer's override of a service.
#define KOR_SERVICE_OVERRIDE(result, name, parameters, arguments, fault, half) \
  result Kor##name parameters override;
// Every service's override, for the fault layer's class.
#define KOR_SERVICE_OVERRIDES KOR_SERVICES(KOR_SERVICE_OVERRIDE)
// The overrides of the services a host gives, for a host layer's class.
// (The name is pasted at once: Windows' headers define DeleteFile.)
#define KOR_NATIVE_OVERRIDE_kNative(result, function, parameters) \
  result function parameters override;
#define KOR_NATIVE_OVERRIDE_kPortable(result, function, parameters)
#define KOR_NATIVE_OVERRIDE(result, name, parameters, arguments, fault, half) \
  KOR_NATIVE_OVERRIDE_##half(result, Kor##name, parameters)
#define KOR_NATIVE_SERVICE_OVERRIDES KOR_SERVICES(KOR_NATIVE_OVERRIDE)
