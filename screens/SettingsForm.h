#pragma once
#include <QVariant>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace screens {

// Checks of the settings page.
// An AE title: 1 to 16 characters of the DICOM default repertoire without
// control characters and backslash; leading and trailing spaces do not count.
bool isValidAETitle(const std::string& title);
// A dotted IPv4 address or a host name (letters, digits, hyphens, labels of
// at most 63 characters, at most 253 in all).
bool isValidHostAddress(const std::string& address);
bool isValidPort(long long port);

// Choices of "DicomServerQueryInformationModel" and "CacheMode" with their
// labels, in the order the page lists them.
struct Choice {
  int value;
  const char* label;
};
const std::vector<Choice>& queryInformationModelChoices();
const std::vector<Choice>& cacheModeChoices();
// The values of "RetrieveMethod", in the order the page lists them.
const std::vector<std::string>& retrieveMethodChoices();

// The values of the settings page, read from and written to the user
// defaults store.
struct SettingsForm {
  std::string viewerAETitle;
  long long viewerPort = 0;
  std::string serverAETitle;
  std::string serverAddress;
  long long serverPort = 0;
  int queryInformationModel = 0;
  long long cacheSizeGiB = 0;
  int cacheMode = 0;
  bool restoreOnNextStart = false;
  long long dimseTimeout = 0;
  std::string retrieveMethod = "C-MOVE";
  bool useTls = false;
  std::string tlsPrivateKeyFile;
  std::string tlsCertificateFile;
  std::string tlsTrustedCertificatesFile;
  bool tlsVerifyPeer = true;
  bool showNews = true;

  // Limits of the numeric values.
  static constexpr long long kMaxCacheSizeGiB = 65536;
  static constexpr long long kMaxDimseTimeout = 3600;

  static SettingsForm load();
  // The PACS values by their settings keys (what the page shows; for the
  // archive value built from them).
  std::map<std::string, QVariant> pacsValues() const;
  // Messages for every value that is not acceptable (empty: all good).
  std::vector<std::string> validate() const;
  // Writes every value (titles and address trimmed) and saves the store.
  // Refuses (false) when validate() finds a fault.
  bool save() const;
};

}  // namespace screens
