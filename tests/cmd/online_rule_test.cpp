// A server whose last report is exactly 180 s old is online, at 181 s
// offline, wherever a command applies the rule; and a server silent for
// exactly its offline threshold is not yet an alert. The stored times are
// whole seconds, so the moment of the run counts in whole seconds too.
#include <time.h>

#include <chrono>
#include <thread>

#include "cmd/password.hpp"
#include "operators_fixture.hpp"

using json = text::json;

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

std::string dbTime(Clock::time_point t) {
  time_t s = Clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class OnlineRule : public OperatorsTest {
 protected:
  // Runs `observe` with the second it starts in, early in that second, and
  // gives what it saw once a run began and ended within that one second (a
  // run that crossed into the next one measured 181 s: it is done again,
  // for as long as a busy machine needs to fit one in).
  template <class F>
  json withinOneSecond(F observe) {
    auto end = Clock::now() + std::chrono::minutes(2) * testing_support::Slowdown;
    while (Clock::now() < end) {
      auto now = Clock::now();
      auto into = now - std::chrono::floor<seconds>(now);
      // Past the start of the second, so a fraction is there to be dropped.
      if (into > std::chrono::milliseconds(300) || into < std::chrono::milliseconds(20))
        std::this_thread::sleep_for(seconds(1) - into + std::chrono::milliseconds(30));
      auto second = std::chrono::floor<seconds>(Clock::now());
      json seen = observe(second);
      if (std::chrono::floor<seconds>(Clock::now()) == second) return seen;
    }
    ADD_FAILURE() << "no run stayed within one second";
    return json();
  }
  void addServer(const std::string& id, const std::string& name, const std::string& lastSeen) {
    db->Exec("INSERT INTO servers (id, name, enrolled_at, last_seen_at) VALUES (?, ?, NOW() - INTERVAL 1 DAY, ?)",
             {id, name, lastSeen});
    db->Exec("INSERT INTO account_servers (account_id, server_id) VALUES ('a1', ?)", {id});
  }
};

TEST_F(OnlineRule, ExactlyOneHundredEightySecondsIsOnline) {
  db->Exec("INSERT INTO accounts (id, username, email, password, role) VALUES ('a1', 'acme', 'acme@x', ?, 'manager')",
           {cmd::hashPassword("right horse")});
  std::string token = ok({"portal", "login", "--username=acme"}, "right horse\n").at(0)["token"];
  auto states = [](const json& items) {
    json out = json::object();
    for (const auto& i : items) out[i["name"].get<std::string>()] = i["state"];
    return out;
  };
  // Each command in a second of its own: one run at a time fits in one on a
  // busy machine too.
  auto inOneSecond = [&](auto run) {
    return withinOneSecond([&](Clock::time_point second) {
      db->Exec("DELETE FROM servers");
      addServer("s1", "acme.exact", dbTime(second - seconds(180)));
      addServer("s2", "acme.late", dbTime(second - seconds(181)));
      return run();
    });
  };
  const json both{{"acme.exact", "online"}, {"acme.late", "offline"}};
  EXPECT_EQ(inOneSecond([&] { return states(ok({"fleet", "list"})); }), both);
  EXPECT_EQ(inOneSecond([&] { return states(ok({"portal", "servers", "--session=" + token})); }), both);
  json fleetReport = inOneSecond([&] { return ok({"fleet", "report"}).at(0); });
  EXPECT_EQ(fleetReport["online"], 1);
  EXPECT_EQ(fleetReport["offline"], 1);
}

TEST_F(OnlineRule, SilentForExactlyTheThresholdIsNoAlertYet) {
  // The default threshold: 5 minutes.
  json seen = withinOneSecond([&](Clock::time_point second) {
    db->Exec("DELETE FROM alerts");
    db->Exec("DELETE FROM servers");
    db->Exec("INSERT INTO servers (id, name, enrolled_at, last_seen_at) VALUES"
             " ('s1', 'exact', NOW() - INTERVAL 1 DAY, ?), ('s2', 'late', NOW() - INTERVAL 1 DAY, ?)",
             {dbTime(second - seconds(300)), dbTime(second - seconds(301))});
    ok({"alert", "evaluate"});
    json open = json::array();
    for (const auto& r : db->Query("SELECT s.name, a.kind, a.detail FROM alerts a JOIN servers s ON s.id = a.server_id"
                                   " WHERE a.resolved_at IS NULL ORDER BY s.name"))
      open.push_back({r.Str(0), r.Str(1), r.Str(2)});
    return open;
  });
  EXPECT_EQ(seen, json::array({json::array({"late", "offline", "silent for 5 min"})}));
}

}  // namespace
