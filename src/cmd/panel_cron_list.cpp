#include <CLI/CLI.hpp>

#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"

namespace cmd {

namespace {

Action define(CLI::App&) {
  return [] {
    store::Db db = openDatabase();
    std::vector<store::Row> rows;
    try {
      rows = db.Query("SELECT id, name, schedule, command, state FROM panel_cron ORDER BY created_at, name");
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    std::vector<json> items;
    std::string text;
    for (const auto& r : rows) {
      items.push_back(json{{"id", r.Str(0)},
                           {"name", r.Str(1)},
                           {"schedule", r.Str(2)},
                           {"command", panelCronDisplay(r.Str(3))},
                           {"args", r.Str(3)},
                           {"log", panelCronLog(r.Str(1))},
                           {"state", r.Str(4)}});
      if (!text.empty()) text += '\n';
      text += r.Str(1) + "\t" + r.Str(2) + "\t" + r.Str(3) + "\t" + r.Str(4);
    }
    PrintSuccess(panelCronResource, items, text);
  };
}

}  // namespace

extern const Node panelCronList{"list", "List the scheduled tasks", define};

}  // namespace cmd
