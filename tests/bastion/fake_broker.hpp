// A stand-in for the broker's bastion socket: one scripted answer per
// request, and the requests as they came.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/io/io.hpp"
#include "core/text/json.hpp"

namespace bastion_test {

using text::json;

// Accepts one connection at a time, reads the request to its end, answers
// the next scripted text (the last one again when the script runs out) and
// closes.
class FakeBroker {
 public:
  explicit FakeBroker(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("fake broker: bind");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void script(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> l(mu_);
    answers_ = std::move(answers);
    next_ = 0;
  }
  std::vector<json> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::string lastRaw() {
    std::lock_guard<std::mutex> l(mu_);
    return raw_;
  }
  std::size_t count() { return requests().size(); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string in;
      io::readUpTo(c, in, 1 << 24, io::after(std::chrono::seconds(10)));
      std::string answer;
      {
        std::lock_guard<std::mutex> l(mu_);
        raw_ = in;
        requests_.push_back(text::ParseJSON(in));
        if (!answers_.empty()) answer = answers_[std::min(next_++, answers_.size() - 1)];
      }
      io::writeAll(c, answer, io::after(std::chrono::seconds(10)));
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  std::vector<json> requests_;
  std::string raw_;
};

}  // namespace bastion_test
