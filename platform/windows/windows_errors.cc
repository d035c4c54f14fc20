/*
 * Turns Windows failures into return codes and into UTF-8 text for a person. A system code gets
 * its text from the system's message table, while a refusal by the layer itself gets a fixed
 * pattern whose slots are filled from the values stored with it. Owners travel as SIDs and are
 * looked up as account names only here, with the SID as the fallback at each step that can fail.
 */
#include "platform/windows/windows_errors.h"

#include <windows.h>

#include "platform/slots.h"
#include "platform/windows/wide_text.h"

namespace kelvarix {

KorRc LastWindowsError() {
  // Read this before any other system call on the thread, which may overwrite it. A failed call
  // that left 0 behind becomes a general failure, so that the caller does not take it for success.
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? kErrorGeneralFailure : static_cast<KorRc>(error);
}

std::string DescriptionOfCode(KorRc rc) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `text`, hence the cast
  // and the LocalFree below. IGNORE_INSERTS leaves marks such as %1 as they stand, since no
  // arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, CodeOf(rc), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string description;
  if (length != 0) Narrow(std::wstring_view(text, length), &description);
  if (text != nullptr) LocalFree(text);
  // For code 5 in English, "Access is denied.\r\n" becomes "Access is denied"; a text with nothing
  // left gives "Error 5".
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                  description.back() == ' ' || description.back() == '.')) {
    description.pop_back();
  }
  return description.empty() ? "Error " + std::to_string(CodeOf(rc)) : description;
}

namespace {

// Each refusal's description; "%s" stands for its values in turn.
constexpr struct {
  RefusalKind kind;
  const char* description;
} kRefusalDescriptions[] = {
    {RefusalKind::kDirectory, "Is a directory"},
    {RefusalKind::kNotADiskFile, "Not a file on a disk"},
    {RefusalKind::kLinkLedElsewhere, "leads only to %s's files: a link of %s's in %s"},
    {RefusalKind::kOwnerNotTold, "leads nowhere: the system does not tell who owns %s"},
    {RefusalKind::kNotEntered, "not entered: a directory of %s's in a directory of %s's"},
    {RefusalKind::kNameTooLong, "a name of %s bytes, longer than a listing holds (%s)"},
};

// The account calls live in advapi32, which the program does not import:
// it is loaded for them only when a person is to read a refusal's description.
using StringToSidCall = BOOL(WINAPI*)(LPCWSTR, PSID*);
using LookupAccountSidCall = BOOL(WINAPI*)(LPCWSTR, PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD,
                                           PSID_NAME_USE);

template <typename Call>
Call AccountCall(HMODULE library, const char* name) {
  // Null when the library lacks the name, so test the result before calling it. It is valid only
  // while `library` stays loaded.
  return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The account name of the SID `sid` ("DOMAIN\name", or the name alone),
// or the SID itself where the system names none; "an owner not told" for
// none.
std::wstring NameOfOwner(HMODULE accounts, const std::wstring& sid) {
  if (sid.empty()) return L"an owner not told";
  if (accounts == nullptr) return sid;
  const auto toSid = AccountCall<StringToSidCall>(accounts, "ConvertStringSidToSidW");
  const auto lookUp = AccountCall<LookupAccountSidCall>(accounts, "LookupAccountSidW");
  PSID binary = nullptr;
  if (toSid == nullptr || lookUp == nullptr || !toSid(sid.c_str(), &binary)) return sid;
  wchar_t name[256], domain[256];
  // In characters: the buffers' sizes going in, the lengths without the terminator coming out. A
  // longer name fails the lookup and leaves the SID as the answer.
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  const bool named =
      lookUp(nullptr, binary, name, &nameLength, domain, &domainLength, &use) && nameLength > 0;
  LocalFree(binary);
  if (!named) return sid;
  return domainLength > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
}

}  // namespace

std::string DescriptionOfRefusal(const Refusal& refusal) {
  const char* description = "";
  for (const auto& row : kRefusalDescriptions) {
    if (row.kind == refusal.kind) description = row.description;
  }
  HMODULE accounts = nullptr;
  std::vector<std::string> values;
  for (const RefusalValue& value : refusal.values) {
    // Loaded at the first owner and kept for the later ones; if loading fails, NameOfOwner gives
    // the SID.
    if (value.owner && accounts == nullptr) accounts = LoadLibraryW(L"advapi32.dll");
    std::string text;
    Narrow(value.owner ? NameOfOwner(accounts, value.text) : value.text, &text);
    values.push_back(std::move(text));
  }
  if (accounts != nullptr) FreeLibrary(accounts);
  return FillSlots(description, values);
}

}  // namespace kelvarix
