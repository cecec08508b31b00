#pragma once
// One archive reached by DIMSE, as a value: everything a query, a retrieval
// or an echo needs, read from the settings in one place.
#include <QVariant>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pacs/Retrieval.h"
#include "pacs/Tls.h"

namespace platform {
class UserDefaults;
}

namespace pacs {

struct PacsConfig {
  std::string serverAddress;
  unsigned int serverPort = 0;
  std::string serverAETitle;
  std::string viewerAETitle;
  unsigned int viewerPort = 0;
  int queryInformationModel = 0;
  // Seconds the PACS may stay silent inside an association.
  int dimseTimeout = 60;
  RetrieveMethod retrieveMethod = RetrieveMethod::Move;
  TlsSettings tls;
};

// A value by its settings key ("DicomServerIPAddress", ...); none when unset.
using SettingLookup = std::function<std::optional<QVariant>(const std::string& key)>;

// The archive the values describe. Titles and the address are kept only
// when they are plain ASCII (a PACS compares bytes); unset values take
// their defaults (an unset "TLSVerifyPeer" verifies).
PacsConfig pacsConfigFrom(const SettingLookup& setting);
// The same from a store of settings, and from a plain map (what a settings
// page shows before it is saved).
PacsConfig pacsConfigFrom(const platform::UserDefaults& defaults);
PacsConfig pacsConfigFrom(const std::map<std::string, QVariant>& values);

}  // namespace pacs
