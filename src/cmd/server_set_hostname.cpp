#include <memory>
#include <optional>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/server.hpp"
#include "core/cut/cut.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

// Enrolled agents pinned the certificate and key that the move replaced;
// nullopt when the database cannot tell.
std::optional<int64_t> enrolledAgents(store::Db& db) {
  try {
    auto row = db.QueryRow("SELECT COUNT(*) FROM servers WHERE enrolled_at IS NOT NULL");
    if (row) return row->Int(std::size_t{0});
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

void serverSetHostname(const panelhost::Paths& paths, const proc::Runner& run, const std::string& hostname) {
  panelhost::Moved m;
  std::optional<store::Db> db;
  std::optional<int64_t> agents;
  {
    // The move and its journal line: a signal that comes once nginx took
    // the move ends the run after both (before, the move puts the files
    // back and fails).
    cut::Shield shield;
    m = panelhost::SetHostname(paths, run, hostname);
    try {
      db.emplace(store::Open());
    } catch (const std::exception&) {
    }
    agents = db ? enrolledAgents(*db) : std::nullopt;
    if (db) audit(*db, "server.setHostname", m.hostname, "previously " + m.previous);
  }
  std::vector<std::string> warnings = m.repaired;
  if (!agents)
    warnings.push_back("the certificate and key were replaced: enrolled agents that pinned them stop reporting until they are enrolled again");
  else if (*agents > 0)
    warnings.push_back(std::to_string(*agents) +
                       " enrolled agent(s) pinned the replaced certificate and key: they stop reporting until they are enrolled again");
  if (m.replacedACME)
    warnings.push_back("the ACME certificate was replaced by a self-signed one: issue a new one for the new name");

  json item = {{"hostname", m.hostname},
               {"previous_hostname", m.previous},
               {"system_hostname_synced", m.systemHostnameSynced},
               {"warnings", json(warnings)}};  // a list, empty when there is nothing to warn of
  std::string line = "panels now served at " + text::Quote(m.hostname) + " (previously " + text::Quote(m.previous) + ")";
  if (!m.systemHostnameSynced) line += " \xe2\x80\x94 warning: could not sync the Linux system hostname, check it manually";
  for (const auto& w : warnings) line += " \xe2\x80\x94 warning: " + w;
  PrintSuccess("server", {item}, line);
}

void serverTLSInfo(const std::string& certPath) {
  panelhost::Fingerprints f = panelhost::panelTLSFingerprints(certPath);
  PrintSuccess("tls", {json{{"fingerprint", f.fingerprint}, {"pin", f.pin}}}, "fingerprint " + f.fingerprint);
}

namespace {

Action defineSetHostname(FlagSet& flags) {
  auto hostname = std::make_shared<std::string>();
  flags.option("--hostname", *hostname, "the new domain name, e.g. panel.example.com");
  return [=] { serverSetHostname(panelhost::DefaultPaths(), proc::RunHost, *hostname); };
}

Action defineTLSInfo(FlagSet&) {
  return [] { serverTLSInfo(panelhost::DefaultPaths().certPath); };
}

}  // namespace

extern const Node serverSetHostnameCommand{
    "setHostname",
    "Change the domain the admin panel and the API are served at: rewrites their nginx vhosts, issues a self-signed "
    "certificate for it and keeps the Linux hostname in step",
    defineSetHostname};
extern const Node serverTLSInfoCommand{
    "tlsInfo", "Fingerprints of the panel's TLS certificate, for the enrolment command shown to operators", defineTLSInfo};

}  // namespace cmd
