/*
 * Sets up DICOM over TLS on the toolkit's network and turns failed TLS associations into messages.
 * secureNetwork checks that the key, certificate and trusted-certificate files can be read, then
 * builds a toolkit TLS layer with the BCP 195 profile and hands it to the network. Before that
 * hand-over it wraps the TLS library's certificate-verify callback, so that the reason a check
 * failed is noted in a per-thread variable. tlsFailureInWords later reads the condition's text and
 * that noted reason to choose a message, and so must run on the thread of the handshake.
 */
#include "pacs/Tls.h"

#include <algorithm>
#include <cctype>

#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/dcmtls/tlslayer.h>
#include <unistd.h>
#include <dcmtk/ofstd/ofstd.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <utility>

namespace pacs::detail {

namespace {

// An empty path counts as unreadable; access() with R_OK asks whether this process may read the
// file.
bool readable(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

std::string lowered(const char* text) {
  std::string out = text ? text : "";
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool mentions(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// Why the last certificate check of a handshake on this thread failed: the
// TLS library's error text says only "certificate verify failed".
thread_local int lastVerifyError = X509_V_OK;
// Shared by every layer in the process: the callback the toolkit installed, called first by
// noteVerifyError so that its verdict still decides.
std::atomic<SSL_verify_cb> toolkitCallback{nullptr};

int noteVerifyError(int ok, X509_STORE_CTX* store) {
  // The chained callback may turn a failure into success or the reverse; only the final verdict is
  // noted.
  if (const SSL_verify_cb chained = toolkitCallback.load()) ok = chained(ok, store);
  // The error of the certificate that failed, kept for tlsFailureInWords.
  if (!ok) lastVerifyError = X509_STORE_CTX_get_error(store);
  return ok;
}

// Keeps the toolkit's mode and callback; only notes what failed.
void noteVerifyErrors(DcmTLSTransportLayer& layer) {
  SSL_CTX* context = layer.getNativeHandle();
  if (!context) return;
  // A callback that is already noteVerifyError is not stored, so a second layer cannot chain the
  // wrapper into itself and recurse without end.
  if (const SSL_verify_cb existing = SSL_CTX_get_verify_callback(context); existing && existing != noteVerifyError)
    toolkitCallback.store(existing);
  // Reuses the mode that setCertificateVerification set just before; only the callback changes.
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), noteVerifyError);
}

}  // namespace

Outcome secureNetwork(T_ASC_Network* network, const TlsSettings& tls, T_ASC_NetworkRole role) {
  if (!tls.enabled) return Outcome::success();
  const auto fileFault = [](const char* what, const std::string& path) {
    return Outcome::failure(OutcomeKind::Failed, std::string("The TLS ") + what + " file \"" + path +
                                                     "\" cannot be read");
  };
  if (!readable(tls.privateKeyFile)) return fileFault("private key", tls.privateKeyFile);
  if (!readable(tls.certificateFile)) return fileFault("certificate", tls.certificateFile);
  // The trusted certificates are required only when the peer is verified; without verification a
  // given path is still loaded below and must then be usable.
  if (tls.verifyPeer && !readable(tls.trustedCertificatesFile))
    return fileFault("trusted certificates", tls.trustedCertificatesFile);

  auto layer = std::make_unique<DcmTLSTransportLayer>(role, nullptr, OFTrue);
  if (!*layer) return Outcome::failure("The TLS layer could not be set up");
  // The DICOM profile for TLS (BCP 195: TLS 1.2 or later and its cipher
  // suites), not whatever the TLS library allows by default.
  if (layer->setTLSProfile(TSP_Profile_BCP195).bad() || layer->activateCipherSuites().bad())
    return Outcome::failure("The TLS layer could not be set up");
  // An empty password: a protected key fails to load instead of prompting
  // on a console nobody watches.
  layer->setPrivateKeyPasswd("");
  if (layer->setPrivateKeyFile(tls.privateKeyFile.c_str(), DCF_Filetype_PEM).bad())
    return Outcome::failure("The TLS private key in \"" + tls.privateKeyFile +
                            "\" cannot be used (not PEM, or protected by a password)");
  if (layer->setCertificateFile(tls.certificateFile.c_str(), DCF_Filetype_PEM).bad())
    return Outcome::failure("The TLS certificate in \"" + tls.certificateFile + "\" cannot be used");
  // Catches a key and a certificate that each load but are not a pair, before any peer sees them.
  if (!layer->checkPrivateKeyMatchesCertificate())
    return Outcome::failure("The TLS private key does not belong to the certificate \"" + tls.certificateFile + "\"");
  if (!tls.trustedCertificatesFile.empty() &&
      layer->addTrustedCertificateFile(tls.trustedCertificatesFile.c_str(), DCF_Filetype_PEM).bad())
    return Outcome::failure("The trusted certificates in \"" + tls.trustedCertificatesFile + "\" cannot be used");
  layer->setCertificateVerification(tls.verifyPeer ? DCV_requireCertificate : DCV_ignoreCertificate);
  // Must follow setCertificateVerification, whose mode it keeps, and precede handing the layer to
  // the network.
  noteVerifyErrors(*layer);
  if (ASC_setTransportLayer(network, layer.get(), 1).bad()) return Outcome::failure("The TLS layer could not be set up");
  layer.release();  // the network owns it now
  return Outcome::success();
}

std::optional<std::string> tlsFailureInWords(const OFCondition& cond, bool usingTls) {
  if (cond.good()) return std::nullopt;
  // Lower-cased once so each phrase below matches whatever case the TLS library writes.
  const std::string text = lowered(cond.text());
  // Only conditions on a TLS network are judged; the same words on a plain network return nothing,
  // leaving the caller's own message.
  if (usingTls && (cond.code() == DULC_TLSERROR || text.find("tls") != std::string::npos ||
                   text.find("ssl") != std::string::npos)) {
    if (mentions(text, {"certificate verify failed", "unable to get local issuer", "self signed", "self-signed",
                        "unknown ca", "untrusted", "certificate has expired", "not yet valid"})) {
      // An alert is what the PACS sent about this viewer's certificate: "tlsv1 alert unknown ca"
      // contains "unknown ca" and so enters this branch, yet means the PACS does not trust the
      // viewer's issuer.
      if (mentions(text, {"alert unknown ca", "alert bad certificate", "alert certificate"}))
        return "The PACS does not accept this viewer's certificate";
      // Reset as it is read, so a reason left by an earlier handshake on this thread is not
      // reported for a later failure.
      const int verdict = std::exchange(lastVerifyError, X509_V_OK);
      if (verdict == X509_V_ERR_CERT_HAS_EXPIRED || mentions(text, {"certificate has expired"}))
        return "The PACS's certificate has expired";
      if (verdict == X509_V_ERR_CERT_NOT_YET_VALID || mentions(text, {"not yet valid"}))
        return "The PACS's certificate is not valid yet";
      return "The PACS's certificate is not trusted";
    }
    if (mentions(text, {"hostname mismatch", "ip address mismatch"})) return "The PACS's certificate does not match its address";
    if (mentions(text, {"alert bad certificate", "alert certificate", "certificate required", "handshake failure"}))
      return "The PACS does not accept this viewer's certificate";
    if (mentions(text, {"wrong version number", "unexpected eof", "record layer", "packet length", "unknown protocol",
                        "http request", "ssl_error_syscall", "ssl_error_zero_return"}))
      return "The PACS does not speak TLS";
    // Any other TLS failure keeps the library's own text after the prefix.
    return std::string("The TLS connection to the PACS failed: ") + (cond.text() ? cond.text() : "");
  }
  return std::nullopt;
}

}  // namespace pacs::detail
