#include "cmd/frame.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include "core/text/text.hpp"
#include "store/store.hpp"

namespace cmd {

Settings& settings() {
  static Settings s;
  return s;
}

namespace {

// A failed write (the reader left) ends the output; nothing is retried but
// an interrupted call.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool trailing(std::string_view k) { return k == "created_at" || k == "updated_at"; }

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendMember(std::string& out, bool& first, std::string_view key, const json& v, int depth) {
  if (!first) out += ',';
  first = false;
  newline(out, depth + 1);
  text::AppendJSONString(out, key, true);
  out += ": ";
  text::AppendIndented(out, v, depth + 1, true);
}

template <class Item, class AppendItem>
void appendList(std::string& out, const std::vector<Item>& items, AppendItem appendItem) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    newline(out, 3);
    appendItem(out, items[i]);
  }
  newline(out, 2);
  out += ']';
}

// `groups` maps each resource name to its items; a std::map writes the
// names in byte order, as every results object is written. A single list is
// passed as a one-element array of views, never copied into a map.
constexpr std::string_view resultsHead = "{\n  \"success\": true,\n  \"results\": {", resultsTail = "\n  }\n}\n";

template <class Groups, class AppendItem>
std::string encodeResults(const Groups& groups, AppendItem appendItem) {
  try {
    std::string out(resultsHead);
    bool first = true;
    for (const auto& [resource, items] : groups) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      text::AppendJSONString(out, resource, false);
      out += ": ";
      appendList(out, items, appendItem);
    }
    out += resultsTail;
    return out;
  } catch (const text::UnencodableError&) {
    return {};
  }
}

template <class Item>
using OneGroup = std::array<std::pair<std::string_view, const std::vector<Item>&>, 1>;

void appendMapItem(std::string& out, const json& item) {
  if (item.is_object()) appendOrderedFields(out, item, 3);
  else text::AppendIndented(out, item, 3, false);
}

void printText(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeAll(1, line);
}

}  // namespace

void appendOrderedFields(std::string& out, const json& item, int depth) {
  if (item.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  if (auto it = item.find("id"); it != item.end()) appendMember(out, first, "id", *it, depth);
  // std::map iterates in byte order already.
  for (auto it = item.begin(); it != item.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id" || k == "state" || trailing(k)) continue;
    appendMember(out, first, k, it.value(), depth);
  }
  for (const char* k : {"state", "created_at", "updated_at"})
    if (auto it = item.find(k); it != item.end()) appendMember(out, first, k, *it, depth);
  newline(out, depth);
  out += '}';
}

std::string encodeSuccess(std::string_view resource, const std::vector<json>& items) {
  return encodeResults(OneGroup<json>{{{resource, items}}}, appendMapItem);
}

std::string encodeSuccessList(std::string_view resource, std::string_view list) {
  std::string out;
  out.reserve(resultsHead.size() + resource.size() + list.size() + 32);
  out += resultsHead;
  out += "\n    ";
  text::AppendJSONString(out, resource, false);
  out += ": ";
  out += list;
  out += resultsTail;
  return out;
}

std::string encodeGroups(const ResultGroups& groups) { return encodeResults(groups, appendMapItem); }

std::string encodeRecords(std::string_view resource, const std::vector<ordered_json>& items, bool escapeHTML) {
  return encodeResults(OneGroup<ordered_json>{{{resource, items}}},
                       [escapeHTML](std::string& out, const ordered_json& item) {
                         text::AppendIndented(out, item, 3, escapeHTML);
                       });
}

std::string encodeFailure(const AppError& err) {
  std::string out = "{\n  \"success\": false,\n  \"errors\": {\n    \"code\": ";
  text::AppendJSONString(out, err.Code, false);
  out += ",\n    \"key\": ";
  text::AppendJSONString(out, err.Key, false);
  out += ",\n    \"msg\": ";
  text::AppendJSONString(out, err.Msg, false);
  out += "\n  }\n}\n";
  return out;
}

void writeOut(std::string_view text) { writeAll(1, text); }
void writeErr(std::string_view text) { writeAll(2, text); }

void printJSON(const std::string& envelope) {
  if (!envelope.empty()) writeAll(1, envelope);
}

void PrintSuccess(std::string_view resource, const std::vector<json>& items, std::string_view text) {
  if (jsonMode()) printJSON(encodeSuccess(resource, items));
  else printText(text);
}

void PrintSuccessList(std::string_view resource, std::string_view list, std::string_view text) {
  if (jsonMode()) printJSON(encodeSuccessList(resource, list));
  else printText(text);
}

void PrintGroups(const ResultGroups& groups, std::string_view text) {
  if (jsonMode()) printJSON(encodeGroups(groups));
  else printText(text);
}

void PrintRecords(std::string_view resource, const std::vector<ordered_json>& items, std::string_view text,
                  bool escapeHTML) {
  if (jsonMode()) printJSON(encodeRecords(resource, items, escapeHTML));
  else printText(text);
}

void PrintError(const AppError& err) {
  if (jsonMode()) {
    printJSON(encodeFailure(err));
  } else {
    writeAll(2, "Error: " + err.Msg + "\n");
  }
}

void PrintError(const std::exception& err) {
  if (auto* app = dynamic_cast<const AppError*>(&err)) {
    PrintError(*app);
    return;
  }
  PrintError(AppError("unknown_error", "unexpected_error", err.what()));
}

std::vector<std::string> readStdinLines(std::size_t n, int fd) {
  // A line may hold at most this many bytes before its line feed (and the
  // carriage return that may end it).
  constexpr std::size_t maxLine = 64 * 1024;
  std::vector<std::string> lines;
  lines.reserve(n);
  std::string cur;
  bool eof = false, tooLong = false;
  char buf[4096];
  std::size_t have = 0, pos = 0;
  while (lines.size() < n && !eof && !tooLong) {
    if (pos == have) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof = true;
        if (!cur.empty()) {
          if (cur.back() == '\r') cur.pop_back();
          lines.emplace_back(text::TrimSpace(cur));
        }
        break;
      }
      have = static_cast<std::size_t>(got);
      pos = 0;
    }
    while (pos < have && lines.size() < n) {
      char c = buf[pos++];
      if (c == '\n') {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines.emplace_back(text::TrimSpace(cur));
        cur.clear();
      } else {
        cur += c;
        if (cur.size() > maxLine && !(cur.size() == maxLine + 1 && c == '\r')) {
          tooLong = true;
          break;
        }
      }
    }
  }
  lines.resize(n);
  return lines;
}

AppError asDuplicate(const std::exception& err, std::string key, std::string msg) {
  if (auto* db = dynamic_cast<const store::DbError*>(&err); db && store::IsDuplicate(*db))
    return AppError("conflict", std::move(key), std::move(msg));
  return AppError("db_error", "insert_failed", err.what());
}

AppError connectionFailed(const std::exception& err) {
  return AppError("db_error", "connection_failed", err.what());
}

}  // namespace cmd
