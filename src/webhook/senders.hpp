// One attempt at one delivery: an HTTP call of a destination's URL, or a
// short plain-text mail through the one SMTP relay. No state is kept
// between attempts and nothing is retried here; every address connected to
// is judged by the connect-time guard first.
#pragma once

#include <chrono>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json.hpp"
#include "store/store.hpp"
#include "webhook/checks.hpp"

namespace webhook {

using json = text::json;

// A destination as loaded for sending.
struct Target {
  std::string url;  // empty when none
  std::string method = "POST";
  bool strict = false;  // a customer account's destination
  std::string state = "enable";
  std::optional<std::string> header1Key, header1Value, header2Key, header2Value;
  std::optional<std::string> email;
};

// What an attempt may be told from outside: the certificates a TLS peer is
// checked against (the system's trust store unless a file of authorities is
// named) and the mail conversation's deadline.
struct Options {
  std::string caFile;
  std::chrono::milliseconds mailConversation{std::chrono::seconds(30)};
};

// The text form of a params value in a query or a mail body: strings as they
// are, numbers in shortest %g form, true/false, "<nil>" for null.
std::string ValueText(const json& v);

// The URL of a GET delivery: the destination's own query with "event" and
// every param set, encoded as an HTML form in byte order of the names.
// Nothing when the URL does not parse.
std::optional<std::string> getURL(std::string_view url, std::string_view eventType, const json& params);

struct HTTPResult {
  int status = 0;  // 0 when no answer came
  Problem failure;
};
HTTPResult sendHTTP(std::string_view eventType, const json& params, const Target& target, const Options& opts = {});

// The message of a notification mail, CRLF header and LF body.
std::string mailMessage(std::string_view to, std::string_view from, std::string_view eventType, const json& params);

// Reads the relay from smtp_settings and sends one mail to `to`.
Problem sendEmail(store::Db& db, std::string_view to, std::string_view eventType, const json& params,
                  const Options& opts = {});

Problem sendMail(std::string_view host, int port, std::string_view encryption, std::string_view username,
                 std::string_view password, std::string_view from, std::string_view to, std::string_view message,
                 const Options& opts = {});

}  // namespace webhook
