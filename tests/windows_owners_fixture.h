// Owners as the Windows system's own security calls give them, and the
// owners of the cases of the rules for links and directories. Shared by the
// tests of the rules and those of planted links through the layer.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/windows/wide_text.h"
#include "tests/windows_services_fixture.h"

namespace kelvarix {

// Owners as the system's own security calls (advapi32) give them, to hold
// the layer's reading through ntdll against.
inline std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return "(no text: " + std::to_string(GetLastError()) + ")";
  std::string narrow;
  Narrow(text, &narrow);
  LocalFree(text);
  return narrow;
}
inline std::string OwnerByTheSystem(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "(error " + std::to_string(error) + ")";
  const std::string text = SidText(owner);
  LocalFree(descriptor);
  return text;
}
inline std::string TokenUserByTheSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "(no token)";
  unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD got = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &got);
  CloseHandle(token);
  return read ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : "(no user)";
}
inline std::string Text(const std::wstring& wide) {
  std::string narrow;
  Narrow(wide, &narrow);
  return narrow;
}
// The account the system names by the SID `sid`: "DOMAIN\name".
inline std::string NameByTheSystem(const std::string& sid) {
  PSID binary = nullptr;
  if (!ConvertStringSidToSidW(Wide(sid).c_str(), &binary)) return "(no SID " + sid + ")";
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  const BOOL named =
      LookupAccountSidW(nullptr, binary, name, &nameLength, domain, &domainLength, &use);
  LocalFree(binary);
  return named ? Text(domain) + "\\" + Text(name) : sid;
}

// Who may lead the program where, as the rule decides it for an
// administrator (kAdmin) in directories that ann, bob and the system own.
inline constexpr const wchar_t* kAdmin = L"S-1-5-21-7-7-7-500";
inline constexpr const wchar_t* kAnn = L"S-1-5-21-7-7-7-1001";
inline constexpr const wchar_t* kBob = L"S-1-5-21-7-7-7-1002";
inline constexpr const wchar_t* kSystem = L"S-1-5-18";
inline constexpr const wchar_t* kAdministrators = L"S-1-5-32-544";
inline constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr const wchar_t* kWineOther = L"S-1-5-7";  // Wine's owner of other users' files
inline constexpr const wchar_t* kNobody = L"";            // not told, or nothing there

}  // namespace kelvarix
