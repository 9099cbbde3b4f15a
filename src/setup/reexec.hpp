// Replacing the process image with a fresh start of itself.
#pragma once

namespace ravo::setup {

// Replaces the process with the running executable, the argument list it was started with
// (command name first) and the current environment. Every inherited descriptor beyond the
// standard three is marked close-on-exec first, so the new image can bind the addresses
// this one listened on. Never returns: when the executable cannot be found or the
// replacement fails, the process ends with status 0 (the configuration is written by then,
// so the next start is a console start).
[[noreturn]] void reexec();

}  // namespace ravo::setup
