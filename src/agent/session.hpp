// The work of one tunnel session once the bastion accepted it: a login
// shell in a pseudo-terminal, or an SFTP server on pipes. Bytes travel as
// data frames both ways; the session ends with an exit frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tunnel/wire.hpp"

namespace agent {

// The largest data frame the agent sends: the size of its read buffers. With
// its header a full frame is 64 KiB, four whole TLS records, so a transfer
// never pays for a short record after every frame.
inline constexpr std::size_t relayChunk = tunnel::MaxFrame - tunnel::FrameHeader;

// How long a hung-up program gets to end before it is killed: a shell that
// ignores the hang-up would otherwise hold its session, and the agent's
// stop that waits for every session, for as long as it runs.
inline constexpr std::chrono::milliseconds defaultHangUpGrace{5000};

// The program of a terminal for a terminal type, as an argument list.
using ShellCmdFn = std::function<std::vector<std::string>(const std::string& term)>;
// The program of a file transfer; throws Error with the text the operator
// is shown.
using SFTPCmdFn = std::function<std::vector<std::string>()>;
using ConsentFn = std::function<bool()>;

inline constexpr const char* sftpServers[] = {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                                              "/usr/lib/sftp-server"};

// The terminal type as passed on: kept when it has 1 to 40 letters, digits,
// ".", "_" or "-", else "xterm".
std::string acceptedTerm(const std::string& term);

bool defaultConsent();
std::vector<std::string> defaultShell(const std::string& term);
// `exists` is the file test (a seam for the tests).
std::vector<std::string> defaultSFTP(const std::function<bool(const std::string&)>& exists = nullptr);

struct PTY {
  int primary = -1, secondary = -1;
  std::string name;  // /dev/pts/N
};
// Throws Error with the system's text.
PTY OpenPTY();
void SetWinsize(int fd, uint16_t cols, uint16_t rows);

// What a session is given: its connection (frames are read from it), the
// frame stream over it (frames are written to it) and the failure report
// (an error frame, then the exit frame with status 1).
struct SessionIO {
  tunnel::Stream& conn;
  tunnel::Conn& out;
  std::function<void(const std::string&)> fail;
  // Once the bastion is gone the program is hung up; one still running
  // this long after is killed with its process group.
  std::chrono::milliseconds hangUpGrace = defaultHangUpGrace;
};

// The failure report over `s`: the error frame, the exit frame with status
// 1, then a half-close; the bastion gets a moment to close its side.
std::function<void(const std::string&)> failureReport(tunnel::Stream& s, tunnel::Conn& out);

void terminal(SessionIO& io, const tunnel::Open& open, const ConsentFn& consent, const ShellCmdFn& shell);
void sftp(SessionIO& io, const ConsentFn& consent, const SFTPCmdFn& cmd);

}  // namespace agent
