// tavrion's updates of itself over the update engine: the install of a
// release and its paths, the trusted release keys, the update journal and
// the agent downloads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proc/host.hpp"
#include "selfupdate/engine/updateengine.hpp"

namespace selfupdate {

inline constexpr std::string_view agentDir = "/quillbar/tavrion/agent";
// The first line of every signed message of our releases; the release
// signer writes the same.
inline constexpr std::string_view signingContext = "tavrion release signature, ed25519, v1\n";
// How the updater names itself to the release server.
inline constexpr std::string_view userAgent = "tavrion-updater";
inline constexpr const char* agentArches[] = {"amd64", "arm64"};

class Attempt;

// The install ended by a signal that came during a step no signal cuts (the
// swap with its check, the migration), taken at the end of that step:
// "interrupted by SIGHUP: " and what the install left (`after`);
// `installed` when that step was the last of the install.
struct Interrupted : updateengine::Error {
  Interrupted(std::string signalName, std::string left, bool whole = false)
      : updateengine::Error("interrupted by " + signalName + ": " + left), signal(std::move(signalName)),
        after(std::move(left)), installed(whole) {}
  std::string signal, after;
  bool installed;
};

// The install of a release: every check is made before the first change to
// the installed files; the binary is swapped, the web code and data copied
// and the schema migrated.
struct Updater {
  std::string Product, LatestURL, BinaryPath, WebappPath, DataPath;
  std::function<void()> PreUpdate;
  std::vector<updateengine::PublicKey> PublicKeys;
  // Set by tests and by the product; empty Get reaches nothing.
  std::string SigningContext{signingContext};
  updateengine::Get Fetch;
  proc::Runner Run = proc::RunHost;
  std::string TempRoot = "/tmp";
  // Holds the version being installed from the binary swap until the last
  // step succeeds: a run that stopped half-way can be finished.
  std::string PendingPath;
  // How long the release description, each download, and the installed
  // binary's answer to `version` may take.
  std::chrono::seconds DescriptionLimit{10}, DownloadLimit{180}, VersionLimit{30};

  updateengine::Info CheckLatest() const;
  // `attempt`, when given, is told each step, the temporary folder and the
  // end of the install, so that a signal that ends the run journals it.
  void Apply(const updateengine::Info& info, std::string_view currentVersion, Attempt* attempt = nullptr) const;
  // The version of an install that stopped after it wrote its pending
  // mark, or empty; and the version it was installed over (empty when the
  // mark does not say).
  std::string Pending() const;
  std::string PendingFrom() const;

 private:
  // Why `program` (run as `name`, or from the open file `programFd`) does
  // not answer `version` with `want`; empty when it does.
  std::string cannotRun(const std::string& program, int programFd, const std::string& want) const;
  // The unpacked program's answer, started from where it was unpacked, or
  // from a copy in memory where that folder allows no program to start.
  std::string cannotRunUnpacked(const std::string& program, const std::string& want) const;
};

// One attempt to install, for its journal line: written once, by the run
// when the install ends, or by the signal path of the run when SIGHUP,
// SIGTERM or SIGINT ends it first (proc::OnSignalEnd), which also removes
// the install's temporary folder. The journal is opened when the attempt
// begins; a missing logs folder records nothing.
class Attempt {
 public:
  Attempt(const std::string& logPath, std::string_view previous, std::string_view release);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // What the install does now ("copying the web code"), said by the line
  // a signal writes; a literal that lives as long as the run.
  void Doing(const char* step);
  // The folder the signal path removes; empty: none.
  void TempFolder(const std::string& path);
  // The install is whole: a signal that ends the run from now on records
  // it as a success.
  void Installed();
  // Appends the line ("ok" when `failure` is empty) unless one was.
  void Record(std::string_view failure);

 private:
  static void onSignal(int sig, void* self);
  struct State;
  State* s_;
};

// `New(product)`: the paths under the install root and /usr/local/bin.
Updater New(std::string_view product, std::string_view releaseServer);

// The entries of `list` that are standard base64 of exactly 32 bytes.
std::vector<updateengine::PublicKey> trustedKeys(const std::vector<std::string>& list);
// The built-in release keys.
const std::vector<std::string>& releaseKeys();

// 42s, 1m7s, 1h0m3s: rounded to the second, leading zero units left out.
std::string formatDuration(std::chrono::nanoseconds d);
// One journal line, without its newline.
std::string journalLine(std::chrono::system_clock::time_point at, std::string_view previous,
                        std::string_view release, std::chrono::nanoseconds took, std::string_view failure);
// Appends the line to `logPath` (mode 0640 when created); a missing folder
// or a failed write records nothing and says nothing.
void recordUpdate(const std::string& logPath, std::string_view previous, std::string_view release,
                  std::chrono::nanoseconds took, std::string_view failure,
                  std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Copies the agent programs, their checksum files and the install script
// out of the release data into the download folder. Throws on failure.
void RefreshAgentFiles(const std::string& dataDir, const std::string& agentFolder);
void replace(const std::string& path, std::string_view content);

}  // namespace selfupdate
