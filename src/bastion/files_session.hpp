// The web file manager's sessions: the registry of open sessions with its
// limits, the opening of a session with a single-use token, the guard that
// every operation passes (the access re-check, the recording limit, the
// watchdog) and the one closing of a session, with the janitor that ends
// old and idle ones.
//
// The HTTP side is a seam (`FilesRequest`, `FilesReply`): the web handler
// fills it from its own stream, tests may fill it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bastion/files_ops.hpp"
#include "bastion/files_unfinished.hpp"
#include "bastion/frame_conn.hpp"
#include "bastion/recorder.hpp"
#include "bastion/sftp_client.hpp"
#include "core/workers/workers.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/wire.hpp"

namespace bastion {

class Server;

struct FilesRequest {
  std::string method;
  std::string route;                         // the path without its query
  std::map<std::string, std::string> query;  // the first value of each parameter
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peer;                          // host part of the peer address; empty on a Unix socket
  std::optional<uint64_t> contentLength;
  Source body;  // 0 at the end; throws when the body breaks off

  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Where the answer goes; every call may throw when the browser has gone.
class FilesReply {
 public:
  virtual ~FilesReply() = default;
  virtual void Json(int status, const std::string& body) = 0;  // the encoded object and its line feed
  virtual void BeginDownload(const DownloadHead& head) = 0;
  virtual void Body(std::string_view bytes) = 0;
};

// The answer's encoding: compact, keys in the order given (the answers build
// them in byte order; a listed entry keeps its own order), "<", ">" and "&"
// escaped, then a line feed.
std::string filesJSON(const nlohmann::ordered_json& v);

struct FilesTimes {
  std::chrono::milliseconds recheck{30000};
  std::chrono::milliseconds stall{120000};
  std::chrono::milliseconds janitor{30000};
  std::chrono::milliseconds maxAge{3600000};
  std::chrono::milliseconds idle{600000};
  std::chrono::milliseconds tunnelWait{15000};
  std::chrono::milliseconds versionWait{15000};
};

struct fileSession {
  std::string id, op, server, ip, sid;
  std::unique_ptr<tunnel::Stream> raw;
  std::unique_ptr<tunnel::Conn> tc;
  std::unique_ptr<FrameConn> conn;
  std::unique_ptr<sftp::Client> client;
  std::unique_ptr<Recorder> rec;
  std::chrono::steady_clock::time_point created;
  std::atomic<int64_t> lastNano{0};  // start of the last request, steady nanoseconds
  std::atomic<int64_t> dogAt{0};     // the running operation's watchdog; 0 when none

  std::mutex mu;  // the guard's examination and each whole operation
  bool recFull = false;
  std::chrono::steady_clock::time_point authedAt;
  int unsure = 0;
  int64_t sent = 0, received = 0;
  bool closed = false;
  bool stalling = false;  // the watchdog fired and its close is on its way

  // One recording line, unsafe characters as "?"; a refused line marks the
  // recording full for the next request.
  void log(const std::string& line);
};

class FilesRegistry {
 public:
  FilesRegistry(Server& srv, FilesTimes times = {});
  ~FilesRegistry();  // closes nothing: joins the janitor and the watchdog's closes
  FilesRegistry(const FilesRegistry&) = delete;
  FilesRegistry& operator=(const FilesRegistry&) = delete;

  // Every route under "/files-api/".
  void Handle(const FilesRequest& req, FilesReply& reply);

  void closeFiles(const std::shared_ptr<fileSession>& s, const std::string& reason);
  std::size_t open();  // sessions filed now
  static constexpr int perOperator = 3;
  static constexpr int inAll = 100;

 private:
  void filesOpen(const FilesRequest& req, FilesReply& reply);
  // The handler runs with the session's lock held, in `lock`.
  using Op = std::function<void(const std::shared_ptr<fileSession>&, std::unique_lock<std::mutex>& lock)>;
  void withFiles(const FilesRequest& req, FilesReply& reply, const std::string& method, const Op& handler);
  bool reserve(const std::string& op);
  void unreserve(const std::string& op);
  void watch();  // the janitor and the watchdogs, on one thread
  // Settles the temporaries cuts left on `s`'s server through `s`, when
  // it is open and has no operation running.
  void settleLeft(const std::shared_ptr<fileSession>& s);

  Server& srv_;
  FilesTimes times_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<fileSession>> sessions_;
  std::map<std::string, int> reserved_;  // openings in progress per operator
  int reservedAll_ = 0;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  Unfinished unfinished_;
  workers::Workers closers_;  // closes and settling started by the watchdog and the janitor
  std::thread watcher_;
};

// The address a request comes from: X-Real-IP when it is a valid IP
// address (the front web server sets it), else the peer's host part.
std::string clientIP(const std::optional<std::string>& realIP, const std::string& peer);

// The Origin header present, parsed as a URL, and its host part (host and
// port as written) byte for byte the Host header.
bool originMatches(const std::optional<std::string>& origin, const std::optional<std::string>& host);

}  // namespace bastion
