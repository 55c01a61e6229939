// The agents' side of the daemon: the tunnel connections they dial in,
// one registered control connection per server, and the session
// connections that `open` asks an agent for and waits on.
//
// `mu` guards the maps and is held for map operations only, never while a
// connection is read or written; each control has its own write lock for
// the `Open` lines of concurrent opens.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "bastion/backend.hpp"
#include "bastion/perip.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/wire.hpp"

namespace bastion {

// Why `open` gave no connection; the text is shown to the operator.
struct HubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The hub's timings; tests shorten them.
struct HubTimes {
  std::chrono::milliseconds handshake{10000};  // TLS, hello, broker, answer
  std::chrono::milliseconds silence{90000};    // a control connection's longest quiet
  std::chrono::milliseconds refusalPause{1000};
  std::chrono::milliseconds openWrite{5000};
  std::chrono::milliseconds lateAttach{2000};
  // A tunnel whose path drops everything silently (the agent's route cut,
  // its host gone without a FIN) fails within about this, so that its
  // session ends: the agent watches its side the same way.
  std::chrono::milliseconds silentPath{60000};
};

class Hub {
 public:
  Hub(Backend* backend, SSL_CTX* ctx, std::function<void(const std::string&)> logf)
      : backend_(backend), ctx_(ctx), logf_(std::move(logf)) {}

  // Serves one accepted connection of the tunnel port to its end or its
  // hand-over to a session; owns `fd`. `AcceptTunnel` is `admit` and then
  // `serveAdmitted`; the listener admits in its accept loop, so that the
  // caps count connections in the order they came, and serves in a thread.
  void AcceptTunnel(int fd, const std::string& address);
  // Takes the address's slot and a place in the total; false (and `fd`
  // closed) when either is full.
  bool admit(int fd, const std::string& address);
  void serveAdmitted(int fd, const std::string& address);
  // Gives back what `admit` took.
  void release(const std::string& address) {
    limit.Release(address);
    total_.fetch_sub(1);
  }

  // Asks the server's agent for a session connection and waits for it at
  // most `wait`. The hub sets the request's id. Throws HubError.
  std::unique_ptr<tunnel::Stream> open(const std::string& server, tunnel::Open request,
                                       std::chrono::milliseconds wait);

  bool connected(const std::string& server);

  // The daemon stops: every connection being served is closed, opens that
  // wait give up, and connections that come later are closed at once.
  void stop();
  int64_t total() const { return total_.load(); }

  HubTimes times;
  PerIPLimit limit{32};
  static constexpr int64_t maxTotal = 1000;

 private:
  struct control {
    std::shared_ptr<tunnel::Stream> conn;
    std::mutex wmu;
  };
  struct pendingOpen {
    std::string server;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<tunnel::Stream> conn;  // the one-place queue
  };

  // A connection of the tunnel port while its own thread serves it, so
  // that a stop can close it.
  class served {
   public:
    served(Hub& h, tunnel::Stream* s);
    ~served() { release(); }
    // The stream goes to a session and leaves the hub's hands.
    void release();

   private:
    Hub& h_;
    tunnel::Stream* s_;
  };

  void serveTunnel(int fd);
  void serveControl(std::unique_ptr<tunnel::Stream>& s, const std::string& server, tunnel::Deadline d,
                    served& handle);
  void attach(std::unique_ptr<tunnel::Stream>& s, const std::string& server, const std::string& id,
              tunnel::Deadline d, served& handle);
  void log(const std::string& line) {
    if (logf_) logf_(line);
  }

  Backend* backend_;
  SSL_CTX* ctx_;
  std::function<void(const std::string&)> logf_;
  std::atomic<int64_t> total_{0};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<control>> controls_;
  std::map<std::string, std::shared_ptr<pendingOpen>> pending_;
  std::set<tunnel::Stream*> served_;   // under mu_
  std::atomic<bool> stopping_{false};  // set under mu_
};

}  // namespace bastion
