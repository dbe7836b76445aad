// Test helper: a plain socket bound to 127.0.0.1 on a free port.
#pragma once

#include <cstdint>

namespace tarvo::test {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, close-on-exec) bound to 127.0.0.1 on a port
// the system chose, that port in `port`. -1 and port 0 when the system refused; the caller
// closes the socket.
int bindLoopbackSocket(int type, std::uint16_t& port);

}  // namespace tarvo::test
