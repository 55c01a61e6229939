// Reading and replacing the host's own files (the banner, /etc/hosts, the
// nginx sites). A replacement is written to a unique temporary file in the
// same directory, synced and renamed over the file, so a failed write never
// leaves half a file; the file keeps its mode and owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hostfile {

// A failed file operation; the text reads like "open /etc/motd: permission denied".
struct Error : std::runtime_error {
  int err;
  Error(const std::string& msg, int e) : std::runtime_error(msg), err(e) {}
};

// "<op> <path>: <reason>" with the system's reason in lower case.
Error errnoError(std::string_view op, std::string_view path, int e);

// The whole file, through links.
std::string Read(const std::string& path);
// As Read; nullopt when the file does not exist.
std::optional<std::string> ReadIfExists(const std::string& path);

// Replaces the file's content. A path that is a link is followed, so the
// link stays and its target is replaced. An existing file keeps its
// permission bits and owner; a new one gets `modeIfNew`.
void Replace(const std::string& path, std::string_view data, mode_t modeIfNew = 0644);

// As Replace with the given permission bits whatever the file had.
void ReplaceWithMode(const std::string& path, std::string_view data, mode_t mode);

}  // namespace hostfile
