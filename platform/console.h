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
class StdioConsole final : public Console {
 public:
  explicit StdioConsole(const Interrupts* interrupts = nullptr);
  ~StdioConsole() override;
  StdioConsole(const StdioConsole&) = delete;
  StdioConsole& operator=(const StdioConsole&) = delete;
  bool Write(std::string_view text) override;
  void Flush() override;
  int ReadChar() override;

 private:
  // Writes out what is pending; false when not all of it went out.
  bool Push();

  const Interrupts* interrupts_;
  std::string pending_;
  bool eachText_ = false;  // written at once rather than buffered
  bool refused_ = false;   // standard output refused a write
  bool ended_ = false;
};

// A console held in memory, for tests: what is written collects in `output`,
// reads come from `input`.
class StringConsole final : public Console {
 public:
  explicit StringConsole(std::string input = {}) : input_(std::move(input)) {}
  bool Write(std::string_view text) override {
    output_.append(text);
    return true;
  }
  void Flush() override { ++flushes_; }
  int ReadChar() override;

  const std::string& output() const { return output_; }
  int flushes() const { return flushes_; }
  // How many characters have been read so far.
  std::size_t consumed() const { return position_; }

 private:
  std::string input_;
  std::size_t position_ = 0;
  std::string output_;
  int flushes_ = 0;
};

}  // namespace kelvarix
