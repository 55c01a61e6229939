// The running part of a terminal session: from its registration to its
// reported end.
#pragma once

#include <memory>
#include <string>

#include "bastion/session.hpp"

namespace bastion {

class Recorder;

// Steps from the live registration on: the tunnel, the pumps, the main
// loop and the end routine. The terminal is closed at the end.
void runShellSession(Server& srv, Terminal& t, const Caller& c, const std::string& id, Recorder& rec, uint16_t cols,
                     uint16_t rows, const std::string& term, std::shared_ptr<ResizeQueue> resize);

}  // namespace bastion
