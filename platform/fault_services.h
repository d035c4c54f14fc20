// A services layer for tests: wraps another one (the Linux layer), counts the
// calls of each service, makes the Nth call of a chosen service (or every
// call from the Nth on) fail with a chosen code, can make a write store fewer bytes than asked,
// runs hooks just before chosen calls, and records KorExit instead of ending the process.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "platform/services.h"

namespace kelvarix {

// Each service, named as in the list without its prefix (kOpen for KorOpen).
#define KOR_SERVICE_ENUMERATOR(result, name, parameters, arguments, fault) k##name,
enum class Service { KOR_SERVICES(KOR_SERVICE_ENUMERATOR) };
#undef KOR_SERVICE_ENUMERATOR
// Each service's name as the program's messages spell it ("KorOpen").
#define KOR_SERVICE_NAME(result, name, parameters, arguments, fault) "Kor" #name,
inline constexpr const char* kServiceNames[] = {KOR_SERVICES(KOR_SERVICE_NAME)};
#undef KOR_SERVICE_NAME
inline constexpr std::size_t kServiceCount = std::size(kServiceNames);

// The service's name as the program's messages spell it ("KorOpen").
const char* ServiceName(Service service);

class FaultServices final : public Services {
 public:
  explicit FaultServices(Services& inner) : inner_(inner) {}

  // Call `n` (counted from 1 over the layer's life) of `service` fails with
  // `rc`. Calls that acquire something fail without reaching the inner layer;
  // calls that release (close, search close, free) still release and then
  // report `rc`, as a failed close still frees its handle.
  void FailCall(Service service, std::uint32_t n, KorRc rc);
  // Every call of `service` from call `n` on fails with `rc`, as on a disk
  // that stays full or a file system gone read-only: what cleans up after
  // the first failure meets it too.
  void FailFrom(Service service, std::uint32_t n, KorRc rc);
  // Write call `n` stores only `stored` bytes (at most what it was asked)
  // and reports success.
  void ShortWrite(std::uint32_t n, std::uint32_t stored);
  // Runs `hook` just before call `n` of `service` reaches the inner layer.
  void BeforeCall(Service service, std::uint32_t n, std::function<void()> hook);
  // Call `n` of KorDelete reaches the inner layer with the text `path` in
  // place of what it was given: a walk broken on purpose, to show what
  // refuses it beneath the job's own rules.
  void MisdirectDelete(std::uint32_t n, std::string path);

  std::uint32_t Calls(Service service) const { return calls_[Index(service)]; }
  // Whether a planned fault (or short write) has been applied.
  bool FaultFired() const { return faultFired_; }
  // What was obtained through this layer and is still held.
  std::size_t HeldHandles() const { return handles_.size(); }
  std::size_t HeldSearches() const { return searches_.size(); }
  std::size_t HeldBlocks() const { return blocks_.size(); }
  // The code of the last KorExit; the process goes on.
  std::optional<std::uint32_t> exitCode() const { return exitCode_; }

  KOR_SERVICE_OVERRIDES
  std::string DescriptionOf(KorRc rc) const override { return inner_.DescriptionOf(rc); }
  // The inner layer's, unless the last call's code was this layer's own:
  // the inner layer refused nothing then.
  std::string DescriptionOfRefusal(KorRc rc) const override {
    return lastInjected_ ? std::string() : inner_.DescriptionOfRefusal(rc);
  }

 private:
  static std::size_t Index(Service s) { return static_cast<std::size_t>(s); }
  // Counts the call, runs its hook; returns the injected code for it, if any.
  std::optional<KorRc> Enter(Service service);

  Services& inner_;
  std::array<std::uint32_t, kServiceCount> calls_{};
  std::optional<Service> faultService_;
  std::uint32_t faultCall_ = 0;
  bool faultPersists_ = false;
  KorRc faultRc_{};
  std::uint32_t shortWriteCall_ = 0;
  std::uint32_t shortWriteStored_ = 0;
  std::optional<Service> hookService_;
  std::uint32_t hookCall_ = 0;
  std::function<void()> hook_;
  std::uint32_t misdirectedCall_ = 0;
  std::string misdirectedPath_;
  bool faultFired_ = false;
  bool lastInjected_ = false;  // the last call's code came from here
  std::set<FileHandle> handles_;
  std::set<SearchHandle> searches_;
  std::set<void*> blocks_;
  std::optional<std::uint32_t> exitCode_;
};

}  // namespace kelvarix
