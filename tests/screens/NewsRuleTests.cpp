// When the library list shows the news page.
#include <gtest/gtest.h>

#include "screens/NewsRule.h"
#include "tests/support/Scratch.h"

namespace {

using screens::NewsRule;
using namespace std::chrono_literals;

// One row of the table: the state stored before isDue is asked, and the answer it must give; the
// name becomes the test's name through the generator at the end of the instantiation.
struct NewsCase {
  const char* name;
  std::optional<std::chrono::seconds> sinceLastShowing;  // none: never shown
  std::optional<std::string> storedVersion;
  bool due;
};

class NewsRuleTest : public ::testing::TestWithParam<NewsCase> {};

TEST_P(NewsRuleTest, Decides) {
  const auto& c = GetParam();
  testsupport::ScratchDir dir("tavrin-news");
  platform::UserDefaults defaults(dir.path() + "/settings.ini");
  const auto now = std::chrono::system_clock::now();
  // Only the keys a case supplies are written, so the never-shown, date-only and version-only
  // cases run isDue against partly stored state.
  if (c.sinceLastShowing) defaults.setDate(NewsRule::kDateKey, now - *c.sinceLastShowing);
  if (c.storedVersion) defaults.setString(NewsRule::kVersionKey, *c.storedVersion);
  // The same now both backdates the stored date and is passed to isDue, so sinceLastShowing is
  // exactly the age isDue sees.
  EXPECT_EQ(NewsRule::isDue(defaults, "1.0.4", now), c.due);
}

// 2419200s is 28 × 86400, so the same version is due again at exactly 28 days but not one second
// earlier; a different stored version, or either key missing, makes it due at any age.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewsRuleTest,
    ::testing::Values(NewsCase{"NeverShown", std::nullopt, std::nullopt, true},
                      NewsCase{"SameVersionYesterday", 24h * 1, "1.0.4", false},
                      NewsCase{"SameVersionJustUnder28Days", 2419199s, "1.0.4", false},
                      NewsCase{"SameVersionAt28Days", 2419200s, "1.0.4", true},
                      NewsCase{"NewVersion", 1h, "1.0.3", true},
                      NewsCase{"DateWithoutVersion", 1h, std::nullopt, true},
                      NewsCase{"VersionWithoutDate", std::nullopt, "1.0.4", true}),
    [](const ::testing::TestParamInfo<NewsCase>& info) { return std::string(info.param.name); });

TEST(NewsRule, ShowingStoresDateAndVersion) {
  testsupport::ScratchDir dir("tavrin-news");
  platform::UserDefaults defaults(dir.path() + "/settings.ini");
  const auto now = std::chrono::system_clock::now();
  NewsRule::recordShowing(defaults, "2.0", now);
  EXPECT_EQ(defaults.stringForKey(NewsRule::kVersionKey), "2.0");
  ASSERT_TRUE(defaults.dateForKey(NewsRule::kDateKey));
  EXPECT_LT(std::chrono::abs(*defaults.dateForKey(NewsRule::kDateKey) - now), 1s);
  // One hour after recording, the recorded version is not due while any other version is.
  EXPECT_FALSE(NewsRule::isDue(defaults, "2.0", now + 1h));
  EXPECT_TRUE(NewsRule::isDue(defaults, "2.1", now + 1h));
}

}  // namespace
