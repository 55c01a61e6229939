#include "bastion/session.hpp"

#include "bastion/recorder.hpp"
#include "bastion/server.hpp"
#include "bastion/session_events.hpp"
#include "bastion/shell_run.hpp"
#include "bastion/web_messages.hpp"

namespace bastion {

void ResizeQueue::offer(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  if (closed_ || q_.size() >= capacity) return;
  q_.emplace_back(cols, rows);
  cv_.notify_one();
}

bool ResizeQueue::next(uint16_t& cols, uint16_t& rows) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || closed_; });
  if (closed_) return false;
  std::tie(cols, rows) = q_.front();
  q_.pop_front();
  return true;
}

void ResizeQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

uint16_t clamp(uint32_t n) {
  if (n == 0) return 24;
  if (n > 500) return 500;
  return static_cast<uint16_t>(n);
}

std::string stringFilter::Filter(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 1);
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (state_) {
      case 0:
        if (c == 0x1B) state_ = 1;
        else out += ch;
        break;
      case 1:
        if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
          state_ = 2;
        } else if (c == 0x1B) {
          out += '\x1b';
        } else {
          out += '\x1b';
          out += ch;
          state_ = 0;
        }
        break;
      case 2:
        if (c == 0x07) state_ = 0;
        else if (c == 0x1B) state_ = 3;
        break;
      default:  // 3
        if (c == '\\') state_ = 0;
        else if (c != 0x1B) state_ = 2;
        break;
    }
  }
  return out;
}

namespace {

// The broker could not give an answer this time: not a refusal. Database
// failures reported by the question itself count too, so that a short
// outage of the database does not end every running session at once.
bool uncertain(const std::string& reason) {
  return reason == "busy" || reason == "unavailable" || reason == "connection_failed" ||
         reason == "query_failed" || reason == "db_error";
}

}  // namespace

std::string recheck(Server& srv, const Caller& c, int& unsure) {
  std::string answer = srv.backend->Authorize(c.op, c.server);
  if (answer.empty() && !c.keyFP.empty()) {
    KeyOwner k = srv.backend->LookupKey(c.keyFP, c.op);
    if (!k.err.empty() && uncertain(k.err)) {
      answer = "unavailable";
    } else if (!k.err.empty() || k.identity != c.op) {
      // A withdrawn operator's keys stop resolving too: when that happened
      // between the two questions the operator's own reason is the one to
      // give, not the key's.
      std::string again = srv.backend->Authorize(c.op, c.server);
      answer = again.empty() || uncertain(again) ? "key_revoked" : again;
    }
  }
  if (uncertain(answer)) {
    if (++unsure < 10) return "";
    return answer;
  }
  if (!answer.empty()) return answer;
  unsure = 0;
  return "";
}

std::string tickCheck(Server& srv, const Caller& c, int& unsure, int64_t lastActivityNanos, Terminal& t,
                      const std::string& lead) {
  std::string denied = recheck(srv, c, unsure);
  if (!denied.empty()) {
    t.WriteStderr(lead + "Session ended: access withdrawn (" + denied + ").\r\n");
    return "access_withdrawn:" + denied;
  }
  if (std::chrono::nanoseconds(nowNanos() - lastActivityNanos) > srv.idleTimeout()) {
    t.WriteStderr(lead + "Session ended: idle for too long.\r\n");
    return "idle_timeout";
  }
  return "";
}

std::string stopReason(Server& srv, const std::string& reason) {
  bool clientSide = reason == "client_gone" || reason == "client_closed" || reason == "closed";
  return clientSide && srv.stopping() ? "daemon_restarted" : reason;
}

void Shell(Server& srv, Terminal& t, const Caller& c, const std::string& via, const std::string& term, uint16_t cols,
           uint16_t rows, std::shared_ptr<ResizeQueue> resize) {
  PtyRequest req{term, cols, rows};
  Caller web = c;
  web.keyFP.clear();
  runShell(srv, t, web, via, req, std::move(resize));
}

void runShell(Server& srv, Terminal& t, const Caller& c, const std::string& via, const PtyRequest& req,
              std::shared_ptr<ResizeQueue> resize) {
  auto failWith = [&](const std::string& msg) {
    t.WriteStderr(msg + "\r\n");
    t.ExitStatus(1);
  };
  auto pumps = takePumps<ShellPumps>(srv, c);
  if (!pumps) {
    failWith("The bastion could not open the session.");
    t.Close();
    return;
  }
  ClientLeft left(t);
  std::string reason = srv.backend->Authorize(c.op, c.server);
  if (left()) {
    t.Close();
    return;
  }
  if (!reason.empty()) {
    failWith("Access denied (" + reason + ").");
    t.Close();
    return;
  }
  uint16_t cols = clamp(req.cols), rows = clamp(req.rows);
  Started st = srv.backend->SessionStart(c.op, c.server, c.address, via);
  if (!st.err.empty() || st.id.empty()) {
    failWith("The bastion could not open the session.");
    t.Close();
    return;
  }
  std::unique_ptr<Recorder> rec;
  try {
    rec = std::make_unique<Recorder>(srv.RecordDir + "/" + st.id + ".cast", cols, rows, req.term,
                                     c.op + "@" + c.server, srv.recordLimit());
  } catch (const std::exception&) {
    srv.backend->SessionEnd(st.id, 0, "recording_failed");
    failWith("The bastion could not start the recording.");
    t.Close();
    return;
  }
  runShellSession(srv, t, c, st.id, *rec, cols, rows, sanitizeTerm(req.term), std::move(resize), *pumps);
}

}  // namespace bastion
