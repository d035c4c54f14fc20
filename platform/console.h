// Standard output and standard input as the program sees them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/interrupts.h"

namespace kelvarix {

inline constexpr int kEndOfInput = -1;

class Console {
 public:
  virtual ~Console() = default;
  // Writes the text verbatim: it is never used as a format. False when the
  // text did not go out: standard output refused it, or an interruption
  // stopped the write.
  virtual bool Write(std::string_view text) = 0;
  // Pushes everything written so far out to the reader.
  virtual void Flush() = 0;
  // Whether standard output is a terminal (on Windows a console): a person
  // reads it there, and the terminal obeys the control characters in what
  // it is given, so a name goes into a line as a terminal must show it
  // (core/visible_text.h). Elsewhere (a file, a pipe) names are their bytes.
  virtual bool IsATerminal() const = 0;
  // One character as an unsigned byte value, or kEndOfInput; once input is
  // exhausted every further read yields kEndOfInput.
  virtual int ReadChar() = 0;
};

// The process's standard output and input. Output to a regular file or a
// device that is not a terminal is buffered; to a pipe, a socket or a
// terminal each text is written before Write returns, so that a reader sees
// every line before the step it announces is taken. A write that standard
// output refuses is said once on standard error ("kelvarix: standard
// output: " and the reason), and nothing more is written to it. Once
// `interrupts` has noted an interruption, a write that would block is given
// up: a reader that does not read cannot keep the program from ending.
// Standard output is a terminal where isatty says so; on Windows where it is
// a console (GetConsoleMode succeeds), as for standard error
// (platform/terminal.h): NUL and the serial ports are devices nobody reads.
class StdioConsole final : public Console {
 public:
  explicit StdioConsole(const Interrupts* interrupts = nullptr);
  ~StdioConsole() override;
  StdioConsole(const StdioConsole&) = delete;
  StdioConsole& operator=(const StdioConsole&) = delete;
  bool Write(std::string_view text) override;
  void Flush() override;
  bool IsATerminal() const override { return terminal_; }
  int ReadChar() override;

 private:
  // Writes out what is pending; false when not all of it went out.
  bool Push();

  const Interrupts* interrupts_;
  std::string pending_;
  bool terminal_ = false;
  bool eachText_ = false;  // written at once rather than buffered
  bool refused_ = false;   // standard output refused a write
  bool ended_ = false;
};

// A console held in memory, for tests: what is written collects in `output`,
// reads come from `input`. It is no terminal unless told to be one.
class StringConsole final : public Console {
 public:
  explicit StringConsole(std::string input = {}) : input_(std::move(input)) {}
  bool Write(std::string_view text) override {
    output_.append(text);
    return true;
  }
  void Flush() override { ++flushes_; }
  bool IsATerminal() const override { return terminal_; }
  int ReadChar() override;

  void SetTerminal(bool terminal) { terminal_ = terminal; }

  const std::string& output() const { return output_; }
  int flushes() const { return flushes_; }
  // How many characters have been read so far.
  std::size_t consumed() const { return position_; }

 private:
  std::string input_;
  std::size_t position_ = 0;
  std::string output_;
  int flushes_ = 0;
  bool terminal_ = false;
};

}  // namespace kelvarix
