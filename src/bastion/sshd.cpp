// The SSH front door: accept loop, one owning thread per connection,
// two-step authentication, channel admission and the request loop of each
// session channel.
//
// Threads. A libssh session may not be used by two threads at once. Each
// connection therefore has exactly one thread, its owner, that makes every
// libssh call for the session and its channels: it runs the session's event
// loop (ssh_event_dopoll) over the socket and an eventfd. Session engines run
// in threads of their own and never touch libssh: what they write to a
// channel (output, error text, exit status, close) goes into the
// connection's queue, in order, and the eventfd wakes the owner, which
// writes it as the client's window allows. What the client sends is read by
// the owner into the channel's input buffer, from which the engine's input
// pump reads. The output pump waits while more than `maxPending` bytes of
// its channel are queued, so a client that stops reading holds back the
// server's output instead of filling memory; the wait ends when the bytes
// leave or the channel or connection goes away, and it has a deadline: a
// client that takes none of its output for `outputWait` (Ctrl-S, a
// suspended laptop) is cut off, its queued output dropped. The engine's own
// texts, the exit status and the close never wait: a text that finds the
// queue full is dropped, so that a session's re-check, idle limit and stop
// never hang on its client.
//
// libssh marks its message API deprecated in favour of callbacks, but the
// keyboard-interactive step has no callback; the whole front door uses the
// message callback so that every authentication step is counted in one place.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "core/net/listener.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

namespace bastion {

struct Server::SshBind {
  ssh_bind bind = nullptr;
  ~SshBind() {
    if (bind) ssh_bind_free(bind);
  }
};

Server::Server() = default;
Server::~Server() = default;

bool loginShapeOK(const std::string& login) {
  static const RE2 re("^[a-z0-9][a-z0-9-]{3,120}[a-z0-9]$");
  return patterns::Matches(re, login);
}

bool codeOK(const std::string& code) {
  static const RE2 re("^[0-9]{6}$");
  return patterns::Matches(re, code);
}

bool Server::acquireSession(const std::string& op) {
  std::lock_guard lock(sessMu_);
  int& n = sessions_[op];
  if (n > 5) return false;
  ++n;
  return true;
}

void Server::releaseSession(const std::string& op) {
  std::lock_guard lock(sessMu_);
  auto it = sessions_.find(op);
  if (it == sessions_.end()) return;
  if (--it->second <= 0) sessions_.erase(it);
}

int Server::openSessions(const std::string& op) {
  std::lock_guard lock(sessMu_);
  auto it = sessions_.find(op);
  return it == sessions_.end() ? 0 : it->second;
}

std::string peerHost(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t maxPending = 256 * 1024;  // queued output per channel
constexpr std::size_t maxInput = 256 * 1024;    // client input held per channel

}  // namespace

class sshConn;

// One session channel. The libssh handle is the owner's alone; the rest is
// shared with the channel's engine under `mu`.
class sshChannel : public Terminal, public std::enable_shared_from_this<sshChannel> {
 public:
  sshChannel(sshConn* c, ssh_channel ch, Millis outputWait) : conn_(c), ch_(ch), outputWait_(outputWait) {}

  std::size_t Read(char* buf, std::size_t n) override;
  bool Write(std::string_view b) override { return enqueue(Item::data, b, 0, true); }
  bool WriteStderr(std::string_view b) override { return enqueue(Item::err, b, 0, false); }
  void ExitStatus(uint32_t code) override { enqueue(Item::exit, {}, code, false); }
  void Close() override;
  void StopWaiting() override;
  void OnGone(std::function<void()> f) override;

  // Owner side.
  struct Item {
    enum Kind { data, err, exit, close } kind;
    std::string bytes;
    uint32_t code = 0;
  };
  // Queues an item; `wait`: while the queue is full, as long as the
  // client takes some of it; otherwise output that finds it full is
  // dropped. False when the item cannot be delivered.
  bool enqueue(Item::Kind k, std::string_view b, uint32_t code, bool wait);
  void gone();         // the connection ended
  void markDead();     // no more output can be delivered
  void inputEnded();   // the client's input ended
  bool wantsInput();   // room in the input buffer
  void addInput(const char* p, std::size_t n);
  void sent(std::size_t n);  // n queued bytes left for the client
  // The queued output is to be dropped: the client was cut off, or it took
  // too long over the output before the close. `closeBy` is set to when a
  // close waits for output (else left alone).
  bool cut(Clock::time_point now, Clock::time_point& closeBy);

