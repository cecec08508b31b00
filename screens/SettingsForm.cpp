/*
 * Checks and stores the values of the settings page in the user defaults store. load reads each
 * key into a SettingsForm and normalises the cache mode and the retrieve method. validate collects
 * one message per unacceptable value, using the free check functions and the choice lists. save
 * writes only when validate returns no messages, and it reports the store's synchronize result.
 * pacsValues maps the PACS keys to QVariants from the same fields, with titles and address trimmed
 * as save writes them.
 */
#include "screens/SettingsForm.h"

#include <algorithm>
#include <cctype>

#include "pacs/PacsConfig.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "screens/NewsRule.h"

namespace screens {

namespace {

// Strips only spaces, not tabs or newlines; an empty or all-space string gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  // For "  AB ", first is 2 and the last non-space is 3, so the length is 3 - 2 + 1 = 2 and the
  // result is "AB".
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool isValidIPv4(const std::string& text) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const auto dot = text.find('.', pos);
    const std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The digit and length checks come before stoi, so stoi only ever sees up to three digits.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// After the overall length check, every dot-separated label must have 1 to 63 letters, digits or
// hyphens and must not start or end with a hyphen.
bool isValidHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t pos = 0;
  bool allNumeric = true;
  // Using <= lets the loop look at the label after a final dot; for "a." that label is empty, so
  // the name is rejected.
  while (pos <= text.size()) {
    const auto dot = text.find('.', pos);
    const std::string label = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) allNumeric = false;
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // All digits and dots is meant as an address, and a bad one ("300.1.1.1").
  return !allNumeric;
}

}  // namespace

// The 16-character limit applies after trimming, so "  ABC  " counts as 3. Allowed characters are
// printable ASCII from space to tilde, except backslash.
bool isValidAETitle(const std::string& title) {
  const std::string t = trimmed(title);
  if (t.empty() || t.size() > 16) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '\\'; });
}

bool isValidHostAddress(const std::string& address) { return isValidIPv4(address) || isValidHostName(address); }

bool isValidPort(long long port) { return port >= 1 && port <= 65535; }

// The function-local static is built on the first call and shared after that. Its values are what
// the combo boxes store as item data and what validate accepts.
const std::vector<Choice>& queryInformationModelChoices() {
  static const std::vector<Choice> choices{
      {0, "Patient Root"}, {1, "Study Root"}, {2, "Patient/Study Only"}};
  return choices;
}

const std::vector<Choice>& cacheModeChoices() {
  static const std::vector<Choice> choices{
      {0, "Remove the oldest series"}, {1, "Refuse new series"}, {2, "No limit"}};
  return choices;
}

const std::vector<std::string>& retrieveMethodChoices() {
  static const std::vector<std::string> choices{"C-MOVE", "C-GET", "Automatic"};
  return choices;
}

// Most fields are plain key reads. Peer verification comes from the PACS config built from the
// store, and the news flag comes from NewsRule.
SettingsForm SettingsForm::load() {
  const auto& d = platform::UserDefaults::standard();
  SettingsForm f;
  f.viewerAETitle = d.stringForKey("ViewerAETitle");
  f.viewerPort = d.integerForKey("ViewerPort");
  f.serverAETitle = d.stringForKey("DicomServerAETitle");
  f.serverAddress = d.stringForKey("DicomServerIPAddress");
  f.serverPort = d.integerForKey("DicomServerPort");
  f.queryInformationModel = static_cast<int>(d.integerForKey("DicomServerQueryInformationModel"));
  f.cacheSizeGiB = d.integerForKey("CacheSize");
  // Every value beyond 0 and 1 means "no limit"; the page lists it as 2.
  f.cacheMode = static_cast<int>(d.integerForKey("CacheMode"));
  if (f.cacheMode != 0 && f.cacheMode != 1) f.cacheMode = 2;
  f.restoreOnNextStart = d.boolForKey("RestoreOnNextStart");
  f.dimseTimeout = d.integerForKey("DimseTimeout");
  f.retrieveMethod = d.stringForKey("RetrieveMethod");
  // An empty stored method falls back to C-MOVE, so a store that was never saved still passes
  // validate's method check.
  if (f.retrieveMethod.empty()) f.retrieveMethod = "C-MOVE";
  f.useTls = d.boolForKey("UseTLS");
  f.tlsPrivateKeyFile = d.stringForKey("TLSPrivateKeyFile");
  f.tlsCertificateFile = d.stringForKey("TLSCertificateFile");
  f.tlsTrustedCertificatesFile = d.stringForKey("TLSTrustedCertificatesFile");
  f.tlsVerifyPeer = pacs::pacsConfigFrom(d).tls.verifyPeer;
  f.showNews = NewsRule::isEnabled(d);
  return f;
}

