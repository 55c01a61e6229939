// One attempt at one delivery: an HTTP call of a destination's URL, or a
// short plain-text mail through the one SMTP relay. No state is kept
// between attempts and nothing is retried here; every address connected to
// is judged by the connect-time guard first.
#pragma once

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

// Which certificates a TLS peer is checked against: the system's trust
// store unless a file of authorities is named (tests and demos).
struct Trust {
  std::string caFile;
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
HTTPResult sendHTTP(std::string_view eventType, const json& params, const Target& target, const Trust& trust = {});

// The message of a notification mail, CRLF header and LF body.
std::string mailMessage(std::string_view to, std::string_view from, std::string_view eventType, const json& params);

// Reads the relay from smtp_settings and sends one mail to `to`.
Problem sendEmail(store::Db& db, std::string_view to, std::string_view eventType, const json& params,
                  const Trust& trust = {});

Problem sendMail(std::string_view host, int port, std::string_view encryption, std::string_view username,
                 std::string_view password, std::string_view from, std::string_view to, std::string_view message,
                 const Trust& trust = {});

}  // namespace webhook
