#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <thread>

#include "cmd/frame.hpp"
#include "core/text/list_writer.hpp"
#include "support.hpp"

using cmd::json;
using testing_support::RunTavrion;

TEST(Envelope, MapItemKeyOrderAndEscaping) {
  json item = text::ParseJSONOrThrow(R"({"updated_at": 2, "name": "a<b", "state": "x", "id": "7", "created_at": 1, "b": 0,
                               "nested": {"z": "&", "a": [">"]}})");
  EXPECT_EQ(cmd::encodeSuccess("thing", {item}),
            "{\n"
            "  \"success\": true,\n"
            "  \"results\": {\n"
            "    \"thing\": [\n"
            "      {\n"
            "        \"id\": \"7\",\n"
            "        \"b\": 0,\n"
            "        \"name\": \"a\\u003cb\",\n"
            "        \"nested\": {\n"
            "          \"a\": [\n"
            "            \"\\u003e\"\n"
            "          ],\n"
            "          \"z\": \"\\u0026\"\n"
            "        },\n"
            "        \"state\": \"x\",\n"
            "        \"created_at\": 1,\n"
            "        \"updated_at\": 2\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
}

TEST(Envelope, EmptyListAndPlainItems) {
  EXPECT_EQ(cmd::encodeSuccess("audit", {}), "{\n  \"success\": true,\n  \"results\": {\n    \"audit\": []\n  }\n}\n");
  // Items that are not maps are written as they are: no escaping.
  EXPECT_EQ(cmd::encodeSuccess("x", {json("<&>"), json(3)}),
            "{\n  \"success\": true,\n  \"results\": {\n    \"x\": [\n      \"<&>\",\n      3\n    ]\n  }\n}\n");
  // A map item with no keys.
  EXPECT_EQ(cmd::encodeSuccess("x", {json::object()}),
            "{\n  \"success\": true,\n  \"results\": {\n    \"x\": [\n      {}\n    ]\n  }\n}\n");
}

TEST(Envelope, RecordsKeepTheirOrder) {
  cmd::ordered_json rec;
  rec["zeta"] = "<";
  rec["alpha"] = 1;
  EXPECT_EQ(cmd::encodeRecords("r", {rec}),
            "{\n  \"success\": true,\n  \"results\": {\n    \"r\": [\n      {\n        \"zeta\": \"<\",\n"
            "        \"alpha\": 1\n      }\n    ]\n  }\n}\n");
}

TEST(Envelope, FailureLeavesMessageUnescaped) {
  EXPECT_EQ(cmd::encodeFailure(AppError("validation_error", "bad_name", "name <x> & \"y\"")),
            "{\n  \"success\": false,\n  \"errors\": {\n    \"code\": \"validation_error\",\n"
            "    \"key\": \"bad_name\",\n    \"msg\": \"name <x> & \\\"y\\\"\"\n  }\n}\n");
}

// A list written as text while it is read gives the bytes the envelope
// writes for the same items as values.
TEST(Envelope, ListWrittenAsTextMatchesItemsAsValues) {
  auto write = [](const std::vector<json>& items) {
    text::ListWriter w;
    for (const json& item : items) {
      w.BeginItem();
      for (auto& [k, v] : item.items()) {
        if (v.is_null()) w.Null(k);
        else if (v.is_string()) w.Str(k, v.get<std::string>());
        else if (v.is_number_integer()) w.Int(k, v.get<int64_t>());
        else if (v.is_number()) w.Double(k, v.get<double>());
        else {
          w.BeginStrings(k);
          for (auto& e : v) w.String(e.get<std::string>());
          w.EndStrings();
        }
      }
      w.EndItem();
    }
    return cmd::encodeSuccessList("server", std::move(w).Finish());
  };
  // Keys in byte order here: "state" would come last in both.
  std::vector<std::vector<json>> cases = {
      {},
      {json::object()},
      {json{{"a", nullptr}, {"b", "x<y>&z \u2028 \t\"q\""}, {"c", -7}, {"d", 60.0}, {"e", 0.5}, {"f", 1e21}},
       json{{"tags", json::array()}},
       json{{"tags", {"web", "<eu>"}}, {"z", ""}}},
  };
  for (const auto& items : cases) EXPECT_EQ(write(items), cmd::encodeSuccess("server", items)) << json(items).dump();
  text::ListWriter w;
  w.BeginItem();
  EXPECT_THROW(w.Double("v", NAN), text::UnencodableError);
}

TEST(Envelope, UnencodableValueGivesNothing) {
  EXPECT_EQ(cmd::encodeSuccess("x", {json{{"v", NAN}}}), "");
}

