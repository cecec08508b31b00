#pragma once
#include <chrono>
#include <string>

#include "platform/UserDefaults.h"

namespace screens {

// When the library list shows the news page: never shown before, 28 days or
// more since the last showing, or another application version since then.
class NewsRule {
 public:
  static constexpr const char* kVersionKey = "LastAppVersionNewsWereViewed";
  static constexpr const char* kDateKey = "LastDateNewsWhereViewed";
  static constexpr std::chrono::seconds kInterval{2419200};
  // The setting that turns the news off (hospital networks may forbid
  // requests nobody asked for). On unless set to false.
  static constexpr const char* kShowNewsKey = "ShowNews";

  static bool isEnabled(const platform::UserDefaults& defaults);

  static bool isDue(const platform::UserDefaults& defaults, const std::string& applicationVersion,
                    platform::Date now);
  // Remembers a showing.
  static void recordShowing(platform::UserDefaults& defaults, const std::string& applicationVersion,
                            platform::Date now);
};

}  // namespace screens