  sshConn* const conn_;
  ssh_channel ch_;
  std::deque<Item> out_;  // owner only: waiting for the client's window
  bool closedByUs_ = false;
  // Request loop state (owner only).
  bool havePty_ = false;
  bool started_ = false;
  PtyRequest pty_;
  std::shared_ptr<ResizeQueue> resize_ = std::make_shared<ResizeQueue>();

 private:
  const Millis outputWait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  bool inEnd_ = false;
  bool dead_ = false;
  bool cut_ = false;          // the client was cut off: queued output is dropped
  bool stopWaiting_ = false;  // the session ends: no write waits
  Clock::time_point closeBy_{};  // the close drops what is still queued then
  std::size_t pending_ = 0;
  uint64_t taken_ = 0;  // bytes the client took, to tell a slow client from a stopped one
  bool goneRaised_ = false;
  std::vector<std::function<void()>> goneSubs_;
};

class sshConn {
 public:
  sshConn(Server& srv, int fd, std::string addr) : srv_(srv), fd_(fd), addr_(std::move(addr)) {}
  void run();

  // The daemon stops: the socket is shut down, which ends the handshake or
  // the event loop wherever it waits.
  void interrupt() {
    std::lock_guard lock(fdMu_);
    if (!fdClosed_) ::shutdown(fd_, SHUT_RDWR);
  }
  // libssh is about to close the socket.
  void socketClosing() {
    std::lock_guard lock(fdMu_);
    fdClosed_ = true;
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
  int auth(ssh_message m);
  int channelOpen(ssh_message m);
  int channelRequest(ssh_message m);
  void fail(ssh_message m);
  bool keyAccepted(ssh_message m);
  std::shared_ptr<sshChannel> find(ssh_channel ch);
  void startEngine(const std::shared_ptr<sshChannel>& ch, bool sftp);
  void drain();
  // Writes what the client's window takes; output given up on is dropped.
  // `cutAt` is lowered to when a waiting close gives up on its output.
  void flush(sshChannel& ch, Clock::time_point now, Clock::time_point& cutAt);
  void readInput(sshChannel& ch);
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
  bool keyOK_ = false;
  bool authed_ = false;
  int failures_ = 0;
  bool reported_ = false;
  bool disconnect_ = false;
  std::string operator_, server_, keyFP_;
  bool hadSession_ = false;

  // The engines' threads; the connection joins them before its libssh
  // objects go.
  workers::Workers engines_;

  // Guards the socket against a stop that shuts it down while libssh
  // closes it.
  std::mutex fdMu_;
  bool fdClosed_ = false;

  ssh_counter_struct rcount_{};
  ssh_counter_struct scount_{};
};

std::size_t sshChannel::Read(char* buf, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !in_.empty() || inEnd_ || dead_; });
  if (in_.empty()) return 0;
  std::size_t k = std::min(n, in_.size());
  std::memcpy(buf, in_.data(), k);
  in_.erase(0, k);
  bool wasFull = in_.size() + k >= maxInput;
  lock.unlock();
  if (wasFull) conn_->wake();  // the owner may read more of the client's data now
  return k;
}

void sshChannel::OnGone(std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (goneRaised_) {
    lock.unlock();
    f();
    return;
  }
  goneSubs_.push_back(std::move(f));
}

bool sshChannel::enqueue(Item::Kind k, std::string_view b, uint32_t code, bool wait) {
  {
    std::unique_lock lock(mu_);
    if (dead_) return false;
    if (k == Item::data || k == Item::err) {
      if (cut_) return false;
      if ((!wait || stopWaiting_) && pending_ > maxPending) return false;  // dropped
      pending_ += b.size();
    }
  }
  Item it{k, std::string(b), code};
  conn_->post(shared_from_this(), std::move(it));
  conn_->wake();
  if (!wait) return true;
  std::unique_lock lock(mu_);
  for (;;) {
    if (dead_ || cut_ || stopWaiting_) return false;
    if (pending_ <= maxPending) return true;
    uint64_t taken = taken_;
    if (!cv_.wait_for(lock, outputWait_, [&] {
          return pending_ <= maxPending || dead_ || cut_ || stopWaiting_ || taken_ != taken;
        })) {
      // Nothing taken for the whole wait: the client is cut off.
      cut_ = true;
      lock.unlock();
      conn_->wake();
      return false;
    }
  }
}

