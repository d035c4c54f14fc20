// The portable test helpers on Windows: temporary directories, files and
// their attributes and times, processes with pipes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/windows/file_times.h"
#include "platform/windows/wide_text.h"
#include "tests/test_support.h"

namespace kelvarix::testing {

namespace {

// Throws rather than returning a failure, so callers can use the result directly inside a system
// call.
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  if (!Widen(text, &wide)) throw std::runtime_error("not UTF-8: " + text);
  return wide;
}

// Makes every file below `root` writable, so that it can be removed.
void ClearReadOnly(const fs::path& root) {
  std::error_code ignored;
  // The error_code forms keep this from throwing while TempDir's destructor runs; an error turns
  // the iterator into the end iterator, so the walk stops there.
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// A command line that the C runtime splits back into `argv`.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& arg : argv) {
    const std::wstring wide = Wide(arg);
    if (!line.empty()) line += L' ';
    // An empty argument needs quotes, or it would vanish from the line. Unquoted arguments keep
    // their backslashes single, since no quote follows them.
    if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) {
      line += wide;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : wide) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are special to the C runtime only before a quote: there each is doubled and
      // one more escapes the quote, so one backslash and a quote become three backslashes and a
      // quote. Before another character the held-back ones go out unchanged.
      line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    // The closing quote follows these, so they are doubled: an argument ending in one backslash
    // ends in two here, and the quote still closes it.
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

// Null ends mean that no pipe was made, which RunWithStandardError relies on when the caller
// supplies the error handle.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose `childEnd` end (read or write) the child inherits.
Pipe MakePipe(bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) throw std::runtime_error("CreatePipe");
  // CreatePipe made both ends inheritable. Were this process's end inherited too, a child reading
  // its input would itself hold the write end and never meet the end of the input.
  SetHandleInformation(childReads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// The three handles must be inheritable. The child gets its own copies, so the caller still has to
// close the ones it holds here.
PROCESS_INFORMATION Start(const std::vector<std::string>& argv, const std::string& directory,
                          HANDLE input, HANDLE output, HANDLE errors) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  // CreateProcessW may write into the command line, so it gets a buffer of its own that can be
  // changed.
  std::wstring line = CommandLine(argv);
  const std::wstring where = directory.empty() ? std::wstring() : Wide(directory);
  PROCESS_INFORMATION process{};
  // With no application name the program is taken from the first word of the line, argv[0]. A null
  // directory starts the child in this process's current one.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      where.empty() ? nullptr : where.c_str(), &startup, &process)) {
    throw std::runtime_error("CreateProcessW failed for " + argv[0] + ": error " +
                             std::to_string(GetLastError()));
  }
  return process;  // the caller closes both handles
}

// Ends when the read fails, which on a pipe happens once every copy of the write end is closed. A
// write end left open in this process would therefore block it forever.
void ReadAll(HANDLE from, std::string* sink) {
  char buffer[65536];
  DWORD got = 0;
  // The leading colons pick the system's ReadFile over this namespace's function of the same name.
  while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
    sink->append(buffer, got);
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> made{0};
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0) throw std::runtime_error("GetTempPathW failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter separates the objects of one process, the process id separates test processes
    // running together, and the tick count helps avoid a directory left by an earlier process with
    // the same id. GetTempPathW's result already ends in a backslash.
    const std::wstring name = std::wstring(temp) + L"kelvarix-test-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(made++) + L"-" + std::to_wstring(GetTickCount());
    // Fails if the name exists, so a directory is never taken over from someone else; the next
    // attempt has a new counter value.
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      path_ = name;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  ClearReadOnly(path_);
  // A destructor must not throw, so what cannot be removed, such as a file still held open, is
  // left behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes exact; text mode would turn CR LF into LF.
  std::ifstream in(fs::path(Wide(path)), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes `built` relative to the directory of the running test program, not the current directory,
// which tests may change. An absolute `built` is used as it is.
std::string ProgramPath(const char* built) {
  std::wstring self(MAX_PATH, L'\0');
  DWORD length = 0;
  // A result equal to the buffer size means the path was cut off, so the buffer doubles, from 260
  // to 520 and so on; a path that fits gives a smaller length.
  while ((length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()))) ==
         self.size()) {
    self.resize(self.size() * 2);
  }
  self.resize(length);
  const fs::path program = fs::path(self).parent_path() / fs::path(Wide(built));
  std::string path;
  Narrow(program.lexically_normal().wstring(), &path);
  return path;
}

std::string RunningVersionText() {
  using Call = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion reports the real version, where GetVersionEx answers according to the program's
  // manifest.
  const auto call = reinterpret_cast<Call>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (call == nullptr || call(&info) != 0) throw std::runtime_error("RtlGetVersion failed");
  char text[32];
  // Both numbers go in tenfold: version 10.0 gives "100.00" and 6.1 gives "60.10".
  std::snprintf(text, sizeof text, "%02lu.%02lu", info.dwMajorVersion * 10,
                info.dwMinorVersion * 10);
  return text;
}

