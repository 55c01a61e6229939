// What every part of the web socket shares: the names of the Asio and Beast
// pieces, and one operation run on a connection's own loop under a deadline.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>

namespace bastion {

namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using Millis = std::chrono::milliseconds;

// Runs one asynchronous operation on the connection's own loop with a
// deadline that closes the socket; the loop runs on the calling thread, the
// stream's owner.
// `cancelOnly` cancels the operation at the deadline and keeps the socket
// open for a last word.
template <class Start>
error_code awaitOp(asio::io_context& ioc, local::socket& sock, Millis limit, Start start, bool cancelOnly = false) {
  error_code result;
  bool done = false;
  asio::steady_timer timer(ioc);
  timer.expires_after(limit);
  timer.async_wait([&](const error_code& ec) {
    if (!ec && !done) {
      error_code ignored;
      if (cancelOnly) sock.cancel(ignored);
      else sock.close(ignored);
    }
  });
  start([&](const error_code& ec, std::size_t) {
    result = ec;
    done = true;
    timer.cancel();
  });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace bastion
