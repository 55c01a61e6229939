// JSON encoders whose bytes callers compare: the strings escaped as the
// standard encoder of our peers does, numbers in shortest form, objects with
// keys in byte order unless the caller fixes the order.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace text {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Thrown when a value has no JSON form (a non-finite number).
struct UnencodableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A JSON string literal: quotes, backslashes and control characters escaped,
// invalid UTF-8 as \ufffd, U+2028 and U+2029 escaped; with escapeHTML the
// characters <, > and & become \u003c, \u003e and \u0026.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML);

// Compact encoding; objects with keys in byte order. With escapeHTML as above.
// `Canonical` is the form used for stored parameters, payloads and searches:
// compact, keys in byte order, <>& escaped.
std::string Compact(const json& v, bool escapeHTML);
// The ordered form: objects keep the order their keys were given in.
std::string Compact(const ordered_json& v, bool escapeHTML);
inline std::string Canonical(const json& v) { return Compact(v, true); }

// Indented encoding (two spaces per level) of any value; `depth` is the
// level the value starts at. Objects of `json` have keys in byte order,
// objects of `ordered_json` keep their insertion order.
void AppendIndented(std::string& out, const json& v, int depth, bool escapeHTML);
void AppendIndented(std::string& out, const ordered_json& v, int depth, bool escapeHTML);

void AppendNumber(std::string& out, const json& v);

// The value of JSON text, or a discarded value (`is_discarded()`) when the
// text is not one JSON value. Every reader of JSON parses through here (or
// the form below), so that the parser is compiled once for the whole
// program instead of in every file that reads JSON.
json ParseJSON(std::string_view text);
// The same, but text that is not JSON throws the parser's own error.
json ParseJSONOrThrow(std::string_view text);
// The first JSON value of the text, whatever follows it; text that does not
// begin with one throws the parser's own error.
json ParseFirstJSONOrThrow(std::string_view text);

}  // namespace text
