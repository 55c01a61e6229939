// The transfer log of an SFTP session: the client's half of the SFTP
// stream is watched (never changed) and every file operation becomes one
// line of the session's recording.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bastion {

// True for characters a log line must not carry as they are: U+FFFD (and
// so every invalid byte), C0 and C1 controls, DEL, and format characters
// (Unicode category Cf).
bool unsafeRune(uint32_t r);

// The text with every unsafe character (invalid bytes included) as "?".
std::string safeLine(std::string_view s);

// The log line of one complete watched request, or empty.
std::string describe(uint8_t type, std::string_view body);

class SFTPWatch {
 public:
  static constexpr std::size_t maxBody = 16384;
  explicit SFTPWatch(std::function<void(const std::string&)> log) : Log(std::move(log)) {}
  // The next bytes of the client's stream; a failure of `Log` is passed on.
  void Feed(std::string_view bytes);

  std::function<void(const std::string&)> Log;
  int64_t Up = 0;  // every byte fed

 private:
  std::string header_;
  uint8_t type_ = 0;
  uint64_t remain_ = 0;
  bool inBody_ = false;
  std::string body_;
};

}  // namespace bastion
