#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "fake_runner.hpp"
#include "logs/logs.hpp"
#include "planted.hpp"
#include "support.hpp"

namespace {

using testing_support::FakeRunner;
using testing_support::TempDir;

// What `f` threw, or "(no error)".
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

struct Tree {
  TempDir dir;
  logs::Sources where;
  Tree() {
    std::filesystem::create_directories(dir.file("logs"));
    where.Dir = dir.file("logs");
    where.Extras = {{"update", dir.file("fixed/update.log")},
                    {"nginx-error", dir.file("fixed/nginx-error.log")},
                    {"fail2ban", dir.file("fixed/fail2ban.log")}};
    where.Journals = {{"broker", "tavrion-broker"}};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : logs::List(where)) out.push_back(s.Name + (s.Unit.empty() ? ":" + s.Path : "@" + s.Unit));
    return out;
  }
};

TEST(LogSources, ListNamesAndReplacements) {
  Tree t;
  t.dir.write("logs/panel-cron-database-backup.log", "ok\n");
  t.dir.write("logs/Debug.log", "x");
  t.dir.write("logs/.log", "x");
  t.dir.write("logs/notes.txt", "x");
  t.dir.write("logs/broker.log", "hidden by the journal");
  t.dir.write("logs/fail2ban.log", "own");
  t.dir.write("logs/" + std::string(62, 'a') + ".log", "too long a name");
  EXPECT_EQ(t.names(), (std::vector<std::string>{"broker@tavrion-broker", "fail2ban:" + t.dir.file("logs/fail2ban.log"),
                                                 "panel-cron-database-backup:" + t.dir.file("logs/panel-cron-database-backup.log")}));
  t.dir.write("fixed/fail2ban.log", "system");
  t.dir.write("fixed/update.log", "2025-03-01T03:50:12Z update 0.1.9 -> 0.2.0 ok duration=42s\n");
  auto list = logs::List(t.where);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].Name, "fail2ban");
  EXPECT_EQ(list[1].Path, t.dir.file("fixed/fail2ban.log"));
  EXPECT_EQ(list[1].Size, 6);
  EXPECT_EQ(list[3].Name, "update");
  EXPECT_EQ(list[0].Modified, "");  // a journal
  EXPECT_EQ(list[3].Modified.size() >= 20, true) << list[3].Modified;
  EXPECT_EQ(list[3].Modified[10], 'T');

  t.where.Dir = t.dir.file("nowhere");
  EXPECT_EQ(logs::List(t.where).size(), 3u);
}

TEST(LogSources, FindRefusesBadNames) {
  Tree t;
  t.dir.write("logs/app.log", "x");
  EXPECT_EQ(logs::Find(t.where, "app").Path, t.dir.file("logs/app.log"));
  for (const char* bad : {"../app", "logs/app", "..", "App", "", "-app", "app.log", "missing"})
    EXPECT_THROW(logs::Find(t.where, bad), logs::Unknown) << bad;
}

TEST(LogSources, TailAndSearchFilesWithLongLinesAndNulBytes) {
  Tree t;
  std::string longLine(200000, 'L');
  std::string content = "first needle\n" + longLine + " needle\n" + std::string("bin\0ary needle\n", 15) +
                        "plain\nlast needle";
  t.dir.write("logs/app.log", content);
  auto s = logs::Find(t.where, "app");

  auto tail = logs::Tail(t.where, s, 3);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], std::string("bin\0ary needle", 14));
  EXPECT_EQ(tail[2], "last needle");
  EXPECT_EQ(logs::Tail(t.where, s, 5)[1], longLine + " needle");

  // Every matching line comes back as text, numbered; none as a note
  // about binary content.
  auto all = logs::Search(t.where, s, "needle", 100);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], "1:first needle");
  EXPECT_EQ(all[1].size(), logs::maxLineBytes);  // cut, the rest read and dropped
  EXPECT_EQ(all[1].substr(0, 3), "2:L");
  EXPECT_EQ(all[2], std::string("3:bin\0ary needle", 16));
  EXPECT_EQ(all[3], "5:last needle");
  EXPECT_EQ(logs::Search(t.where, s, "needle", 2), (std::vector<std::string>{std::string("3:bin\0ary needle", 16), "5:last needle"}));

  EXPECT_TRUE(logs::Search(t.where, s, "absent", 10).empty());
  // The query is text, never an option.
  t.dir.write("logs/opts.log", "a -v b\n--help\n");
  auto o = logs::Find(t.where, "opts");
  EXPECT_EQ(logs::Search(t.where, o, "-v", 10), std::vector<std::string>{"1:a -v b"});
  EXPECT_EQ(logs::Search(t.where, o, "--help", 10), std::vector<std::string>{"2:--help"});
  EXPECT_EQ(logs::Search(t.where, o, ".*", 10), std::vector<std::string>{});
  EXPECT_EQ(logs::Search(t.where, o, "a\n--help", 10), std::vector<std::string>{});
}

