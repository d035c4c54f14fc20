// The erase job's tests on every platform: the lines it prints, where its
// files live, and a fixture that runs it in process with the fault layer in
// between. Shared by the tests of its own paths and those of its failures.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "erase/erase_desktop.h"
#include "platform/console.h"
#include "platform/fault_services.h"
#include "tests/test_support.h"

// Not in an unnamed namespace: the tests of every file that includes this
// must see one fixture class.
namespace kelvarix {

namespace fs = std::filesystem;

inline const std::string kNoDrive =
    "\aKELVARIX:  No boot drive was passed.  TARNHUB checking will be skipped.\n";
inline const std::string kNoVersion =
    "\aKELVARIX:  No Zyl version was passed.  Version checking will be skipped.\n";
inline const std::string kTesting =
    "\nKELVARIX:  Testing C:\\ZYL\\TARNHUB.EXE to ensure old Quorvane Shell is inactive.\n";
inline const std::string kGood =
    "KELVARIX:  Good.  Quorvane Shell is not active on the target restore drive.\n";
inline const std::string kShellActive =
    "\a\nKELVARIX:  Quorvane Shell is active on the target restore drive.  KELVARIX\n"
    "has been aborted.  See CARVELON documentation for the proper environment to\n"
    "set up before issuing PULMENOR.\n\n";

inline std::string Prompt(const std::string& desktop) {
  return testing::ExpectedPrompt(desktop);
}

inline std::string RunningVersion() {
  return testing::RunningVersionText();
}

// Where the erase tests' files live. On Linux the layer's drive root is the
// test's "drive" directory, so "C:\DESKTOP" and C:\ZYL\TARNHUB.EXE are in
// the test's own tree. On Windows drives are the system's own: the desktop is
// in the test's directory, and the shell's program is the real
// C:\ZYL\TARNHUB.EXE, which the tests of one machine take turns to use
// (ShellDriveTurn) and remove again.
struct ErasePlaces {
  explicit ErasePlaces(const testing::TempDir& dir)
#if defined(_WIN32)
      : root("C:\\"),
        desktop(dir / "DESKTOP"),
        desktopHost(desktop),
        absent(dir / "NODESK"),
        shellDirectory("C:\\ZYL"){}
#else
      : root((fs::create_directory(dir.path() / "drive"), dir / "drive")),
        desktop("C:\\DESKTOP"),
        desktopHost(root + "/DESKTOP"),
        absent("C:\\NODESK"),
        shellDirectory(root + "/ZYL") {
  }
#endif
        std::string root;   // the host path of the drive's root
  std::string desktop;      // the desktop as the command line gives it
  std::string desktopHost;  // its host path
  std::string absent;       // a desktop that does not exist
  std::string shellDirectory;
};

inline std::unique_ptr<testing::HostServices> HostFor(const ErasePlaces& places,
                                                      const testing::TempDir& dir) {
  return testing::MakeHost(dir.path().string(), testing::kWindows ? "" : places.root);
}

// The erase job in process.
class EraseDesktopTest : public ::testing::Test {
 protected:
  EraseDesktopTest() : places_(dir_), host_(HostFor(places_, dir_)), services_(*host_) {}
  ~EraseDesktopTest() override {
    std::error_code ignored;
    fs::remove_all(places_.shellDirectory, ignored);
  }

  void MakeDesktop() {
    fs::create_directories(places_.desktopHost + "/sub");
    testing::WriteFile(places_.desktopHost + "/a", "a");
    testing::WriteFile(places_.desktopHost + "/sub/b", "b");
  }
  // Makes the shell's program; false where the tests may not.
  bool MakeShellProgram() {
    std::error_code failed;
    fs::create_directories(places_.shellDirectory, failed);
    if (failed) return false;
    testing::WriteFile(places_.shellDirectory + "/TARNHUB.EXE", "program");
    return true;
  }
  std::int32_t Erase(const std::string& input, const std::string& bootDrive,
                     const std::string& version, const std::string& desktop = {}) {
    console_ = std::make_unique<StringConsole>(input);
    ctx_ = std::make_unique<Context>(services_, *console_);
    return EraseDesktop(*ctx_, desktop.empty() ? places_.desktop : desktop, bootDrive, version);
  }
  const std::string& Output() const { return console_->output(); }
  bool DesktopExists() const { return fs::exists(places_.desktopHost); }
  const std::string& Desktop() const { return places_.desktop; }

  testing::ShellDriveTurn turn_;
  testing::CurrentDirGuard cwd_;
  testing::TempDir dir_;
  ErasePlaces places_;
  std::unique_ptr<testing::HostServices> host_;
  FaultServices services_;
  std::unique_ptr<StringConsole> console_;
  std::unique_ptr<Context> ctx_;
};

}  // namespace kelvarix
