#include "app/usage.h"

namespace kelvarix {

const char* const kUsageText =
    "\n\aKELVARIX  Version 1.25  -  in-use file copy and desktop erase\n"
    "KELVARIX:  Drive paths such as C:\\DESKTOP name the host root; host paths work too.\n"
    "KELVARIX:  Exit status keeps 8 bits: 300 arrives as 44 and 301 as 45.\n"
    "\n"
    "Syntax:    KELVARIX  source  destination  [options]\n"
    "        or\n"
    "           KELVARIX  ERASE_DESKTOP  desktop  bootdrive  ZYL_version\n\n"
    "          options   /A - Clear all attributes on destination file.\n"
    "                    /V - Verify that the file was copied correctly.\n\n"
    "          desktop:    fully-qualified desktop name, e.g., C:\\DESKTOP.\n\n"
    "          bootdrive:  bootdrive at the time CARVELON was done, e.g., C:.\n\n"
    "          ZYL_version:  Zyl version at the time CARVELON was done;\n"
    "                        in internal form, e.g., 20.10 for Zyl 2.1.\n\n"
    "Purpose:  Copies the source file to the destination file by opening the\n"
    "          source in SHARE_DENYNONE fashion.  This allows the copying\n"
    "          of in-use files.  \"KELVARIX  ERASE_DESKTOP  desktop\" erases the\n"
    "          specified Desktop directory tree.  KELVARIX is a 32-bit support\n"
    "          tool intended for use as part of the CARVELON package.\n";

void ShowUsage(Context& ctx) {
  ctx.console.Write(kUsageText);
  ctx.services.KorExit(kExitProcess, 0);
}

}  // namespace kelvarix
