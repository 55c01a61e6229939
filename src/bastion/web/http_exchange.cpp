#include "bastion/web/http_exchange.hpp"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "core/text/text.hpp"

namespace bastion {

namespace {

// The room a request's body is read into, per read from the socket.
constexpr std::size_t bodyReads = 65536;
// What a download's socket may hold on its way to the browser.
constexpr int downloadSendBuffer = 1 << 20;

// The file manager's answers on the connection's stream.
class HttpReply : public FilesReply {
 public:
  HttpReply(asio::io_context& ioc, local::socket& sock, const WebTimes& t, unsigned version, bool keepAlive)
      : ioc_(ioc), sock_(sock), t_(t), version_(version), keepAlive_(keepAlive) {}

  void Json(int status, const std::string& body) override {
    http::response<http::string_body> res{http::status(status), version_};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keepAlive_);
    res.body() = body;
    res.prepare_payload();
    answered = true;
    auto ec = awaitOp(ioc_, sock_, t_.write, [&](auto h) { http::async_write(sock_, res, h); });
    if (ec) fail();
  }
  void BeginDownload(const DownloadHead& h) override {
    http::response<http::empty_body> res{http::status::ok, version_};
    res.set(http::field::content_type, "application/octet-stream");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_disposition, "attachment; filename=\"" + h.filename + "\"");
    res.content_length(h.size);
    res.keep_alive(keepAlive_);
    answered = true;
    left_ = h.size;
    // The body's writes wait until the browser's side has taken all but a
    // quarter of what is queued: a larger queue keeps it fed meanwhile.
    // Only here: a terminal or an observer too slow for its output must
    // show as one soon.
    int queue = downloadSendBuffer;
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
    http::response_serializer<http::empty_body> sr{res};
    auto ec = awaitOp(ioc_, sock_, t_.write, [&](auto done) { http::async_write_header(sock_, sr, done); });
    if (ec) fail();
  }
  void Body(std::string_view b) override {
    if (b.size() > left_) fail();  // never past the announced length
    left_ -= b.size();
    // What the socket takes at once goes without the loop and its timer,
    // which would cost a handful of system calls per piece; only a full
    // socket waits, under the deadline.
    error_code ec;
    sock_.non_blocking(true, ec);
    while (!ec && !b.empty()) {
      std::size_t k = sock_.write_some(asio::buffer(b.data(), b.size()), ec);
      b.remove_prefix(k);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) fail();
    if (b.empty()) return;
    ec = awaitOp(ioc_, sock_, t_.transfer, [&](auto done) { asio::async_write(sock_, asio::buffer(b), done); });
    if (ec) fail();
  }
  bool complete() const { return answered && left_ == 0 && !broken; }

  bool answered = false, broken = false;

 private:
  [[noreturn]] void fail() {
    broken = true;
    throw std::runtime_error("the browser went away");
  }
  asio::io_context& ioc_;
  local::socket& sock_;
  const WebTimes& t_;
  unsigned version_;
  bool keepAlive_;
  uint64_t left_ = 0;
};

