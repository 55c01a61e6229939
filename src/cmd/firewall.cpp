#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "core/cut/cut.hpp"
#include "core/text/text.hpp"
#include "firewall/firewall.hpp"

namespace cmd {

namespace {

// The command's error for a failure of the firewall package.
AppError firewallResolveError(const std::exception& err) {
  if (auto* e = dynamic_cast<const firewall::Error*>(&err)) {
    using K = firewall::Error;
    switch (e->kind) {
      case K::PortNotFound: return NotFound("port_not_found", e->what());
      case K::WouldLockOut: return ValidationError("firewall_would_lock_out_self", e->what());
      case K::IPAlreadyExists: return ValidationError("firewall_ip_already_exists", e->what());
      case K::IPOverlaps: return ValidationError("firewall_ip_overlaps", e->what());
      case K::IPRuleNotFound: return NotFound("firewall_ip_not_found", e->what());
      case K::InvalidIPOrCIDR: return ValidationError("invalid_ip", e->what());
      case K::InvalidIPAction: return ValidationError("invalid_action", e->what());
      case K::Busy: return AppError("unavailable", "busy", e->what());
    }
  }
  return AppError("system_error", "firewall_operation_failed", err.what());
}

struct IPFlags {
  std::string ip, action, note, currentIp;
};

Action defineIPAdd(FlagSet& flags) {
  auto f = std::make_shared<IPFlags>();
  flags.option("--ip", f->ip, "IP address or CIDR block");
  flags.option("--action", f->action, "\"allow\" or \"deny\"");
  flags.option("--note", f->note, "optional label, e.g. \"office\"");
  flags.option("--currentIp", f->currentIp, "the requester's own IP — required to deny it, refused otherwise");
  return [f] {
    if (f->ip.empty()) throw ValidationError("ip_required", "--ip is required");
    if (f->action.empty()) throw ValidationError("action_required", "--action is required (\"allow\" or \"deny\")");
    store::Db db = openDatabase();
    std::string id;
    std::string verb = f->action == "deny" ? "denied" : "allowed";
    {
      // The row, the file, the live table and the journal line are one
      // step: a shutdown's or a dropped terminal's signal ends the run after
      // it. A kill between them leaves the rows to the next writer, which
      // writes and loads the whole table from them.
      cut::Shield shield;
      try {
        id = firewall::AddIP(db, f->ip, f->action, f->note, f->currentIp);
      } catch (const std::exception& e) {
        throw firewallResolveError(e);
      }
      audit(db, "firewall.ipAdd", f->ip, verb);
    }
    PrintSuccess("firewall_ip", {json{{"id", id}, {"ip", f->ip}, {"action", f->action}, {"note", f->note}}},
                 f->ip + " " + verb);
  };
}

Action defineIPList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    std::vector<firewall::IPRule> rules;
    try {
      rules = firewall::ListIPs(db);
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    std::vector<json> items;
    for (const auto& r : rules) items.push_back(json{{"id", r.ID}, {"ip", r.IP}, {"action", r.Action}, {"note", r.Note}});
    PrintSuccess("firewall_ip", items, std::to_string(items.size()) + " IP rule(s)");
  };
}

Action defineIPRemove(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "rule id, see `firewall ipList`");
  return [id] {
    if (id->empty()) throw ValidationError("id_required", "--id is required");
    store::Db db = openDatabase();
    {
      cut::Shield shield;  // as in ipAdd
      try {
        firewall::RemoveIP(db, *id);
      } catch (const std::exception& e) {
        throw firewallResolveError(e);
      }
      audit(db, "firewall.ipRemove", *id, "");
    }
    PrintSuccess("firewall_ip", {json{{"id", *id}}}, "rule removed");
  };
}

Action definePortList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    std::vector<firewall::PortState> ports;
    try {
      ports = firewall::ListPorts(db);
    } catch (const std::exception& e) {
      throw dbError("query_failed", e);
    }
    std::vector<json> items;
    for (const auto& p : ports)
      items.push_back(json{{"name", p.Port.Name},
                           {"port_start", p.Port.PortStart},
                           {"port_end", p.Port.PortEnd},
                           {"protocol", p.Port.Protocol},
                           {"enabled", p.Enabled}});
    PrintSuccess("firewall_port", items, std::to_string(items.size()) + " known ports");
  };
}

struct PortFlags {
  std::string name, currentIp;
  bool enabled = true;
};

Action definePortSet(FlagSet& flags) {
  auto f = std::make_shared<PortFlags>();
  flags.option("--name", f->name, "known port name, see `firewall portList`");
  flags.flag("--enabled", f->enabled, "true to allow traffic on this port, false to close it");
  flags.option("--currentIp", f->currentIp,
                 "the requester's own IP — required to disable ssh/admin, refused otherwise");
  return [f] {
    if (f->name.empty()) throw ValidationError("name_required", "--name is required (see `firewall portList`)");
    store::Db db = openDatabase();
    std::string state = f->enabled ? "enabled" : "disabled";
    {
      cut::Shield shield;  // as in ipAdd
      try {
        firewall::SetPort(db, f->name, f->enabled, f->currentIp);
      } catch (const std::exception& e) {
        throw firewallResolveError(e);
      }
      audit(db, "firewall.portSet", f->name, state);
    }
    PrintSuccess("firewall_port", {json{{"name", f->name}, {"enabled", f->enabled}}},
                 "port " + text::Quote(f->name) + " " + state);
  };
}

Action defineFirewallSync(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    try {
      // The file and the live table: a signal meanwhile ends the run after both.
      cut::Shield shield;
      firewall::Sync(db);
    } catch (const firewall::Error& e) {
      throw firewallResolveError(e);
    } catch (const std::exception& e) {
      throw AppError("system_error", "firewall_sync_failed", e.what());
    }
    PrintSuccess("firewall", {}, "ruleset synced");
  };
}

const Node ipAdd{"ipAdd",
                 "Add a permanent allow/deny rule for one IP or CIDR block — refuses to deny --currentIp itself, no "
                 "override",
                 defineIPAdd};
const Node ipList{"ipList", "List every rule in the global IP allow/deny list", defineIPList};
const Node ipRemove{"ipRemove", "Remove one rule from the global IP allow/deny list", defineIPRemove};
const Node portList{"portList", "List every known port and whether it's currently enabled", definePortList};
const Node portSet{"portSet",
                   "Enable or disable one known port — refuses to disable ssh/admin if that would block --currentIp "
                   "itself, no override",
                   definePortSet};
const Node syncCmd{"sync", "Regenerate and reload the live nftables ruleset from the current database state",
                   defineFirewallSync};
const Node* const firewallChildren[] = {&ipAdd, &ipList, &ipRemove, &portList, &portSet, &syncCmd};

}  // namespace

const Node firewallGroup{
    "firewall", "Manage tavrion's nftables firewall — known-port toggles and a global IP allow/deny list",
    nullptr,    firewallChildren,
    false,      adminApp};

}  // namespace cmd
