#include "call.h"

namespace motion {

CallHooks g_callHooks;

}  // namespace motion