// The body of a file manager's request, read as its handler asks for it.
// A body of announced length is read straight into the caller's buffer, as
// much as the socket holds at each read: the sender's socket wakes it only
// once nearly all it queued was taken, so what is left queued while a
// piece is handled would stall it. A chunked body goes through the parser.
class BodyReader {
 public:
  // Takes the request's parser over; what the reader needs of the header is
  // read first: the request is left empty by the move.
  BodyReader(asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf, const WebTimes& t,
             http::request_parser<http::empty_body>& hp)
      : ioc_(ioc),
        sock_(sock),
        buf_(buf),
        t_(t),
        // A client that waits for leave to send its body (curl does for
        // large uploads) gets it when the body is first read, so that a
        // refusal before that costs no transfer.
        awaitsContinue_(beast::iequals(hp.get()[http::field::expect], "100-continue") && hp.get().version() >= 11),
        direct_(hp.content_length().has_value() && !hp.chunked()),
        left_(hp.content_length().value_or(0)),
        bp_(std::move(hp)) {
    bp_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Up to n bytes of the body; 0 at its end. Throws when the browser went
  // away or the body broke off.
  std::size_t read(char* out, std::size_t n) {
    if (direct_ ? left_ == 0 : bp_.is_done()) return 0;
    if (awaitsContinue_) {
      awaitsContinue_ = false;
      static const std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      auto wec = awaitOp(ioc_, sock_, t_.write,
                         [&](auto h) { asio::async_write(sock_, asio::buffer(go.data(), go.size()), h); });
      if (wec) brokeOff("the browser went away");
    }
    if (direct_) {
      n = std::size_t(std::min<uint64_t>(n, left_));
      if (n == 0) return 0;
      if (buf_.size() > 0) {
        // What came with the header first.
        std::size_t k = asio::buffer_copy(asio::buffer(out, n), buf_.data());
        buf_.consume(k);
        left_ -= k;
        return k;
      }
      for (;;) {
        error_code rec;
        sock_.non_blocking(true, rec);
        std::size_t k = rec ? 0 : sock_.read_some(asio::buffer(out, n), rec);
        if (!rec && k > 0) {
          left_ -= k;
          return k;
        }
        if (rec != asio::error::would_block && rec != asio::error::try_again)
          brokeOff("the request's body broke off");
        auto wec = awaitOp(ioc_, sock_, t_.transfer, [&](auto h) {
          sock_.async_wait(local::socket::wait_read, [h](const error_code& e) mutable { h(e, 0); });
        });
        if (wec) brokeOff("the request's body broke off");
      }
    }
    // The parser reads into what the buffer has room for, at least 512
    // bytes: after a small header that would be one read per 512 bytes of
    // an upload.
    if (buf_.capacity() < bodyReads) buf_.reserve(bodyReads);
    bp_.get().body().data = out;
    bp_.get().body().size = n;
    auto rec = awaitOp(ioc_, sock_, t_.transfer, [&](auto h) { http::async_read(sock_, buf_, bp_, h); });
    if (rec && rec != http::error::need_buffer) brokeOff("the request's body broke off");
    return n - bp_.get().body().size;
  }

  // The body was read to its end, and nothing broke off.
  bool whole() const { return !broken_ && (direct_ ? left_ == 0 : bp_.is_done()); }

 private:
  [[noreturn]] void brokeOff(const char* why) {
    broken_ = true;
    throw std::runtime_error(why);
  }

  asio::io_context& ioc_;
  local::socket& sock_;
  beast::flat_buffer& buf_;
  const WebTimes& t_;
  bool awaitsContinue_;
  const bool direct_;
  uint64_t left_;
  http::request_parser<http::buffer_body> bp_;
  bool broken_ = false;
};

}  // namespace

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = text::FormUnescape(pair.substr(0, eq));
    auto v = text::FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) out.emplace(*k, *v);
  }
  return out;
}

std::optional<std::string> headerOf(const httpHead& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}
std::optional<std::string> headerOf(const httpHead& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

void plainAnswer(asio::io_context& ioc, local::socket& sock, const WebTimes& t, unsigned version,
                 http::status status, const std::string& body, const std::string& location) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!location.empty()) res.set(http::field::location, location);
  res.keep_alive(false);
  res.body() = body;
  res.prepare_payload();
  awaitOp(ioc, sock, t.write, [&](auto h) { http::async_write(sock, res, h); });
}

bool filesFlow(FilesRegistry& files, asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf,
               const WebTimes& t, http::request_parser<http::empty_body>& hp, const std::string& route,
               const std::string& query) {
  auto& req = hp.get();
  FilesRequest fr;
  fr.method = std::string(req.method_string());
  fr.route = route;
  fr.query = parseQuery(query);
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    fr.headers.emplace(name, std::string(f.value()));
  }
  if (hp.content_length()) fr.contentLength = *hp.content_length();
  bool keepAlive = req.keep_alive();
  unsigned version = req.version();
  BodyReader body(ioc, sock, buf, t, hp);
  fr.body = [&body](char* out, std::size_t n) { return body.read(out, n); };
  HttpReply reply(ioc, sock, t, version, keepAlive);
  try {
    files.Handle(fr, reply);
  } catch (const std::exception&) {
    return false;
  }
  return keepAlive && reply.complete() && body.whole();
}

}  // namespace bastion
