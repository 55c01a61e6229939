#include "bastion/server.hpp"
#include "bastion/session.hpp"

namespace bastion {

void runSFTP(Server& srv, Terminal& ch, const Caller& c) {
  std::string reason = srv.backend->Authorize(c.op, c.server);
  if (!reason.empty()) {
    ch.WriteStderr("Access denied (" + reason + ").\r\n");
    ch.ExitStatus(1);
    ch.Close();
    return;
  }
  ch.WriteStderr("Cannot reach the server: the server's agent is not connected to the bastion.\r\n");
  ch.ExitStatus(1);
  ch.Close();
}

}  // namespace bastion
