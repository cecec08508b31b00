#pragma once
// The archives of the settings page: the list being edited, its checks and
// how it is saved with the rest of the page.
#include <string>
#include <vector>

#include "pacs/Archives.h"
#include "screens/SettingsForm.h"

namespace screens {

struct ArchivesForm {
  pacs::ArchiveList list;

  static ArchivesForm load();

  // A DIMSE archive's values in the page's PACS fields, and back.
  static void showDimse(const pacs::PacsConfig& config, SettingsForm& page);
  static pacs::PacsConfig dimseOf(const SettingsForm& page);

  // Adds an archive of that kind with a fresh name ("Archive 2", ...) and
  // returns its place in the list.
  std::size_t add(pacs::ArchiveKind kind);
  // Removes the archive; the first becomes the default when it was. The
  // last archive stays.
  bool remove(std::size_t index);

  // Messages for what cannot be saved: the list's own, and the titles and
  // addresses of every DIMSE archive.
  std::vector<std::string> validate() const;
  // Every fault of the page saved with these archives.
  std::vector<std::string> faultsOf(SettingsForm page) const;
  // Saves the page with the archives: the classic PACS keys hold the
  // default DIMSE archive; the file is kept private (it may hold
  // passwords). Refuses (false) on a fault.
  bool save(SettingsForm page) const;

 private:
  // The page with the default archive's values in its PACS fields.
  SettingsForm withDefaultArchive(SettingsForm page) const;
};

}  // namespace screens
