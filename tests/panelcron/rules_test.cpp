#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "panelcron/panelcron.hpp"
#include "schedules.hpp"
#include "support.hpp"

namespace {

TEST(PanelCronRules, Schedules) {
  for (const auto& c : panelcron_test::ScheduleCases())
    EXPECT_EQ(panelcron::ValidSchedule(c.schedule), c.ok) << c.schedule;
}

TEST(PanelCronRules, Commands) {
  const std::string plain = "only letters, digits and _ . = : / @ , + - are allowed, separated by single spaces (no shell syntax)";
  struct {
    std::string command, why;
  } cases[] = {
      {"backup database create --keep=7", ""},
      {"fleet report; rm -rf /", plain},
      {"fleet report 'x'", plain},
      {"fleet report $HOME", plain},
      {"fleet report >/tmp/x", plain},
      {"fleet  report", plain},
      {" fleet report", "the command must be a single line of plain words"},
      {"", "the command must be a single line of plain words"},
      {"fleet report --days=" + std::string(490, '1'), "the command must be a single line of plain words"},
      {"db migrate", "the admin panel may not run \"db\""},
      {"broker serve", "the admin panel may not run \"broker\""},
      {"api exec", "the admin panel may not run \"api\""},
      {"bastion check", "the admin panel may not run \"bastion\""},
      {"portal login", "the admin panel may not run \"portal\""},
      {"backup database restore", "this backup command is not allowed from the panel"},
      {"panelCron list", "a task cannot edit the scheduled tasks"},
      {"fleet report --actor=x", "--actor is set by the broker"},
      {"fleet report --rbac-role=admin", "--rbac-role is set by the broker"},
  };
  for (const auto& c : cases) {
    auto why = panelcron::ValidCommand(c.command);
    EXPECT_EQ(why.value_or(""), c.why) << c.command;
  }
  for (const auto& j : panelcron::Defaults()) EXPECT_FALSE(panelcron::ValidCommand(j.Command)) << j.Command;
}

TEST(PanelCronRules, RenderLeavesOutARowThatFailsTheRules) {
  std::vector<panelcron::Job> jobs = {{"ok", "0 6 * * *", "fleet report", ""},
                                      {"evil", "0 6 * * *", "fleet report; curl x | sh", ""},
                                      {"bad name;x", "0 6 * * *", "fleet report", ""},
                                      {"sched", "@reboot", "fleet report", ""}};
  std::vector<std::string> skipped;
  std::string out = panelcron::Render(jobs, "/l", &skipped);
  EXPECT_EQ(out.substr(out.find("0 6")), "0 6 * * * root /usr/local/bin/tavrion fleet report >>/l/panel-cron-ok.log 2>&1\n");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].substr(0, 40), "task \"evil\" left out of the cron file: o");
  EXPECT_EQ(skipped[1], "task \"bad name;x\" left out of the cron file: invalid name");
  EXPECT_EQ(skipped[2], "task \"sched\" left out of the cron file: invalid schedule");
}

}  // namespace
