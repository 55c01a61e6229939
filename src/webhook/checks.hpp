// What a notification destination may call: URLs, addresses, custom headers
// and e-mail addresses, checked when a destination is saved and again at
// every sending, where the connect-time guard judges the address that name
// resolution actually produced.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webhook {

// Nothing when the input is accepted, else the refusal's text.
using Problem = std::optional<std::string>;

// An IPv4 or IPv6 address. An IPv4 address written in IPv6's mapped form is
// held as plain IPv4.
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  bool operator==(const IP&) const = default;
};

// A plain address literal: four dotted decimal parts (no leading zeros) or
// an IPv6 text (no zone).
std::optional<IP> ParseIP(std::string_view s);
// The legacy IPv4 spellings that resolvers and URL parsers still accept:
// "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1".
std::optional<IP> ParseLegacyIPv4(std::string_view s);
std::string FormatIP(const IP& ip);

// Loopback, unspecified, link-local, multicast or a reserved network. An
// IPv6 address that carries an IPv4 address (IPv4-compatible, SIIT, the
// local-use NAT64 prefix) is also judged as that IPv4 address, here and in
// the two below.
bool Blocked(const IP& ip);
// Blocked, or private, or the shared address space.
bool BlockedStrict(const IP& ip);
// One of the host's interface addresses (false when they cannot be read).
bool ownAddress(const IP& ip);

// The parts of a URL the checks and the senders look at.
struct URL {
  std::string scheme;  // lower case
  std::string userinfo;
  bool hasUserinfo = false;
  std::string host;  // without brackets
  std::string port;  // as written; empty when none
  bool hasPort = false;
  std::string path;
  std::string query;  // without "?"
  bool hasQuery = false;
  std::string fragment;
};
std::optional<URL> ParseURL(std::string_view s);

Problem ValidURL(std::string_view url);
Problem ValidURLStrict(std::string_view url);
Problem ValidHeader(std::string_view name, std::string_view value);
Problem ValidEmail(std::string_view address);

// The connect-time guard: called with the network ("tcp") and "host:port" of
// every address just before connecting to it; a Problem stops the connection.
using Guard = std::function<Problem(std::string_view network, std::string_view address)>;
Guard guardedDialer(bool strict);

// The ports a strict destination may use, compared as text.
bool strictPort(std::string_view port);

}  // namespace webhook
