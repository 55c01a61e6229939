#include <openssl/err.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "core/http/http.hpp"
#include "core/net/dial.hpp"
#include "core/net/stream.hpp"
#include "selfupdate/engine/updateengine.hpp"

namespace updateengine {

namespace {

// "<step>: <what went wrong>", as the updater has always said it: OpenSSL's
// full error text, or "time limit reached" at the deadline.
Error stepError(const std::string& step, const net::Error& e) {
  if (e.kind == net::Error::timeout) return Error(step + ": time limit reached");
  if (e.ssl == 0) return Error(step + ": connection closed");
  char buf[256];
  ERR_error_string_n(e.ssl, buf, sizeof buf);
  return Error(step + ": " + buf);
}

}  // namespace

Get HttpsGet(std::string userAgent, std::string caFile) {
  return [userAgent, caFile](const std::string& url, std::chrono::seconds limit, std::size_t cap) {
    if (url.rfind("https://", 0) != 0) throw Error("not an https:// address");
    std::string rest = url.substr(8);
    std::string authority = rest.substr(0, rest.find('/'));
    std::string target = authority.size() < rest.size() ? rest.substr(authority.size()) : "/";
    if (authority.empty() || authority.find('@') != std::string::npos ||
        target.find_first_of(" \r\n") != std::string::npos)
      throw Error("malformed address");
    std::string host = authority, port = "443";
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string::npos) throw Error("malformed address");
      host = authority.substr(1, close - 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // One deadline for the whole exchange.
    net::Deadline deadline = net::after(limit);
    int fd = net::dialPreferIPv6(host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port,
                                 deadline);
    net::Context ctx;
    try {
      ctx = net::ClientContext(caFile);
    } catch (const net::Error& e) {
      ::close(fd);
      throw stepError("tls: trusted authorities", e);
    }
    std::unique_ptr<net::Stream> s;
    try {
      s = net::ConnectTLS(ctx.get(), fd, host, deadline);
    } catch (const net::Error& e) {
      throw stepError("tls handshake with " + host, e);
    }
    try {
      s->writeAll("GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + userAgent +
                      "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                  deadline);
    } catch (const net::Error& e) {
      throw stepError("write", e);
    }
    // One byte past the cap at most, so that the caller sees an oversize
    // answer; the headers take at most 64 KiB.
    http::Answer a;
    try {
      a = http::readAnswer(*s, deadline, cap == SIZE_MAX ? cap : cap + 1, 65536);
    } catch (const http::AnswerError& e) {
      switch (e.kind) {
        case http::AnswerError::tooLong: throw Error("the answer's headers are too long");
        case http::AnswerError::closed: throw Error("the connection closed before the answer");
        case http::AnswerError::malformed: break;
      }
      throw Error("not an HTTP answer");
    } catch (const net::Error& e) {
      throw stepError("read", e);
    }
    // A body that stopped short is no answer: the stream failed, or it ended
    // before the body's own end.
    if (a.cut) {
      if (a.cut->kind == net::Error::eof) throw Error(a.cut->what());
      throw stepError("read", *a.cut);
    }
    Response r;
    r.status = a.status;
    r.body = std::move(a.body);
    return r;
  };
}

}  // namespace updateengine
