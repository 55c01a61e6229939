#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/hooks.hpp"

namespace cmd {

namespace {

std::shared_ptr<std::string> portalHooksNameFlag(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "destination name");
  return name;
}

Action definePortalHooksList(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    store::Db db = portal::portalOpen(portalConnect());
    portal::Session s = portal::portalSession(db, *session);
    PrintSuccess("hook", portal::hookList(db, s), "");
  };
}

Action definePortalHooksCreate(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto h = std::make_shared<portal::NewHook>();
  auto headersStdin = std::make_shared<bool>(false);
  flags.option("--name", h->name, "destination name");
  flags.option("--email", h->email, "e-mail address");
  flags.option("--url", h->url, "HTTP(S) endpoint");
  flags.option("--httpMethod", h->method, "GET or POST");
  flags.option("--header1Key", h->headerKey, "custom header name");
  flags.flag("--headers-stdin", *headersStdin, "read the header value from stdin (two lines)");
  return [=] {
    portal::NewHook given = *h;
    // The second line is read and not used: the administrators' form sends two.
    if (*headersStdin) given.headerValue = readStdinLines(2)[0];
    portal::hookCreate(portalConnect(), withAccountLock, caller(), *session, given,
                       [&] { PrintSuccess("hook", {json{{"name", given.name}}}, "destination added"); });
  };
}

Action definePortalHooksDelete(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = portalHooksNameFlag(flags);
  return [=] {
    portal::hookDelete(portalConnect(), caller(), *session, *name);
    PrintSuccess("hook", {}, "destination removed");
  };
}

Action definePortalHooksState(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto name = portalHooksNameFlag(flags);
  auto state = std::make_shared<std::string>();
  flags.option("--state", *state, "enable or disable");
  return [=] {
    portal::hookState(portalConnect(), caller(), *session, *name, *state);
    PrintSuccess("hook", {json{{"name", *name}, {"state", *state}}}, *state);
  };
}

}  // namespace

extern const Node portalHookList{"hookList", "The destinations of the account (never a header value)", definePortalHooksList,
                                 {}, true};
extern const Node portalHookCreate{
    "hookCreate",
    "Add a destination for the alerts of the account's devices (a URL and/or an e-mail address); with "
    "--headers-stdin the header's value is read from standard input, never from a flag",
    definePortalHooksCreate, {}, true};
extern const Node portalHookDelete{"hookDelete", "Remove a destination of the account", definePortalHooksDelete, {}, true};
extern const Node portalHookState{"hookState", "Enable or disable a destination of the account", definePortalHooksState, {},
                                  true};

}  // namespace cmd
