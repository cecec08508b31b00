#pragma once
#include <QVariant>
#include <map>
#include <string>

namespace app {

// The nine registered settings and their defaults.
std::map<std::string, QVariant> defaultSettingValues();
// Our settings beyond those nine: "DimseTimeout" (seconds), "RetrieveMethod",
// "UseTLS", "TLSPrivateKeyFile", "TLSCertificateFile",
// "TLSTrustedCertificatesFile", "TLSVerifyPeer".
std::map<std::string, QVariant> additionalSettingValues();
// Registers the defaults as the settings' fallback values.
void registerDefaultSettings();
// When "RestoreOnNextStart" is set, writes every default back (which clears
// the flag) and logs "restored!". Returns whether it did.
bool restoreUserDefaultsIfNeeded();

// The default PACS address: a private-network address of our choosing.
constexpr const char* kDefaultDicomServerIPAddress = "192.168.1.100";

}  // namespace app
