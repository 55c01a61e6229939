#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/http/http.hpp"

namespace http {

namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

class Reader {
 public:
  Reader(net::Stream& s, net::Deadline d, std::size_t maxBody, std::size_t maxHead)
      : s_(s), d_(d), maxBody_(maxBody), maxHead_(maxHead) {}

  Answer read() {
    std::string head;
    for (;;) {
      head = readHead();
      a_.status = parseStatus(head);
      // Interim answers (100 Continue) are followed by the real one.
      if (a_.status < 100 || a_.status >= 200 || a_.status == 101) break;
    }
    std::string te, cl;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      pos = end;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lowerName(line.substr(0, colon));
      std::string value = trimmed(line.substr(colon + 1));
      if (name == "transfer-encoding") te = lowerName(value);
      else if (name == "content-length") cl = value;
    }
    try {
      if (te.find("chunked") != std::string::npos) readChunked();
      else if (!cl.empty() && std::all_of(cl.begin(), cl.end(), ::isdigit)) readSized(std::stoull(cl.substr(0, 18)));
      else readSized(SIZE_MAX);
    } catch (const net::Error& e) {
      // What arrived is the answer; a cut one will not decode.
      a_.cut = e;
    }
    return std::move(a_);
  }

 private:
  bool fill() {
    char buf[16384];
    std::size_t n = s_.read(buf, sizeof buf, d_);
    if (n == 0) return false;
    pending_.append(buf, n);
    return true;
  }

  std::string readHead() {
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        return head;
      }
      if (pending_.size() > maxHead_) throw AnswerError(AnswerError::tooLong, "malformed HTTP answer: header too long");
      if (!fill())
        throw AnswerError(AnswerError::closed, pending_.empty() ? "the server closed the connection without an answer"
                                                                : "malformed HTTP answer");
    }
  }

  static int parseStatus(const std::string& head) {
    // "HTTP/1.1 200 OK"
    auto bad = [] { return AnswerError(AnswerError::malformed, "malformed HTTP answer"); };
    if (head.compare(0, 5, "HTTP/") != 0) throw bad();
    auto sp = head.find(' ');
    if (sp == std::string::npos || sp + 4 > head.size()) throw bad();
    std::string code = head.substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), ::isdigit)) throw bad();
    return std::stoi(code);
  }

  void take(std::size_t n) {
    std::size_t room = maxBody_ - a_.body.size();
    std::size_t k = std::min({n, room, pending_.size()});
    grow(a_.body.size() + k);
    a_.body.append(pending_, 0, k);
    pending_.erase(0, k);
  }

  // Room for `size` bytes of a body whose length was not given. It doubles,
  // but goes straight to maxBody once the next doubling would pass half of
  // it: a body that reaches the cap is never copied, whole, into a buffer
  // twice its size (a refused download of the cap plus one byte held twice
  // the cap), and no copy made on the way holds more than the cap.
  void grow(std::size_t size) {
    std::size_t cap = a_.body.capacity();
    if (size <= cap) return;
    std::size_t want = std::max(size, 2 * cap);
    if (want > maxBody_ / 2) want = maxBody_;
    a_.body.reserve(want);
  }

  // Why the body stopped short, when the stream did not fail.
  void cut(const char* why) { a_.cut = net::Error(net::Error::eof, why); }

  // SIZE_MAX: no length, the body ends with the stream.
  void readSized(std::size_t length) {
    std::size_t want = std::min(length, maxBody_);
    // A given length is room made once (pages are only used as they fill).
    if (length != SIZE_MAX) a_.body.reserve(want);
    for (;;) {
      take(want - a_.body.size());
      if (a_.body.size() >= want) return;
      if (!fill()) {
        if (length != SIZE_MAX) cut("the answer ended before its length");
        return;
      }
    }
  }

  void readChunked() {
    const char* early = "a chunked answer ended early";
    const char* malformed = "malformed chunked encoding";
    for (;;) {
      std::size_t eol;
      while ((eol = pending_.find("\r\n")) == std::string::npos) {
        if (pending_.size() > 1024) return cut(malformed);
        if (!fill()) return cut(early);
      }
      std::size_t size = 0;
      std::size_t i = 0;
      for (; i < eol && std::isxdigit(static_cast<unsigned char>(pending_[i])); ++i) {
        if (size > (SIZE_MAX >> 4)) return cut(malformed);
        char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(pending_[i])));
        size = size * 16 + static_cast<std::size_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
      }
      if (i == 0) return cut(malformed);
      pending_.erase(0, eol + 2);
      if (size == 0) return;
      while (size > 0) {
        if (pending_.empty() && !fill()) return cut(early);
        std::size_t before = a_.body.size();
        std::size_t k = std::min(size, pending_.size());
        take(k);
        if (a_.body.size() - before < k) return;  // the cap is reached
        size -= k;
      }
      while (pending_.size() < 2) {
        if (!fill()) return cut(early);
      }
      pending_.erase(0, 2);
    }
  }

  net::Stream& s_;
  net::Deadline d_;
  std::size_t maxBody_, maxHead_;
  std::string pending_;
  Answer a_;
};

}  // namespace

Answer readAnswer(net::Stream& s, net::Deadline d, std::size_t maxBody, std::size_t maxHead) {
  return Reader(s, d, maxBody, maxHead).read();
}

}  // namespace http
