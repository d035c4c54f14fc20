// What the sharing checks add to one copy, on a machine with many processes
// holding many files: the checks of the copy's three opens (source, probe,
// create), timed on files the user owns (leases answer) and, as another
// user, on a file that user does not own (the /proc scan answers).
//
//   kelvarix_sharing_bench [PROCESSES [FILES_EACH [ROUNDS]]]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kor_types.h"
#include "platform/linux/process.h"
#include "platform/linux/sharing.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvarix::SharingOfMode;

// One copy's opens: the source, the destination probe, the destination create.
const kelvarix::OpenMode kCopyOpens[] = {
    kelvarix::OpenMode::Reading(kelvarix::Sharing::kDenyNone),
    kelvarix::OpenMode::Reading(kelvarix::Sharing::kDenyWrite),
    kelvarix::OpenMode::Writing(kelvarix::Sharing::kDenyReadWrite),
};

// Median microseconds of the checks of one copy's opens.
double TimeCopyChecks(const std::string& source, const std::string& destination, int rounds) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    const int src = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int dst = open(destination.c_str(), O_RDWR | O_CLOEXEC);
    if (src < 0 || dst < 0) {
      std::perror("open");
      std::exit(1);
    }
    const auto start = Clock::now();
    int fds[] = {src, dst, dst};
    for (int i = 0; i < 3; ++i) {
      const auto request = SharingOfMode(kCopyOpens[i]);
      if (kelvarix::CheckForeignUse(fds[i], request) != kelvarix::kNoError ||
          kelvarix::RecordSharing(fds[i], request) != kelvarix::kNoError) {
        std::fprintf(stderr, "unexpected conflict\n");
        std::exit(1);
      }
      // The probe is closed before the create: drop its record.
      if (i == 1) {
        close(dst);
        fds[2] = open(destination.c_str(), O_RDWR | O_CLOEXEC);
      }
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    close(src);
    close(fds[2]);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int filesEach = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  const std::string failure = kelvarix::PrepareProcess();
  if (!failure.empty()) {
    std::fprintf(stderr, "kelvarix_sharing_bench: %s\n", failure.c_str());
    return 1;
  }

  char pattern[] = "/tmp/kelvarix-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  chmod(dir.c_str(), 0755);
  const std::string source = dir + "/source", destination = dir + "/destination";
  close(open(source.c_str(), O_CREAT | O_WRONLY, 0666));
  close(open(destination.c_str(), O_CREAT | O_WRONLY, 0666));
  chmod(source.c_str(), 0666);
  chmod(destination.c_str(), 0666);
  for (int f = 0; f < filesEach; ++f) {
    close(open((dir + "/held" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0644));
  }

  const double quiet = TimeCopyChecks(source, destination, rounds);

  // Idle processes, each holding its files open.
  std::vector<pid_t> idle;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int f = 0; f < filesEach; ++f)
        open((dir + "/held" + std::to_string(f)).c_str(), O_RDONLY);
      pause();
      _exit(0);
    }
    idle.push_back(pid);
  }
  sleep(1);

  const double busy = TimeCopyChecks(source, destination, rounds);
  // As another user, on files it does not own: no lease, so /proc is read.
  double scanned = -1;
  if (geteuid() == 0) {
    int channel[2];
    if (pipe(channel) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      const double value = TimeCopyChecks(source, destination, std::max(5, rounds / 20));
      if (write(channel[1], &value, sizeof value) != sizeof value) _exit(1);
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    if (read(channel[0], &scanned, sizeof scanned) != sizeof scanned) scanned = -1;
  }

  for (pid_t pid : idle) kill(pid, SIGKILL);
  for (pid_t pid : idle) waitpid(pid, nullptr, 0);
  std::printf("processes %d, files each %d\n", processes, filesEach);
  std::printf("sharing checks of one copy, files the user owns, idle machine: %.1f us\n", quiet);
  std::printf("sharing checks of one copy, files the user owns, busy machine: %.1f us\n", busy);
  if (scanned >= 0) {
    std::printf("sharing checks of one copy, files of another owner (/proc scan): %.1f us\n",
                scanned);
  }
  if (std::system(("rm -rf " + dir).c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
