#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/host_audit.hpp"
#include "cmd/motd.hpp"
#include "core/cut/cut.hpp"
#include "motd/motd.hpp"

namespace cmd {

void motdGet(const std::string& path) {
  std::string content;
  try {
    content = motd::Read(path);
  } catch (const std::exception& e) {
    throw AppError("system_error", "motd_read_failed", e.what());
  }
  PrintSuccess("motd", {json{{"text", content}}}, content + "\n(" + path + ")");
}

namespace {

// Up to `max` bytes; what lies beyond is left unread.
std::string readUpToMotd(int fd, std::size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError("system_error", "stdin_read_failed", std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write(const std::string& path, std::string_view text) {
  try {
    motd::Write(path, text);
  } catch (const std::exception& e) {
    throw AppError("system_error", "motd_write_failed", e.what());
  }
}

}  // namespace

void motdSet(const std::string& path, const std::optional<std::string>& given, int stdinFd) {
  std::string raw = given ? *given : readUpToMotd(stdinFd, motd::motdReadBytes);
  std::string text = motd::Prepare(raw);
  {
    // The banner and its journal line: a signal meanwhile ends the run after both.
    cut::Shield shield;
    write(path, text);
    cut::Point("motd.banner_written");
    auditIfReachable("motd.set", path, std::to_string(text.size()) + " bytes");
  }
  PrintSuccess("motd", {json{{"text", text}}}, path + " updated");
}

void motdReset(const std::string& path) {
  std::string_view text = motd::DefaultBanner();
  {
    cut::Shield shield;
    write(path, text);
    cut::Point("motd.banner_written");
    auditIfReachable("motd.reset", path, "");
  }
  PrintSuccess("motd", {json{{"text", text}}}, path + " restored");
}

namespace {

Action defineMotdGet(FlagSet&) {
  return [] { motdGet(std::string(motd::motdPath)); };
}

Action defineMotdSet(FlagSet& flags) {
  auto text = std::make_shared<std::string>();
  Flag opt = flags.option("--text", *text, "single-line text (omit to read the text from stdin)");
  return [=] {
    std::optional<std::string> given;
    if (opt.given()) given = *text;
    motdSet(std::string(motd::motdPath), given);
  };
}

Action defineReset(FlagSet&) {
  return [] { motdReset(std::string(motd::motdPath)); };
}

const Node motdGetCommand{"get", "Print the server's current message of the day", defineMotdGet};
const Node motdSetCommand{
    "set", "Replace the message of the day: --text for one line, or the text on stdin (an empty text clears it)",
    defineMotdSet};
const Node resetCommand{"reset", "Restore the default banner: the product name in ASCII art and its description",
                        defineReset};
const Node* const motdChildren[] = {&motdGetCommand, &motdSetCommand, &resetCommand};

}  // namespace

const Node motdGroup{"motd",  "The server's message of the day (the SSH login banner)", nullptr, motdChildren, false,
                     adminApp};

}  // namespace cmd
