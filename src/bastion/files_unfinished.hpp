// Uploads of the web file manager that are not whole yet. An upload is
// written under a temporary name in its target's folder and takes the
// target's place only once it is whole and closed, so an upload cut at any
// point (the browser gone, the agent gone, the daemon killed) leaves the
// target as it was, and at most a temporary beside it. Temporaries are
// never listed as files; the next listing of their folder, or the janitor
// through another session of their server, removes those left behind.
//
// Two names, both hidden dot files with 128 random bits in them:
//   ".tavrion-upload-<32 hex>"         the upload's data until it is whole;
//   ".tavrion-aside-<32 hex>-<name>"   an original set aside while its
//     replacement takes its place, on a server whose rename cannot replace
//     a file in one step; put back under <name> when the replacement did
//     not come.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bastion/sftp_client.hpp"

namespace bastion {

struct UnfinishedName {
  bool aside = false;  // a set-aside original
  std::string target;  // aside: the name it goes back under
};

// What a name in a listing is, when it is one of ours.
std::optional<UnfinishedName> unfinishedName(std::string_view name);

// 32 lower-case hex characters from the random source.
std::string newUploadToken();
std::string uploadName(const std::string& token);
std::string asideName(const std::string& token, std::string_view target);

// The folder of a cleaned path, and a name in a folder.
std::string folderOf(const std::string& path);
std::string inFolder(const std::string& folder, std::string_view name);

// The temporaries of this daemon's uploads under way, which a listing must
// leave alone, and those a cut left where no connection could remove them,
// by server.
class Unfinished {
 public:
  void begin(const std::string& server, const std::string& path);
  void end(const std::string& server, const std::string& path);
  bool inUse(const std::string& server, const std::string& path);
  // For the janitor, once a session of the server is open.
  void leave(const std::string& server, const std::string& path);
  void settled(const std::string& server, const std::string& path);
  bool anyLeft(const std::string& server);
  std::vector<std::string> takeLeft(const std::string& server);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> inUse_;
  std::map<std::string, std::set<std::string>> left_;
};

// Settles one temporary a cut left in `folder`: an upload's is removed; a
// set-aside original goes back under its name when nothing is there
// (`targetThere` when the caller knows), else it is removed. Answers the
// entry that came back, if one did; throws sftp::Error of kind connection
// when the connection failed (the temporary stays for later).
std::optional<sftp::Entry> settleUnfinished(sftp::Client& c, const std::string& folder, const sftp::Entry& e,
                                            const UnfinishedName& u, std::optional<bool> targetThere);

}  // namespace bastion
