#include "platform/windows/owners.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

namespace kelvarix {

namespace {

using NtStatus = LONG;
constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023);

using QuerySecurityObjectCall = NtStatus(NTAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR,
                                                 ULONG, PULONG);
using OpenProcessTokenCall = NtStatus(NTAPI*)(HANDLE, ACCESS_MASK, PHANDLE);
using QueryInformationTokenCall = NtStatus(NTAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG,
                                                   PULONG);

template <typename Call>
Call NtdllCall(const char* name) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

// The authority as the system writes it: in decimal below 2^32, else in hex.
std::wstring AuthorityText(std::uint64_t authority) {
  if (authority < (std::uint64_t{1} << 32)) return std::to_wstring(authority);
  wchar_t text[24];
  std::swprintf(text, sizeof text / sizeof *text, L"0x%012llX",
                static_cast<unsigned long long>(authority));
  return text;
}

// The text of the SID stored at `sid`, of which `available` bytes may be
// read: revision, count, a 48-bit big-endian authority, then the counted
// 32-bit sub-authorities in the machine's order.
bool SidText(const unsigned char* sid, std::size_t available, std::wstring* text) {
  constexpr std::size_t kHead = 8;
  if (available < kHead || sid[0] != SID_REVISION) return false;
  const std::size_t count = sid[1];
  if (available < kHead + count * sizeof(DWORD)) return false;
  std::uint64_t authority = 0;
  for (std::size_t i = 2; i < kHead; ++i) authority = (authority << 8) | sid[i];
  *text = L"S-1-" + AuthorityText(authority);
  for (std::size_t i = 0; i < count; ++i) {
    DWORD part = 0;
    std::memcpy(&part, sid + kHead + i * sizeof part, sizeof part);
    *text += L"-" + std::to_wstring(part);
  }
  return true;
}

// The owner in a self-relative security descriptor, which is what the
// system hands out: the owner's SID at an offset from its start.
bool OwnerInDescriptor(const std::vector<unsigned char>& descriptor, std::wstring* owner) {
  SECURITY_DESCRIPTOR_RELATIVE head;
  if (descriptor.size() < sizeof head) return false;
  std::memcpy(&head, descriptor.data(), sizeof head);
  if ((head.Control & SE_SELF_RELATIVE) == 0 || head.Owner == 0 ||
      head.Owner >= descriptor.size()) {
    return false;
  }
  return SidText(descriptor.data() + head.Owner, descriptor.size() - head.Owner, owner);
}

}  // namespace

bool OwnerOf(HANDLE file, std::wstring* owner) {
  const auto query = NtdllCall<QuerySecurityObjectCall>("NtQuerySecurityObject");
  if (query == nullptr) return false;
  std::vector<unsigned char> descriptor(256);
  ULONG needed = 0;
  NtStatus status = query(file, OWNER_SECURITY_INFORMATION, descriptor.data(),
                          static_cast<ULONG>(descriptor.size()), &needed);
  if (status == kStatusBufferTooSmall) {
    descriptor.resize(needed);
    status = query(file, OWNER_SECURITY_INFORMATION, descriptor.data(), needed, &needed);
  }
  return status >= 0 && OwnerInDescriptor(descriptor, owner);
}

bool ProcessUser(std::wstring* user) {
  const auto open = NtdllCall<OpenProcessTokenCall>("NtOpenProcessToken");
  const auto query = NtdllCall<QueryInformationTokenCall>("NtQueryInformationToken");
  HANDLE token = nullptr;
  if (open == nullptr || query == nullptr || open(GetCurrentProcess(), TOKEN_QUERY, &token) < 0) {
    return false;
  }
  // TOKEN_USER points into the buffer, at the SID that follows it.
  std::vector<unsigned char> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  ULONG got = 0;
  const NtStatus status =
      query(token, TokenUser, buffer.data(), static_cast<ULONG>(buffer.size()), &got);
  CloseHandle(token);
  if (status < 0 || got < sizeof(TOKEN_USER) || got > buffer.size()) return false;
  TOKEN_USER head;
  std::memcpy(&head, buffer.data(), sizeof head);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(head.User.Sid) -
                            reinterpret_cast<std::uintptr_t>(buffer.data());
  if (at >= got) return false;
  return SidText(buffer.data() + at, got - at, user);
}

}  // namespace kelvarix