void sshChannel::Close() {
  {
    std::lock_guard lock(mu_);
    // The engine reads no more input, and what is still queued has
    // `outputWait` to reach the client.
    inEnd_ = true;
    closeBy_ = Clock::now() + outputWait_;
    cv_.notify_all();
  }
  enqueue(Item::close, {}, 0, false);
}

void sshChannel::StopWaiting() {
  {
    std::lock_guard lock(mu_);
    stopWaiting_ = true;
    // A client a whole queue behind when its session ends is not waited
    // for: what it did not take is dropped, and the channel closes.
    if (pending_ > maxPending) cut_ = true;
    cv_.notify_all();
  }
  conn_->wake();
}

bool sshChannel::cut(Clock::time_point now, Clock::time_point& closeBy) {
  std::lock_guard lock(mu_);
  if (cut_) return true;
  if (closeBy_ == Clock::time_point{}) return false;
  if (now >= closeBy_) {
    cut_ = true;
    return true;
  }
  closeBy = std::min(closeBy, closeBy_);
  return false;
}

void sshChannel::gone() {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    inEnd_ = true;
    goneRaised_ = true;
    subs.swap(goneSubs_);
    cv_.notify_all();
  }
  for (auto& f : subs) f();
}

void sshChannel::markDead() {
  std::lock_guard lock(mu_);
  dead_ = true;
  inEnd_ = true;
  cv_.notify_all();
}

void sshChannel::inputEnded() {
  std::lock_guard lock(mu_);
  inEnd_ = true;
  cv_.notify_all();
}

bool sshChannel::wantsInput() {
  std::lock_guard lock(mu_);
  return !inEnd_ && in_.size() < maxInput;
}

void sshChannel::addInput(const char* p, std::size_t n) {
  std::lock_guard lock(mu_);
  in_.append(p, n);
  cv_.notify_all();
}

void sshChannel::sent(std::size_t n) {
  std::lock_guard lock(mu_);
  pending_ -= std::min(pending_, n);
  taken_ += n;
  cv_.notify_all();
}

// ---- the connection's owner ----

namespace {

std::string fingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (!key || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || !hash) return "";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return "";
  std::string out(fp);
  ssh_string_free_char(fp);
  return out;
}

int millisUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d < 0) return 0;
  if (d > 60000) return 60000;
  return static_cast<int>(d);
}

}  // namespace

std::shared_ptr<sshChannel> sshConn::find(ssh_channel ch) {
  for (auto& c : channels_)
    if (c->ch_ == ch) return c;
  return nullptr;
}

void sshConn::fail(ssh_message m) {
  // Every refused attempt but the first "none" probe counts: the first is
  // reported, the third ends the connection.
  ++failures_;
  if (!reported_) {
    reported_ = true;
    if (srv_.AuthFailed) srv_.AuthFailed(addr_);
  }
  ssh_message_auth_set_methods(m, keyOK_ ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PUBLICKEY);
  ssh_message_reply_default(m);
  if (failures_ >= 3) disconnect_ = true;
}

bool sshConn::keyAccepted(ssh_message m) {
  std::string login = ssh_message_auth_user(m) ? ssh_message_auth_user(m) : "";
  if (!loginShapeOK(login)) return false;
  Login l = srv_.backend->ResolveLogin(login);
  if (!l.err.empty()) return false;
  std::string fp = fingerprintOf(ssh_message_auth_pubkey(m));
  if (fp.empty()) return false;
  KeyOwner k = srv_.backend->LookupKey(fp, l.identity);
  if (!k.err.empty() || k.identity != l.identity || l.identity.empty()) return false;
  operator_ = l.identity;
  server_ = l.server;
  keyFP_ = fp;
  return true;
}