namespace {
std::vector<std::string> linesFrom(const std::string& input, std::size_t n) {
  // The reader may stop early; the writer then sees EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread w([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t k = ::write(p[1], input.data() + off, input.size() - off);
      if (k <= 0) break;
      off += static_cast<std::size_t>(k);
    }
    ::close(p[1]);
  });
  auto lines = cmd::readStdinLines(n, p[0]);
  ::close(p[0]);
  w.join();
  return lines;
}
}  // namespace

TEST(ReadStdinLines, TrimsPadsAndStops) {
  using V = std::vector<std::string>;
  EXPECT_EQ(linesFrom("  word  \r\n", 2), (V{"word", ""}));
  EXPECT_EQ(linesFrom("a\nb\nc\n", 2), (V{"a", "b"}));
  EXPECT_EQ(linesFrom("last-without-newline", 1), (V{"last-without-newline"}));
  EXPECT_EQ(linesFrom("", 3), (V{"", "", ""}));
  EXPECT_EQ(linesFrom("x\n", 0), V{});
  // A line longer than 64 KiB stops the reading.
  EXPECT_EQ(linesFrom("ok\n" + std::string(70000, 'a') + "\nlater\n", 3), (V{"ok", "", ""}));
  EXPECT_EQ(linesFrom(std::string(65535, 'b') + "\n", 1)[0].size(), 65535u);
  EXPECT_EQ(linesFrom(std::string(65536, 'b') + "\n", 1)[0].size(), 65536u);
  EXPECT_EQ(linesFrom(std::string(65536, 'b') + "\r\n", 1)[0].size(), 65536u);
  EXPECT_EQ(linesFrom(std::string(65537, 'b') + "\nlater\n", 2), (V{"", ""}));
}

TEST(Program, StreamsInEachMode) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    bool out, err;       // whether anything appears on each stream
    std::string inOut;   // text expected in stdout, when set
    std::string inErr;   // text expected in stderr, when set
  } cases[] = {
      {{"version"}, 0, true, false, "tavrion version 0.2.0\n", ""},
      {{"--version"}, 0, true, false, "tavrion version 0.2.0", ""},
      {{"-v"}, 0, true, false, "tavrion version 0.2.0", ""},
      {{"version", "--output=JSON"}, 1, false, true, "", "Error: --output must be \"text\" or \"json\"\n"},
      {{"version", "--output=json", "ignored", "words"}, 0, true, false, "\"version\": \"0.2.0\"", ""},
      {{"bogus"}, 1, false, true, "", "Error: "},
      // A word that names no command is always text.
      {{"--output=json", "bogus"}, 1, false, true, "", "Error: "},
      // A bad flag after --output=json is JSON; before it, text.
      {{"--output=json", "version", "--bogus"}, 1, true, false, "\"unknown_error\"", ""},
      {{"version", "--bogus", "--output=json"}, 1, false, true, "", "Error: "},
      // Exact long names only.
      {{"version", "--OUTPUT=json"}, 1, false, true, "", "Error: "},
      {{"version", "--out=json"}, 1, false, true, "", "Error: "},
      {{"help"}, 0, true, false, "version", ""},
      // An empty value never swallows the next argument.
      {{"version", "--actor=", "--output=json"}, 0, true, false, "\"version\": \"0.2.0\"", ""},
      {{"version", "--output="}, 1, false, true, "", "Error: --output must be"},
  };
  for (const auto& c : cases) {
    auto r = RunTavrion(c.args);
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.exitCode, c.exit) << label;
    EXPECT_EQ(!r.out.empty(), c.out) << label << r.out;
    EXPECT_EQ(!r.err.empty(), c.err) << label << r.err;
    if (!c.inOut.empty()) {
      EXPECT_NE(r.out.find(c.inOut), std::string::npos) << label << r.out;
    }
    if (!c.inErr.empty()) {
      EXPECT_NE(r.err.find(c.inErr), std::string::npos) << label << r.err;
    }
  }
}

TEST(Program, UnknownFlagIsUnexpectedError) {
  auto r = RunTavrion({"--output=json", "version", "--nope=1"});
  auto env = testing_support::Envelope(r);
  EXPECT_EQ(env["success"], false);
  EXPECT_EQ(env["errors"]["code"], "unknown_error");
  EXPECT_EQ(env["errors"]["key"], "unexpected_error");
  EXPECT_EQ(r.exitCode, 1);
}

TEST(Program, CompletionScript) {
  auto r = RunTavrion({"completion", "bash"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("complete -F _tavrion tavrion"), std::string::npos);
  // Hidden flags are not offered.
  EXPECT_EQ(r.out.find("--rbac-role"), std::string::npos);
}
