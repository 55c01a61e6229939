#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config/config.hpp"
#include "support.hpp"

using config::Config;

namespace {
config::Getenv envOf(std::map<std::string, std::string>& m) {
  return [&m](const char* n) -> const char* {
    auto it = m.find(n);
    return it == m.end() ? nullptr : it->second.c_str();
  };
}
}  // namespace

TEST(Config, DefaultsWithoutFileOrEnvironment) {
  std::map<std::string, std::string> env;
  Config c = config::LoadFrom("/nonexistent/tavrion.conf", envOf(env));
  EXPECT_EQ(c.DBHost, "127.0.0.1");
  EXPECT_EQ(c.DBPort, "3306");
  EXPECT_EQ(c.DBUser, "tavrion");
  EXPECT_EQ(c.DBPass, "");
  EXPECT_EQ(c.DBName, "tavrion");
}

TEST(Config, FileRules) {
  testing_support::TempDir t;
  t.write("tavrion.conf",
          "# comment\n"
          "   # indented comment\n"
          "DB_HOST = 10.0.0.5\n"
          "DB_PASS=a=b=c\n"
          "db_user=lower\n"
          "DB_PORT\n"
          "DB_NAME=\"quoted\"\r\n"
          "DB_USER=first\n"
          "DB_USER=second\n"
          "OTHER=x\n");
  std::map<std::string, std::string> env;
  Config c = config::LoadFrom(t.file("tavrion.conf"), envOf(env));
  EXPECT_EQ(c.DBHost, "10.0.0.5");
  EXPECT_EQ(c.DBPass, "a=b=c");
  EXPECT_EQ(c.DBUser, "second");
  EXPECT_EQ(c.DBPort, "3306");
  EXPECT_EQ(c.DBName, "\"quoted\"");
}

TEST(Config, UnicodeSpacesAreWhiteSpace) {
  testing_support::TempDir t;
  // A no-break space before the key and around the value, an em space after "=".
  t.write("tavrion.conf", "\xc2\xa0" "DB_HOST\xc2\xa0=\xe2\x80\x83" "10.0.0.9\xc2\xa0\n");
  std::map<std::string, std::string> env;
  EXPECT_EQ(config::LoadFrom(t.file("tavrion.conf"), envOf(env)).DBHost, "10.0.0.9");
}

TEST(Config, EnvironmentOverridesEvenWhenEmpty) {
  testing_support::TempDir t;
  t.write("tavrion.conf", "DB_PASS=secret\nDB_HOST=filehost\n");
  std::map<std::string, std::string> env{{"TAVRION_DB_PASS", ""}, {"TAVRION_DB_HOST", " spaced "}};
  Config c = config::LoadFrom(t.file("tavrion.conf"), envOf(env));
  EXPECT_EQ(c.DBPass, "");
  EXPECT_EQ(c.DBHost, " spaced ");
}

TEST(Config, FileReadAgainAtEachLoad) {
  testing_support::TempDir t;
  std::map<std::string, std::string> env;
  t.write("tavrion.conf", "DB_NAME=one\n");
  EXPECT_EQ(config::LoadFrom(t.file("tavrion.conf"), envOf(env)).DBName, "one");
  t.write("tavrion.conf", "DB_NAME=two\n");
  EXPECT_EQ(config::LoadFrom(t.file("tavrion.conf"), envOf(env)).DBName, "two");
}

TEST(RootFor, PicksTheFirstDirectory) {
  testing_support::TempDir t;
  std::string a = t.file("quillbar/tavrion"), b = t.file("tavrion");
  // Neither exists: the first candidate.
  EXPECT_EQ(config::FirstDirectory({a, b}), a);
  // The first is a plain file, the second a directory.
  t.write("quillbar/tavrion", "not a dir");
  std::filesystem::create_directories(b);
  EXPECT_EQ(config::FirstDirectory({a, b}), b);
  // Both directories: the first.
  std::filesystem::remove(a);
  std::filesystem::create_directories(a);
  EXPECT_EQ(config::FirstDirectory({a, b}), a);
}
