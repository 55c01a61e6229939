// The rules of the web file manager that do not need a session: which
// browser paths are accepted and how they are cleaned, the name a download
// is offered under, the mode text of a listing and the answer to a failed
// SFTP request.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "bastion/sftp_client.hpp"

namespace bastion {

inline constexpr std::size_t MaxPathBytes = 4096;

// The cleaned form of an accepted path, or nothing: empty, over 4096 bytes,
// not absolute, or holding an unsafe character. "." elements go, ".."
// removes the element before it (never above "/"), repeated and trailing
// slashes go.
std::optional<std::string> cleanPath(std::string_view path);

// The last element of a cleaned path with every character outside " " to
// "~", and every quotation mark, slash and backslash, as "_" (one "_" for a
// whole multi-byte character).
std::string safeFilename(std::string_view cleaned);

// "drwxr-xr-x" and the like: the property letters (or "-") and nine
// permission characters.
std::string modeText(uint32_t perm);

struct FilesFailure {
  int status;
  std::string error;
};

// The answer to a failed SFTP request; anything that is not a status the
// server answered (a broken stream, the listing budget, a protocol fault)
// is 502 "sftp".
FilesFailure sftpFail(const std::exception& e);

}  // namespace bastion
