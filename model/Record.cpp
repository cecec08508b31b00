/*
 * Holds a record's attribute values in slots that follow its entity's attribute order, filled at
 * construction with each attribute's default. Every accessor takes the shared recursive mutex;
 * setters mark the record dirty and tell its context, if it has one, while still holding that
 * lock. Name lookups throw std::out_of_range for unknown attributes, slot access through at() for
 * bad slots.
 */
#include "model/Record.h"

#include <stdexcept>

#include "model/ManagedObjectContext.h"

namespace model {

Record::Record(const EntityDescription& entity)
    : lock_(std::make_shared<std::recursive_mutex>()),
      entity_(&entity),
      values_(entity.attributes.size()) {
  for (size_t i = 0; i < values_.size(); ++i) values_[i] = entity.attributes[i].defaultValue;
}

std::int64_t Record::objectID() const {
  const std::lock_guard g(lock());
  return objectID_;
}

ManagedObjectContext* Record::managedObjectContext() const {
  const std::lock_guard g(lock());
  return context_;
}

bool Record::isDeleted() const {
  const std::lock_guard g(lock());
  return deleted_;
}

Value Record::getValue(int slot) const {
  const std::lock_guard g(lock());
  return values_.at(static_cast<size_t>(slot));
}

void Record::setValue(int slot, Value value) {
  const std::lock_guard g(lock());
  values_.at(static_cast<size_t>(slot)) = std::move(value);
  markChanged();
}

// The lock is taken again inside setValue's lock, which works because the mutex is recursive;
// context_ is null until the record joins a context, and then no notification is sent.
void Record::markChanged() {
  const std::lock_guard g(lock());
  dirty_ = true;
  if (context_) context_->recordDidChange(*this);
}

Value Record::valueForKey(const std::string& key) const {
  const int slot = entity_->indexOf(key);
  if (slot < 0) throw std::out_of_range("unknown attribute " + key);
  return getValue(slot);
}

void Record::setValueForKey(const std::string& key, Value value) {
  const int slot = entity_->indexOf(key);
  if (slot < 0) throw std::out_of_range("unknown attribute " + key);
  setValue(slot, std::move(value));
}

}  // namespace model
