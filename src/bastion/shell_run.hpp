// The running part of a terminal session: from its registration to its
// reported end.
#pragma once

#include <memory>
#include <string>

#include "bastion/session.hpp"
#include "core/workers/workers.hpp"

namespace bastion {

class Recorder;

// The threads of a terminal session's three pumps, taken before the
// session asks or records anything. Throws std::system_error.
struct ShellPumps {
  workers::Standby input, resizer, output;
};

// Steps from the live registration on: the tunnel, the pumps, the main
// loop and the end routine. The terminal is closed at the end.
void runShellSession(Server& srv, Terminal& t, const Caller& c, const std::string& id, Recorder& rec, uint16_t cols,
                     uint16_t rows, const std::string& term, std::shared_ptr<ResizeQueue> resize, ShellPumps& pumps);

}  // namespace bastion
