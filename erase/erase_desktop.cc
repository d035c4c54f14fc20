#include "erase/erase_desktop.h"

#include "app/result_codes.h"

namespace kelvarix {

// The erase job is not built yet: it changes nothing and reports that the
// user did not confirm.
std::int32_t EraseDesktop(Context&, const std::string&, const std::string&, const std::string&) {
  return kResultEraseCanceled;
}

}  // namespace kelvarix
