// The call layer: every motion-library function is looked up by name at each
// call and called with the shape the interface gives it.
#pragma once

#include "motionlib/trace.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "vteng/vteng.h"

namespace motion {

using vteng::Fn;
using vteng::NameOf;
using vteng::Signature;

// Looks the function up by name now (nothing is cached: a library may be
// swapped between calls); null when there is no library or no such export.
template <Fn F>
typename Signature<F>::Type* Find(plat::LibHandle lib) {
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<typename Signature<F>::Type*>(plat::Sys().FindSymbol(lib, NameOf(F)));
}

// Calls the function by name. No library or no such function: the call is
// skipped and counts as 0.
template <Fn F, class... Args>
int Call(plat::LibHandle lib, Args... args) {
  auto* function = Find<F>(lib);
  int result = 0;
  if (function != nullptr) {
    host::BeforeLibraryCall();
    result = function(args...);
  }
  if (trace::Enabled()) [[unlikely]] {
    trace::Write<F>(function != nullptr, result, args...);
  }
  return result;
}

}  // namespace motion
