#include "cmd/debug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "broker/serve.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "panelhost/panelhost.hpp"
#include "rootaccess/rootaccess.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

// Created with mode 0600; an existing file is truncated and keeps its mode.
void writeReport(const std::string& path, const std::string& text) {
  auto fail = [&](const char* op) {
    return AppError("system_error", "report_write_failed", std::string(op) + " " + path + ": " + std::strerror(errno));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw fail("open");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      AppError e = fail("write");
      ::close(fd);
      throw e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw fail("close");
}

diagreport::Host thisHost() {
  diagreport::Host h;
  h.Version = std::string(Version);
  for (const auto& app : broker::Apps) h.BrokerApps.push_back(app.Name);
  h.PanelHostname = [] { return panelhost::currentPanelHostname(panelhost::DefaultPaths()); };
  h.OpenDB = [] { return store::Open(); };
  h.RootStatus = [] { return rootaccess::GetStatus(); };
  return h;
}

}  // namespace

void debugReport(const diagreport::Host& h, bool raw, int lines, const std::string& file) {
  if (lines < 5 || lines > 500) throw ValidationError("invalid_lines", "--lines must be between 5 and 500");
  diag::Scrubber sc = diag::NewScrubber(!raw);
  diagreport::Report r{"tavrion", h.Version, {}, {}};
  diagreport::collectReport(r, sc, lines, h);
  std::string text = r.Render(sc);
  if (!file.empty()) writeReport(file, text);
  // After the rendering, so the findings carry the aliases of the text.
  std::vector<json> findings;
  for (const auto& f : r.Findings) {
    json item{{"level", f.Level}, {"title", sc.Apply(f.Title)}};
    if (!f.Detail.empty()) item["detail"] = sc.Apply(f.Detail);
    findings.push_back(std::move(item));
  }
  PrintSuccess("debug",
               {json{{"errors", r.Count("ERROR")}, {"warnings", r.Count("WARN")}, {"findings", findings},
                     {"report", text}}},
               text);
}

namespace {

Action defineReport(FlagSet& flags) {
  auto raw = std::make_shared<bool>(false);
  auto lines = std::make_shared<int>(40);
  auto file = std::make_shared<std::string>();
  flags.flag("--raw", *raw, "keep domains, users, e-mails and IP addresses as they are (secrets are removed anyway)");
  flags.option("--lines", *lines, "log lines kept per source (5 to 500)");
  flags.option("--file", *file, "also write the report to this file (mode 0600)");
  return [=] { debugReport(thisHost(), *raw, *lines, *file); };
}

const Node reportCommand{"report",
                         "Collect the host's and the product's state into one report, secrets removed and "
                         "identifiers masked",
                         defineReport};
const Node* const debugChildren[] = {&reportCommand};

}  // namespace

extern const Node debugGroup;
const Node debugGroup{"debug", "Diagnostics to send to the support — admin panel and root shell only, never exposed over the API",
                      nullptr, debugChildren, false, adminApp};

}  // namespace cmd
