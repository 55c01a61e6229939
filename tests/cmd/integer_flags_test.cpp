// Every integer flag of every command reads decimal numbers and nothing
// else. The whole tree is walked, so a command added later is held to the
// same rule without a line here.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <limits>
#include <string>
#include <vector>

#include "cmd/builder.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "operators_fixture.hpp"
#include "support.hpp"
#include "words.hpp"

namespace {

TEST(ParseInteger, DecimalDigitsWithAnOptionalMinus) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"010", 10},  // decimal, not octal
      {"-3", -3},
      {"-0", 0},
      {"9223372036854775807", hi},
      {"-9223372036854775808", lo},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"\t7", std::nullopt},
      {"7\n", std::nullopt},
      {"+5", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
      {"0X10", std::nullopt},
      {"0b11", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"\xef\xbc\x97", std::nullopt},  // a full-width seven
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::parseInteger(c.text), c.want) << '"' << c.text << '"';

  // A range without negatives takes no minus at all, "-0" included.
  EXPECT_EQ(cmd::parseInteger("-0", 0, 10), std::nullopt);
  EXPECT_EQ(cmd::parseInteger("-1", -1, 10), -1);
  EXPECT_EQ(cmd::parseInteger("11", 0, 10), std::nullopt);
  EXPECT_EQ(cmd::parseInteger("-2", -1, 10), std::nullopt);
}

struct IntegerFlag {
  std::vector<std::string> words;  // the command
  std::string flag;                // "--days"
};

void collect(const CLI::App& app, std::vector<std::string>& words, std::vector<IntegerFlag>& out) {
  for (const CLI::Option* o : app.get_options()) {
    std::string type = o->get_type_name();
    if (o->get_positional() || type.substr(0, type.find(':')) != "INT") continue;
    for (const auto& l : o->get_lnames()) out.push_back({words, "--" + l});
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    words.push_back(sub->get_name());
    collect(*sub, words, out);
    words.pop_back();
  }
}

std::vector<IntegerFlag> integerFlags() {
  auto root = cmd::makeRoot();
  cmd::addAll(*root, cmd::rootCommands(), nullptr);
  std::vector<IntegerFlag> out;
  std::vector<std::string> words;
  collect(*root, words, out);
  return out;
}

// Through the program: each integer flag with a value that is no decimal
// number fails the run as a flag error naming the flag and the value; a
// decimal value, negative included, reads. The unknown flag after it keeps
// every command from running, daemons included, should a value slip through.
TEST(IntegerFlags, EveryCommandTakesDecimalNumbersOnly) {
  auto flags = integerFlags();
  // The walk sees the tree: a few flags known to be integers are among them.
  auto has = [&](const std::string& words, const std::string& flag) {
    for (const auto& f : flags)
      if (joined(f.words) == words && f.flag == flag) return true;
    return false;
  };
  ASSERT_TRUE(has("package create", "--max-servers"));
  ASSERT_TRUE(has("audit prune", "--days"));

  const std::string stop = "--no-command-has-this-flag";
  for (const IntegerFlag& f : flags) {
    SCOPED_TRACE(joined(f.words) + " " + f.flag);
    for (const char* bad : {"0x10", " 7", "7 ", "+5", "1e3", "1.5", "", "-", "99999999999999999999"}) {
      std::vector<std::string> args = f.words;
      args.insert(args.end(), {"--output=json", f.flag + "=" + bad, stop});
      auto r = testing_support::RunTavrion(args);
      EXPECT_EQ(r.exitCode, 1) << '"' << bad << '"';
      auto env = testing_support::Envelope(r);
      EXPECT_EQ(env["errors"]["key"], "unexpected_error") << r.out;
      EXPECT_EQ(env["errors"]["msg"], "Could not convert: " + f.flag + " = " + bad) << r.out;
    }
    for (const char* good : {"16", "010", "-3"}) {
      std::vector<std::string> args = f.words;
      args.insert(args.end(), {"--output=json", f.flag + "=" + good, stop});
      auto r = testing_support::RunTavrion(args);
      std::string msg = testing_support::Envelope(r)["errors"]["msg"];
      EXPECT_NE(msg.find(stop), std::string::npos) << good << ": " << r.out;
    }
  }
}

using IntegerFlagValues = OperatorsTest;

// The message of a run refused by the flag parser (--output=json first, so
// that it answers an envelope).
std::string flagError(std::vector<std::string> args) {
  args.insert(args.begin(), "--output=json");
  auto r = testing_support::RunTavrion(args);
  EXPECT_EQ(r.exitCode, 1);
  auto env = testing_support::Envelope(r);
  EXPECT_EQ(env["errors"]["key"], "unexpected_error") << r.out;
  return env["errors"]["msg"];
}

// The value that reads is the decimal one: "010" is ten, and a refused
// value leaves nothing behind.
TEST_F(IntegerFlagValues, ReadAsDecimalAndStored) {
  auto items = ok({"package", "create", "--name=decimal", "--max-servers=010", "--disk-mb=0", "--max-operators=-0"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["max_servers"], 10);
  EXPECT_EQ(items[0]["max_operators"], 0);

  EXPECT_EQ(flagError({"package", "create", "--name=hex", "--max-servers=0x10"}),
            "Could not convert: --max-servers = 0x10");
  EXPECT_EQ(flagError({"package", "create", "--name=hex", "--disk-mb=+5"}), "Could not convert: --disk-mb = +5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages WHERE name = 'hex'"), 0);

  db->Exec("INSERT INTO audit_log (at, actor, action) VALUES (NOW() - INTERVAL 400 DAY, 'cli', 'old.row')");
  EXPECT_EQ(flagError({"audit", "prune", "--days=0x10"}), "Could not convert: --days = 0x10");
  EXPECT_EQ(flagError({"audit", "prune", "--days= 7"}), "Could not convert: --days =  7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'old.row'"), 1);
}

}  // namespace
