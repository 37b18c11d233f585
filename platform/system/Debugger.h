// Whether a debugger is attached to the process; some foundation checks act only then.
#pragma once

namespace kw::plat {

// True while a tracer (debugger, strace ...) is attached to this process. Asked afresh on
// every call, since a debugger can attach and detach at any time.
bool DebuggerAttached();

}  // namespace kw::plat