TEST(LogSources, UpdateJournalLines) {
  Tree t;
  t.dir.write("fixed/update.log",
              "2025-03-01T03:50:12Z update 0.1.9 -> 0.2.0 ok duration=42s\n"
              "2025-04-01T03:50:12Z update 0.2.0 -> 0.2.1 FAILED duration=1m7s error=download failed: status 503\n");
  auto s = logs::Find(t.where, "update");
  EXPECT_EQ(logs::Tail(t.where, s, 1),
            std::vector<std::string>{
                "2025-04-01T03:50:12Z update 0.2.0 -> 0.2.1 FAILED duration=1m7s error=download failed: status 503"});
  EXPECT_EQ(logs::Search(t.where, s, " FAILED ", 10).size(), 1u);
  EXPECT_EQ(logs::Search(t.where, s, " FAILED ", 10)[0].substr(0, 2), "2:");
}

TEST(LogSources, JournalThroughTheRunner) {
  Tree t;
  FakeRunner run;
  std::string out;
  for (int i = 1; i <= 5; ++i) out += "2026-01-0" + std::to_string(i) + "T00:00:00+0000 host tavrion[1]: request " + std::to_string(i) + "\n";
  run.on("journalctl", "", out);
  t.where.Run = run.runner();
  auto s = logs::Find(t.where, "broker");
  EXPECT_EQ(logs::Tail(t.where, s, 7).size(), 5u);
  EXPECT_EQ(run.calls().back(), "journalctl -u tavrion-broker --no-pager -o short-iso -n 7");
  auto found = logs::Search(t.where, s, "request", 2);
  EXPECT_EQ(run.calls().back(), "journalctl -u tavrion-broker --no-pager -o short-iso -n 20000");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[1].find("request 5"), std::string::npos);
  EXPECT_TRUE(logs::Search(t.where, s, "REQUEST", 2).empty());

  FakeRunner failing;
  failing.on("journalctl", "", "\n No journal files were found.\n", 1);
  t.where.Run = failing.runner();
  EXPECT_EQ(failure([&] { logs::Tail(t.where, s, 10); }), "journalctl: exit status 1: No journal files were found.");
}

TEST(LogSources, GrepFailureIsAnError) {
  Tree t;
  t.dir.write("logs/app.log", "x\n");
  auto s = logs::Find(t.where, "app");
  std::filesystem::remove(s.Path);
  EXPECT_EQ(failure([&] { logs::Search(t.where, s, "x", 10); }),
            "grep: open " + s.Path + ": no such file or directory");
  EXPECT_EQ(failure([&] { logs::Tail(t.where, s, 10); }), "tail: open " + s.Path + ": no such file or directory");
  // The program's own failure, with what it said.
  t.dir.write("logs/app.log", "x\n");
  FakeRunner failing;
  failing.on("tail", "", "tail: error reading 'standard input': Input/output error\n", 1);
  t.where.Run = failing.runner();
  EXPECT_EQ(failure([&] { logs::Tail(t.where, s, 10); }),
            "tail: exit status 1: tail: error reading 'standard input': Input/output error");
}

// Only regular files are logs: a FIFO under a log's name (which anyone who
// may write the folder can make) is not listed, and a source that is one by
// the time it is read is refused at once, never waited on.
TEST(LogSources, OnlyRegularFilesAreRead) {
  Tree t;
  t.dir.write("logs/app.log", "line\n");
  ASSERT_EQ(::mkfifo(t.dir.file("logs/pipe.log").c_str(), 0644), 0);
  std::filesystem::create_directories(t.dir.file("logs/folder.log"));
  std::filesystem::create_directories(t.dir.file("fixed/nginx-error.log"));
  ASSERT_EQ(::mkfifo(t.dir.file("fixed/fail2ban.log").c_str(), 0644), 0);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"app:" + t.dir.file("logs/app.log"), "broker@tavrion-broker"}));
  EXPECT_THROW(logs::Find(t.where, "pipe"), logs::Unknown);

  // What stands under a listed source's name by the time it is read: no
  // link is followed, nothing but a regular file is read.
  auto s = logs::Find(t.where, "app");
  std::filesystem::remove(s.Path);
  for (const auto& kind : testing_support::plantedKinds()) {
    SCOPED_TRACE(kind.name);
    testing_support::Plant plant(kind, s.Path);
    if (!plant.made()) GTEST_SKIP() << "cannot make a " << kind.name << " here: " << std::strerror(errno);
    EXPECT_EQ(failure([&] { logs::Tail(t.where, s, 10); }), "tail: " + s.Path + " " + kind.said);
    EXPECT_EQ(failure([&] { logs::Search(t.where, s, "root", 10); }), "grep: " + s.Path + " " + kind.said);
  }
}

}  // namespace
