#pragma once
// How every window test starts: nothing it does reaches the internet (the
// news address points at a closed loopback port), the tablet's layout, and
// unless a test looks at it, the news page counts as just shown so it stays
// away.
#include <chrono>
#include <cstdlib>

#include "platform/Documents.h"
#include "platform/Idiom.h"
#include "platform/UserDefaults.h"
#include "screens/NewsRule.h"

namespace screenstest {

enum class News { JustShown, Due };

inline void startQuietly(News news = News::JustShown) {
  setenv("TAVRIN_NEWS_URL", "http://127.0.0.1:9/news", 1);
  platform::setIdiom(platform::Idiom::Tablet);
  if (news == News::JustShown)
    screens::NewsRule::recordShowing(platform::UserDefaults::standard(), platform::applicationVersion(),
                                     std::chrono::system_clock::now());
}

}  // namespace screenstest
