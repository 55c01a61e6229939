#include "bastion/hub.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/net/dial.hpp"
#include "tunnel/dial.hpp"

namespace bastion {

namespace {

std::string newHubSessionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw HubError("the random source failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void reply(tunnel::Stream& s, bool ok, const std::string& server, const std::string& error, tunnel::Deadline d) {
  tunnel::Reply r;
  r.ok = ok;
  r.server = server;
  r.error = error;
  tunnel::WriteLine(s, tunnel::EncodeReply(r), d);
}

}  // namespace

void Hub::AcceptTunnel(int fd, const std::string& address) {
  if (admit(fd, address)) serveAdmitted(fd, address);
}

bool Hub::admit(int fd, const std::string& address) {
  if (!limit.Acquire(address)) {
    ::close(fd);
    return false;
  }
  if (total_.fetch_add(1) + 1 > maxTotal) {
    total_.fetch_sub(1);
    limit.Release(address);
    ::close(fd);
    return false;
  }
  return true;
}

void Hub::serveAdmitted(int fd, const std::string& address) {
  try {
    serveTunnel(fd);
  } catch (const std::exception&) {
    // The connection is closed with its stream.
  }
  release(address);
}

Hub::served::served(Hub& h, tunnel::Stream* s) : h_(h), s_(s) {
  std::lock_guard lock(h_.mu_);
  if (h_.stopping_) s_->close();
  h_.served_.insert(s_);
}

void Hub::served::release() {
  if (!s_) return;
  std::lock_guard lock(h_.mu_);
  h_.served_.erase(s_);
  s_ = nullptr;
}

void Hub::stop() {
  std::vector<std::shared_ptr<pendingOpen>> waiting;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto* s : served_) s->close();
    for (auto& [id, p] : pending_) waiting.push_back(p);
  }
  for (auto& p : waiting) {
    // Under the open's own lock, so that its wait cannot miss it.
    std::lock_guard pl(p->mu);
    p->cv.notify_all();
  }
}

void Hub::serveTunnel(int fd) {
  // One deadline for the TLS handshake, the hello, the broker's answer and
  // the reply.
  tunnel::Deadline d = tunnel::after(times.handshake);
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) {
    ::close(fd);
    return;
  }
  SSL_set_accept_state(ssl);
  net::WatchPath(fd, times.silentPath);
  auto s = std::make_unique<tunnel::Stream>(fd, ssl);
  // Known to the hub before the handshake: a peer that never answers is
  // closed by a stop as well.
  served handle(*this, s.get());
  s->handshake(d);
  auto hello = tunnel::ParseHello(tunnel::ReadLine(*s, d));
  if (!hello) return;
  AgentServer a = backend_->AgentAuth(hello->token);
  if (!a.err.empty() || a.server.empty()) {
    std::this_thread::sleep_for(times.refusalPause);
    reply(*s, false, "", "unauthorized", d);
    return;
  }
  // The stream stays owned here, declared before `handle`, until it is
  // handed on: a stop must never close a stream that is already freed.
  if (hello->hello == "control") serveControl(s, a.server, d, handle);
  else if (hello->hello == "session") attach(s, a.server, hello->session, d, handle);
}

void Hub::serveControl(std::unique_ptr<tunnel::Stream>& s, const std::string& server, tunnel::Deadline d,
                       served& handle) {
  reply(*s, true, server, "", d);
  log("agent of " + server + " connected");
  auto c = std::make_shared<control>();
  c->conn = std::shared_ptr<tunnel::Stream>(std::move(s));
  // Out of the hub's set before `c`, and with it maybe the stream, goes.
  struct releaseFirst {
    served& h;
    ~releaseFirst() { h.release(); }
  } first{handle};
  std::shared_ptr<control> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = controls_[server];
    replaced = std::move(slot);
    slot = c;
  }
  if (replaced) replaced->conn->close();
  std::string why;
  try {
    // Any line is a sign of life; the agent writes one every 30 s.
    for (;;) tunnel::ReadLine(*c->conn, tunnel::after(times.silence));
  } catch (const std::exception& e) {
    why = e.what();
  }
  log("agent of " + server + " disconnected: " + why);
  {
    std::lock_guard lock(mu_);
    auto it = controls_.find(server);
    if (it != controls_.end() && it->second == c) controls_.erase(it);
  }
  c->conn->close();
}

void Hub::attach(std::unique_ptr<tunnel::Stream>& s, const std::string& server, const std::string& id,
                 tunnel::Deadline d, served& handle) {
  std::shared_ptr<pendingOpen> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second->server == server) {
      p = it->second;
      pending_.erase(it);
    }
  }
  if (!p) {
    reply(*s, false, "", "no such session", d);
    return;
  }
  reply(*s, true, server, "", d);
  std::lock_guard lock(p->mu);
  if (p->conn) return;  // already handed one: this one is closed
  handle.release();
  p->conn = std::move(s);
  p->cv.notify_all();
}

bool Hub::connected(const std::string& server) {
  std::lock_guard lock(mu_);
  return controls_.count(server) > 0;
}

std::unique_ptr<tunnel::Stream> Hub::open(const std::string& server, tunnel::Open request,
                                          std::chrono::milliseconds wait) {
  std::shared_ptr<control> c;
  {
    std::lock_guard lock(mu_);
    auto it = controls_.find(server);
    if (it != controls_.end()) c = it->second;
  }
  if (!c) throw HubError("the server's agent is not connected to the bastion");
  request.open = newHubSessionID();
  auto p = std::make_shared<pendingOpen>();
  p->server = server;
  {
    std::lock_guard lock(mu_);
    pending_[request.open] = p;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request.open);
    bool present = it != pending_.end();
    if (present) pending_.erase(it);
    return present;
  };
  try {
    std::lock_guard w(c->wmu);
    tunnel::WriteLine(*c->conn, tunnel::EncodeOpen(request), tunnel::after(times.openWrite));
  } catch (const std::exception&) {
    forget();
    throw HubError("the server's agent did not take the request");
  }
  {
    std::unique_lock lock(p->mu);
    if (p->cv.wait_for(lock, wait, [&] { return p->conn != nullptr || stopping_; }) && p->conn)
      return std::move(p->conn);
  }
  if (!forget()) {
    // `attach` took the entry at this very moment: its connection is on
    // the way and is closed when it comes.
    std::unique_lock lock(p->mu);
    p->cv.wait_for(lock, times.lateAttach, [&] { return p->conn != nullptr; });
    p->conn.reset();
  }
  throw HubError("the server did not answer in time");
}

}  // namespace bastion