// The mutex is named, so it also makes other test processes of the session wait. If a holder ended
// without releasing it, the wait still hands it over. Without a mutex the test goes on unguarded.
ShellDriveTurn::ShellDriveTurn() : lock_(CreateMutexW(nullptr, FALSE, L"kelvarix-tests-drive-c")) {
  if (lock_ != nullptr) WaitForSingleObject(lock_, INFINITE);
}

ShellDriveTurn::~ShellDriveTurn() {
  if (lock_ == nullptr) return;
  // A mutex belongs to the thread that waited for it, so the object must be destroyed on the
  // thread that made it.
  ReleaseMutex(lock_);
  CloseHandle(lock_);
}

bool IsRoot() {
  return false;
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function; Windows' own does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::uint32_t AttributesOf(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw std::runtime_error("no attributes: " + path);
  // Other bits are dropped, among them FILE_ATTRIBUTE_NORMAL, so a file with no attributes
  // compares equal to 0.
  return attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
}

void SetAttributesOf(const std::string& path, std::uint32_t attributes) {
  // Hidden and system before read-only: Wine keeps only read-only and archive
  // of one call that sets them all.
  const DWORD first = attributes & ~kAttrReadOnly & ~kAttrDirectory;
  // Each call replaces the whole set, so the second repeats hidden and system along with
  // read-only. Read-only with hidden is set as hidden, then as both; read-only alone as normal,
  // then read-only. "None" has to be passed as FILE_ATTRIBUTE_NORMAL.
  if (!SetFileAttributesW(Wide(path).c_str(), first != 0 ? first : FILE_ATTRIBUTE_NORMAL) ||
      ((attributes & kAttrReadOnly) != 0 &&
       !SetFileAttributesW(Wide(path).c_str(), attributes & ~kAttrDirectory))) {
    throw std::runtime_error("cannot set the attributes of " + path);
  }
}

FileTimes TimesOf(const std::string& path) {
  // Backup semantics let a directory be opened too. Asking for attributes alone, with full
  // sharing, keeps this from clashing with other opens of the file.
  const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  FILETIME accessed, written;
  const BOOL got = GetFileTime(file, nullptr, &accessed, &written);
  CloseHandle(file);
  if (!got) throw std::runtime_error("cannot read the times of " + path);
  return {ExactOf(accessed), ExactOf(written)};
}

void SetTimesOf(const std::string& path, const FileTimes& times) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  const FILETIME accessed = FileTimeOf(times.accessed), written = FileTimeOf(times.written);
  // The null leaves the creation time as it was.
  const BOOL set = SetFileTime(file, nullptr, &accessed, &written);
  CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the times of " + path);
}

// Feeds the input and collects both outputs on threads of their own, because a pipe holds only so
// much: a child blocked on a full one would never end while this thread waits. A process still
// running after `seconds` is terminated and reported as -2.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::string& directory, int seconds) {
  Pipe in = MakePipe(true), out = MakePipe(false), err = MakePipe(false);
  const PROCESS_INFORMATION process = Start(argv, directory, in.read, out.write, err.write);
  CloseHandle(process.hThread);
  // The child has its own copies by now. Keeping the write ends open here would stop both readers
  // from ever seeing the end.
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  ProcessResult result;
  std::thread outputs([&] { ReadAll(out.read, &result.output); });
  std::thread errors([&] { ReadAll(err.read, &result.errors); });
  std::thread typist([&] {
    DWORD put = 0;
    if (!input.empty())
      ::WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &put, nullptr);
    // Closed even when there was no input, so that a child reading its input meets the end of it.
    CloseHandle(in.write);
  });
  const bool ended =
      WaitForSingleObject(process.hProcess, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  // TerminateProcess only starts the ending; the exit code is final once this wait returns.
  WaitForSingleObject(process.hProcess, INFINITE);
  typist.join();
  outputs.join();
  errors.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(out.read);
  CloseHandle(err.read);
  result.exitStatus = ended ? static_cast<int>(code) : -2;
  return result;
}

