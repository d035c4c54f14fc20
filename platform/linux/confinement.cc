#include "platform/linux/confinement.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kelvarix {

namespace {

// The kernel's values, which Debian 12's headers know only up to ABI 2.
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kLastOfAbi1 = 1ULL << 12;  // MAKE_SYM
constexpr std::uint64_t kRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;    // ABI 5
// The rights that act on a file, the only ones a rule on a file may give.
constexpr std::uint64_t kOnFiles = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

constexpr std::uint64_t kBindTcp = 1ULL << 0;  // ABI 4
constexpr std::uint64_t kConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The ruleset's attribute as the kernel reads it; its size tells the
// kernel which fields the caller knows.
struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // ABI 4
  std::uint64_t scoped;            // ABI 6
};
struct __attribute__((packed)) PathBeneath {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// Every file-system right of ABI `abi`.
std::uint64_t FileSystemRights(int abi) {
  std::uint64_t rights = (kLastOfAbi1 << 1) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

std::uint64_t RightsOf(Allowed allowed) {
  std::uint64_t rights = 0;
  if (Has(allowed, Allowed::kRead)) rights |= kReadFile;
  if (Has(allowed, Allowed::kList)) rights |= kReadDir;
  if (Has(allowed, Allowed::kWrite)) rights |= kWriteFile;
  if (Has(allowed, Allowed::kTruncate)) rights |= kTruncate;
  if (Has(allowed, Allowed::kMakeFile)) rights |= kMakeReg;
  if (Has(allowed, Allowed::kRemoveFile)) rights |= kRemoveFile;
  if (Has(allowed, Allowed::kRemoveDirectory)) rights |= kRemoveDir;
  return rights;
}

bool IsDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int LandlockAbi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

int ConfineTo(const std::vector<Allowance>& allowances) {
  const int abi = LandlockAbi();
  if (abi == 0) return 0;
  RulesetAttributes attributes{FileSystemRights(abi), 0, 0};
  std::size_t size = sizeof attributes.handledAccessFs;
  if (abi >= 4) {
    attributes.handledAccessNet = kBindTcp | kConnectTcp;
    size = offsetof(RulesetAttributes, scoped);
  }
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attributes;
  }
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, size, 0U);
  if (ruleset < 0) return 0;
  const int rules = static_cast<int>(ruleset);
  bool complete = true;
  for (const Allowance& allowance : allowances) {
    std::uint64_t rights = RightsOf(allowance.allowed) & attributes.handledAccessFs;
    if (!IsDirectory(allowance.place)) rights &= kOnFiles;
    if (rights == 0) continue;
    const PathBeneath rule{rights, allowance.place};
    if (syscall(SYS_landlock_add_rule, rules, kRulePathBeneath, &rule, 0U) != 0) complete = false;
  }
  // A ruleset that lacks a rule would refuse what the job needs: nothing
  // is restricted then, and the job runs as it would without Landlock.
  const bool restricted = complete && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          syscall(SYS_landlock_restrict_self, rules, 0U) == 0;
  close(rules);
  return restricted ? abi : 0;
}

}  // namespace kelvarix