// Numeric and boolean fields go straight into QVariant, and text fields are converted to QString.
// The cache, restore and news values are not included.
std::map<std::string, QVariant> SettingsForm::pacsValues() const {
  const auto text = [](const std::string& value) { return QVariant(QString::fromStdString(value)); };
  return {
      {"ViewerAETitle", text(trimmed(viewerAETitle))},
      {"ViewerPort", viewerPort},
      {"DicomServerAETitle", text(trimmed(serverAETitle))},
      {"DicomServerIPAddress", text(trimmed(serverAddress))},
      {"DicomServerPort", serverPort},
      {"DicomServerQueryInformationModel", queryInformationModel},
      {"DimseTimeout", dimseTimeout},
      {"RetrieveMethod", text(retrieveMethod)},
      {"UseTLS", useTls},
      {"TLSPrivateKeyFile", text(tlsPrivateKeyFile)},
      {"TLSCertificateFile", text(tlsCertificateFile)},
      {"TLSTrustedCertificatesFile", text(tlsTrustedCertificatesFile)},
      {"TLSVerifyPeer", tlsVerifyPeer},
  };
}

// Every failing check appends its own message, so all faults are reported together. An empty
// result is what save requires.
std::vector<std::string> SettingsForm::validate() const {
  std::vector<std::string> faults;
  if (!isValidAETitle(viewerAETitle))
    faults.push_back("The viewer's AE title must have 1 to 16 characters, without backslash.");
  if (!isValidPort(viewerPort)) faults.push_back("The viewer's port must lie between 1 and 65535.");
  if (!isValidAETitle(serverAETitle))
    faults.push_back("The PACS AE title must have 1 to 16 characters, without backslash.");
  // The address is trimmed here. The AE titles are trimmed inside isValidAETitle, so surrounding
  // spaces never cause a fault.
  if (!isValidHostAddress(trimmed(serverAddress)))
    faults.push_back("The PACS address must be a host name or an IPv4 address.");
  if (!isValidPort(serverPort)) faults.push_back("The PACS port must lie between 1 and 65535.");
  const auto known = [](const std::vector<Choice>& choices, int value) {
    return std::any_of(choices.begin(), choices.end(), [value](const Choice& c) { return c.value == value; });
  };
  if (!known(queryInformationModelChoices(), queryInformationModel))
    faults.push_back("The query model must be Patient Root, Study Root or Patient/Study Only.");
  if (cacheSizeGiB < 1 || cacheSizeGiB > kMaxCacheSizeGiB)
    faults.push_back("The cache size must lie between 1 and 65536 GiB.");
  if (!known(cacheModeChoices(), cacheMode)) faults.push_back("The cache mode must be one of the listed choices.");
  if (dimseTimeout < 1 || dimseTimeout > kMaxDimseTimeout)
    faults.push_back("The network timeout must lie between 1 and 3600 seconds.");
  const auto& methods = retrieveMethodChoices();
  if (std::find(methods.begin(), methods.end(), retrieveMethod) == methods.end())
    faults.push_back("The retrieval method must be C-MOVE, C-GET or Automatic.");
  // The key and certificate files are checked only when TLS is on, and the trusted-certificates
  // file only when peer verification is on as well.
  if (useTls) {
    const auto needFile = [&](const std::string& path, const char* what) {
      if (path.empty() || !platform::fileExists(path))
        faults.push_back(std::string("TLS needs ") + what + ": choose an existing PEM file.");
    };
    needFile(tlsPrivateKeyFile, "the viewer's private key");
    needFile(tlsCertificateFile, "the viewer's certificate");
    if (tlsVerifyPeer) needFile(tlsTrustedCertificatesFile, "the PACS's certificate or its CA");
  }
  return faults;
}

// Validation runs again here, so no caller can write a form that validate rejects. The return
// value is that of synchronize, so a failed write also gives false.
bool SettingsForm::save() const {
  if (!validate().empty()) return false;
  auto& d = platform::UserDefaults::standard();
  d.setString("ViewerAETitle", trimmed(viewerAETitle));
  d.setInteger("ViewerPort", viewerPort);
  d.setString("DicomServerAETitle", trimmed(serverAETitle));
  d.setString("DicomServerIPAddress", trimmed(serverAddress));
  d.setInteger("DicomServerPort", serverPort);
  d.setInteger("DicomServerQueryInformationModel", queryInformationModel);
  d.setInteger("CacheSize", cacheSizeGiB);
  d.setInteger("CacheMode", cacheMode);
  d.setBool("RestoreOnNextStart", restoreOnNextStart);
  d.setInteger("DimseTimeout", dimseTimeout);
  d.setString("RetrieveMethod", retrieveMethod);
  d.setBool("UseTLS", useTls);
  d.setString("TLSPrivateKeyFile", tlsPrivateKeyFile);
  d.setString("TLSCertificateFile", tlsCertificateFile);
  d.setString("TLSTrustedCertificatesFile", tlsTrustedCertificatesFile);
  d.setBool("TLSVerifyPeer", tlsVerifyPeer);
  d.setBool(NewsRule::kShowNewsKey, showNews);
  return d.synchronize();
}

}  // namespace screens
