/*
 * Builds the services layer a test works through and the data it checks with: files of given
 * contents, repeatable byte patterns, the expected prompt, a listing of a tree. The functions
 * share no state, and CurrentDirGuard works by its scope alone.
 */
#include "tests/test_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kelvarix::testing {

std::unique_ptr<HostServices> MakeHost(const std::string& directory, const std::string& driveRoot) {
#if defined(_WIN32)
  (void)driveRoot;
  return std::make_unique<WindowsServices>(directory);
#else
  auto host = std::make_unique<LinuxServices>(driveRoot.empty() ? directory : driveRoot, directory);
  if (std::getenv("KELVARIX_TEST_WITHOUT_PROC") != nullptr) host->ActAsIfProcWereNotMounted();
  return host;
#endif
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every platform. The top
// byte of the state is used because the low bits of such a generator repeat soon: the lowest byte
// every 256 steps.
std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string ExpectedPrompt(const std::string& desktop) {
  return "\a\nRecovery of the Desktop structure usually works best if the old"
         "\nDesktop directory tree (and all files in it) is erased first."
         "\n\nThe \"" +
         desktop +
         "\" directory tree is about to be deleted."
         "\nYour options are:"
         "\n\n - Enter YES (no abbreviations) to have KELVARIX delete the Desktop."
         "\n\n - Enter NO or N to terminate KELVARIX and PULMENOR.\n";
}

std::set<std::string> TreeContents(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ignored;
  // An error turns the iterator into the end one instead of throwing, so a missing root gives an
  // empty set.
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    names.insert(fs::relative(it->path(), root).generic_string());
  }
  return names;
}

CurrentDirGuard::CurrentDirGuard() : saved_(fs::current_path()) {}

CurrentDirGuard::~CurrentDirGuard() {
  std::error_code ignored;
  // The overload with an error code, since a destructor must not throw.
  fs::current_path(saved_, ignored);
}

}  // namespace kelvarix::testing
