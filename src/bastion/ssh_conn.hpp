// The owner of one SSH connection: the thread that makes every libssh call
// for the session and its channels.
//
// A libssh session may not be used by two threads at once. Each connection
// therefore has exactly one thread, its owner, that runs the session's event
// loop (ssh_event_dopoll) over the socket and an eventfd: it answers the
// client's requests (authentication through `AuthSteps`, channels, their
// requests), starts an engine for each session channel, and takes what the
// engines queued (ssh_channel.hpp) to the client as its window allows; the
// eventfd wakes it when they queue something.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bastion/server.hpp"
#include "bastion/ssh_auth.hpp"
#include "bastion/ssh_channel.hpp"
#include "core/workers/workers.hpp"

namespace bastion {

// The libssh listener object that hands each connection the host key.
struct Server::SshBind {
  ssh_bind bind = nullptr;
  ~SshBind() {
    if (bind) ssh_bind_free(bind);
  }
};

class sshConn {
 public:
  using Clock = std::chrono::steady_clock;

  sshConn(Server& srv, int fd, std::string addr) : srv_(srv), fd_(fd), addr_(std::move(addr)), auth_(*srv.backend) {}
  void run();

  // The daemon stops: the socket is shut down, which ends the handshake or
  // the event loop wherever it waits.
  void interrupt() {
    std::lock_guard lock(fdMu_);
    if (!fdClosed_) ::shutdown(fd_, SHUT_RDWR);
  }

  // From engine threads: the channel has items queued.
  void wake() {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void post(std::shared_ptr<sshChannel> ch, sshChannel::Item it) {
    std::lock_guard lock(qmu_);
    q_.emplace_back(std::move(ch), std::move(it));
  }

 private:
  static int onMessage(ssh_session, ssh_message m, void* self) {
    return static_cast<sshConn*>(self)->message(m);
  }
  int message(ssh_message m);
  // Every global request of the client, keep-alives included (libssh would
  // answer those with a success itself), is refused.
  static void onGlobalRequest(ssh_session, ssh_message m, void* self);
  // Hands an authentication request to its step and answers the client.
  int auth(ssh_message m);
  void answer(ssh_message m, const AuthAnswer& a);
  int channelOpen(ssh_message m);
  int channelRequest(ssh_message m);
  std::shared_ptr<sshChannel> find(ssh_channel ch);
  void startEngine(const std::shared_ptr<sshChannel>& ch, bool sftp);
  void drain();
  // Writes what the client's window takes; output given up on is dropped.
  // `cutAt` is lowered to when a waiting close gives up on its output.
  void flush(sshChannel& ch, Clock::time_point now, Clock::time_point& cutAt);
  void readInput(sshChannel& ch);
  // The channel is closed: by us, or the client left it. Its engine is
  // told, and its place goes back once the engine is done with it.
  void channelClosed(sshChannel& ch);
  // Closed, and no engine uses it any more: the channel is over.
  static bool over(const sshChannel& ch) {
    return ssh_channel_is_closed(ch.handle()) && !ch.engineRunning_.load();
  }
  // Hands the channels that are over back to libssh. The list is changed
  // only between libssh calls, never across one: any channel call may
  // handle the client's next packets, and the message callback then adds
  // the channels they open.
  void releaseOver();
  void finish();

  Server& srv_;
  const int fd_;
  const std::string addr_;
  ssh_session s_ = nullptr;
  int wakeFd_ = -1;
  bool woken_ = false;  // owner only: engines queued items since the last pass

  std::mutex qmu_;
  std::deque<std::pair<std::shared_ptr<sshChannel>, sshChannel::Item>> q_;
  std::vector<std::shared_ptr<sshChannel>> channels_;

  // Authentication state of this connection.
  bool bannerSent_ = false;
  AuthSteps auth_;
  bool hadSession_ = false;

  // The engines' threads; the connection joins them before its libssh
  // objects go.
  workers::Workers engines_;

  // libssh closes the descriptor it was given (a duplicate of `fd_`)
  // whenever it sees the client leave, inside its event loop, where no
  // lock of ours is held. `fd_` stays the connection's own: a stop shuts
  // it down, and it is closed under this lock once nothing waits on the
  // socket, so a stop never shuts down a number already given to
  // something else.
  void closeOwnSocket() {
    std::lock_guard lock(fdMu_);
    if (!fdClosed_) ::close(fd_);
    fdClosed_ = true;
  }
  std::mutex fdMu_;
  bool fdClosed_ = false;

  // libssh keeps a pointer to the callbacks, not a copy: they live as long
  // as the session.
  ssh_callbacks_struct callbacks_{};

  ssh_counter_struct rcount_{};
  ssh_counter_struct scount_{};
};

}  // namespace bastion
