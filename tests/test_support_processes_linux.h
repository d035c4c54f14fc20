// What the Linux test helpers that start programs share: reading what a
// program wrote, starting one as a shell starts a command, and a
// pseudo-terminal. Used by test_support_processes_linux.cc,
// test_support_terminals_linux.cc and test_support_system_calls_linux.cc.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvarix::testing {

// Appends to `sink` what one read of `fd` gives (nothing at its end).
void DrainInto(int fd, std::string* sink);
// Where `polled` says its descriptor has something: DrainInto `sink`, and
// `*open` false once the descriptor has reached its end.
void DrainWhenReady(const pollfd& polled, std::string* sink, bool* open);

// Starts `argv` with `in`, `out` and `err` as its standard input, output
// and error (-1: the test's own), in `directory` where one is given; -1
// where it cannot start. The signals a test sends to end a program start at
// their default action there, unblocked, as in a command a shell starts in
// the foreground: an ignored SIGINT or SIGHUP is inherited through exec and
// kept by the program on purpose, so a test process started in the
// background or under nohup would otherwise see its programs run on.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::string& directory = {});

// A pseudo-terminal's two ends, as a person's terminal window holds the
// master and gives the slave to the programs it runs.
void OpenPseudoTerminal(int* master, int* slave);

}  // namespace kelvarix::testing
