#include "app/AppSettings.h"

#include "pacs/Tls.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace app {

std::map<std::string, QVariant> defaultSettingValues() {
  return {
      {"ViewerAETitle", QString("TAVRIN_VIE")},
      {"ViewerPort", 3333},
      {"DicomServerAETitle", QString("CONQUESTSVR1")},
      {"DicomServerIPAddress", QString(kDefaultDicomServerIPAddress)},
      {"DicomServerPort", 5678},
      {"DicomServerQueryInformationModel", 0},
      {"CacheSize", 4},
      {"CacheMode", 0},
      {"RestoreOnNextStart", false},
  };
}

std::map<std::string, QVariant> additionalSettingValues() {
  return {
      // Seconds a PACS may stay silent before a network operation gives up.
      {"DimseTimeout", 60},
      // "C-MOVE", "C-GET" or "Automatic" (C-GET when the PACS offers it).
      {"RetrieveMethod", QString("C-MOVE")},
      // DICOM over TLS, with the viewer's key and certificate and the PACS's
      // certificate or CA (PEM files).
      {"UseTLS", false},
      {"TLSPrivateKeyFile", QString()},
      {"TLSCertificateFile", QString()},
      {"TLSTrustedCertificatesFile", QString()},
      {"TLSVerifyPeer", pacs::TlsSettings{}.verifyPeer},
      // Whether the news page may be fetched from the internet.
      {"ShowNews", true},
  };
}

void registerDefaultSettings() {
  auto& defaults = platform::UserDefaults::standard();
  defaults.registerDefaults(defaultSettingValues());
  defaults.registerDefaults(additionalSettingValues());
}

bool restoreUserDefaultsIfNeeded() {
  auto& defaults = platform::UserDefaults::standard();
  if (!defaults.boolForKey("RestoreOnNextStart")) return false;
  for (const auto& [key, value] : defaultSettingValues()) defaults.setObject(key, value);
  for (const auto& [key, value] : additionalSettingValues()) defaults.setObject(key, value);
  // The archives too: the restored PACS becomes archive 1 again.
  defaults.removeObject("Archives");
  defaults.removeObject("DefaultArchive");
  defaults.synchronize();
  platform::log("restored!");
  return true;
}

}  // namespace app
