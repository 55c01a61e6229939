// The front end of one terminal session: an SSH session channel here, a
// browser's WebSocket for the web terminal. The engine reads the client's
// keystrokes, writes output and its own messages, reports the exit status
// and closes the front end once, at the very end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace bastion {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Up to n bytes of input; 0 once there is no more.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  // False when the output cannot be delivered.
  virtual bool Write(std::string_view bytes) = 0;
  // The engine's own messages (for SSH the channel's error stream).
  virtual bool WriteStderr(std::string_view bytes) = 0;
  virtual void ExitStatus(uint32_t code) = 0;
  virtual void Close() = 0;
  // The session is ending: a write that waits for the client gives up at
  // once, and later ones do not wait. A front end whose writes never wait
  // longer than their own deadline may ignore it.
  virtual void StopWaiting() {}
  // Calls `f` (once, from any thread) when the client has gone away; a
  // front end without such a signal never calls it.
  virtual void OnGone(std::function<void()> f) { (void)f; }
  // The session's end reason once the gone signal came: the client's
  // departure, unless the front end gave the client up because a write to
  // it failed (a browser that took no more output), which is a failed
  // write whichever was seen first.
  virtual const char* GoneReason() { return "client_gone"; }
};

}  // namespace bastion
