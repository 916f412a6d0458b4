// Host-side listening sockets for the console and the debugger stub.
#pragma once

#include <string>

namespace emu {

// Listens on a Unix stream socket at `path` (one pending client,
// non-blocking, close-on-exec).  A stale socket file is replaced; any other
// file there is refused.  Returns the descriptor, or -1 with `err` set to a
// one-line message; `what` names the user in that message.
int listen_unix(const std::string& path, const char* what, std::string& err);

}  // namespace emu
