#include "platform/host.h"

namespace host {

// One set per process, filled by the host once it is ready to lend them;
// until then every entry is null and the core does without.
Hooks& Live() {
  static Hooks hooks;
  return hooks;
}

}  // namespace host
