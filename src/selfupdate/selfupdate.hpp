// The update engine built for tavrion: its trusted release keys, its
// pre-update backup, the update journal and the agent downloads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/selfupdate/updater.hpp"

namespace tavupdate {

inline constexpr std::string_view agentDir = "/quillbar/tavrion/agent";
inline constexpr const char* agentArches[] = {"amd64", "arm64"};

// The entries of `list` that are standard base64 of exactly 32 bytes.
std::vector<selfupdate::PublicKey> trustedKeys(const std::vector<std::string>& list);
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

}  // namespace tavupdate
