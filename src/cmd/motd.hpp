// The `motd` commands over an explicit banner path, for the tests; the
// commands themselves pass /etc/motd.
#pragma once

#include <optional>
#include <string>

namespace cmd {

void motdGet(const std::string& path);
// `text` is the --text value when it was given; otherwise the text is read
// from `stdinFd`.
void motdSet(const std::string& path, const std::optional<std::string>& text, int stdinFd = 0);
void motdReset(const std::string& path);

}  // namespace cmd
