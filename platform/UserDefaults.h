#pragma once
#include <QVariant>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QSettings;

namespace platform {

using Date = std::chrono::system_clock::time_point;

// The user defaults store: persistent key/value settings with registered
// fallback values. Thread-safe; values are read at the moment of use.
class UserDefaults {
 public:
  // The process-wide store. Its file is chosen by setStandardFile() (from
  // --settings), else TAVRIN_SETTINGS, else the per-user default location.
  static UserDefaults& standard();
  static void setStandardFile(const std::string& path);

  explicit UserDefaults(const std::string& iniFile);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  void registerDefaults(const std::map<std::string, QVariant>& defaults);
  // Values that win over stored ones for this run only and are never
  // written (command-line overrides).
  void setVolatileOverride(const std::string& key, const QVariant& value);

  // The override, else the stored value, else the registered default, else none.
  std::optional<QVariant> objectForKey(const std::string& key) const;
  std::string stringForKey(const std::string& key) const;   // "" when absent
  long long integerForKey(const std::string& key) const;    // 0 when absent or not a number
  double doubleForKey(const std::string& key) const;        // 0 when absent
  bool boolForKey(const std::string& key) const;            // false when absent
  std::optional<Date> dateForKey(const std::string& key) const;

  void setObject(const std::string& key, const QVariant& value);
  void setString(const std::string& key, const std::string& value);
  void setInteger(const std::string& key, long long value);
  void setBool(const std::string& key, bool value);
  void setDate(const std::string& key, Date value);
  void removeObject(const std::string& key);

  // Writes pending changes to disk and reads changes made by others.
  bool synchronize();
  std::string fileName() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<QSettings> settings_;
  std::map<std::string, QVariant> defaults_;
  std::map<std::string, QVariant> overrides_;
};

}  // namespace platform
