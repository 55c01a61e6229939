// Every place the sources mark with cut::Point is cut by some row of the
// tables in this folder: a place added without a row, or a row whose place
// the sources no longer have, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support.hpp"

namespace {

std::set<std::string> placesIn(const std::string& dir, const std::regex& re, const std::string& ext) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string p = e.path().string();
    if (p.size() < ext.size() || p.compare(p.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

TEST(CutPlaces, EveryPlaceOfTheSourcesHasARow) {
  std::string src = testing_support::SourceDir();
  // Places are literal names, so that this can find them.
  auto marked = placesIn(src + "/src", std::regex(R"re(cut::Point\("([a-z0-9_.]+)"\))re"), ".cpp");
  std::set<std::string> named;
  for (const char* ext : {"_test.cpp", ".hpp"}) {
    auto found = placesIn(src + "/tests/e2e/cuts", std::regex(R"re("([a-z0-9_]+\.[a-z0-9_.]+)")re"), ext);
    named.insert(found.begin(), found.end());
  }
  for (const auto& p : marked) EXPECT_TRUE(named.count(p)) << "no row cuts a run at " << p;
  // A row whose place the sources lack is never reached, which its own
  // check (cuts::ExpectCut) fails.
}

}  // namespace
