#pragma once

// The runtime a thread belongs to, for the threads a runtime owns beside its executor's.

namespace vessiq::rt {
class Runtime;
}

namespace vessiq::rt::detail {

/// Makes `Runtime::current()` report `runtime` on the calling thread, one the runtime owns.
void enter_runtime(Runtime* runtime);

}  // namespace vessiq::rt::detail
