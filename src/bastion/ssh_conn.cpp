// libssh marks its message API deprecated in favour of callbacks, but the
// keyboard-interactive step has no callback; the whole front door uses the
// message callback so that every authentication step is counted in one place.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "bastion/ssh_conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "bastion/hub.hpp"
#include "bastion/session.hpp"

namespace bastion {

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

int millisUntil(sshConn::Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - sshConn::Clock::now()).count();
  if (d < 0) return 0;
  if (d > 60000) return 60000;
  return static_cast<int>(d);
}

}  // namespace

std::shared_ptr<sshChannel> sshConn::find(ssh_channel ch) {
  for (auto& c : channels_)
    if (c->handle() == ch) return c;
  return nullptr;
}

void sshConn::releaseOver() {
  std::vector<std::shared_ptr<sshChannel>> done;
  for (auto& ch : channels_)
    if (over(*ch)) done.push_back(ch);
  for (auto& ch : done) {
    // It may have closed inside a libssh call after this pass looked at it.
    channelClosed(*ch);
    channels_.erase(std::find(channels_.begin(), channels_.end(), ch));
    ch->release();
  }
}

void sshConn::onGlobalRequest(ssh_session, ssh_message m, void*) {
#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 12, 0)
  // After this callback libssh frees the message's own memory only, not the
  // address of a forwarding request, which its message destructor would
  // free (0.10 and 0.11 do so): the address is freed here.
  int type = ssh_message_subtype(m);
  if (type == SSH_GLOBAL_REQUEST_TCPIP_FORWARD || type == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD) {
    ssh_message_reply_default(m);
    std::free(const_cast<char*>(ssh_message_global_request_address(m)));
    return;
  }
#endif
  ssh_message_reply_default(m);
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
  std::string login = ssh_message_auth_user(m) ? ssh_message_auth_user(m) : "";
  switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_NONE:
      answer(m, auth_.probe());
      return 0;
    case SSH_AUTH_METHOD_PUBLICKEY: {
      auto state = ssh_message_auth_publickey_state(m);
      auto proof = state == SSH_PUBLICKEY_STATE_NONE    ? AuthSteps::KeyProof::offered
                   : state == SSH_PUBLICKEY_STATE_VALID ? AuthSteps::KeyProof::signedValid
                                                        : AuthSteps::KeyProof::signedBad;
      answer(m, auth_.key(login, fingerprintOf(ssh_message_auth_pubkey(m)), proof));
      return 0;
    }
    case SSH_AUTH_METHOD_INTERACTIVE: {
      if (!ssh_message_auth_kbdint_is_response(m)) {
        answer(m, auth_.codeStart(login));
        return 0;
      }
      std::vector<std::string> answers;
      for (int i = 0, n = ssh_userauth_kbdint_getnanswers(s_); i < n; ++i) {
        const char* a = ssh_userauth_kbdint_getanswer(s_, static_cast<unsigned int>(i));
        answers.emplace_back(a ? a : "");
      }
      answer(m, auth_.code(answers));
      return 0;
    }
    default:
      answer(m, auth_.other());
      return 0;
  }
}

void sshConn::answer(ssh_message m, const AuthAnswer& a) {
  int methods = auth_.keyAccepted() ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PUBLICKEY;
  switch (a.kind) {
    case AuthAnswer::refused:
      if (a.report && srv_.AuthFailed) srv_.AuthFailed(addr_);
      [[fallthrough]];
    case AuthAnswer::methods:
      ssh_message_auth_set_methods(m, methods);
      ssh_message_reply_default(m);
      break;
    case AuthAnswer::keyAcceptable:
      ssh_message_auth_reply_pk_ok_simple(m);
      break;
    case AuthAnswer::partial:
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
      ssh_message_auth_reply_success(m, 1);
      break;
    case AuthAnswer::prompt: {
      const char* prompts[] = {AuthSteps::codePrompt};
      char echo[] = {0};
      ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
      break;
    }
    case AuthAnswer::accepted:
      ssh_message_auth_reply_success(m, 0);
      break;
  }
}

