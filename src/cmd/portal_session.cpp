#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/servers.hpp"

namespace cmd {

namespace {

Action defineLogout(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::logout(db, *session);
    PrintSuccess("session", {}, "logged out");
  };
}

Action defineServers(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::Session s = portal::portalSession(db, *session);
    portal::ServerList l = portal::accountServers(db, s.accountId, store::Now());
    PrintSuccessList("server", l.items, l.text);
  };
}

}  // namespace

extern const Node portalLogout{"logout", "End a session", defineLogout, {}, true};
extern const Node portalServers{"servers", "The servers the session's account can see", defineServers, {}, true};

}  // namespace cmd
