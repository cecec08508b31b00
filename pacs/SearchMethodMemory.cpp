/*
 * Remembers, for each PACS, whether the search works hierarchically or relationally, as a string
 * list under one user-defaults key. Each entry begins with a prefix built from host, port and AE
 * title. A lookup takes the first matching entry whose method text is known. An update holds a
 * process-wide lock, removes every entry of that PACS, may append one new entry, and deletes the
 * key when no entries remain.
 */
#include "pacs/SearchMethodMemory.h"

#include <QStringList>
#include <algorithm>
#include <mutex>

#include "platform/UserDefaults.h"

namespace pacs {

namespace {

constexpr const char* kKey = "PacsSearchMethods";

// Entries "host<TAB>port<TAB>AE title<TAB>method": AE titles may hold
// spaces but no control characters.
QString prefixOf(const PacsIdentity& pacs) {
  // Example: host "pacs", port 104 and title "ARCH" give "pacs\t104\tARCH\t"; the trailing tab
  // keeps this PACS from matching entries for "ARCH2".
  return QString::fromStdString(pacs.host) + '\t' + QString::number(pacs.port) + '\t' +
         QString::fromStdString(pacs.aeTitle) + '\t';
}

QStringList storedEntries() {
  const auto value = platform::UserDefaults::standard().objectForKey(kKey);
  // A missing setting reads as an empty list.
  return value ? value->toStringList() : QStringList();
}

// Updates are read-modify-write of one setting: one at a time.
std::mutex& updateLock() {
  static std::mutex lock;
  return lock;
}

void update(const PacsIdentity& pacs, const std::optional<SearchMethod>& method) {
  const std::lock_guard<std::mutex> guard(updateLock());
  const QString prefix = prefixOf(pacs);
  QStringList entries = storedEntries();
  // Every entry for this PACS is removed, duplicates included, so at most one remains afterwards.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const QString& e) { return e.startsWith(prefix); }),
                entries.end());
  if (method) entries.append(prefix + (*method == SearchMethod::Hierarchical ? "hierarchical" : "relational"));
  auto& defaults = platform::UserDefaults::standard();
  if (entries.isEmpty()) {
    defaults.removeObject(kKey);
  } else {
    defaults.setObject(kKey, entries);
  }
}

}  // namespace

std::optional<SearchMethod> SearchMethodMemory::methodFor(const PacsIdentity& pacs) {
  const QString prefix = prefixOf(pacs);
  // Reads take no lock; an entry whose method text is unknown is skipped and the search goes on.
  for (const QString& entry : storedEntries()) {
    if (!entry.startsWith(prefix)) continue;
    const QString method = entry.mid(prefix.size());
    if (method == "hierarchical") return SearchMethod::Hierarchical;
    if (method == "relational") return SearchMethod::Relational;
  }
  return std::nullopt;
}

void SearchMethodMemory::remember(const PacsIdentity& pacs, SearchMethod method) { update(pacs, method); }

void SearchMethodMemory::forget(const PacsIdentity& pacs) { update(pacs, std::nullopt); }

}  // namespace pacs
