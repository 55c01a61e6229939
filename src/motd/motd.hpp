// The login banner (/etc/motd): read, replace with a cleaned text of
// limited size, or restore the default.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace motd {

inline constexpr std::string_view motdPath = "/etc/motd";
inline constexpr std::size_t motdMaxBytes = 4096;
// Standard input is read up to this many bytes.
inline constexpr std::size_t motdReadBytes = 16385;

// Line feeds, tabs and printable characters only: CR LF becomes LF, other
// control characters (C0, DEL, C1) are dropped, invalid UTF-8 bytes become
// U+FFFD. Terminal escape sequences so lose their ESC.
std::string cleanMotd(std::string_view s);

// The default banner: the product's name in ASCII art and its description.
std::string_view DefaultBanner();

// The banner as read; a missing file is an empty text. Throws hostfile::Error.
std::string Read(const std::string& path);

// The text to store for `raw`: cleaned, refused (AppError "motd_too_long")
// past motdMaxBytes, and ended by a line feed unless empty.
std::string Prepare(std::string_view raw);

// Replaces the banner by `text` through a temporary file and a rename; a
// new file gets 0644, an existing one keeps its mode. The temporary a run
// ended before its rename left is removed first. Throws hostfile::Error.
void Write(const std::string& path, std::string_view text);

}  // namespace motd