int sshConn::auth(ssh_message m) {
  if (!bannerSent_) {
    bannerSent_ = true;
    ssh_string b = ssh_string_from_char("Tavrion bastion: this session is recorded.\r\n");
    if (b) {
      ssh_send_issue_banner(s_, b);
      ssh_string_free(b);
    }
  }
  switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_NONE:
      // The client's first probe for the methods: not a failure.
      ssh_message_auth_set_methods(m, keyOK_ ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(m);
      return 0;
    case SSH_AUTH_METHOD_PUBLICKEY: {
      if (keyOK_) {
        fail(m);
        return 0;
      }
      auto state = ssh_message_auth_publickey_state(m);
      if (state == SSH_PUBLICKEY_STATE_NONE) {
        // A key merely offered: "key acceptable" at most. Only a verified
        // signature earns the partial success that leads to the code.
        std::string op = operator_, sv = server_, fp = keyFP_;
        bool ok = keyAccepted(m);
        operator_ = op, server_ = sv, keyFP_ = fp;
        if (ok) ssh_message_auth_reply_pk_ok_simple(m);
        else fail(m);
        return 0;
      }
      if (state == SSH_PUBLICKEY_STATE_VALID && keyAccepted(m)) {
        keyOK_ = true;
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
        ssh_message_auth_reply_success(m, 1);
        return 0;
      }
      fail(m);
      return 0;
    }
    case SSH_AUTH_METHOD_INTERACTIVE: {
      if (!keyOK_) {
        fail(m);
        return 0;
      }
      std::string login = ssh_message_auth_user(m) ? ssh_message_auth_user(m) : "";
      if (!ssh_message_auth_kbdint_is_response(m)) {
        if (!loginShapeOK(login)) {
          fail(m);
          return 0;
        }
        Login l = srv_.backend->ResolveLogin(login);
        if (!l.err.empty() || l.identity != operator_) {
          fail(m);
          return 0;
        }
        server_ = l.server;
        const char* prompts[] = {"Verification code: "};
        char echo[] = {0};
        ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
        return 0;
      }
      if (ssh_userauth_kbdint_getnanswers(s_) != 1) {
        fail(m);
        return 0;
      }
      const char* a = ssh_userauth_kbdint_getanswer(s_, 0);
      std::string code(text::TrimSpace(a ? a : ""));
      if (!codeOK(code) || !srv_.backend->VerifyCode(operator_, code).empty()) {
        fail(m);
        return 0;
      }
      authed_ = true;
      ssh_message_auth_reply_success(m, 0);
      return 0;
    }
    default:
      fail(m);
      return 0;
  }
}

int sshConn::channelOpen(ssh_message m) {
  if (!authed_) return 1;
  if (ssh_message_subtype(m) != SSH_CHANNEL_SESSION) {
    // libssh answers every refusal "administratively prohibited" without
    // a text: "only terminal sessions are allowed" cannot be sent.
    return 1;
  }
  if (!srv_.acquireSession(operator_)) return 1;  // "too many open sessions for this identity"
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
  if (!ch) {
    srv_.releaseSession(operator_);
    return 0;
  }
  hadSession_ = true;
  channels_.push_back(std::make_shared<sshChannel>(this, ch, srv_.outputWait()));
  return 0;
}

void sshConn::startEngine(const std::shared_ptr<sshChannel>& ch, bool sftp) {
  ch->started_ = true;
  Caller c{operator_, server_, addr_, keyFP_};
  PtyRequest req = ch->pty_;
  auto rq = ch->resize_;
  Server* srv = &srv_;
  try {
    engines_.start([this, srv, chan = ch, c, req, rq, sftp]() mutable {
      try {
        if (sftp) runSFTP(*srv, *chan, c);
        else runShell(*srv, *chan, c, "ssh", req, rq);
      } catch (const std::exception& e) {
        srv->log(std::string("session of ") + c.op + "@" + c.server + " failed: " + e.what());
        chan->Close();
      }
      // The owner frees the channel and gives its place back at its next
      // turn: let go of it and wake the owner for that.
      chan.reset();
      wake();
    });
  } catch (const std::system_error&) {
    // No thread for the engine: the channel is closed, its place given
    // back when the client closes its side.
    srv_.log("session of " + c.op + "@" + c.server + " failed: no thread for it");
    ch->out_.push_back({sshChannel::Item::close, "", 0});
  }
}

