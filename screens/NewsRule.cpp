/*
 * Decides from the stored settings whether the news are turned on and whether they are due to be
 * shown, and records each showing. Call isDue before showing and recordShowing after it.
 */
#include "screens/NewsRule.h"

namespace screens {

bool NewsRule::isEnabled(const platform::UserDefaults& defaults) {
  const auto value = defaults.objectForKey(kShowNewsKey);
  // An absent key counts as on; only a stored false turns the news off.
  return !value || value->toBool();
}

bool NewsRule::isDue(const platform::UserDefaults& defaults, const std::string& applicationVersion,
                     platform::Date now) {
  const auto date = defaults.dateForKey(kDateKey);
  // Due when no showing was ever recorded or when at least kInterval has passed since the last
  // one.
  if (!date || now - *date >= kInterval) return true;
  const auto version = defaults.objectForKey(kVersionKey);
  // Otherwise due only when the stored version is missing or differs from this application's
  // version.
  return !version || version->toString().toStdString() != applicationVersion;
}

void NewsRule::recordShowing(platform::UserDefaults& defaults, const std::string& applicationVersion,
                             platform::Date now) {
  // Both keys are written, so isDue stays false until kInterval passes or the version changes.
  defaults.setDate(kDateKey, now);
  defaults.setString(kVersionKey, applicationVersion);
}

}  // namespace screens
