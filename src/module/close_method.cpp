// close(): the platform taken down from a call, in the order the exit hook
// takes it down, leaving the module as before init so that init may bring up
// another platform (another port, other IDs) in the same process.
#include "module/bridge.h"
#include "module/last_error.h"
#include "module/methods.h"
#include "module/stream.h"
#include "state/module_state.h"

namespace op {

// Closing what is not open is no fault: close() answers True whether a
// platform was up or not. The streams close first, since each final frame
// takes the group lock; then the port closes under it.
PyObject* Close(const Method&, const CallArgs&) {
  last_error::Clear();
  if (bridge::RefusedAsBusyHere()) return nullptr;
  CloseOpenStreams();
  const bridge::CallEnd end = bridge::InGroupCall([] { g_module.CloseByCall(); });
  // A stream opened while close() waited for the lock belongs to the
  // platform now gone: closed here, its final frame finds no group and sends
  // nothing, and its IDs are free for a stream on the next platform.
  CloseOpenStreams();
  if (end != bridge::CallEnd::Done) return nullptr;
  Py_RETURN_TRUE;
}

}  // namespace op
