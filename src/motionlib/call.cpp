/*
 * Holds the process's host hooks, null until the host fills them.
 */
#include "call.h"

namespace host {

Hooks& Live() {
  static Hooks hooks;
  return hooks;
}

}  // namespace host
