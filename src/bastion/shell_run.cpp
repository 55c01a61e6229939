#include "bastion/shell_run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "bastion/hub.hpp"
#include "bastion/recorder.hpp"
#include "bastion/server.hpp"
#include "bastion/session_events.hpp"
#include "tunnel/wire.hpp"

namespace bastion {

namespace {

// The agent's error text without control bytes, so that it cannot drive
// the operator's terminal.
std::string cleanAgentText(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

}  // namespace

std::string cleanAgentError(std::string_view s) { return cleanAgentText(s); }

void runShellSession(Server& srv, Terminal& t, const Caller& c, const std::string& id, Recorder& rec, uint16_t cols,
                     uint16_t rows, const std::string& term, std::shared_ptr<ResizeQueue> resize, ShellPumps& pumps) {
  std::string reason = "closed";
  auto live = srv.live.registerLive(id, c.op, c.server, cols, rows);
  auto end = [&] {
    srv.live.unregisterLive(live);
    rec.Close();
    srv.backend->SessionEnd(id, rec.Bytes(), reason);
  };

  auto ev = std::make_shared<SessionEvents>();
  t.OnGone([ev] { ev->raiseGone(); });
  // A client that left while the session was being registered does not
  // get the server reached for no one.
  if (ev->hasGone()) {
    reason = stopReason(srv, t.GoneReason());
    resize->close();
    end();
    t.Close();
    return;
  }
  std::unique_ptr<tunnel::Stream> stream;
  try {
    if (!srv.hub) throw HubError("the server's agent is not connected to the bastion");
    tunnel::Open req;
    req.cols = cols;
    req.rows = rows;
    req.term = term;
    stream = srv.hub->open(c.server, req, std::chrono::seconds(15));
  } catch (const HubError& e) {
    reason = "tunnel_failed";
    t.WriteStderr(std::string("Cannot reach the server: ") + e.what() + ".\r\n");
    t.ExitStatus(1);
    resize->close();
    end();
    t.Close();
    return;
  }
  tunnel::Conn conn(*stream);
  t.Write("Connected to " + c.server + " as " + c.op + ". Session recorded.\r\n");

  std::atomic<int64_t> lastActivity{nowNanos()};
  std::atomic<uint32_t> exitStatus{0};
  const bool customerDevice = c.server.find('.') != std::string::npos;

  StopUnlessDone atEnd{[&] {
    resize->close();
    t.StopWaiting();
    stream->close();
    t.Close();
    pumps.resizer.join();
    pumps.output.join();
    pumps.input.join();
  }};

  pumps.input.run([&] {
    char buf[16384];
    for (;;) {
      std::size_t n = t.Read(buf, sizeof buf);
      if (n == 0) return;  // the client's input ended: the session goes on
      lastActivity = nowNanos();
      try {
        conn.WriteFrame(tunnel::FrameData, std::string_view(buf, n));
      } catch (const std::exception&) {
        ev->post("tunnel_closed");
        return;
      }
    }
  });
  pumps.resizer.run([&] {
    uint16_t cc, rr;
    while (resize->next(cc, rr)) {
      try {
        conn.WriteFrame(tunnel::FrameResize, tunnel::ResizePayload(cc, rr));
      } catch (const std::exception&) {
        return;
      }
      live->resize(cc, rr);
    }
  });
  pumps.output.run([&] {
    stringFilter filter;
    for (;;) {
      tunnel::Frame f;
      try {
        f = conn.ReadFrame();
      } catch (const std::exception&) {
        ev->post("tunnel_closed");
        return;
      }
      if (f.type == tunnel::FrameData) {
        lastActivity = nowNanos();
        try {
          rec.Output(f.payload);
        } catch (const std::exception& e) {
          // The client is told the recording is full either way; the log
          // says which (a full disk is the host's to mend).
          srv.log("session " + id + " of " + c.op + "@" + c.server + ": " + e.what());
          t.WriteStderr("\r\nSession ended: the recording is full.\r\n");
          ev->post("recording_limit");
          return;
        }
        std::string shown = customerDevice ? filter.Filter(f.payload) : std::move(f.payload);
        live->publish(shown);
        if (!t.Write(shown)) {
          ev->post("client_closed");
          return;
        }
      } else if (f.type == tunnel::FrameError) {
        t.WriteStderr("\r\n" + cleanAgentText(f.payload) + "\r\n");
        exitStatus = 1;
        ev->post("agent_error");
        return;
      } else if (f.type == tunnel::FrameExit) {
        exitStatus = tunnel::ParseExit(f.payload);
        ev->post("exited");
        return;
      }
    }
  });

  int unsure = 0;
  auto tick = SessionClock::now() + srv.reauthEvery();
  for (;;) {
    std::unique_lock lock(ev->mu);
    ev->cv.wait_until(lock, tick, [&] { return !ev->reasons.empty() || ev->gone; });
    if (ev->gone && ev->goneFirst) {
      reason = t.GoneReason();
      break;
    }
    if (!ev->reasons.empty()) {
      reason = ev->reasons.front();
      lock.unlock();
      t.ExitStatus(endStatus(reason, exitStatus.load()));
      break;
    }
    if (ev->gone) {
      reason = t.GoneReason();
      break;
    }
    lock.unlock();
    if (SessionClock::now() < tick) continue;
    tick = SessionClock::now() + srv.reauthEvery();
    std::string ended = tickCheck(srv, c, unsure, lastActivity.load(), t, "\r\n");
    if (!ended.empty()) {
      reason = ended;
      break;
    }
  }
  reason = stopReason(srv, reason);
  atEnd.done = true;
  resize->close();
  pumps.resizer.join();
  // The output pump may wait for a client that takes nothing.
  t.StopWaiting();
  stream->close();
  pumps.output.join();
  end();
  t.Close();
  pumps.input.join();
}

}  // namespace bastion
