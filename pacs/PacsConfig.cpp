/*
 * Builds a PacsConfig from settings reached through a key lookup. Small helpers read each field
 * and give a default when a value is unset. Two more overloads wrap a settings store and a plain
 * map as that lookup, so both go through the same field rules.
 */
#include "pacs/PacsConfig.h"

#include "pacs/CharacterSets.h"
#include "platform/UserDefaults.h"

namespace pacs {

namespace {

std::string text(const SettingLookup& setting, const char* key) {
  const auto value = setting(key);
  return value ? value->toString().toStdString() : std::string();
}

// Text with non-ASCII characters becomes empty, so the field reads as unset.
std::string asciiText(const SettingLookup& setting, const char* key) {
  std::string value = text(setting, key);
  return isAscii(value) ? value : std::string();
}

// An unset key gives the fallback, but a value that is set and does not convert to an integer
// gives 0.
long long number(const SettingLookup& setting, const char* key, long long fallback = 0) {
  const auto value = setting(key);
  if (!value) return fallback;
  bool ok = false;
  const long long n = value->toLongLong(&ok);
  return ok ? n : 0;
}

bool flag(const SettingLookup& setting, const char* key, bool fallback) {
  const auto value = setting(key);
  return value ? value->toBool() : fallback;
}

}  // namespace

PacsConfig pacsConfigFrom(const SettingLookup& setting) {
  PacsConfig config;
  config.serverAddress = asciiText(setting, "DicomServerIPAddress");
  config.serverPort = static_cast<unsigned int>(number(setting, "DicomServerPort"));
  config.serverAETitle = asciiText(setting, "DicomServerAETitle");
  config.viewerAETitle = asciiText(setting, "ViewerAETitle");
  config.viewerPort = static_cast<unsigned int>(number(setting, "ViewerPort"));
  config.queryInformationModel = static_cast<int>(number(setting, "DicomServerQueryInformationModel"));
  const long long timeout = number(setting, "DimseTimeout");
  // A timeout that is zero, negative, unconvertible or unset takes the struct's default of 60
  // seconds; for example, "-5" becomes 60.
  config.dimseTimeout = timeout > 0 ? static_cast<int>(timeout) : PacsConfig{}.dimseTimeout;
  // An empty or unrecognised method name falls back to Move.
  config.retrieveMethod = retrieveMethodNamed(text(setting, "RetrieveMethod")).value_or(RetrieveMethod::Move);
  config.tls.enabled = flag(setting, "UseTLS", false);
  config.tls.privateKeyFile = text(setting, "TLSPrivateKeyFile");
  config.tls.certificateFile = text(setting, "TLSCertificateFile");
  config.tls.trustedCertificatesFile = text(setting, "TLSTrustedCertificatesFile");
  config.tls.verifyPeer = flag(setting, "TLSVerifyPeer", TlsSettings{}.verifyPeer);
  return config;
}

PacsConfig pacsConfigFrom(const platform::UserDefaults& defaults) {
  return pacsConfigFrom([&defaults](const std::string& key) { return defaults.objectForKey(key); });
}

PacsConfig pacsConfigFrom(const std::map<std::string, QVariant>& values) {
  // A key missing from the map reads as unset, so that field keeps its default.
  return pacsConfigFrom([&values](const std::string& key) -> std::optional<QVariant> {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace pacs
