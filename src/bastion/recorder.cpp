#include "bastion/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace bastion {

std::size_t CompleteUTF8(std::string_view b) {
  const std::size_t n = b.size();
  for (std::size_t k = 1; k <= 4 && k <= n; ++k) {
    unsigned char c = static_cast<unsigned char>(b[n - k]);
    if (c < 0x80) return n;
    if (c < 0xC0) continue;  // a continuation byte
    // A lead byte: does it start a character that is merely unfinished?
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || c > 0xF4 || k >= need) return n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    if (k >= 2) {
      unsigned char c2 = static_cast<unsigned char>(b[n - k + 1]);
      if (c2 < lo || c2 > hi) return n;
    }
    if (k >= 3) {
      unsigned char c3 = static_cast<unsigned char>(b[n - k + 2]);
      if (c3 < 0x80 || c3 > 0xBF) return n;
    }
    return n - k;
  }
  return n;
}

namespace {

void writeAll(int fd, std::string_view s, int64_t& written) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RecordingError(std::string("write recording: ") + std::strerror(errno));
    }
    written += n;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Recorder::Recorder(const std::string& path, int cols, int rows, const std::string& term, const std::string& title,
                   int64_t limit)
    : limit_(limit) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw RecordingError("open " + path + ": " + std::strerror(errno));
  start_ = std::chrono::steady_clock::now();
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Keys in byte order: env, height, timestamp, title, version, width.
  std::string h = "{\"env\":{\"TERM\":";
  text::AppendJSONString(h, term, true);
  h += "},\"height\":" + std::to_string(rows) + ",\"timestamp\":" + std::to_string(wall.count()) + ",\"title\":";
  text::AppendJSONString(h, title, true);
  h += ",\"version\":2,\"width\":" + std::to_string(cols) + "}\n";
  try {
    writeAll(fd_, h, written_);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::Output(std::string_view p) {
  std::lock_guard lock(mu_);
  bytes_ += static_cast<int64_t>(p.size());
  if (fd_ < 0) throw RecordingError("the recording is closed");
  std::string buf = std::move(carry_);
  buf.append(p);
  std::size_t cut = CompleteUTF8(buf);
  carry_ = buf.substr(cut);
  if (cut == 0) return;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = "[" + text::FormatJSONNumber(secs) + ",\"o\",";
  text::AppendJSONString(line, std::string_view(buf).substr(0, cut), true);
  line += "]\n";
  if (written_ + static_cast<int64_t>(line.size()) > limit_) throw RecordingFull();
  writeAll(fd_, line, written_);
}

void Recorder::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t Recorder::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace bastion
