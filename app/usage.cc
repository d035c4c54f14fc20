#include "app/usage.h"

#include "core/messages.h"

namespace kelvarix {

void ShowUsage(Context& ctx) {
  ctx.console.Write(TextOf(Text::kUsage));
  ctx.console.Flush();
  ctx.services.KorExit(ExitAction::kProcess, 0);
}

}  // namespace kelvarix