// A given `errors` handle must be inheritable, goes to the child directly and stays the caller's
// to close; `result.errors` is then empty. With null, standard error is collected through a pipe.
ProcessResult RunWithStandardError(const std::vector<std::string>& argv, void* errors,
                                   const std::function<void(void*)>& whileRunning) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Reading from NUL gives the end of input at once, so the child cannot wait for typing.
  const HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
  if (nothing == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL");
  Pipe out = MakePipe(false), err;
  if (errors == nullptr) err = MakePipe(false);
  const PROCESS_INFORMATION process =
      Start(argv, {}, nothing, out.write, errors != nullptr ? errors : err.write);
  CloseHandle(nothing);
  CloseHandle(out.write);
  if (err.write != nullptr) CloseHandle(err.write);
  ProcessResult result;
  std::thread outputs([&] { ReadAll(out.read, &result.output); });
  std::thread errorsRead([&] {
    if (err.read != nullptr) ReadAll(err.read, &result.errors);
  });
  // Receives the handle of the child's main thread, which stays open until the process has ended.
  // The 120 seconds start only after this returns.
  if (whileRunning) whileRunning(process.hThread);
  const bool ended = WaitForSingleObject(process.hProcess, 120 * 1000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  outputs.join();
  errorsRead.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(out.read);
  if (err.read != nullptr) CloseHandle(err.read);
  result.exitStatus = ended ? static_cast<int>(code) : -2;
  return result;
}

// A null `process` means that WaitForEnd has collected the process; a null `input` means that its
// input is closed.
struct InteractiveProcess::Handles {
  HANDLE process = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
};

InteractiveProcess::InteractiveProcess(const std::vector<std::string>& argv,
                                       const std::string& directory)
    : handles_(std::make_unique<Handles>()) {
  Pipe in = MakePipe(true), out = MakePipe(false);
  const PROCESS_INFORMATION process =
      Start(argv, directory, in.read, out.write, GetStdHandle(STD_ERROR_HANDLE));
  CloseHandle(process.hThread);
  CloseHandle(in.read);
  CloseHandle(out.write);
  handles_->process = process.hProcess;
  handles_->input = in.write;
  handles_->output = out.read;
}

InteractiveProcess::~InteractiveProcess() {
  // Finish waits without a limit, so a process that does not end when its input does has to be
  // ended with Kill first.
  if (handles_->process != nullptr) Finish();
}

namespace {

// Reads what has arrived within about `milliseconds`; false once the process
// has closed its output.
bool DrainFor(HANDLE output, std::string* sink, int milliseconds) {
  for (int waited = 0; waited <= milliseconds; waited += 10) {
    DWORD available = 0;
    // Peeking first keeps the read below from blocking on an empty pipe, which would defeat the
    // time limit.
    if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available > 0) {
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(output, chunk.data(), available, &got, nullptr)) return false;
      sink->append(chunk.data(), got);
      // Returns with the first chunk; true after the loop means only that nothing came and the
      // output is still open.
      return true;
    }
    Sleep(10);
  }
  return true;
}

}  // namespace

bool InteractiveProcess::WaitForOutput(const std::string& text, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The text must be the very end of what has arrived, as a prompt is; once more output follows
    // it, it no longer matches. Checking before draining counts text that an earlier call already
    // took in.
    if (output_.size() >= text.size() &&
        output_.compare(output_.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
    if (!DrainFor(handles_->output, &output_, 100)) return false;
  }
  return false;
}

bool InteractiveProcess::WaitForOutputContaining(const std::string& text, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches everything since the start, as the output is never cleared, so a text that appeared
    // before an earlier wait matches at once.
    if (output_.find(text) != std::string::npos) return true;
    if (!DrainFor(handles_->output, &output_, 100)) return false;
  }
  return false;
}

void InteractiveProcess::Type(const std::string& text) {
  DWORD put = 0;
  if (!::WriteFile(handles_->input, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) ||
      put != text.size()) {
    throw std::runtime_error("cannot type into the process");
  }
}

ProcessResult InteractiveProcess::Finish() {
  if (handles_->input != nullptr) CloseHandle(handles_->input);
  // Nulled so that WaitForEnd does not close it a second time.
  handles_->input = nullptr;
  return WaitForEnd();
}

// Leaves the input open until the process has ended, so it suits one that ends by itself or was
// killed. Call it, or Finish, only once, since it closes the handles.
ProcessResult InteractiveProcess::WaitForEnd() {
  ProcessResult result;
  // Read to the end before waiting, or a process blocked on a full pipe would never end. The
  // result also holds what the earlier waits took in.
  ReadAll(handles_->output, &output_);
  CloseHandle(handles_->output);
  WaitForSingleObject(handles_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handles_->process, &code);
  CloseHandle(handles_->process);
  handles_->process = nullptr;
  if (handles_->input != nullptr) CloseHandle(handles_->input);
  handles_->input = nullptr;
  result.exitStatus = static_cast<int>(code);
  result.output = output_;
  return result;
}

void InteractiveProcess::Kill() {
  // Only ends the process, with code 1; WaitForEnd, Finish or the destructor must still collect it
  // and close the handles.
  if (handles_->process != nullptr) TerminateProcess(handles_->process, 1);
}

}  // namespace kelvarix::testing