int sshConn::channelRequest(ssh_message m) {
  auto ch = find(ssh_message_channel_request_channel(m));
  if (!ch) return 1;
  switch (ssh_message_subtype(m)) {
    case SSH_CHANNEL_REQUEST_PTY:
      if (ch->started_) return 1;
      ch->havePty_ = true;
      ch->pty_.term = ssh_message_channel_request_pty_term(m) ? ssh_message_channel_request_pty_term(m) : "";
      ch->pty_.cols = static_cast<uint32_t>(ssh_message_channel_request_pty_width(m));
      ch->pty_.rows = static_cast<uint32_t>(ssh_message_channel_request_pty_height(m));
      ssh_message_channel_request_reply_success(m);
      return 0;
    case SSH_CHANNEL_REQUEST_SHELL:
      if (ch->started_) return 1;
      if (!ch->havePty_) {
        // Answered yes, then the text, the status 1 and the close: OpenSSH
        // ends at once (status 255) on a refused shell request, dropping
        // the text it has received but not yet shown.
        static const char msg[] = "A terminal is required: use ssh -t.\r\n";
        ssh_message_channel_request_reply_success(m);
        ssh_channel_write_stderr(ch->ch_, msg, sizeof msg - 1);
        ssh_channel_request_send_exit_status(ch->ch_, 1);
        ch->started_ = true;
        ch->out_.push_back({sshChannel::Item::close, "", 0});
        return 0;
      }
      ssh_message_channel_request_reply_success(m);
      startEngine(ch, false);
      return 0;
    case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
      const char* name = ssh_message_channel_request_subsystem(m);
      if (ch->started_ || ch->havePty_ || !name || std::string(name) != "sftp") return 1;
      ssh_message_channel_request_reply_success(m);
      startEngine(ch, true);
      return 0;
    }
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      ch->resize_->offer(clamp(static_cast<uint32_t>(ssh_message_channel_request_pty_width(m))),
                         clamp(static_cast<uint32_t>(ssh_message_channel_request_pty_height(m))));
      return 1;
    default:
      return 1;  // exec, env, agent and X11 forwarding, signals: no
  }
}

int sshConn::message(ssh_message m) {
  switch (ssh_message_type(m)) {
    case SSH_REQUEST_AUTH:
      if (authed_) return 1;
      return auth(m);
    case SSH_REQUEST_CHANNEL_OPEN:
      return channelOpen(m);
    case SSH_REQUEST_CHANNEL:
      return channelRequest(m);
    case SSH_REQUEST_GLOBAL:
      return 1;  // every forwarding request refused
    default:
      return 1;
  }
}

// Takes what the engines queued into the channels' own queues.
void sshConn::drain() {
  std::deque<std::pair<std::shared_ptr<sshChannel>, sshChannel::Item>> q;
  {
    std::lock_guard lock(qmu_);
    q.swap(q_);
  }
  for (auto& [ch, it] : q) ch->out_.push_back(std::move(it));
}

void sshConn::flush(sshChannel& ch, Clock::time_point now, Clock::time_point& cutAt) {
  bool cut = !ch.out_.empty() && ch.cut(now, cutAt);
  while (!ch.out_.empty() && !ch.closedByUs_) {
    auto& it = ch.out_.front();
    if (it.kind == sshChannel::Item::data || it.kind == sshChannel::Item::err) {
      if (cut) {
        // Given up on: the exit status and the close still go.
        ch.sent(it.bytes.size());
        ch.out_.pop_front();
        continue;
      }
      if (ssh_channel_is_closed(ch.ch_)) {
        ch.markDead();
        return;
      }
      while (!it.bytes.empty()) {
        uint32_t win = ssh_channel_window_size(ch.ch_);
        if (win == 0) return;  // waits for the client's window
        uint32_t n = static_cast<uint32_t>(std::min<std::size_t>({it.bytes.size(), win, 32768}));
        int w = it.kind == sshChannel::Item::data ? ssh_channel_write(ch.ch_, it.bytes.data(), n)
                                                  : ssh_channel_write_stderr(ch.ch_, it.bytes.data(), n);
        if (w == SSH_ERROR) {
          ch.markDead();
          return;
        }
        if (w <= 0) return;
        it.bytes.erase(0, static_cast<std::size_t>(w));
        ch.sent(static_cast<std::size_t>(w));
      }
    } else if (it.kind == sshChannel::Item::exit) {
      if (!ssh_channel_is_closed(ch.ch_)) ssh_channel_request_send_exit_status(ch.ch_, static_cast<int>(it.code));
    } else {
      if (!ssh_channel_is_closed(ch.ch_)) {
        ssh_channel_send_eof(ch.ch_);
        ssh_channel_close(ch.ch_);
      }
      ch.closedByUs_ = true;
      ch.markDead();
    }
    ch.out_.pop_front();
  }
}

