// The frame every command runs in: run settings from the persistent flags,
// the result envelope, secrets from standard input.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.hpp"
#include "core/apperror/app_error.hpp"
#include "core/text/json.hpp"

namespace cmd {

using json = text::json;
using ordered_json = text::ordered_json;

inline constexpr std::string_view Version = "0.2.0";

// Filled by the flag parser, read by the commands.
struct Settings {
  std::string outputFormat = "text";
  std::string auditActor = "cli";
  std::string auditIP;
  std::string rbacRole = "admin";
  std::string rbacScope;
};
Settings& settings();
// The run's caller, from the settings. A one-shot run has exactly one: the
// commands read it and hand it to the packages, which never read the settings.
auth::Caller caller();
inline bool jsonMode() { return settings().outputFormat == "json"; }

// Prints the success envelope (JSON mode) or `text` and a line feed (text
// mode). Map items are written in `orderedFields` order. `PrintRecords`
// does the same for records, written in their own field order.
void PrintSuccess(std::string_view resource, const std::vector<json>& items, std::string_view text);
// The same for a list already written as text (see text::ListWriter).
void PrintSuccessList(std::string_view resource, std::string_view list, std::string_view text);
// With `escapeHTML` the records' strings have <>& escaped as in map items.
void PrintRecords(std::string_view resource, const std::vector<ordered_json>& items, std::string_view text,
                  bool escapeHTML = false);

// A list answer: `each` turns an element into its item and its line of
// text; the lines are joined by line feeds.
template <class Range, class Each>
void PrintList(std::string_view resource, const Range& elements, Each each) {
  std::vector<json> items;
  std::string text;
  for (const auto& e : elements) {
    auto [item, line] = each(e);
    items.push_back(std::move(item));
    if (!text.empty()) text += '\n';
    text += line;
  }
  PrintSuccess(resource, items, text);
}

// Several resource names, each with its list (`search query` alone answers
// so); the names are written in byte order.
using ResultGroups = std::map<std::string, std::vector<json>, std::less<>>;
void PrintGroups(const ResultGroups& groups, std::string_view text);

// Prints a failure: the failure envelope on standard output (JSON mode) or
// "Error: " and the message on standard error (text mode).
void PrintError(const AppError& err);
void PrintError(const std::exception& err);

// The envelope in bytes; empty when a value has no JSON form.
std::string encodeSuccess(std::string_view resource, const std::vector<json>& items);
std::string encodeSuccessList(std::string_view resource, std::string_view list);
std::string encodeGroups(const ResultGroups& groups);
std::string encodeRecords(std::string_view resource, const std::vector<ordered_json>& items, bool escapeHTML = false);
std::string encodeFailure(const AppError& err);
// Writes the envelope on standard output in one write.
void printJSON(const std::string& envelope);
// Write `text` as it is, in one write, on standard output or standard
// error: the commands print without the C++ streams, whose set-up every
// file that includes them adds to the start of a run.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// The map item form: id, the other keys in byte order, state, created_at,
// updated_at; nested objects in byte order; <>& escaped.
void appendOrderedFields(std::string& out, const json& item, int depth);

// Reads n lines from standard input (fd), trimmed, padded with empty strings.
std::vector<std::string> readStdinLines(std::size_t n, int fd = 0);

// Thrown by a command that has printed its own failure (so that it could
// let go of something after the answer): the run exits with status 1.
struct Answered : std::exception {
  const char* what() const noexcept override { return "answered"; }
};

// A duplicate-key error as "conflict" with the caller's key and message;
// anything else as "db_error"/"insert_failed".
AppError asDuplicate(const std::exception& err, std::string key, std::string msg);

// The failure of a connection: "db_error"/"connection_failed".
AppError connectionFailed(const std::exception& err);

}  // namespace cmd
