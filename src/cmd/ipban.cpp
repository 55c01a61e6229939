#include <ctime>
#include <memory>
#include <optional>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/country.hpp"
#include "cmd/flags.hpp"
#include "cmd/host_audit.hpp"
#include "cmd/operators.hpp"
#include "core/cut/cut.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fail2ban/fail2ban.hpp"
#include "firewall/firewall.hpp"

namespace cmd {

namespace {

constexpr const char* resourceIpban = "ipban";

AppError notAJail(const std::string& jail) {
  return NotFound("jail_not_found", text::Quote(jail) + " is not a known fail2ban jail");
}

std::vector<std::string> ipbanJails(const std::string& name) {
  if (!name.empty()) {
    if (!fail2ban::IsJail(name)) throw notAJail(name);
    return {name};
  }
  try {
    return fail2ban::Jails();
  } catch (const std::exception& e) {
    throw AppError("system_error", "jails_query_failed", e.what());
  }
}

// Whether a ban of `target` would cover the caller's own address.
bool ipbanCovers(const std::string& target, const std::string& current) {
  auto block = firewall::parseRule(target);
  auto self = firewall::parseAddress(current);
  return block && self && block->Contains(*self);
}

// Loopback can never be banned: 127.0.0.1 and ::1, and any block holding them.
bool coversLoopback(const firewall::Block& b) {
  static const auto v4 = firewall::parseAddress("127.0.0.1");
  static const auto v6 = firewall::parseAddress("::1");
  return b.Contains(*v4) || b.Contains(*v6);
}

json thresholdsItem(const std::string& jail, const fail2ban::Thresholds& t) {
  return json{{"jail", jail}, {"maxretry", t.maxretry}, {"findtime_seconds", t.findtime}, {"bantime_seconds", t.bantime}};
}

struct BanFlags {
  std::string ip, jail, currentIp;
};

Action defineBan(FlagSet& flags) {
  auto f = std::make_shared<BanFlags>();
  flags.option("--ip", f->ip, "address or CIDR block to ban");
  flags.option("--jail", f->jail, "jail to ban it in");
  flags.option("--currentIp", f->currentIp, "the requester's own address — a ban covering it is refused");
  return [f] {
    auto block = firewall::parseRule(f->ip);
    if (!block) throw ValidationError("invalid_ip", text::Quote(f->ip) + " is not a valid IP address or CIDR block");
    std::string canonical = firewall::ruleString(*block);
    if (coversLoopback(*block)) throw ValidationError("invalid_ip", "the loopback address cannot be banned");
    if (f->jail.empty()) throw ValidationError("jail_required", "--jail is required (see `ipban list`)");
    if (!fail2ban::IsJail(f->jail)) throw notAJail(f->jail);
    if (ipbanCovers(canonical, f->currentIp))
      throw AppError("permission_denied", "would_lock_out", "this ban would cut off your own address");
    try {
      fail2ban::BanIP(f->jail, canonical);
    } catch (const std::exception& e) {
      throw AppError("system_error", "ban_failed", e.what());
    }
    auditIfReachable("ipban.ban", canonical, f->jail);
    PrintSuccess(resourceIpban, {json{{"ip", canonical}, {"jail", f->jail}}},
                 canonical + " banned in jail " + text::Quote(f->jail));
  };
}

Action defineUnban(FlagSet& flags) {
  auto ip = std::make_shared<std::string>();
  flags.option("--ip", *ip, "address or CIDR block to unban");
  return [ip] {
    auto canonical = firewall::CanonicalRule(*ip);
    if (!canonical) throw ValidationError("invalid_ip", text::Quote(*ip) + " is not a valid IP address or CIDR block");
    try {
      fail2ban::UnbanIP(*canonical);
    } catch (const std::exception& e) {
      throw AppError("system_error", "unban_failed", e.what());
    }
    auditIfReachable("ipban.unban", *canonical, "");
    PrintSuccess(resourceIpban, {json{{"ip", *canonical}}}, *canonical + " unbanned");
  };
}

struct ConfigureFlags {
  std::string jail;
  int64_t maxretry = 0, findtime = 0, bantime = 0;
  bool reset = false;
  Flag maxretryOpt, findtimeOpt, bantimeOpt;
};

Action defineIpbanConfigure(FlagSet& flags) {
  auto f = std::make_shared<ConfigureFlags>();
  flags.option("--jail", f->jail, "jail to configure");
  f->maxretryOpt = flags.option("--maxretry", f->maxretry, "failures before a ban");
  f->findtimeOpt = flags.option("--findtime", f->findtime, "window in which the failures count, in seconds");
  f->bantimeOpt = flags.option("--bantime", f->bantime, "length of a ban, in seconds");
  flags.flag("--reset", f->reset, "drop the overrides: back to the installer's defaults");
  return [f] {
    if (f->jail.empty()) throw ValidationError("jail_required", "--jail is required (see `ipban thresholds`)");
    if (!fail2ban::IsJail(f->jail)) throw notAJail(f->jail);
    struct Given {
      const char* name;
      bool given;
      int64_t value;
      int64_t bound;
    } given[] = {{"maxretry", f->maxretryOpt.given(), f->maxretry, 1000},
                 {"findtime", f->findtimeOpt.given(), f->findtime, 31536000},
                 {"bantime", f->bantimeOpt.given(), f->bantime, 31536000}};
    bool any = given[0].given || given[1].given || given[2].given;
    if (!f->reset) {
      if (!any)
        throw ValidationError("no_change", "give at least one of --maxretry, --findtime, --bantime, or --reset");
      for (const auto& g : given)
        if (g.given && (g.value < 1 || g.value > g.bound))
          throw ValidationError("invalid_value",
                                std::string("--") + g.name + " must be between 1 and " + std::to_string(g.bound));
    } else if (any) {
      throw ValidationError("reset_exclusive", "--reset cannot be combined with the thresholds");
    }
    store::Db db = openDatabase();
    auto lock = writersLock(db, fail2ban::overridesLock, fail2ban::overridesLockSeconds,
                            "another fail2ban change is running, try again in a moment");
    fail2ban::Thresholds t;
    {
      // The row, the file, the running jails and the journal line are one
      // step: a shutdown's or a dropped terminal's signal ends the run after
      // it. A kill between them leaves the rows, and the restarts it noted, to
      // the next run.
      cut::Shield shield;
      if (f->reset) {
        try {
          db.Exec("DELETE FROM ipban_overrides WHERE jail = ?", {f->jail});
        } catch (const std::exception& e) {
          throw dbError("delete_failed", e);
        }
      } else {
        std::optional<store::Row> row;
        try {
          row = db.QueryRow("SELECT id, maxretry, findtime, bantime FROM ipban_overrides WHERE jail = ?", {f->jail});
        } catch (const std::exception& e) {
          throw dbError("query_failed", e);
        }
        std::optional<int64_t> values[3];
        const char* const columns[] = {"maxretry", "findtime", "bantime"};
        for (std::size_t i = 0; i < 3; ++i) {
          if (row) values[i] = row->OptInt(columns[i]);
          if (given[i].given) values[i] = given[i].value;
        }
        try {
          if (!row)
            db.Exec("INSERT INTO ipban_overrides (id, jail, maxretry, findtime, bantime) VALUES (?, ?, ?, ?, ?)",
                    {secret::NewUUID(), f->jail, values[0], values[1], values[2]});
          else
            db.Exec("UPDATE ipban_overrides SET maxretry = ?, findtime = ?, bantime = ? WHERE id = ?",
                    {values[0], values[1], values[2], row->Str("id")});
        } catch (const std::exception& e) {
          throw dbError("write_failed", e);
        }
      }
      cut::Point("ipban.row_written");
      // The file and the running jails, under the host's lock: the jail asked
      // for is restarted whatever the file says of it (a reset of a jail
      // without overrides included), and so is every jail whose change a run
      // cut off before its reload left behind.
      try {
        fail2ban::Sync(db, f->jail);
      } catch (const fail2ban::SyncError& e) {
        throw AppError("system_error", e.reload ? "apply_failed" : "sync_failed", e.what());
      }
      try {
        t = fail2ban::GetThresholds(f->jail);
      } catch (const std::exception& e) {
        throw AppError("system_error", "thresholds_query_failed", e.what());
      }
      // fail2ban reads jail.local and jail.d/*.local after the override file:
      // a value set there for the jail is the one it runs with. The change
      // stays in the row and the file, as a failed reload's does.
      if (!f->reset) {
        const int64_t live[] = {t.maxretry, t.findtime, t.bantime};
        std::string why;
        for (std::size_t i = 0; i < 3; ++i) {
          if (!given[i].given || live[i] == given[i].value) continue;
          std::string setter = fail2ban::lastSetter(f->jail, given[i].name);
          why += std::string(why.empty() ? "" : "; ") + "fail2ban runs jail " + text::Quote(f->jail) + " with " +
                 given[i].name + "=" + std::to_string(live[i]) + ", not " + std::to_string(given[i].value);
          if (!setter.empty() && setter != fail2ban::Host{}.OverridesPath)
            why += ": " + setter + " sets " + given[i].name + " for it after the override file";
        }
        if (!why.empty()) throw AppError("system_error", "setting_not_effective", why);
      }
      audit(db, "ipban.configure", f->jail,
            "maxretry=" + std::to_string(t.maxretry) + " findtime=" + std::to_string(t.findtime) +
                " bantime=" + std::to_string(t.bantime) + " reset=" + (f->reset ? "true" : "false"));
    }
    PrintSuccess(resourceIpban, {thresholdsItem(f->jail, t)},
                 "jail " + text::Quote(f->jail) + ": maxretry=" + std::to_string(t.maxretry) +
                     " findtime=" + std::to_string(t.findtime) + "s bantime=" + std::to_string(t.bantime) + "s");
  };
}

Action defineIpbanList(FlagSet& flags) {
  auto jail = std::make_shared<std::string>();
  flags.option("--jail", *jail, "only this jail (default: every jail)");
  return [jail] {
    auto jails = ipbanJails(*jail);
    std::vector<json> items;
    auto now = std::chrono::system_clock::now();
    for (const auto& j : jails) {
      std::vector<fail2ban::BannedIP> bans;
      try {
        bans = fail2ban::BannedIPs(j);
      } catch (const std::exception& e) {
        throw AppError("system_error", "banned_ips_query_failed", e.what());
      }
      json listIpban = json::array();
      for (const auto& b : bans) {
        json item{{"ip", b.IP}, {"permanent", b.Permanent}};
        if (b.UnbanAt) {
          item["unban_at"] = text::LocalRFC3339(std::chrono::system_clock::to_time_t(*b.UnbanAt));
          auto left = std::chrono::duration_cast<std::chrono::seconds>(*b.UnbanAt - now).count();
          item["remaining_seconds"] = left < 0 ? 0 : left;
        }
        addCountry(item, b.IP);
        listIpban.push_back(std::move(item));
      }
      items.push_back(json{{"jail", j}, {"banned_ips", listIpban}});
    }
    PrintSuccess(resourceIpban, items, std::to_string(items.size()) + " jail(s)");
  };
}

Action defineThresholds(FlagSet& flags) {
  auto jail = std::make_shared<std::string>();
  flags.option("--jail", *jail, "only this jail (default: every jail)");
  return [jail] {
    auto jails = ipbanJails(*jail);
    std::vector<json> items;
    for (const auto& j : jails) {
      try {
        items.push_back(thresholdsItem(j, fail2ban::GetThresholds(j)));
      } catch (const std::exception& e) {
        throw AppError("system_error", "thresholds_query_failed", e.what());
      }
    }
    PrintSuccess(resourceIpban, items, std::to_string(items.size()) + " jail(s)");
  };
}

const Node ban{"ban", "Ban an address in one jail now — refused if it would cut off --currentIp, the person asking",
               defineBan};
const Node configure{"configure",
                     "Override a jail's maxretry/findtime/bantime (applied at once and kept across restarts), or "
                     "--reset it to the installer's default",
                     defineIpbanConfigure};
const Node listIpban{"list", "List the currently banned addresses, jail by jail", defineIpbanList};
const Node thresholds{"thresholds", "Each jail's live trigger settings, read from the running fail2ban",
                      defineThresholds};
const Node unban{"unban", "Lift the ban on an address in every jail", defineUnban};
const Node* const ipbanChildren[] = {&ban, &configure, &listIpban, &thresholds, &unban};

}  // namespace

const Node ipbanGroup{"ipban", "Reactive bans (fail2ban): banned addresses and each jail's thresholds",
                      nullptr, ipbanChildren,
                      false,   adminApp};

}  // namespace cmd
