/*
 * Keeps user settings in an INI file through QSettings and answers reads from three layers:
 * per-run overrides first, then the stored file, then registered defaults. The process-wide
 * instance is built lazily under its own mutex, from the path given to setStandardFile, else a
 * non-empty environment variable, else the per-user config location. Setting a new path resets
 * that instance, so the next standard() call opens the new file. Each instance guards its maps and
 * its QSettings with one mutex. The typed getters all read through objectForKey and convert, while
 * the setters write only to the file and leave overrides and defaults alone.
 */
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <cstdlib>

namespace platform {
namespace {
// Guards g_standardFile and g_standard only; each instance locks its own mutex_ for its data.
std::mutex g_standardMutex;
std::string g_standardFile;
std::unique_ptr<UserDefaults> g_standard;  // process-wide: the user defaults store

// The environment variable wins when set and non-empty; a fixed folder under the home directory is
// used when Qt reports no config location.
std::string defaultSettingsFile() {
  if (const char* env = std::getenv("TAVRIN_SETTINGS"); env && *env) return env;
  QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + "/.config/Tavrin";
  return (dir + "/tavrin-viewer.ini").toStdString();
}
}  // namespace

UserDefaults& UserDefaults::standard() {
  const std::lock_guard lock(g_standardMutex);
  if (!g_standard) {
    // An empty g_standardFile means setStandardFile was never called, so the default location is
    // used.
    g_standard = std::make_unique<UserDefaults>(g_standardFile.empty() ? defaultSettingsFile() : g_standardFile);
  }
  return *g_standard;
}

void UserDefaults::setStandardFile(const std::string& path) {
  const std::lock_guard lock(g_standardMutex);
  // Resolved against the current working directory now, so a later change of directory doesn't
  // move the file.
  g_standardFile = QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
  g_standard.reset();
}

UserDefaults::UserDefaults(const std::string& iniFile) {
  const QString file = QString::fromStdString(iniFile);
  // Creates the parent directory first so that QSettings can write the file when it syncs; mkpath
  // also succeeds when the directory already exists.
  QDir().mkpath(QFileInfo(file).absolutePath());
  settings_ = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::registerDefaults(const std::map<std::string, QVariant>& defaults) {
  const std::lock_guard lock(mutex_);
  // Merges rather than replaces: a key registered again takes the new value, and keys missing from
  // this map keep theirs.
  for (const auto& [k, v] : defaults) defaults_[k] = v;
}

void UserDefaults::setVolatileOverride(const std::string& key, const QVariant& value) {
  const std::lock_guard lock(mutex_);
  overrides_[key] = value;
}

std::optional<QVariant> UserDefaults::objectForKey(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  const QString k = QString::fromStdString(key);
  // A key written with setObject but not yet synced is already found here.
  if (settings_->contains(k)) return settings_->value(k);
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string UserDefaults::stringForKey(const std::string& key) const {
  const auto v = objectForKey(key);
  return v ? v->toString().toStdString() : std::string();
}

long long UserDefaults::integerForKey(const std::string& key) const {
  const auto v = objectForKey(key);
  if (!v) return 0;
  bool ok = false;
  // The integer form is tried first, then the double form truncated toward zero; for example a
  // stored "2.7" fails toLongLong and gives 2, and text that is neither gives 0.
  const long long n = v->toLongLong(&ok);
  if (ok) return n;
  const double d = v->toDouble(&ok);
  return ok ? static_cast<long long>(d) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  const auto v = objectForKey(key);
  return v ? v->toDouble() : 0.0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  const auto v = objectForKey(key);
  if (!v) return false;
  // INI files hold text: "true"/"false" as well as numbers.
  const QString s = v->toString().trimmed().toLower();
  // For example " Yes" becomes "yes" and gives true, "2" reaches toLongLong and gives true, and
  // "abc" converts to 0 and gives false.
  if (s == "true" || s == "yes") return true;
  if (s == "false" || s == "no" || s.isEmpty()) return false;
  return v->toLongLong() != 0;
}

std::optional<Date> UserDefaults::dateForKey(const std::string& key) const {
  const auto v = objectForKey(key);
  if (!v) return std::nullopt;
  // toDateTime handles values that already hold a date, such as registered defaults. Text read
  // from the file is parsed as ISO with milliseconds, the form setDate writes.
  QDateTime dt = v->toDateTime();
  if (!dt.isValid()) dt = QDateTime::fromString(v->toString(), Qt::ISODateWithMs);
  if (!dt.isValid()) return std::nullopt;
  return Date(std::chrono::milliseconds(dt.toMSecsSinceEpoch()));
}

void UserDefaults::setObject(const std::string& key, const QVariant& value) {
  const std::lock_guard lock(mutex_);
  // Only the file is written; an override for the same key still wins when the value is read back.
  settings_->setValue(QString::fromStdString(key), value);
}
void UserDefaults::setString(const std::string& key, const std::string& value) {
  setObject(key, QString::fromStdString(value));
}
void UserDefaults::setInteger(const std::string& key, long long value) { setObject(key, value); }
void UserDefaults::setBool(const std::string& key, bool value) { setObject(key, value); }
void UserDefaults::setDate(const std::string& key, Date value) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(value.time_since_epoch()).count();
  // Stored as UTC ISO text with milliseconds, so dateForKey parses back the same millisecond
  // count.
  setObject(key, QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs));
}
void UserDefaults::removeObject(const std::string& key) {
  const std::lock_guard lock(mutex_);
  // After removal, reads fall back to the registered default, if there is one.
  settings_->remove(QString::fromStdString(key));
}

bool UserDefaults::synchronize() {
  const std::lock_guard lock(mutex_);
  settings_->sync();
  // Reports failure through the QSettings status, for example when the file can't be written.
  return settings_->status() == QSettings::NoError;
}

std::string UserDefaults::fileName() const {
  const std::lock_guard lock(mutex_);
  return settings_->fileName().toStdString();
}

}  // namespace platform
