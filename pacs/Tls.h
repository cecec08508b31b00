#pragma once
// DICOM over TLS for every association the viewer makes or accepts.
#include <optional>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

#include "pacs/Outcome.h"

namespace pacs {

// The viewer's TLS settings. The files are PEM; a private key protected by
// a password cannot be used (there is nobody to ask for it).
struct TlsSettings {
  bool enabled = false;
  std::string privateKeyFile;
  std::string certificateFile;
  std::string trustedCertificatesFile;  // the PACS's certificate or its CA
  bool verifyPeer = true;
};

namespace detail {

// Puts a TLS layer on the network when the settings ask for it. A failure
// says in words which file is at fault (never what it contains).
Outcome secureNetwork(T_ASC_Network* network, const TlsSettings& tls, T_ASC_NetworkRole role);

// A failed TLS handshake or a plain association against a TLS peer, in
// words; nothing when the condition is no TLS matter.
std::optional<std::string> tlsFailureInWords(const OFCondition& cond, bool usingTls);

}  // namespace detail
}  // namespace pacs
