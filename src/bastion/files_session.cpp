#include "bastion/files_session.hpp"

#include <arpa/inet.h>

#include <vector>

#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/session.hpp"
#include "bastion/session_events.hpp"
#include "bastion/sftpwatch.hpp"
#include "bastion/web_messages.hpp"
#include "core/secret/secret.hpp"
#include "core/text/json.hpp"

namespace bastion {

namespace {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

ojson errorBody(const std::string& key) {
  ojson o;
  o["error"] = key;
  return o;
}

void answer(FilesReply& r, int status, const ojson& body) { r.Json(status, filesJSON(body)); }
void answerError(FilesReply& r, int status, const std::string& key) { answer(r, status, errorBody(key)); }

std::string newFilesSessionID() {
  unsigned char b[24];
  secret::RandomBytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string queryValue(const FilesRequest& req, const char* name) {
  auto it = req.query.find(name);
  return it == req.query.end() ? "" : it->second;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::string filesJSON(const nlohmann::ordered_json& v) { return text::Compact(v, true) + '\n'; }

std::string clientIP(const std::optional<std::string>& realIP, const std::string& peer) {
  if (realIP) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, realIP->c_str(), buf) == 1 || ::inet_pton(AF_INET6, realIP->c_str(), buf) == 1)
      return *realIP;
  }
  return peer;
}

bool originMatches(const std::optional<std::string>& origin, const std::optional<std::string>& host) {
  if (!origin || !host || host->empty()) return false;
  const std::string& o = *origin;
  auto colon = o.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = o[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                             c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string rest = o.substr(colon + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part is not the host.
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return !authority.empty() && authority == *host;
}

void fileSession::log(const std::string& line) {
  if (!rec) return;
  try {
    rec->Output(safeLine(line) + "\r\n");
  } catch (const std::exception&) {
    recFull = true;
  }
}

FilesRegistry::FilesRegistry(Server& srv, FilesTimes times) : srv_(srv), times_(times) {
  watcher_ = std::thread([this] { watch(); });
}

FilesRegistry::~FilesRegistry() {
  {
    std::lock_guard l(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  watcher_.join();
  closers_.joinAll();
}

std::size_t FilesRegistry::open() {
  std::lock_guard l(mu_);
  return sessions_.size();
}

bool FilesRegistry::reserve(const std::string& op) {
  std::lock_guard l(mu_);
  int mine = reserved_[op], all = reservedAll_ + int(sessions_.size());
  for (const auto& [id, s] : sessions_)
    if (s->op == op) ++mine;
  if (mine >= perOperator || all >= inAll) {
    if (reserved_[op] == 0) reserved_.erase(op);
    return false;
  }
  ++reserved_[op];
  ++reservedAll_;
  return true;
}

void FilesRegistry::unreserve(const std::string& op) {
  // Under mu_.
  if (--reserved_[op] <= 0) reserved_.erase(op);
  --reservedAll_;
}

void FilesRegistry::Handle(const FilesRequest& req, FilesReply& reply) {
  const std::string& r = req.route;
  auto path = [&](const char* name) { return queryValue(req, name); };
  if (r == "/files-api/open") return filesOpen(req, reply);
  auto context = [&](const std::shared_ptr<fileSession>& s) {
    return FilesContext{*s->client,
                        s->conn.get(),
                        [s](const std::string& l) { s->log(l); },
                        [this, s] { s->dogAt = steadyNanos() + std::chrono::nanoseconds(times_.stall).count(); },
                        &s->sent,
                        &s->received,
                        s->server,
                        &unfinished_};
  };
  if (r == "/files-api/list")
    return withFiles(req, reply, "GET", [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>&) {
      auto c = context(s);
      auto a = filesList(c, path("path"));
      answer(reply, a.status, a.body);
    });
  if (r == "/files-api/download")
    return withFiles(req, reply, "GET", [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>&) {
      auto c = context(s);
      bool begun = false;
      auto a = filesDownload(
          c, path("path"),
          [&](const DownloadHead& h) {
            begun = true;
            reply.BeginDownload(h);
          },
          [&](std::string_view b) { reply.Body(b); });
      if (!begun) answer(reply, a.status, a.body);
    });
  if (r == "/files-api/upload")
    return withFiles(req, reply, "PUT", [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>&) {
      auto c = context(s);
      auto a = filesUpload(c, path("path"), path("overwrite"), req.contentLength, req.body);
      answer(reply, a.status, a.body);
    });
  if (r == "/files-api/mkdir")
    return withFiles(req, reply, "POST", [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>&) {
      auto c = context(s);
      auto a = filesMkdir(c, path("path"));
      answer(reply, a.status, a.body);
    });
  if (r == "/files-api/rename")
    return withFiles(req, reply, "POST", [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>&) {
      auto c = context(s);
      auto a = filesRename(c, path("from"), path("to"));
      answer(reply, a.status, a.body);
    });
  if (r == "/files-api/delete")
    return withFiles(req, reply, "POST", [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>&) {
      auto c = context(s);
      auto a = filesDelete(c, path("path"));
      answer(reply, a.status, a.body);
    });
  if (r == "/files-api/close")
    return withFiles(req, reply, "POST",
                     [&](const std::shared_ptr<fileSession>& s, std::unique_lock<std::mutex>& lock) {
                       lock.unlock();
                       closeFiles(s, "closed");
                       lock.lock();
                       ojson o;
                       o["closed"] = "ok";
                       answer(reply, 200, o);
                     });
  answerError(reply, 404, "not_found");
}

void FilesRegistry::filesOpen(const FilesRequest& req, FilesReply& reply) {
  if (req.method != "POST") return answerError(reply, 405, "method");
  if (!originMatches(req.header("origin"), req.header("host"))) return answerError(reply, 403, "origin");
  std::string body;
  {
    char buf[4096];
    try {
      while (body.size() < sizeof buf) {
        std::size_t k = req.body ? req.body(buf, sizeof buf - body.size()) : 0;
        if (k == 0) break;
        body.append(buf, k);
      }
    } catch (const std::exception&) {
      return answerError(reply, 400, "invalid_request");
    }
  }
  std::string token;
  try {
    // The first JSON value of the body; what follows it is not looked at.
    text::json j = text::ParseFirstJSONOrThrow(body);
    if (!j.is_object()) throw std::runtime_error("not an object");
    auto it = j.find("token");
    if (it != j.end() && !it->is_null()) token = it->get<std::string>();
  } catch (const std::exception&) {
    return answerError(reply, 400, "invalid_request");
  }
  if (!tokenOK(token)) return answerError(reply, 400, "invalid_request");
  const std::string address = clientIP(req.header("x-real-ip"), req.peer);

  WebGrant g;
  try {
    g = srv_.backend->FilesConsume(token, address);
  } catch (const std::exception& e) {
    g.err = e.what();
  }
  if (!g.err.empty() || g.identity.empty()) {
    if (srv_.AuthFailed) srv_.AuthFailed(address);
    return answerError(reply, 403, "denied");
  }
  std::string refused = srv_.backend->Authorize(g.identity, g.server);
  if (!refused.empty()) return answerError(reply, 403, refused);
  if (!reserve(g.identity)) return answerError(reply, 429, "too_many_sessions");
  bool filed = false;
  struct Release {
    FilesRegistry& r;
    const std::string& op;
    bool& filed;
    ~Release() {
      if (filed) return;
      std::lock_guard l(r.mu_);
      r.unreserve(op);
    }
  } release{*this, g.identity, filed};

  // The version exchange's guard thread is taken before the session is
  // opened: one the system cannot give a thread to is refused whole.
  std::unique_ptr<workers::Standby> guard;
  try {
    guard = std::make_unique<workers::Standby>();
  } catch (const std::system_error& e) {
    srv_.log("file session of " + g.identity + "@" + g.server + " refused: no thread for it (" + e.what() + ")");
    return answerError(reply, 502, "session");
  }
  Started st = srv_.backend->SessionStart(g.identity, g.server, address, "sftp");
  if (!st.err.empty() || st.id.empty()) return answerError(reply, 502, "session");
  auto s = std::make_shared<fileSession>();
  s->op = g.identity;
  s->server = g.server;
  s->ip = address;
  s->sid = st.id;
  try {
    s->rec = std::make_unique<Recorder>(srv_.RecordDir + "/" + st.id + ".cast", 120, 24, "sftp",
                                        g.identity + "@" + g.server + " (files)", srv_.recordLimit());
  } catch (const std::exception&) {
    srv_.backend->SessionEnd(st.id, 0, "recording_failed");
    return answerError(reply, 500, "recording");
  }
  auto failOpen = [&](const char* line, const char* reason, const char* key) {
    try {
      s->rec->Output(std::string(line) + "\r\n");
    } catch (const std::exception&) {
    }
    s->rec->Close();
    srv_.backend->SessionEnd(st.id, 0, reason);
    answerError(reply, 502, key);
  };
  try {
    if (!srv_.hub) throw HubError("the server's agent is not connected to the bastion");
    tunnel::Open o;
    o.kind = "sftp";
    s->raw = srv_.hub->open(g.server, o, times_.tunnelWait);
  } catch (const std::exception&) {
    return failOpen("cannot reach the server", "tunnel_failed", "tunnel");
  }
  s->tc = std::make_unique<tunnel::Conn>(*s->raw);
  s->conn = std::make_unique<FrameConn>(*s->tc);
  {
    // The version exchange is bounded: a device that never answers it
    // would hold the request for good.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    guard->run([&] {
      std::unique_lock l(m);
      if (!cv.wait_for(l, times_.versionWait, [&] { return done; })) s->raw->close();
    });
    try {
      s->client = std::make_unique<sftp::Client>(*s->conn);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard l(m);
      done = true;
    }
    cv.notify_all();
    guard->join();
    if (!s->client) {
      s->raw->close();
      return failOpen("the server did not start its file service", "agent_error", "sftp");
    }
  }
  s->id = newFilesSessionID();
  s->created = Clock::now();
  s->authedAt = s->created;
  s->lastNano = steadyNanos();
  s->log("file session " + s->op + "@" + s->server + " from " + address);
  {
    std::lock_guard l(mu_);
    unreserve(g.identity);
    sessions_[s->id] = s;
    filed = true;
  }
  std::string home;
  {
    std::lock_guard l(s->mu);
    if (!s->closed) try {
        home = s->client->RealPath(".");
      } catch (const std::exception&) {
      }
  }
  if (home.empty()) home = "/";
  ojson o;
  o["home"] = home;
  o["server"] = s->server;
  o["session"] = s->id;
  answer(reply, 200, o);
}

void FilesRegistry::withFiles(const FilesRequest& req, FilesReply& reply, const std::string& method,
                              const Op& handler) {
  if (req.method != method) return answerError(reply, 405, "method");
  std::shared_ptr<fileSession> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(req.header("x-files-session").value_or(""));
    if (it != sessions_.end()) s = it->second;
  }
  if (!s) return answerError(reply, 401, "no_session");
  std::unique_lock lock(s->mu);
  if (s->closed) return answerError(reply, 401, "no_session");
  // The re-check runs under the session's lock, so that concurrent requests
  // neither ask twice nor lose a count of the uncertain answers.
  if (Clock::now() - s->authedAt > times_.recheck) {
    Caller c{s->op, s->server, s->ip, ""};
    std::string denied = recheck(srv_, c, s->unsure);
    if (!denied.empty()) {
      lock.unlock();
      closeFiles(s, "access_withdrawn:" + denied);
      return answerError(reply, 403, denied);
    }
    s->authedAt = Clock::now();
  }
  if (s->recFull) {
    lock.unlock();
    closeFiles(s, "recording_limit");
    return answerError(reply, 403, "recording_limit");
  }
  s->lastNano = steadyNanos();
  s->dogAt = steadyNanos() + std::chrono::nanoseconds(times_.stall).count();
  struct Disarm {
    fileSession& s;
    ~Disarm() { s.dogAt = 0; }
  } disarm{*s};
  // An SFTP connection already broken answers every operation with "sftp"
  // at once; the handler runs anyway so that the answer comes from one place.
  handler(s, lock);
}

void FilesRegistry::closeFiles(const std::shared_ptr<fileSession>& s, const std::string& reason) {
  // The tunnel first, without the lock: an operation blocked on the server
  // fails at once and lets go of the lock.
  if (s->raw) s->raw->close();
  int64_t bytes;
  {
    std::lock_guard l(s->mu);
    if (s->closed) return;
    s->closed = true;
    s->log("closed (" + reason + "): " + std::to_string(s->received) + " bytes sent, " + std::to_string(s->sent) +
           " bytes received");
    if (s->client) s->client->Close();
    if (s->raw) s->raw->close();
    if (s->rec) s->rec->Close();
    bytes = s->sent + s->received;
  }
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(s->id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  srv_.backend->SessionEnd(s->sid, bytes, reason);
}

void FilesRegistry::watch() {
  auto tick = std::min<std::chrono::milliseconds>(
      {std::chrono::milliseconds(1000), times_.stall / 4, times_.janitor});
  if (tick.count() <= 0) tick = std::chrono::milliseconds(1);
  auto nextPass = Clock::now() + times_.janitor;
  std::unique_lock stopLock(stopMu_);
  while (!stop_) {
    stopCv_.wait_for(stopLock, tick);
    if (stop_) break;
    stopLock.unlock();
    std::vector<std::shared_ptr<fileSession>> all;
    {
      std::lock_guard l(mu_);
      for (const auto& [id, s] : sessions_) all.push_back(s);
    }
    const int64_t now = steadyNanos();
    const bool pass = Clock::now() >= nextPass;
    if (pass) nextPass = Clock::now() + times_.janitor;
    for (const auto& s : all) {
      std::string reason;
      int64_t dog = s->dogAt.load();
      if (dog != 0 && now >= dog && !s->stalling) {
        s->stalling = true;
        reason = "stalled";
      } else if (pass && Clock::now() - s->created > times_.maxAge) {
        reason = "max_age";
      } else if (pass && now - s->lastNano.load() > std::chrono::nanoseconds(times_.idle).count()) {
        reason = "idle_timeout";
      }
      if (reason.empty()) {
        if (pass && unfinished_.anyLeft(s->server)) try {
            closers_.start([this, s] { settleLeft(s); });
          } catch (const std::system_error&) {
          }
        continue;
      }
      // Each close on a thread of its own: it waits for the running
      // operation to let go of the session, and the watch must go on.
      try {
        closers_.start([this, s, reason] { closeFiles(s, reason); });
      } catch (const std::system_error&) {
        if (s->raw) s->raw->close();
        s->stalling = false;
      }
    }
    stopLock.lock();
  }
}

void FilesRegistry::settleLeft(const std::shared_ptr<fileSession>& s) {
  // A session at work is left to its operation; the next pass comes back.
  std::unique_lock lock(s->mu, std::try_to_lock);
  if (!lock.owns_lock() || s->closed || !s->client || s->client->broken()) return;
  auto left = unfinished_.takeLeft(s->server);
  // Watched as an operation is, but not one of the operator's: the session
  // stays as idle as it was.
  s->dogAt = steadyNanos() + std::chrono::nanoseconds(times_.stall).count();
  struct Disarm {
    fileSession& s;
    ~Disarm() { s.dogAt = 0; }
  } disarm{*s};
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::string& path = left[i];
    const std::string folder = folderOf(path);
    sftp::Entry e;
    e.name = path.substr(folder == "/" ? 1 : folder.size() + 1);
    auto u = unfinishedName(e.name);
    try {
      e.attrs = s->client->LStat(path);
      // Only a file of ours; anything else under the name is not.
      if (u && e.attrs.hasPerm() && (e.attrs.perm & 0170000) == 0100000)
        settleUnfinished(*s->client, folder, e, *u, std::nullopt);
    } catch (const sftp::Error& err) {
      if (err.kind == sftp::Error::status) continue;
      // The connection failed: the rest waits for another session.
      for (; i < left.size(); ++i) unfinished_.leave(s->server, left[i]);
      return;
    }
  }
}

}  // namespace bastion
