// The operations of an open web file-manager session: list, download,
// upload, mkdir, rename and delete, each over the session's SFTP client and
// each leaving its line in the session's recording. The HTTP side hands
// them the request's values and its body or response as plain callables, so
// they run the same under the web handler and in tests.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bastion/files_unfinished.hpp"
#include "bastion/frame_conn.hpp"
#include "bastion/sftp_client.hpp"

namespace bastion {

inline constexpr int64_t ListBudget = 32 * 1024 * 1024;
inline constexpr std::size_t MaxListed = 5000;
inline constexpr uint64_t MaxUpload = 256ull * 1024 * 1024;
// Large enough to take at once all that a peer's socket queues by default.
inline constexpr std::size_t CopyChunk = 256 * 1024;

// What an operation needs of its session (the session's lock is held).
struct FilesContext {
  sftp::Client& client;
  FrameConn* conn = nullptr;                     // its listing budget; none over a plain pipe
  std::function<void(const std::string&)> log;  // one recording line
  std::function<void()> rearm;                   // the watchdog back to its full time
  int64_t* sent = nullptr;                       // bytes downloaded to the browser
  int64_t* received = nullptr;                   // bytes uploaded from the browser
  std::string server;                            // whose files these are
  Unfinished* unfinished = nullptr;              // the daemon's uploads under way and left by cuts
};

struct FilesAnswer {
  int status = 200;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
};

using Source = std::function<std::size_t(char*, std::size_t)>;  // 0 at the end; throws
using Sink = std::function<void(std::string_view)>;             // throws

struct Copied {
  int64_t bytes = 0;
  std::exception_ptr error;  // null when the source ended
};

// Chunks of up to CopyChunk; every chunk read re-arms the watchdog before it
// is written. Stops at the end, the first read error or the first write
// error, answering what was written.
Copied copyWithProgress(const Sink& destination, const Source& source, const std::function<void()>& rearm);

FilesAnswer filesList(FilesContext& s, std::string_view path);

// `begin` sends the status and headers (size as taken at opening, the
// download name); after it the answer's status means nothing to the
// browser: a broken copy only cuts the body short.
struct DownloadHead {
  uint64_t size;
  std::string filename;
};
FilesAnswer filesDownload(FilesContext& s, std::string_view path,
                          const std::function<void(const DownloadHead&)>& begin, const Sink& body);

// `announced` is the request's Content-Length, when it has one. The upload
// is written under a temporary name in the target's folder and put in the
// target's place once whole and closed: a failed or cut upload leaves the
// path as it was.
FilesAnswer filesUpload(FilesContext& s, std::string_view path, std::string_view overwrite,
                        std::optional<uint64_t> announced, const Source& body);

FilesAnswer filesMkdir(FilesContext& s, std::string_view path);
FilesAnswer filesRename(FilesContext& s, std::string_view from, std::string_view to);
FilesAnswer filesDelete(FilesContext& s, std::string_view path);

// One listed entry, keys in their order.
nlohmann::ordered_json fileEntry(const sftp::Entry& e);

}  // namespace bastion
