// Who owns an open file, and whom the program runs as: each an SID in the
// system's own text form ("S-1-5-32-544"), so that owners compare as texts.
//
// Read through ntdll, which every process has loaded: the documented calls
// for owners and tokens live in advapi32, which the program does not import
// (it imports only KERNEL32 and msvcrt, and CI holds it to that).
#pragma once

#include <windows.h>

#include <string>

namespace kelvarix {

// The owner of the file open on `file`, which needs READ_CONTROL access.
// False when the system does not tell.
bool OwnerOf(HANDLE file, std::wstring* owner);

// The user of the process's token. False when the system does not tell.
bool ProcessUser(std::wstring* user);

}  // namespace kelvarix
