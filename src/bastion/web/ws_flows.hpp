// The WebSocket endpoint of the web socket: the address's limit, the
// origin, the upgrade and the hello, then the flow the hello asks for (the
// browser terminal or the live observation of a session).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "bastion/web/http_exchange.hpp"
#include "bastion/web/loop.hpp"
#include "bastion/web/web_handler.hpp"

namespace bastion {

// Serves the connection whose request header is `req`; the connection ends
// with it.
void webSocket(Server& srv, const WebTimes& t, asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf,
               httpHead& req);

}  // namespace bastion
