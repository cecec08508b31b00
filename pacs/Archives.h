#pragma once
// The archives the viewer knows: several, each by DIMSE or by DICOMweb, one
// of them the default. They live in the settings file.
#include <optional>
#include <string>
#include <vector>

#include "pacs/PacsConfig.h"
#include "pacs/Outcome.h"

namespace platform {
class UserDefaults;
}

namespace pacs {

enum class ArchiveKind { Dimse, DicomWeb };
enum class WebAuthentication { None, Basic, Bearer };

// An archive on the web: QIDO-RS and WADO-RS under one base URL.
struct WebArchiveConfig {
  std::string baseUrl;  // e.g. "https://pacs.example.org/dicom-web"
  WebAuthentication authentication = WebAuthentication::None;
  std::string userName;
  std::string password;  // secret: never logged or shown
  std::string token;     // secret: a bearer token
  // PEM certificates trusted besides the system's (the archive's own or its CA).
  std::string trustedCertificatesFile;
  // Seconds the archive may stay silent before a request gives up.
  int timeoutSeconds = 60;
  // Plain http to a host that is not this computer.
  bool allowUnencrypted = false;
};

struct Archive {
  std::string name;
  ArchiveKind kind = ArchiveKind::Dimse;
  PacsConfig dimse;
  WebArchiveConfig web;
};

const char* kindName(ArchiveKind kind);  // "DIMSE", "DICOMweb"

// All archives in the order of the settings and the name of the default.
// The default DIMSE archive keeps its values in the classic PACS settings
// ("DicomServerIPAddress", ...), so that a settings file of an earlier
// release is archive 1 as it is, and command-line overrides of those keys
// reach the default archive.
struct ArchiveList {
  std::vector<Archive> archives;
  std::string defaultName;

  // The archive of that name; the default for an empty name.
  const Archive* find(const std::string& name) const;
  const Archive* defaultArchive() const;
  // The default first, then the others in their order.
  std::vector<Archive> defaultFirst() const;
  // Messages for what cannot be saved (empty or repeated names, a web
  // archive without a valid URL, plain http to another computer without
  // the archive's permission, ...).
  std::vector<std::string> validate() const;

  static ArchiveList load(const platform::UserDefaults& defaults);
  // Writes the list (the default DIMSE archive also into the classic keys)
  // and keeps the settings file readable by its owner only, as it may hold
  // passwords. Does not synchronize.
  void store(platform::UserDefaults& defaults) const;
};

// Writes the list of archives on the first start of this release: the PACS
// of the earlier settings becomes archive 1, the default. Returns whether it
// wrote anything.
bool migrateArchiveSettings(platform::UserDefaults& defaults);

// The settings that reach the default archive's values when it is a
// DICOMweb archive, for overrides of one run (tavrin-cli --set): "Archive"
// and the value's name in the list ("ArchiveURL", "ArchiveAuthentication"
// (None, Basic or Bearer), "ArchiveUserName", "ArchivePassword",
// "ArchiveToken", "ArchiveTrustedCertificatesFile", "ArchiveTimeout"
// (seconds), "ArchiveAllowUnencrypted" (true or false)). A default DIMSE
// archive takes the classic keys instead. These keys are never stored.
const std::vector<std::string>& defaultWebArchiveKeys();
// Whether the key's value is a password or token (never echoed or logged).
bool isSecretArchiveKey(const std::string& key);
// Why the value cannot be given to that key; empty when it can. Never
// quotes a secret.
std::string defaultWebArchiveValueFault(const std::string& key, const std::string& value);

// Makes a settings file readable and writable by its owner only.
void restrictToOwner(const std::string& path);

// The default name of the first archive.
constexpr const char* kFirstArchiveName = "PACS";

}  // namespace pacs

namespace pacs {
// "localhost", 127.0.0.0/8 or ::1: plain http never leaves this computer.
bool isLoopbackHost(const std::string& host);
// Why a web archive's address may not be used as it is (empty: it may).
std::string webAddressFault(const WebArchiveConfig& web);
}  // namespace pacs
