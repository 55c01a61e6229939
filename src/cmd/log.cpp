#include "cmd/log.hpp"

#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

json linesValue(const std::vector<std::string>& lines) {
  if (lines.empty()) return nullptr;
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

logs::Source resolveLog(const logs::Sources& where, const std::string& name) {
  if (name.empty()) throw ValidationError("source_required", "--source is required (see `log list`)");
  try {
    return logs::Find(where, name);
  } catch (const logs::Unknown&) {
    throw NotFound("log_not_found", "no log source named " + text::Quote(name));
  } catch (const std::exception& e) {
    throw AppError("system_error", "list_failed", e.what());
  }
}

void logList(const logs::Sources& where) {
  std::vector<logs::Source> sources;
  try {
    sources = logs::List(where);
  } catch (const std::exception& e) {
    throw AppError("system_error", "list_failed", e.what());
  }
  std::vector<json> items;
  for (const auto& s : sources)
    items.push_back(json{{"name", s.Name},
                         {"kind", s.Unit.empty() ? "file" : "journal"},
                         {"size_bytes", s.Size},
                         {"modified_at", s.Modified}});
  PrintSuccess("log", items, std::to_string(items.size()) + " log(s)");
}

void logTail(const logs::Sources& where, const std::string& source, int64_t lines) {
  logs::Source s = resolveLog(where, source);
  if (lines < 1 || lines > 2000) throw ValidationError("invalid_lines", "--lines must be between 1 and 2000");
  std::vector<std::string> got;
  try {
    got = logs::Tail(where, s, static_cast<int>(lines));
  } catch (const std::exception& e) {
    throw AppError("system_error", "tail_failed", e.what());
  }
  PrintSuccess("log", {json{{"name", s.Name}, {"lines", linesValue(got)}}}, joined(got));
}

void logSearch(const logs::Sources& where, const std::string& source, const std::string& query, int64_t limit) {
  logs::Source s = resolveLog(where, source);
  if (query.empty() || query.size() > 200)
    throw ValidationError("query_required", "--query is required (up to 200 characters)");
  if (limit < 1 || limit > 1000) throw ValidationError("invalid_limit", "--limit must be between 1 and 1000");
  std::vector<std::string> got;
  try {
    got = logs::Search(where, s, query, static_cast<int>(limit));
  } catch (const std::exception& e) {
    throw AppError("system_error", "search_failed", e.what());
  }
  PrintSuccess("log", {json{{"name", s.Name}, {"query", query}, {"matches", linesValue(got)}}},
               std::to_string(got.size()) + " match(es)\n" + joined(got));
}

namespace {

const char* sourceHelp = "log name (see `log list`)";

Action defineLogList(FlagSet&) {
  return [] { logList(logs::DefaultSources()); };
}

Action defineTail(FlagSet& flags) {
  auto source = std::make_shared<std::string>();
  auto lines = std::make_shared<int64_t>(100);
  flags.option("--source", *source, sourceHelp);
  flags.option("--lines", *lines, "number of lines (1-2000)");
  return [=] { logTail(logs::DefaultSources(), *source, *lines); };
}

Action defineLogSearch(FlagSet& flags) {
  auto source = std::make_shared<std::string>();
  auto query = std::make_shared<std::string>();
  auto limit = std::make_shared<int64_t>(100);
  flags.option("--source", *source, sourceHelp);
  flags.option("--query", *query, "plain text to look for");
  flags.option("--limit", *limit, "most recent matches to return (1-1000)");
  return [=] { logSearch(logs::DefaultSources(), *source, *query, *limit); };
}

const Node logListCommand{"list", "List the log sources with their size and last change", defineLogList};
const Node tailCommand{"tail", "Show the last lines of a log source", defineTail};
const Node searchCommand{"search", "Search a log source for a plain-text string; the most recent matches are returned",
                         defineLogSearch};
const Node* const logChildren[] = {&logListCommand, &tailCommand, &searchCommand};

}  // namespace

const Node logGroup{"log", "Read the panel and server logs", nullptr, logChildren, false, adminApp};

}  // namespace cmd
