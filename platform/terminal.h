// Standard error where it is a terminal: a person may be watching. The
// program shows there how far a long copy has got and says in words why a
// job failed or what an interruption left. Where standard error is not a
// terminal nothing is written to it: scripts see no change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarix {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Whether a person may be watching: standard error is a terminal.
  virtual bool IsATerminal() const = 0;
  // Shows `line` (no line feed) in place of the line shown before.
  virtual void Show(std::string_view line) = 0;
  // Erases the line shown, so that the screen holds what it held before.
  virtual void Erase() = 0;
  // Writes `line` (ending in a line feed) below what the screen holds.
  virtual void Say(std::string_view line) = 0;
  // Milliseconds on a clock that never goes back.
  virtual std::uint64_t Milliseconds() const = 0;
};

// Nobody watching (most tests).
class NoTerminal final : public Terminal {
 public:
  bool IsATerminal() const override { return false; }
  void Show(std::string_view) override {}
  void Erase() override {}
  void Say(std::string_view) override {}
  std::uint64_t Milliseconds() const override { return 0; }
};

// The process's standard error, shown to a person where it is a terminal. The
// drawing is the same on every host: a carriage return, blanks and
// backspaces, which a Linux terminal and a Windows console both take; no
// escape sequences. Reaching the terminal is the host's part, below.
class StderrTerminal final : public Terminal {
 public:
  StderrTerminal();
  bool IsATerminal() const override { return isATerminal_; }
  void Show(std::string_view line) override;
  void Erase() override;
  void Say(std::string_view line) override;
  std::uint64_t Milliseconds() const override;

 private:
  void Put(std::string_view text) const;

  bool isATerminal_ = false;
  std::size_t shown_ = 0;  // the width of the line shown, 0 for none
};

// The host's part of StderrTerminal, in each layer's stderr_terminal.cc.
// Whether standard error is a terminal: on Windows a console, not merely a
// character device (NUL and the serial ports are devices nobody watches).
bool StderrIsATerminal();
// Writes `text` (UTF-8) to that terminal as it is, in the characters the
// terminal shows. What the terminal refuses (its window closed) is lost:
// nobody watches it any more, and the job goes on.
void WriteToStderrTerminal(std::string_view text);

// A terminal for tests: everything it was given, in order, and a clock the
// test sets.
class TestTerminal final : public Terminal {
 public:
  bool IsATerminal() const override { return isATerminal; }
  void Show(std::string_view line) override { screen += "[show]" + std::string(line); }
  void Erase() override { screen += "[erase]"; }
  void Say(std::string_view line) override { screen += std::string(line); }
  std::uint64_t Milliseconds() const override { return now; }

  bool isATerminal = true;
  std::uint64_t now = 0;
  std::string screen;
};

}  // namespace kelvarix
