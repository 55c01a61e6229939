// The session engines: a terminal session (shell) and a file transfer
// (SFTP relay), each from the access check to the reported end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "bastion/terminal.hpp"

namespace bastion {

class Server;

// What a client's terminal request asked for.
struct PtyRequest {
  std::string term;
  uint32_t cols = 0, rows = 0;
};

// New terminal sizes on their way to the agent: room for 4, a size that
// finds it full is dropped.
class ResizeQueue {
 public:
  static constexpr std::size_t capacity = 4;
  void offer(uint16_t cols, uint16_t rows);
  // The next size; false once closed.
  bool next(uint16_t& cols, uint16_t& rows);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint16_t, uint16_t>> q_;
  bool closed_ = false;
};

// Who is on the other end of a session.
struct Caller {
  std::string op;       // the operator identity
  std::string server;   // the server's name
  std::string address;  // the client's address
  std::string keyFP;    // the key's fingerprint; empty for the web
};

uint16_t clamp(uint32_t n);

// The engine of a terminal session; returns when it is over. `via` is "ssh"
// or "web". The terminal is closed at the end.
void runShell(Server& srv, Terminal& t, const Caller& c, const std::string& via, const PtyRequest& req,
              std::shared_ptr<ResizeQueue> resize);

// A terminal session for a front end other than SSH.
void Shell(Server& srv, Terminal& t, const Caller& c, const std::string& via, const std::string& term, uint16_t cols,
           uint16_t rows, std::shared_ptr<ResizeQueue> resize);

// The SFTP relay on one SSH session channel.
void runSFTP(Server& srv, Terminal& ch, const Caller& c);

// The periodic access re-check: empty while access holds. `unsure` counts
// the uncertain answers in a row; the tenth is returned.
std::string recheck(Server& srv, const Caller& c, int& unsure);

// One tick of a running session's main loop: the re-check, then the idle
// limit. Empty while the session may go on; else its end reason, after the
// message (behind `lead`) on the terminal's error writer.
std::string tickCheck(Server& srv, const Caller& c, int& unsure, int64_t lastActivityNanos, Terminal& t,
                      const std::string& lead);

// The reason reported for a session that ended: one that the daemon's
// stop cut off from its client ("client_gone", "client_closed", an SFTP
// client's "closed") gets the reason the next start's sweep would give.
std::string stopReason(Server& srv, const std::string& reason);

// An agent's error text with every byte below 0x20 and DEL removed.
std::string cleanAgentError(std::string_view s);

// Control strings (OSC, DCS, SOS, PM, APC) removed from a customer device's
// output, the state carried from one call to the next.
class stringFilter {
 public:
  std::string Filter(std::string_view in);

 private:
  int state_ = 0;
};

}  // namespace bastion
