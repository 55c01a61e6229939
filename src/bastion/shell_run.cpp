#include "bastion/shell_run.hpp"

#include "bastion/recorder.hpp"
#include "bastion/server.hpp"

namespace bastion {

void runShellSession(Server& srv, Terminal& t, const Caller& c, const std::string& id, Recorder& rec, uint16_t cols,
                     uint16_t rows, const std::string& term, std::shared_ptr<ResizeQueue> resize) {
  (void)term;
  std::string reason = "closed";
  auto live = srv.live.registerLive(id, c.op, c.server, cols, rows);
  auto end = [&] {
    srv.live.unregisterLive(live);
    rec.Close();
    srv.backend->SessionEnd(id, rec.Bytes(), reason);
  };
  reason = "tunnel_failed";
  t.WriteStderr("Cannot reach the server: the server's agent is not connected to the bastion.\r\n");
  t.ExitStatus(1);
  resize->close();
  end();
  t.Close();
}

}  // namespace bastion
