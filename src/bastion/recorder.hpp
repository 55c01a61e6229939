// The recording of one session: an asciicast version 2 file named after the
// session id, header line then one output event per line, never larger than
// 256 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bastion {

inline constexpr int64_t recordingLimit = 268435456;

// Output refused because the event would take the file past its limit.
struct RecordingFull : std::runtime_error {
  RecordingFull() : std::runtime_error("the recording reached its size limit") {}
};

// A failure to create or write the file.
struct RecordingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Recorder {
 public:
  // Creates the file (it must not exist, mode 0600) and writes the header.
  // Throws RecordingError. `limit` is the file's size cap; tests shrink it.
  Recorder(const std::string& path, int cols, int rows, const std::string& term, const std::string& title,
           int64_t limit = recordingLimit);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends zero or one event; an unfinished UTF-8 character at the end is
  // held back for the next call. Throws RecordingFull (nothing written) or
  // RecordingError.
  void Output(std::string_view bytes);
  // Closes the file; held-back bytes are dropped. Output afterwards fails.
  void Close();
  // Every byte ever handed to Output, held back and refused ones included.
  int64_t Bytes() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_;
  int64_t written_ = 0;
  int64_t limit_;
  int64_t bytes_ = 0;
  std::string carry_;
};

// Where the complete part of `buf` ends: before a trailing UTF-8 character
// that more bytes could still finish.
std::size_t CompleteUTF8(std::string_view buf);

}  // namespace bastion
