// glyphgraft: rewrites the WebGL renderer add-on so every terminal pane draws through one shared
// context. Takes no arguments; the outcome is the exit status and one message on standard error.
#include <cstdio>

#include "glyphgraft/webgl_patch.h"

int main() {
  const glyphgraft::PatchOutcome outcome = glyphgraft::run_webgl_patch(GLYPHGRAFT_NATIVE_PROJECT_DIR);
  std::fwrite(outcome.message.data(), 1, outcome.message.size(), stderr);
  return outcome.status;
}
