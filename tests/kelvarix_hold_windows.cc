// For tests on Windows: holds a file open in a second process until told to
// let go.
//
//   kelvarix_hold PATH MODE [ACTION]      opens PATH through the layer with
//                                         the open mode MODE and the action
//                                         ACTION (hexadecimal; ACTION 01 by
//                                         default)
//   kelvarix_hold --raw ACCESS SHARE PATH opens PATH with CreateFileW's own
//                                         access and sharing (hexadecimal),
//                                         as another program would; for a
//                                         running program's executable, as
//                                         the loader holds it: 80000000 5
//
// Prints "rc=N" (the open's code) and a line feed, then holds the file until
// standard input ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/windows/process.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_services.h"
#include "tests/sharing_modes.h"

namespace {

void WaitForEndOfInput() {
  char buffer[64];
  DWORD got = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
}

void Say(unsigned long rc) {
  std::printf("rc=%lu\n", rc);
  std::fflush(stdout);
}

int HoldRaw(const wchar_t* access, const wchar_t* share, const wchar_t* path) {
  const HANDLE file = CreateFileW(path, static_cast<DWORD>(std::wcstoul(access, nullptr, 16)),
                                  static_cast<DWORD>(std::wcstoul(share, nullptr, 16)), nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Say(file == INVALID_HANDLE_VALUE ? GetLastError() : 0);
  WaitForEndOfInput();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (!kelvarix::PrepareProcess().empty()) return 3;
  if (argc >= 5 && std::wcscmp(argv[1], L"--raw") == 0) return HoldRaw(argv[2], argv[3], argv[4]);
  if (argc < 3) {
    std::fputs("usage: kelvarix_hold PATH MODE [ACTION] | --raw ACCESS SHARE PATH\n", stderr);
    return 2;
  }
  std::string path;
  if (!kelvarix::Narrow(argv[1], &path)) return 2;
  const auto mode =
      kelvarix::testing::ModeOfWord(static_cast<std::uint32_t>(std::wcstoul(argv[2], nullptr, 16)));
  const auto action = static_cast<kelvarix::OpenAction>(
      argc > 3 ? static_cast<std::uint32_t>(std::wcstoul(argv[3], nullptr, 16)) : 0x01u);
  kelvarix::WindowsServices services;
  kelvarix::FileHandle handle{};
  kelvarix::ActionTaken actionTaken = kelvarix::ActionTaken::kNone;
  const kelvarix::KorRc rc =
      services.KorOpen(path, &handle, &actionTaken, 0, 0, action, mode, nullptr);
  Say(kelvarix::CodeOf(rc));
  WaitForEndOfInput();
  if (rc == kelvarix::kNoError) services.KorClose(handle);
  return 0;
}
