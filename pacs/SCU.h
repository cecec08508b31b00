#pragma once
#include <stop_token>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dfindscu.h>

#include "pacs/KeyMap.h"
#include "pacs/Outcome.h"
#include "pacs/PacsConfig.h"
#include "pacs/Retrieval.h"
#include "pacs/Tls.h"

namespace pacs {

// What a C-FIND brought back, and how it ended.
struct [[nodiscard]] FindResult {
  // The identifiers of all responses, in arrival order; what arrived until
  // a failure, possibly nothing.
  std::vector<KeyMap> responses;
  platform::Outcome outcome;
  // The query reached the PACS and was turned down by it: a failure status,
  // or the association aborted or closed during the query. (Not for
  // connection failures, rejected associations or timeouts.)
  bool refused = false;
};

// The PACS client: C-FIND, C-MOVE with our own storage listener, C-ECHO.
// One per command; it holds no network resources between operations. Each
// operation returns its outcome.
class SCU {
 public:
  SCU(const std::string& serverAddress, unsigned int serverPort, const std::string& serverAETitle,
      const std::string& viewerAETitle, unsigned int viewerPort, int queryInformationModel);
  // An SCU for the archive the value describes (time limit, retrieval
  // method and TLS included).
  explicit SCU(const PacsConfig& config);

  // One C-FIND on an association of its own.
  [[nodiscard]] FindResult find(const KeyMap& keys);
  // One retrieval by the configured method (C-MOVE with ourselves as
  // destination unless set otherwise); the objects are written into
  // outputDirectory as "<modality>.<SOP Instance UID>". Only objects that
  // belong to what the keys name are written. A stop request sends a
  // C-CANCEL and closes the association (outcome Cancelled). Retrievals of
  // several threads run side by side; the C-MOVEs share the one listening
  // port, which hands each storage association to its own C-MOVE (only
  // C-MOVEs to archives with another port or other TLS settings wait until
  // the port has closed).
  [[nodiscard]] RetrievalResult move(const KeyMap& keys, const std::string& outputDirectory,
                                     std::stop_token stop = {});
  // A C-ECHO to the PACS with the configured titles.
  [[nodiscard]] platform::Outcome echo();

  // Seconds the PACS may stay silent inside an association before the
  // operation gives up (also bounds the association set-up).
  void setDimseTimeout(int seconds) { dimseTimeout_ = seconds > 0 ? seconds : 60; }
  int dimseTimeout() const { return dimseTimeout_; }

  void setRetrieveMethod(RetrieveMethod method) { retrieveMethod_ = method; }
  RetrieveMethod retrieveMethod() const { return retrieveMethod_; }
  // TLS for every association of this SCU (off unless set).
  void setTls(TlsSettings tls) { tls_ = std::move(tls); }
  const TlsSettings& tls() const { return tls_; }

  std::string serverAddress;
  unsigned int serverPort;
  std::string serverAETitle;
  std::string viewerAETitle;
  unsigned int viewerPort;
  int queryInformationModel;

  // Sets TCP_NODELAY for the toolkit's sockets before any network exists
  // (it stalls on delayed ACKs otherwise) and registers what the toolkit
  // needs once per process. Called by every operation.
  static void prepareToolkit(int dimseTimeout);

 private:
  int acseTimeout() const;
  std::string peerText() const;
  Outcome describeFailure(const OFCondition& cond, const char* operation) const;
  // The same for a failed association request.
  Outcome describeRequestFailure(const OFCondition& cond, const char* operation) const;
  // A requesting network with TLS when it is on.
  Outcome openRequestorNetwork(T_ASC_Network*& network) const;

  int dimseTimeout_ = 60;
  RetrieveMethod retrieveMethod_ = RetrieveMethod::Move;
  TlsSettings tls_;
  friend class Retrieval;
};

// Collects the identifiers of the C-FIND responses.
class MyDcmFindSCUDefaultCallback : public DcmFindSCUDefaultCallback {
 public:
  MyDcmFindSCUDefaultCallback();
  ~MyDcmFindSCUDefaultCallback() override = default;

  void callback(T_DIMSE_C_FindRQ* request, int& responseCount, T_DIMSE_C_FindRSP* rsp,
                DcmDataset* responseIdentifiers) override;

  std::vector<KeyMap> responses;
};

// The text of every element of a data set by tag (first value, normalised;
// empty for values that have no text form).
KeyMap keyMapFromDataset(DcmDataset& dataset);

}  // namespace pacs