int sshConn::channelOpen(ssh_message m) {
  if (!auth_.done()) return 1;
  if (ssh_message_subtype(m) != SSH_CHANNEL_SESSION) {
    // libssh answers every refusal "administratively prohibited" without
    // a text: "only terminal sessions are allowed" cannot be sent.
    return 1;
  }
  // The closes that came in the same read as this open are taken first, also
  // from inside a libssh call: their engines hear of it, and the places they
  // free or are giving back count for this open. A client that closes a
  // channel and opens the next is not refused for the one it closed.
  for (auto& ch : channels_)
    if (ssh_channel_is_closed(ch->handle())) channelClosed(*ch);
  // The wait for a place on its way back holds this connection's owner,
  // and the output of its other channels with it: at most `placeWait`, and
  // only while an engine still ends (it needs nothing of the owner for
  // that). "too many open sessions for this identity" cannot be sent.
  SessionPlaces::Place place;
  if (!srv_.places.acquire(auth_.op(), place, srv_.placeWait())) return 1;
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
  if (!ch) {
    srv_.places.drop(auth_.op(), place);
    return 0;
  }
  hadSession_ = true;
  auto c = std::make_shared<sshChannel>(this, ch, srv_.outputWait());
  c->place_ = place;  // no one else knows the channel yet
  channels_.push_back(std::move(c));
  return 0;
}

void sshConn::startEngine(const std::shared_ptr<sshChannel>& ch, bool sftp) {
  ch->started_ = true;
  ch->engineRunning_ = true;
  Caller c{auth_.op(), auth_.server(), addr_, auth_.keyFP()};
  PtyRequest req = ch->pty_;
  auto rq = ch->resize_;
  Server* srv = &srv_;
  srv_.places.engineStarts(ch->place_);
  try {
    engines_.start([this, srv, chan = ch, c, req, rq, sftp]() mutable {
      try {
        if (sftp) runSFTP(*srv, *chan, c);
        else runShell(*srv, *chan, c, "ssh", req, rq);
      } catch (const std::exception& e) {
        srv->log(std::string("session of ") + c.op + "@" + c.server + " failed: " + e.what());
        chan->Close();
      }
      // The owner gives the channel back at its next turn, once it is
      // closed: let go of it and wake the owner for that. Its place goes
      // back now if the channel is closed already, else with the close.
      srv->places.engineEnds(c.op, chan->place_);
      chan->engineRunning_ = false;
      chan.reset();
      wake();
    });
  } catch (const std::system_error&) {
    // No thread for the engine: the session is refused as when its own
    // threads cannot be had, and its place given back when the client
    // closes its side.
    srv_.log("session of " + c.op + "@" + c.server + " refused: no thread for it");
    ch->engineRunning_ = false;
    srv_.places.engineEnds(c.op, ch->place_);
    ch->out_.push_back({sshChannel::Item::err, "The bastion could not open the session.\r\n", 0});
    ch->out_.push_back({sshChannel::Item::exit, "", 1});
    ch->out_.push_back({sshChannel::Item::close, "", 0});
  }
}

int sshConn::channelRequest(ssh_message m) {
  auto ch = find(ssh_message_channel_request_channel(m));
  // A request that follows the client's own close is refused.
  if (!ch || ssh_channel_is_closed(ch->handle())) return 1;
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
        ssh_channel_write_stderr(ch->handle(), msg, sizeof msg - 1);
        if (!ssh_channel_is_closed(ch->handle())) ssh_channel_request_send_exit_status(ch->handle(), 1);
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
      if (auth_.done()) return 1;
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
  // A channel given back already takes nothing more.
  for (auto& [ch, it] : q)
    if (ch->handle()) ch->out_.push_back(std::move(it));
}

void sshConn::flush(sshChannel& ch, Clock::time_point now, Clock::time_point& cutAt) {
  ssh_channel c = ch.handle();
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
      if (ssh_channel_is_closed(c)) {
        channelClosed(ch);
        return;
      }
      while (!it.bytes.empty()) {
        uint32_t win = ssh_channel_window_size(c);
        if (win == 0) return;  // waits for the client's window
        uint32_t n = static_cast<uint32_t>(std::min<std::size_t>({it.bytes.size(), win, 32768}));
        int w = it.kind == sshChannel::Item::data ? ssh_channel_write(c, it.bytes.data(), n)
                                                  : ssh_channel_write_stderr(c, it.bytes.data(), n);
        if (w == SSH_ERROR) {
          ch.markDead();
          return;
        }
        if (w <= 0) return;
        it.bytes.erase(0, static_cast<std::size_t>(w));
        ch.sent(static_cast<std::size_t>(w));
      }
    } else if (it.kind == sshChannel::Item::exit) {
      if (!ssh_channel_is_closed(c)) ssh_channel_request_send_exit_status(c, static_cast<int>(it.code));
    } else {
      if (!ssh_channel_is_closed(c)) {
        ssh_channel_send_eof(c);
        ssh_channel_close(c);
      }
      ch.closedByUs_ = true;
      ch.markDead();
    }
    ch.out_.pop_front();
  }
}

