// The accept loop of every listener: one policy for the errors of accept(2).
#pragma once

#include <functional>
#include <string>

namespace net {

// Accepts connections on `listener` until `stopFd` is readable and hands
// each to `onConn` (which owns the descriptor from then on). Running out of
// descriptors or memory is logged and waited out with a growing pause, an
// aborted connection skipped; any other failure throws std::runtime_error,
// so that a listener never stops silently.
void AcceptLoop(int listener, int stopFd, const std::string& what, const std::function<void(const std::string&)>& log,
                const std::function<void(int fd)>& onConn);

}  // namespace net
