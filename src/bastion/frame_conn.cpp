#include "bastion/frame_conn.hpp"

#include <algorithm>
#include <stdexcept>

namespace bastion {

std::size_t FrameConn::Read(char* out, std::size_t n) {
  if (spent_) throw std::runtime_error(errBudget);
  while (pos_ == buf_.size()) {
    if (ended_) return 0;
    tunnel::Frame& f = frame_;
    try {
      raw_.ReadFrame(f);
    } catch (const tunnel::Error&) {
      ended_ = true;
      return 0;
    }
    if (f.type == tunnel::FrameData) {
      // The spent buffer takes the next frame.
      buf_.swap(f.payload);
      pos_ = 0;
    } else if (f.type == tunnel::FrameError) {
      throw std::runtime_error(f.payload);
    } else if (f.type == tunnel::FrameExit) {
      ended_ = true;
      return 0;
    }
  }
  std::size_t k = std::min(n, buf_.size() - pos_);
  std::copy_n(buf_.data() + pos_, k, out);
  pos_ += k;
  if (budget_.load() > 0) {
    if (budget_.fetch_sub(int64_t(k)) - int64_t(k) <= 0) {
      spent_ = true;
      throw std::runtime_error(errBudget);
    }
  }
  return k;
}

void FrameConn::Write(std::string_view bytes) { raw_.WriteFrames(tunnel::FrameData, bytes); }

}  // namespace bastion