void sshConn::channelClosed(sshChannel& ch) {
  // Closed by the client (or with its connection): its session is told at
  // once, whether or not it has output to write.
  if (ch.closedByUs_) ch.markDead();
  else ch.gone();
  srv_.places.closed(auth_.op(), ch.place_);
}

void sshConn::readInput(sshChannel& ch) {
  ssh_channel c = ch.handle();
  char buf[16384];
  while (ch.wantsInput()) {
    int n = ssh_channel_read_nonblocking(c, buf, sizeof buf, 0);
    if (n > 0) {
      ch.addInput(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == SSH_EOF || n == SSH_ERROR || ssh_channel_is_eof(c) || ssh_channel_is_closed(c))
      ch.inputEnded();
    return;
  }
}

void sshConn::run() {
  s_ = srv_.NewSession ? srv_.NewSession() : ssh_new();
  if (!s_) {
    // No session to hand the socket to.
    closeOwnSocket();
    return;
  }
  const int lib = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (lib < 0) {
    ssh_free(s_);
    closeOwnSocket();
    return;
  }
  {
    std::lock_guard lock(srv_.bindMu_);
    if (ssh_bind_accept_fd(srv_.bind_->bind, s_, lib) != SSH_OK) {
      // libssh closes the socket with the session only once it took it.
      const bool taken = ssh_get_fd(s_) == lib;
      ssh_free(s_);
      if (!taken) ::close(lib);
      closeOwnSocket();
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
    closeOwnSocket();
    ssh_disconnect(s_);
    ssh_free(s_);
    return;
  }
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.global_request_function = &sshConn::onGlobalRequest;
  ssh_set_callbacks(s_, &callbacks_);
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
  Clock::time_point nextKeepAlive{}, keepAliveDue{}, nextPoke{};
  bool waitingAnswer = false;
  uint64_t packetsAtRequest = 0;
  // Packets libssh reads outside the poll (while a channel is written,
  // read or closed, or a keep-alive sent) wait in its buffers, not on the
  // socket, and a wake-up taken there is gone from its descriptor: the pass
  // that sees them comes without waiting.
  uint64_t seen = rcount_.in_packets;
  Clock::time_point cutAt = Clock::time_point::max();
  while (!auth_.disconnect()) {
    auto now = Clock::now();
    Clock::time_point wakeAt = std::min(now + std::chrono::seconds(60), cutAt);
    if (!auth_.done()) {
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
      // A multiplexing client (OpenSSH's ControlMaster) whose session's own
      // client was killed says so, by closing that session's channel, only
      // when something wakes it: it sends nothing until then, and no end of
      // write to a server it does not take for OpenSSH's. While a session
      // channel is open it is woken every few seconds with a message it
      // ignores, so that the session ends within them.
      if (channels_.empty()) {
        nextPoke = {};
      } else {
        if (nextPoke == Clock::time_point{}) nextPoke = now + srv_.pokeEvery();
        if (now >= nextPoke) {
          ssh_send_ignore(s_, "");
          nextPoke = now + srv_.pokeEvery();
        }
        wakeAt = std::min(wakeAt, nextPoke);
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
        if (ssh_channel_is_closed(ch->handle())) channelClosed(*ch);
      }
    }
    releaseOver();
    if (!ssh_is_connected(s_)) break;
  }
  // The loop is over: a stop has nothing left to wake.
  closeOwnSocket();
  finish();
  ssh_event_remove_fd(ev, wakeFd_);
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);
  ssh_disconnect(s_);
  ssh_free(s_);
  ::close(wakeFd_);
}

// The connection ended: every engine learns it, then the owner waits for
// them all before the libssh objects go away. The session frees the
// channels it still has: they are forgotten here, and no message opens
// another on the way out.
void sshConn::finish() {
  ssh_set_message_callback(s_, nullptr, nullptr);
  for (auto& ch : channels_) ch->gone();
  engines_.joinAll();
  for (auto& ch : channels_) {
    srv_.places.drop(auth_.op(), ch->place_);
    ch->forget();
  }
  channels_.clear();
  std::lock_guard q(qmu_);
  q_.clear();
}

}  // namespace bastion
