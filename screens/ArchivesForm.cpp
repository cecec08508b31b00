/*
 * Edits the settings page's list of PACS archives and ties it to the page's own PACS fields.
 * Before checking or saving, the default archive (when DIMSE) is copied into those fields, so the
 * classic keys hold it. add and remove keep names unique and the list nonempty. save refuses on
 * any fault, then writes the list, then the page, then restricts the defaults file.
 */
#include "screens/ArchivesForm.h"

#include "platform/UserDefaults.h"

namespace screens {

ArchivesForm ArchivesForm::load() { return {pacs::ArchiveList::load(platform::UserDefaults::standard())}; }

void ArchivesForm::showDimse(const pacs::PacsConfig& c, SettingsForm& page) {
  page.serverAETitle = c.serverAETitle;
  page.serverAddress = c.serverAddress;
  page.serverPort = c.serverPort;
  page.queryInformationModel = c.queryInformationModel;
  page.dimseTimeout = c.dimseTimeout;
  page.retrieveMethod = pacs::settingNameOf(c.retrieveMethod);
  page.useTls = c.tls.enabled;
  page.tlsPrivateKeyFile = c.tls.privateKeyFile;
  page.tlsCertificateFile = c.tls.certificateFile;
  page.tlsTrustedCertificatesFile = c.tls.trustedCertificatesFile;
  page.tlsVerifyPeer = c.tls.verifyPeer;
}

pacs::PacsConfig ArchivesForm::dimseOf(const SettingsForm& page) { return pacs::pacsConfigFrom(page.pacsValues()); }

std::size_t ArchivesForm::add(pacs::ArchiveKind kind) {
  std::string name;
  // The empty name forces at least one pass. Counting starts at the archive count plus one and
  // rises past taken names: with three archives and "Archive 4" taken, the new name is "Archive
  // 5".
  for (int n = static_cast<int>(list.archives.size()) + 1; name.empty() || list.find(name); ++n)
    name = "Archive " + std::to_string(n);
  pacs::Archive archive;
  archive.name = name;
  archive.kind = kind;
  // Copies only when a default archive exists.
  if (kind == pacs::ArchiveKind::Dimse && list.defaultArchive()) {
    // This viewer's title and port are the same for every archive.
    archive.dimse.viewerAETitle = list.defaultArchive()->dimse.viewerAETitle;
    archive.dimse.viewerPort = list.defaultArchive()->dimse.viewerPort;
  }
  // A new web archive starts with the scheme already typed.
  if (kind == pacs::ArchiveKind::DicomWeb) archive.web.baseUrl = "https://";
  list.archives.push_back(archive);
  return list.archives.size() - 1;
}

bool ArchivesForm::remove(std::size_t index) {
  // An out-of-range index or a one-archive list is refused, so the list never empties and front()
  // below always exists.
  if (index >= list.archives.size() || list.archives.size() < 2) return false;
  const bool wasDefault = list.archives[index].name == list.defaultName;
  list.archives.erase(list.archives.begin() + static_cast<std::ptrdiff_t>(index));
  if (wasDefault) list.defaultName = list.archives.front().name;
  return true;
}

std::vector<std::string> ArchivesForm::validate() const {
  std::vector<std::string> faults = list.validate();
  for (const auto& archive : list.archives) {
    // The default archive is skipped because its values reach the page's fields and are checked by
    // the page's validate in faultsOf and save.
    if (archive.kind != pacs::ArchiveKind::Dimse || archive.name == list.defaultName) continue;
    const std::string label = "The archive \"" + archive.name + "\": ";
    if (!isValidAETitle(archive.dimse.serverAETitle))
      faults.push_back(label + "the AE title must have 1 to 16 characters, without backslash.");
    if (!isValidHostAddress(archive.dimse.serverAddress))
      faults.push_back(label + "the address must be a host name or an IPv4 address.");
    if (!isValidPort(archive.dimse.serverPort)) faults.push_back(label + "the port must lie between 1 and 65535.");
  }
  return faults;
}

SettingsForm ArchivesForm::withDefaultArchive(SettingsForm page) const {
  const pacs::Archive* first = list.defaultArchive();
  if (first && first->kind == pacs::ArchiveKind::Dimse) {
    showDimse(first->dimse, page);
  } else {
    // The classic keys stay as they are while a web archive is the default.
    showDimse(pacs::pacsConfigFrom(platform::UserDefaults::standard()), page);
  }
  return page;
}

std::vector<std::string> ArchivesForm::faultsOf(SettingsForm page) const {
  // The page's faults come first, followed by those of the list.
  auto faults = withDefaultArchive(std::move(page)).validate();
  for (auto& fault : validate()) faults.push_back(std::move(fault));
  return faults;
}

bool ArchivesForm::save(SettingsForm page) const {
  page = withDefaultArchive(std::move(page));
  // Both checks run before any write, so a fault leaves the list and the page unsaved.
  if (!page.validate().empty() || !validate().empty()) return false;
  auto& d = platform::UserDefaults::standard();
  // The list goes into the defaults before page.save, which then synchronizes them.
  list.store(d);
  if (!page.save()) return false;  // writes the classic keys and synchronizes
  // The file is restricted only after the page was saved.
  pacs::restrictToOwner(d.fileName());
  return true;
}

}  // namespace screens
