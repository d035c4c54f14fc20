// The operating-system services as a list, for the code that every one of
// them needs alike. Each entry is
//
//   X(result, Name, (parameters), (arguments), fault)
//
// for the service KorName, declared with what it does in services.h. From
// the list come the fault layer's overrides (KOR_SERVICE_OVERRIDES), which
// the compiler matches to those declarations, its list of services
// (fault_services.h) and its forwarding of the calls that it only counts
// and may fail (`fault` kForwarded; the others, which keep track of what is
// obtained and released, it writes out itself: kOwnForwarding). The hosts'
// layers give native calls beneath portable_services.h, which gives every
// service.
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
    kOwnForwarding)                                                                                \
  X(KorRc, Reopen, (FileHandle handle, FileHandle* newHandle, OpenAction action, OpenMode mode),   \
    (handle, newHandle, action, mode), kOwnForwarding)                                             \
  X(KorRc, Read, (FileHandle handle, void* buffer, std::uint32_t length,                           \
                  std::uint32_t* bytesRead), (handle, buffer, length, bytesRead),                  \
    kForwarded)                                                                                    \
  X(KorRc, Write, (FileHandle handle, const void* buffer, std::uint32_t length,                    \
                   std::uint32_t* bytesWritten), (handle, buffer, length, bytesWritten),           \
    kOwnForwarding)                                                                                \
  X(KorRc, CopyRange, (FileHandle source, FileHandle destination, std::uint32_t length,            \
                       std::uint64_t* moved), (source, destination, length, moved),                \
    kForwarded)                                                                                    \
  X(KorRc, PassHoles, (FileHandle first, FileHandle second, std::uint64_t* passed),                \
    (first, second, passed), kForwarded)                                                           \
  X(KorRc, Flush, (FileHandle handle), (handle), kForwarded)                                       \
  X(KorRc, CopyExtendedAttributes, (FileHandle source, FileHandle destination,                     \
                                    std::vector<AttributeLeftOut>* leftOut),                       \
    (source, destination, leftOut), kForwarded)                                                    \
  X(KorRc, Confine, (JobKind job, FileHandle source, const KorPath& place), (job, source, place),  \
    kForwarded)                                                                                    \
  X(KorRc, Close, (FileHandle handle), (handle), kOwnForwarding)                                   \
  X(KorRc, SetFilePtr, (FileHandle handle, std::int32_t distance, SeekFrom method,                 \
                        std::uint32_t* newPosition), (handle, distance, method, newPosition),      \
    kForwarded)                                                                                    \
  X(KorRc, QueryFileInfo, (FileHandle handle, InfoLevel level, FileStatus* status,                 \
                           std::uint32_t length), (handle, level, status, length),                 \
    kForwarded)                                                                                    \
  X(KorRc, QueryPathInfo, (const KorPath& path, InfoLevel level, FileStatus* status,               \
                           std::uint32_t length), (path, level, status, length),                   \
    kForwarded)                                                                                    \
  X(KorRc, SetFileInfo, (FileHandle handle, InfoLevel level, const FileStatus* status,             \
                         std::uint32_t length), (handle, level, status, length),                   \
    kForwarded)                                                                                    \
  X(KorRc, SetPathInfo, (const KorPath& path, InfoLevel level, const FileStatus* status,           \
                         std::uint32_t length, std::uint32_t options),                             \
    (path, level, status, length, options), kForwarded)                                            \
  X(KorRc, Delete, (const KorPath& path), (path), kOwnForwarding)                                  \
  X(KorRc, DeleteDir, (const KorPath& path), (path), kForwarded)                                   \
  X(KorRc, DeleteFile, (FileHandle handle), (handle), kForwarded)                                  \
  X(KorRc, FindFirst, (const KorPath& pattern, SearchHandle* handle, FindAttributes mask,          \
                       FindEntry* buffer, std::uint32_t length, std::uint32_t* count,              \
                       InfoLevel level), (pattern, handle, mask, buffer, length, count, level),    \
    kOwnForwarding)                                                                                \
  X(KorRc, FindNext, (SearchHandle handle, FindEntry* buffer, std::uint32_t length,                \
                      std::uint32_t* count), (handle, buffer, length, count),                      \
    kForwarded)                                                                                    \
  X(KorRc, FindClose, (SearchHandle handle), (handle), kOwnForwarding)                             \
  X(KorRc, HoldDirectory, (const KorPath& pattern, SearchHandle* handle), (pattern, handle),       \
    kOwnForwarding)                                                                                \
  X(KorRc, SetCurrentDir, (const KorPath& path), (path), kForwarded)                               \
  X(KorRc, QuerySysInfo, (std::uint32_t first, std::uint32_t last, void* buffer,                   \
                          std::uint32_t length), (first, last, buffer, length),                    \
    kForwarded)                                                                                    \
  X(KorRc, AllocMem, (void** block, std::uint32_t size, MemoryUse use), (block, size, use),        \
    kOwnForwarding)                                                                                \
  X(KorRc, FreeMem, (void* block), (block), kOwnForwarding)                                        \
  X(void, Exit, (ExitAction action, std::uint32_t code), (action, code), kOwnForwarding)
// clang-format on

// The fault layer's override of a service.
#define KOR_SERVICE_OVERRIDE(result, name, parameters, arguments, fault) \
  result Kor##name parameters override;
// Every service's override, for the fault layer's class.
#define KOR_SERVICE_OVERRIDES KOR_SERVICES(KOR_SERVICE_OVERRIDE)
