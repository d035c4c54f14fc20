// Fuzzes the layer's path translation and the reading of user.DOSATTRIB
// values: no backslash survives a translation, and a drive path never
// leaves the form that the layer opens relative to its drive root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/dos_record.h"
#include "platform/linux/host_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kelvarix::HostPath host = kelvarix::TranslatePath(text);
  switch (host.anchor) {
    case kelvarix::PathAnchor::kNoFile:
      if (!host.path.empty()) std::abort();
      break;
    case kelvarix::PathAnchor::kDriveRoot:
      if (host.path.empty() || host.path.front() == '/') std::abort();
      break;
    case kelvarix::PathAnchor::kHostAbsolute:
      if (host.path.front() != '/') std::abort();
      break;
    case kelvarix::PathAnchor::kStartDirectory:
      if (host.path.empty() || host.path.front() == '/') std::abort();
      break;
  }
  if (host.path.find('\\') != std::string::npos) std::abort();

  if (const auto said = kelvarix::ParseDosAttrib(text)) {
    const auto again = kelvarix::ParseDosAttrib(
        kelvarix::FormatDosAttrib(said->attributes, said->created.value_or(kelvarix::ExactTime{})));
    if (!again || again->attributes != said->attributes) std::abort();
  }
  return 0;
}
