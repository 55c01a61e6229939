// The broker's allow-lists and the role tables are kept apart from the
// command tree so that a request never has to build it; these tests walk
// the whole tree and hold both lists to the rules each node carries, and
// check that what the scheduled tasks and the services start is a command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker/policy.hpp"
#include "cmd/commands.hpp"
#include "panelcron/panelcron.hpp"
#include "rbac/rbac.hpp"
#include "words.hpp"

namespace {

// Commands that are granted or scheduled before they are built: a name here
// may not be in the tree yet (and may be, once it lands).
const std::set<std::string> notYetBuilt = {};

// Granted to the customer space before its commands land: any portal
// command may be missing from the tree.
bool notYetBuiltPortal(const std::string&) { return false; }

struct Command {
  std::vector<std::string> words;
  unsigned char apps;  // after the groups' rules are applied
  cmd::Rules rules;
  bool runnable;
};

void walk(std::span<const cmd::Node* const> nodes, std::vector<std::string>& path, unsigned char apps,
          std::vector<Command>& out) {
  for (const cmd::Node* n : nodes) {
    path.push_back(n->name);
    unsigned char own = n->rules.apps ? n->rules.apps : apps;
    if (own & cmd::apps::none) own = 0;
    out.push_back({path, own, n->rules, n->define != nullptr});
    walk(n->children, path, n->rules.apps ? own : apps, out);
    path.pop_back();
  }
}

const std::vector<Command>& tree() {
  static const std::vector<Command> all = [] {
    std::vector<Command> out;
    std::vector<std::string> path;
    walk(cmd::rootCommands(), path, 0, out);
    return out;
  }();
  return all;
}

const Command* find(const std::string& words) {
  for (const Command& c : tree())
    if (joined(c.words) == words) return &c;
  return nullptr;
}

// The runnable command that a command line names by its words before the
// first flag, or nullptr; `named` receives those words.
const Command* resolve(const std::string& line, std::string* named) {
  std::istringstream in(line);
  std::string word, words;
  while (in >> word && word.rfind("-", 0) != 0) words += (words.empty() ? "" : " ") + word;
  *named = words;
  const Command* c = find(words);
  return c && c->runnable ? c : nullptr;
}

constexpr std::pair<const char*, unsigned char> appBits[] = {
    {"admin", cmd::apps::admin}, {"user", cmd::apps::user}, {"api", cmd::apps::api}, {"bastion", cmd::apps::bastion}};

bool brokerAllows(const std::string& app, const std::vector<std::string>& words) {
  try {
    broker::Authorize(app, words, "", "192.0.2.1", app + ":ops1", "");
    return true;
  } catch (const broker::Refusal&) {
    return false;
  }
}

TEST(CommandRules, BrokerAllowsExactlyWhatTheTreeGrants) {
  for (const Command& c : tree()) {
    if (!c.runnable) continue;
    for (auto [app, bit] : appBits) {
      SCOPED_TRACE(std::string(app) + ": " + joined(c.words));
      EXPECT_EQ(brokerAllows(app, c.words), (c.apps & bit) != 0);
    }
  }
}

TEST(CommandRules, EveryGrantOfTheBrokerIsACommandOfTheTree) {
  std::map<std::string, unsigned char> bits(std::begin(appBits), std::end(appBits));
  for (const broker::Grant& g : broker::Grants()) {
    SCOPED_TRACE(g.app + ": " + g.words);
    const Command* c = find(g.words);
    if (!c) {
      EXPECT_TRUE(notYetBuilt.count(g.words) || (g.app == "user" && notYetBuiltPortal(g.words)))
          << "granted but not in the tree";
      continue;
    }
    EXPECT_NE(c->apps & bits.at(g.app), 0) << "granted but the tree's rules do not name the application";
  }
}

// What rbac::Allowed should answer a role for a command of the tree, run
// for the caller's own account or for another one.
bool expected(const cmd::Rules& r, std::string_view role, bool own) {
  std::string_view least = r.role;
  if (role == "none") return r.login;
  if (r.self && own) return true;
  if (least == "reader") return true;
  return least == "operator" && role == "operator";
}

TEST(CommandRules, RolesAgreeWithTheTree) {
  for (const Command& c : tree()) {
    if (!c.runnable || !(c.apps & cmd::apps::admin)) continue;
    std::vector<std::string> mine = c.words, theirs = c.words;
    mine.push_back("--username=ops1");
    theirs.push_back("--username=ops2");
    for (std::string_view role : {"reader", "operator", "none"}) {
      SCOPED_TRACE(std::string(role) + ": " + joined(c.words));
      EXPECT_EQ(!rbac::Allowed(role, mine, "ops1"), expected(c.rules, role, true));
      EXPECT_EQ(!rbac::Allowed(role, theirs, "ops1"), expected(c.rules, role, false));
    }
    EXPECT_FALSE(rbac::Allowed("admin", theirs, "ops1")) << joined(c.words);
  }
}

TEST(CommandRules, EveryCommandOfTheRoleTablesIsInTheTreeWithTheSameReach) {
  for (const rbac::Named& n : rbac::Tables()) {
    SCOPED_TRACE(std::string(n.command) + " (" + std::string(n.reach) + ")");
    const Command* c = find(std::string(n.command));
    ASSERT_NE(c, nullptr) << "named by the role tables but not in the tree";
    EXPECT_TRUE(c->runnable);
    EXPECT_TRUE(c->apps & cmd::apps::admin);
    const cmd::Rules& r = c->rules;
    if (n.reach == "login") {
      EXPECT_TRUE(r.login && r.self);
    } else if (n.reach == "self") {
      EXPECT_TRUE(r.self && !r.login);
    } else {
      EXPECT_EQ(std::string_view(r.role), n.reach);
    }
  }
}

// A task or a service that names no command fails every time it runs, and
// nothing says so but its log.
TEST(CommandRules, ScheduledTasksAndServicesRunCommandsOfTheTree) {
  std::vector<std::string> lines;
  for (const panelcron::Job& j : panelcron::Defaults()) lines.push_back(j.Command);
  const char* src = std::getenv("TAVRION_TEST_SRC");
  ASSERT_NE(src, nullptr);
  for (const char* unit : {"tavrion-broker.service", "tavrion-bastion.service"}) {
    std::ifstream in(std::string(src) + "/dist/systemd/" + unit);
    ASSERT_TRUE(in) << unit;
    std::string line;
    const std::string prefix = "ExecStart=" + std::string(panelcron::Binary) + " ";
    bool found = false;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size())), found = true;
    EXPECT_TRUE(found) << unit << " starts no tavrion command";
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::string named;
    const Command* c = resolve(line, &named);
    if (!c) {
      EXPECT_TRUE(notYetBuilt.count(named)) << "names no command of the tree";
    }
  }
}

}  // namespace