void sshConn::readInput(sshChannel& ch) {
  char buf[16384];
  while (ch.wantsInput()) {
    int n = ssh_channel_read_nonblocking(ch.ch_, buf, sizeof buf, 0);
    if (n > 0) {
      ch.addInput(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == SSH_EOF || n == SSH_ERROR || ssh_channel_is_eof(ch.ch_) || ssh_channel_is_closed(ch.ch_))
      ch.inputEnded();
    return;
  }
}

void sshConn::run() {
  s_ = ssh_new();
  if (!s_) return;
  {
    std::lock_guard lock(srv_.bindMu_);
    if (ssh_bind_accept_fd(srv_.bind_->bind, s_, fd_) != SSH_OK) {
      socketClosing();
      ssh_free(s_);
      return;
    }
  }
  auto deadline = Clock::now() + srv_.authTimeout();
  long secs = std::max<long>(1, static_cast<long>(srv_.authTimeout().count() / 1000));
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_set_counters(s_, &scount_, &rcount_);
  // Set before the key exchange: the client's first requests may arrive
  // with its last key-exchange packet and are handled in the same read.
  ssh_set_auth_methods(s_, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_message_callback(s_, &sshConn::onMessage, this);
  if (ssh_handle_key_exchange(s_) != SSH_OK) {
    socketClosing();
    ssh_disconnect(s_);
    ssh_free(s_);
    return;
  }
  ssh_set_blocking(s_, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s_);
  // libssh polls this whole event, the wake-up included, inside channel
  // calls as well (its packet handling uses the context the socket is in):
  // a wake-up taken there is kept for the loop.
  auto onWake = [](socket_t fd, int, void* self) -> int {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    static_cast<sshConn*>(self)->woken_ = true;
    return 0;
  };
  ssh_event_add_fd(ev, wakeFd_, POLLIN, onWake, this);

  Clock::time_point authedAt{};
  Clock::time_point nextKeepAlive{}, keepAliveDue{};
  bool waitingAnswer = false;
  uint64_t packetsAtRequest = 0;
  // Packets libssh reads outside the poll (while a channel is written,
  // read or closed, or a keep-alive sent) wait in its buffers, not on the
  // socket, and a wake-up taken there is gone from its descriptor: the pass
  // that sees them comes without waiting.
  uint64_t seen = rcount_.in_packets;
  Clock::time_point cutAt = Clock::time_point::max();
  while (!disconnect_) {
    auto now = Clock::now();
    Clock::time_point wakeAt = std::min(now + std::chrono::seconds(60), cutAt);
    if (!authed_) {
      if (now >= deadline) break;
      wakeAt = std::min(wakeAt, deadline);
    } else {
      if (authedAt == Clock::time_point{}) {
        authedAt = now;
        nextKeepAlive = now + srv_.keepAliveEvery();
      }
      if (!hadSession_) {
        auto grace = authedAt + srv_.noSessionGrace();
        if (now >= grace) break;
        wakeAt = std::min(wakeAt, grace);
      }
      if (waitingAnswer) {
        // Any packet from the client after the request proves it alive
        // (libssh does not report the answer itself).
        if (rcount_.in_packets > packetsAtRequest) {
          waitingAnswer = false;
          nextKeepAlive = now + srv_.keepAliveEvery();
        } else if (now >= keepAliveDue) {
          break;
        } else {
          wakeAt = std::min(wakeAt, keepAliveDue);
        }
      }
      if (!waitingAnswer) {
        if (now >= nextKeepAlive) {
          packetsAtRequest = rcount_.in_packets;
          // libssh sends a new request only once the previous one's answer
          // has been collected by a later call, so the first call collects
          // (or sends) and the second sends (or finds it pending): one new
          // request either way. Its name is libssh's own.
          ssh_send_keepalive(s_);
          ssh_send_keepalive(s_);
          waitingAnswer = true;
          keepAliveDue = now + srv_.keepAliveWait();
          wakeAt = std::min(wakeAt, keepAliveDue);
        } else {
          wakeAt = std::min(wakeAt, nextKeepAlive);
        }
      }
    }
    bool pending = woken_ || rcount_.in_packets != seen;
    int rc = ssh_event_dopoll(ev, pending ? 0 : millisUntil(wakeAt));
    if (rc == SSH_ERROR || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) break;
    woken_ = false;
    seen = rcount_.in_packets;
    drain();
    {
      // A copy: reading a channel's input may run the message callback,
      // which adds channels. It goes before the release pass below, which
      // looks for channels no one else holds.
      auto chans = channels_;
      cutAt = Clock::time_point::max();
      auto at = Clock::now();
      for (auto& ch : chans) {
        flush(*ch, at, cutAt);
        if (!ch->closedByUs_) readInput(*ch);
        if (ssh_channel_is_closed(ch->ch_)) ch->markDead();
      }
    }
    // A channel that the client closed and whose engine is done (or never
    // started) gives back its place.
    for (auto it = channels_.begin(); it != channels_.end();) {
      auto& ch = *it;
      if (ssh_channel_is_closed(ch->ch_) && ch.use_count() == 1) {
        srv_.releaseSession(operator_);
        ssh_channel_free(ch->ch_);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ssh_is_connected(s_)) break;
  }
  finish();
  ssh_event_remove_fd(ev, wakeFd_);
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);
  socketClosing();
  ssh_disconnect(s_);
  ssh_free(s_);
  ::close(wakeFd_);
}

// The connection ended: every engine learns it, then the owner waits for
// them all before the libssh objects go away.
void sshConn::finish() {
  for (auto& ch : channels_) ch->gone();
  engines_.joinAll();
  for (std::size_t i = 0; i < channels_.size(); ++i) srv_.releaseSession(operator_);
  channels_.clear();
  std::lock_guard q(qmu_);
  q_.clear();
}

void Server::handle(int fd, const std::string& address) {
  {
    std::lock_guard lock(bindMu_);
    if (!bind_) {
      bind_ = std::make_unique<SshBind>();
      bind_->bind = ssh_bind_new();
      ssh_key key = nullptr;
      if (!bind_->bind ||
          ssh_pki_import_privkey_base64(HostKey.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        bind_.reset();
        log("ssh: the host key cannot be used");
        ::close(fd);
        return;
      }
      ssh_bind_options_set(bind_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);
      ssh_bind_options_set(bind_->bind, SSH_BIND_OPTIONS_BANNER, "Tavrion");
    }
  }
  // libssh closes the socket with the session.
  sshConn c(*this, fd, address);
  if (!enlist(&c)) {
    ::close(fd);
    return;
  }
  c.run();
  delist(&c);
}

bool Server::enlist(sshConn* c) {
  std::lock_guard lock(liveMu_);
  if (stopping_) return false;
  live_.insert(c);
  return true;
}

bool Server::stopping() {
  std::lock_guard lock(liveMu_);
  return stopping_;
}

void Server::delist(sshConn* c) {
  std::lock_guard lock(liveMu_);
  live_.erase(c);
}

void Server::stopConnections() {
  // Sessions waiting for an agent's connection give up at once.
  if (hub) hub->stop();
  {
    std::lock_guard lock(liveMu_);
    stopping_ = true;
    for (auto* c : live_) c->interrupt();
  }
  connThreads_.joinAll();
}

void Server::Serve(int listener, int stopFd) {
  struct stopAtEnd {
    Server& s;
    ~stopAtEnd() { s.stopConnections(); }
  } atEnd{*this};
  net::AcceptLoop(listener, stopFd, "ssh", Logf, [this](int fd) {
    std::string addr = peerHost(fd);
    if (!sshLimit.Acquire(addr)) {
      ::close(fd);
      return;
    }
    int max = MaxConns ? MaxConns : 200;
    if (conns.fetch_add(1) + 1 > max) {
      conns.fetch_sub(1);
      sshLimit.Release(addr);
      ::close(fd);
      return;
    }
    try {
      connThreads_.start([this, fd, addr] {
        handle(fd, addr);
        sshLimit.Release(addr);
        conns.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      conns.fetch_sub(1);
      sshLimit.Release(addr);
      ::close(fd);
    }
  });
}

}  // namespace bastion
