// tavrion's updates of itself over the update engine: the install of a
// release and its paths, the trusted release keys, the update journal and
// the agent downloads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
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
  void Apply(const updateengine::Info& info, std::string_view currentVersion) const;
  // The version of an install that stopped after its binary swap, or empty.
  std::string Pending() const;

 private:
  // Why the binary at BinaryPath does not answer `version` with `want`;
  // empty when it does.
  std::string cannotRun(const std::string& want) const;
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
