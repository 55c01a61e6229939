// The HTTP side of the web socket: a request's query, the plain answers,
// and the file manager's exchange (its body read as the handler asks for
// it, its answers and downloads written on the connection's stream).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bastion/files_session.hpp"
#include "bastion/web/loop.hpp"
#include "bastion/web/web_handler.hpp"

namespace bastion {

namespace http = beast::http;
using httpHead = http::request<http::empty_body>;

// The first value of each parameter; pairs that do not decode are left out.
std::map<std::string, std::string> parseQuery(std::string_view q);

// A header's value, when the request has it.
std::optional<std::string> headerOf(const httpHead& req, http::field f);
std::optional<std::string> headerOf(const httpHead& req, const char* name);

// A short text answer, after which the connection closes.
void plainAnswer(asio::io_context& ioc, local::socket& sock, const WebTimes& t, unsigned version,
                 http::status status, const std::string& body, const std::string& location = "");

// The file manager: one request under "/files-api/" and its answer. True
// when the connection goes on with its next request.
bool filesFlow(FilesRegistry& files, asio::io_context& ioc, local::socket& sock, beast::flat_buffer& buf,
               const WebTimes& t, http::request_parser<http::empty_body>& hp, const std::string& route,
               const std::string& query);

}  // namespace bastion
