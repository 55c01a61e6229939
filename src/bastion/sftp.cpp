#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "bastion/hub.hpp"
#include "bastion/recorder.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/session_events.hpp"
#include "bastion/sftpwatch.hpp"
#include "core/workers/workers.hpp"
#include "tunnel/wire.hpp"

namespace bastion {

namespace {

// The threads of the relay's two pumps, taken before anything is asked or
// recorded.
struct SFTPPumps {
  workers::Standby input, output;
};

}  // namespace

void runSFTP(Server& srv, Terminal& ch, const Caller& c) {
  auto failWith = [&](const std::string& msg) {
    ch.WriteStderr(msg + "\r\n");
    ch.ExitStatus(1);
  };
  auto pumps = takePumps<SFTPPumps>(srv, c);
  if (!pumps) {
    failWith("The bastion could not open the session.");
    ch.Close();
    return;
  }
  ClientLeft left(ch);
  std::string reason = srv.backend->Authorize(c.op, c.server);
  if (left()) {
    ch.Close();
    return;
  }
  if (!reason.empty()) {
    failWith("Access denied (" + reason + ").");
    ch.Close();
    return;
  }
  Started st = srv.backend->SessionStart(c.op, c.server, c.address, "sftp");
  if (!st.err.empty() || st.id.empty()) {
    failWith("The bastion could not open the session.");
    ch.Close();
    return;
  }
  std::unique_ptr<Recorder> rec;
  try {
    rec = std::make_unique<Recorder>(srv.RecordDir + "/" + st.id + ".cast", 120, 24, "sftp",
                                     c.op + "@" + c.server + " (sftp)", srv.recordLimit());
  } catch (const std::exception&) {
    srv.backend->SessionEnd(st.id, 0, "recording_failed");
    failWith("The bastion could not start the recording.");
    ch.Close();
    return;
  }
  reason = "closed";
  std::atomic<int64_t> received{0};
  SFTPWatch watch([&](const std::string& line) { rec->Output(line + "\r\n"); });
  auto end = [&] {
    try {
      rec->Output("closed (" + reason + "): " + std::to_string(watch.Up) + " bytes sent, " +
                  std::to_string(received.load()) + " bytes received\r\n");
    } catch (const std::exception&) {
      // A full recording keeps what it has.
    }
    rec->Close();
    srv.backend->SessionEnd(st.id, received.load() + watch.Up, reason);
  };
  try {
    rec->Output("sftp session " + c.op + "@" + c.server + " from " + c.address + "\r\n");
  } catch (const std::exception&) {
  }

  if (left()) {
    reason = stopReason(srv, reason);
    end();
    ch.Close();
    return;
  }
  std::unique_ptr<tunnel::Stream> stream;
  try {
    if (!srv.hub) throw HubError("the server's agent is not connected to the bastion");
    tunnel::Open req;
    req.kind = "sftp";
    stream = srv.hub->open(c.server, req, std::chrono::seconds(15));
  } catch (const HubError& e) {
    reason = "tunnel_failed";
    failWith(std::string("Cannot reach the server: ") + e.what() + ".");
    end();
    ch.Close();
    return;
  }
  tunnel::Conn conn(*stream);
  SessionEvents q;
  std::atomic<int64_t> lastActivity{nowNanos()};
  std::atomic<uint32_t> exitStatus{0};

  StopUnlessDone atEnd{[&] {
    ch.StopWaiting();
    stream->close();
    ch.Close();
    pumps->output.join();
    pumps->input.join();
  }};

  pumps->input.run([&] {
    char buf[16384];
    for (;;) {
      std::size_t n = ch.Read(buf, sizeof buf);
      if (n == 0) {
        q.post("closed");
        return;
      }
      lastActivity = nowNanos();
      try {
        watch.Feed(std::string_view(buf, n));
      } catch (const std::exception& e) {
        srv.log("session " + st.id + " of " + c.op + "@" + c.server + ": " + e.what());
        q.post("recording_limit");
        return;
      }
      try {
        conn.WriteFrame(tunnel::FrameData, std::string_view(buf, n));
      } catch (const std::exception&) {
        q.post("tunnel_closed");
        return;
      }
    }
  });
  pumps->output.run([&] {
    for (;;) {
      tunnel::Frame f;
      try {
        f = conn.ReadFrame();
      } catch (const std::exception&) {
        q.post("tunnel_closed");
        return;
      }
      if (f.type == tunnel::FrameData) {
        lastActivity = nowNanos();
        received += static_cast<int64_t>(f.payload.size());
        if (!ch.Write(f.payload)) {
          q.post("client_closed");
          return;
        }
      } else if (f.type == tunnel::FrameError) {
        // Cleaned like the terminal's: the text reaches the operator's
        // terminal through the client.
        ch.WriteStderr(cleanAgentError(f.payload) + "\r\n");
        exitStatus = 1;
        q.post("agent_error");
        return;
      } else if (f.type == tunnel::FrameExit) {
        exitStatus = tunnel::ParseExit(f.payload);
        q.post("exited");
        return;
      }
    }
  });

  int unsure = 0;
  auto tick = SessionClock::now() + srv.reauthEvery();
  for (;;) {
    std::unique_lock lock(q.mu);
    q.cv.wait_until(lock, tick, [&] { return !q.reasons.empty(); });
    if (!q.reasons.empty()) {
      reason = q.reasons.front();
      lock.unlock();
      ch.ExitStatus(endStatus(reason, exitStatus.load()));
      break;
    }
    lock.unlock();
    if (SessionClock::now() < tick) continue;
    tick = SessionClock::now() + srv.reauthEvery();
    std::string ended = tickCheck(srv, c, unsure, lastActivity.load(), ch, "");
    if (!ended.empty()) {
      reason = ended;
      break;
    }
  }
  reason = stopReason(srv, reason);
  atEnd.done = true;
  // The output pump may wait for a client that takes nothing.
  ch.StopWaiting();
  stream->close();
  pumps->output.join();
  // The watch belongs to the input pump until it stops; the channel's close
  // ends its read.
  ch.Close();
  pumps->input.join();
  end();
}

}  // namespace bastion
