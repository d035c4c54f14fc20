// Standard output and standard input as the program sees them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelvarix {

inline constexpr int kEndOfInput = -1;

class Console {
 public:
  virtual ~Console() = default;
  // Writes the text verbatim: it is never used as a format.
  virtual void Write(std::string_view text) = 0;
  // Pushes everything written so far out to the reader.
  virtual void Flush() = 0;
  // One character as an unsigned byte value, or kEndOfInput; once input is
  // exhausted every further read yields kEndOfInput.
  virtual int ReadChar() = 0;
};

// The process's standard output and input, with the C library's buffering.
class StdioConsole final : public Console {
 public:
  void Write(std::string_view text) override;
  void Flush() override;
  int ReadChar() override;

 private:
  bool ended_ = false;
};

// A console held in memory, for tests: what is written collects in `output`,
// reads come from `input`.
class StringConsole final : public Console {
 public:
  explicit StringConsole(std::string input = {}) : input_(std::move(input)) {}
  void Write(std::string_view text) override { output_.append(text); }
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
