// The engine helper process and its workers (see pool.h). The helper is
// forked by the server before it starts any thread.
#pragma once

#include <sys/types.h>

namespace ttsd {

// Runs the helper on its end of the control socket: initialises the engine,
// reports kReady, then forks workers on request and reports how each ended,
// until the server closes the socket; then ends its workers and exits.
[[noreturn]] void helper_main(int control, pid_t server);

}  // namespace ttsd
