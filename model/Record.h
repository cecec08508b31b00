#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/ManagedObjectModel.h"
#include "model/Value.h"

namespace model {

class ManagedObjectContext;

// A record of the store: typed attribute slots, each possibly absent, plus
// the bookkeeping the context needs (identity, pending insert/update/delete).
// Every accessor takes the record's lock; once the record joins a context
// that is the context's data lock, so worker threads and the main thread
// never race on a value.
class Record {
 public:
  virtual ~Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const EntityDescription& entity() const { return *entity_; }
  std::int64_t objectID() const;
  ManagedObjectContext* managedObjectContext() const;
  bool isDeleted() const;
  std::recursive_mutex& lock() const { return *lock_; }

  // Generic access by attribute name (for sorting and tests).
  Value valueForKey(const std::string& key) const;
  void setValueForKey(const std::string& key, Value value);

 protected:
  Record(const EntityDescription& entity);

  Value getValue(int slot) const;
  void setValue(int slot, Value value);
  void markChanged();
  std::shared_ptr<std::recursive_mutex> lockPointer() const { return lock_; }

  template <class T>
  std::optional<T> get(int slot) const;
  template <class T>
  void set(int slot, const std::optional<T>& value);

 private:
  friend class ManagedObjectContext;
  friend class PersistentStore;
  friend class Series;

  std::shared_ptr<std::recursive_mutex> lock_;
  const EntityDescription* entity_;
  std::vector<Value> values_;
  ManagedObjectContext* context_ = nullptr;
  std::int64_t objectID_ = 0;
  bool pendingInsert_ = false;
  bool dirty_ = false;
  bool deleted_ = false;
};

template <class T>
std::optional<T> Record::get(int slot) const {
  const Value v = getValue(slot);
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) {
    if (auto* p = std::get_if<std::int64_t>(&v)) return static_cast<T>(*p);
    if (auto* d = std::get_if<double>(&v)) return static_cast<T>(*d);
    if (auto* b = std::get_if<bool>(&v)) return static_cast<T>(*b);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (auto* d = std::get_if<double>(&v)) return static_cast<T>(*d);
    if (auto* p = std::get_if<std::int64_t>(&v)) return static_cast<T>(*p);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* p = std::get_if<std::int64_t>(&v)) return *p != 0;
    return std::nullopt;
  } else {
    if (auto* p = std::get_if<T>(&v)) return *p;
    return std::nullopt;
  }
}

template <class T>
void Record::set(int slot, const std::optional<T>& value) {
  if (!value) {
    setValue(slot, std::monostate{});
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) {
    setValue(slot, static_cast<std::int64_t>(*value));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    setValue(slot, static_cast<double>(*value));
  } else {
    setValue(slot, *value);
  }
}

}  // namespace model

// Declares a typed optional attribute: name() and setName().
#define TAVRIN_ATTRIBUTE(Type, name, Setter)                                          \
  std::optional<Type> name() const { return get<Type>(attr::name); }                 \
  void Setter(const std::optional<Type>& value) { set<Type>(attr::name, value); }
