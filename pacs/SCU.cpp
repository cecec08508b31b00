/*
 * Implements the client's C-FIND and C-ECHO, each on a fresh association: the toolkit's socket
 * timeouts are set, a requesting network is opened (with TLS when enabled), one association with a
 * single presentation context is requested, one DIMSE exchange runs, and the association is closed
 * before the toolkit condition or final status becomes an Outcome. describeFailure maps network
 * conditions to outcome kinds naming the peer's address or title, and describeRequestFailure adds
 * a hint about TLS. During a C-FIND, MyDcmFindSCUDefaultCallback converts each response identifier
 * to UTF-8 and flattens it into a KeyMap with keyMapFromDataset.
 */
#include "pacs/SCU.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcpath.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/ofstd/ofstd.h>

#include "pacs/Association.h"
#include "pacs/CharacterSets.h"
#include "pacs/Codecs.h"
#include "platform/Log.h"

namespace pacs {

namespace {

// Model 0 selects Patient Root; any other value selects Study Root.
const char* findSOPClass(int model) {
  return model == 0 ? UID_FINDPatientRootQueryRetrieveInformationModel
                    : UID_FINDStudyRootQueryRetrieveInformationModel;
}

// "Keyword=value" for the toolkit's path processor; tags the dictionary does
// not know are written as "(gggg,eeee)".
OFString overrideKey(const DcmTagKey& tag, const OFString& value) {
  OFString name;
  // The dictionary is read-locked only for the lookup, and every rdlock must be paired with the
  // rdunlock below.
  const DcmDataDictionary& dict = dcmDataDict.rdlock();
  if (const DcmDictEntry* entry = dict.findEntry(tag, nullptr)) name = entry->getTagName();
  dcmDataDict.rdunlock();
  // Example: a tag with group 0x0011 and element 0x1001 that the dictionary lacks, with value
  // "ABC", gives "(0011,1001)=ABC"; the 11 characters plus the terminator fit in the 16-byte
  // buffer.
  if (name.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "(%04x,%04x)", tag.getGroup(), tag.getElement());
    name = buf;
  }
  return name + "=" + value;
}

// Success, cancel, pending and warning statuses do not count as failures; any other final status
// does.
bool isFailureStatus(DIC_US status) {
  if (status == STATUS_Success || status == 0xFE00) return false;  // success, cancelled
  if (DICOM_PENDING_STATUS(status) || DICOM_WARNING_STATUS(status)) return false;
  return true;
}

// DIMSE_findUser takes a plain function pointer and a void pointer, so this forwards each response
// to the collector that find passes as callbackData.
void findProgress(void* callbackData, T_DIMSE_C_FindRQ* request, int responseCount, T_DIMSE_C_FindRSP* rsp,
                  DcmDataset* responseIdentifiers) {
  auto* collector = static_cast<MyDcmFindSCUDefaultCallback*>(callbackData);
  collector->callback(request, responseCount, rsp, responseIdentifiers);
}

}  // namespace

SCU::SCU(const std::string& serverAddress, unsigned int serverPort, const std::string& serverAETitle,
         const std::string& viewerAETitle, unsigned int viewerPort, int queryInformationModel)
    : serverAddress(serverAddress),
      serverPort(serverPort),
      serverAETitle(serverAETitle),
      viewerAETitle(viewerAETitle),
      viewerPort(viewerPort),
      queryInformationModel(queryInformationModel) {}

// setDimseTimeout turns a non-positive configured value into 60 s.
SCU::SCU(const PacsConfig& config)
    : SCU(config.serverAddress, config.serverPort, config.serverAETitle, config.viewerAETitle, config.viewerPort,
          config.queryInformationModel) {
  setDimseTimeout(config.dimseTimeout);
  setRetrieveMethod(config.retrieveMethod);
  setTls(config.tls);
}

void SCU::prepareToolkit(int dimseTimeout) {
  // A PACS that stops in the middle of a message leaves the toolkit in a
  // blocking read bounded only by the socket's own time limit (60 s by
  // default): give it the configured one. Set before each association, as
  // sockets take it when they are made.
  dcmSocketReceiveTimeout.set(dimseTimeout);
  dcmSocketSendTimeout.set(dimseTimeout);
  // The environment variable and the connection timeout are process-wide, so they are set once;
  // setenv with overwrite 0 keeps a TCP_NODELAY value the environment already has.
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("TCP_NODELAY", "1", 0);
    // An unreachable host must not hold a command for minutes.
    if (dcmConnectionTimeout.get() < 0) dcmConnectionTimeout.set(30);
  });
  registerCodecsOnce();
}

// Association set-up waits at most 30 s: a DIMSE timeout of 60 gives 30, and 10 gives 10.
int SCU::acseTimeout() const { return std::min(30, dimseTimeout_); }

std::string SCU::peerText() const { return serverAddress + ":" + std::to_string(serverPort); }

Outcome SCU::describeFailure(const OFCondition& cond, const char* operation) const {
  using detail::sameCondition;
  // TLS failures are checked first, so a failed handshake is not reported as a plain connection
  // loss.
  if (const auto tls = detail::tlsFailureInWords(cond, tls_.enabled)) return Outcome::failure(OutcomeKind::Network, *tls);
  const unsigned short code = cond.code();
  if (cond.module() == OFM_dcmnet) {
    if (sameCondition(cond, DUL_ASSOCIATIONREJECTED))
      return Outcome::failure(OutcomeKind::Refused, "Association rejected by " + serverAETitle);
    if (code == DULC_TCPINITERROR || code == DULC_UNKNOWNHOST || code == DULC_REQUESTASSOCIATIONFAILED)
      return Outcome::failure(OutcomeKind::Network, "Could not connect to PACS at " + peerText());
    if (sameCondition(cond, DUL_PEERABORTEDASSOCIATION))
      return Outcome::failure(OutcomeKind::Network, "Association aborted by " + serverAETitle);
    if (code == DULC_NETWORKCLOSED || code == DULC_TCPIOERROR)
      return Outcome::failure(OutcomeKind::Network, "Connection to PACS at " + peerText() + " lost");
    if (code == DIMSEC_NODATAAVAILABLE || code == DULC_READTIMEOUT)
      return Outcome::failure(OutcomeKind::Timeout, "No answer from PACS at " + peerText() + " within " +
                                                        std::to_string(dimseTimeout_) + " s");
    if (sameCondition(cond, NET_EC_NoAcceptablePresentationContexts) || code == DIMSEC_NOVALIDPRESENTATIONCONTEXTID)
      return Outcome::failure(OutcomeKind::Refused, serverAETitle + " does not support " + operation);
  }
  // Conditions from other modules, and dcmnet codes not matched above, become a failure with no
  // kind given, carrying the toolkit's own text.
  return Outcome::failure(std::string(operation) + " failed: " + cond.text());
}

Outcome SCU::describeRequestFailure(const OFCondition& cond, const char* operation) const {
  Outcome outcome = describeFailure(cond, operation);
  // A TLS server drops a plain association request at its first bytes.
  const bool brokenOff = detail::sameCondition(cond, DUL_PEERABORTEDASSOCIATION) ||
                         cond.code() == DULC_NETWORKCLOSED || cond.code() == DULC_TCPIOERROR;
  // The TLS hint replaces the message only when TLS is off; with TLS on, the message from
  // describeFailure stays.
  if (!tls_.enabled && cond.module() == OFM_dcmnet && brokenOff)
    outcome.message = "The PACS at " + peerText() + " ended the connection at once: it may expect TLS (setting \"UseTLS\")";
  return outcome;
}

Outcome SCU::openRequestorNetwork(T_ASC_Network*& network) const {
  network = nullptr;
  // Port 0, since a requestor does not listen.
  const OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, acseTimeout(), &network);
  if (cond.bad()) return Outcome::failure(OutcomeKind::Network, "Could not set up the network");
  const Outcome secured = detail::secureNetwork(network, tls_, NET_REQUESTOR);
  // When securing fails, the network is dropped here, so the caller must not use it.
  if (!secured) ASC_dropNetwork(&network);
  return secured;
}

FindResult SCU::find(const KeyMap& keys) {
  prepareToolkit(dimseTimeout_);
  const char* sopClass = findSOPClass(queryInformationModel);
  // Without a dictionary, overrideKey cannot find keyword names and writes every key in
  // "(gggg,eeee)" form.
  if (!dcmDataDict.isDictionaryLoaded()) std::cout << "no data dictionary loaded!" << std::endl;

  OFList<OFString> overrideKeys;
  // Keys are converted to path strings before any network is opened.
  for (const auto& [tag, value] : keys) overrideKeys.push_back(overrideKey(tag, value));
  // This toolkit flag is global, so it stays off for the whole process after the first query.
  dcmEnableAutomaticInputDataCorrection.set(OFFalse);

  // The toolkit's find service user (DcmFindSCU) reports success after an
  // abort or a timeout and never shows the final status, so the query runs
  // its steps here: one association, the keys through the same path
  // processor, DIMSE_findUser with the collector as callback.
  T_ASC_Network* rawNetwork = nullptr;
  if (Outcome opened = openRequestorNetwork(rawNetwork); !opened) return {{}, opened};
  const detail::NetworkHandle network(rawNetwork);

  detail::RequestedAssociation assoc;
  OFCondition cond = assoc.request(network.get(), {viewerAETitle, serverAETitle, peerText(), {{1, sopClass}}, tls_.enabled});
  // A failed request returns before any query was sent, so refused stays false.
  if (cond.bad()) return {{}, describeRequestFailure(cond, "C-FIND")};

  DcmDataset query;
  DcmPathProcessor proc;
  proc.setItemWildcardSupport(OFFalse);
  // Wildcards in item positions are refused, and a private tag can be set without its reservation
  // element being present.
  proc.checkPrivateReservations(OFFalse);
  for (const auto& key : overrideKeys) proc.applyPathWithValue(&query, key);

  MyDcmFindSCUDefaultCallback collector;
  // A context ID of 0 means the PACS did not accept Find: the condition set below makes
  // describeFailure report that the PACS does not support C-FIND, and refused stays false.
  const T_ASC_PresentationContextID presId = ASC_findAcceptedPresentationContextID(assoc.get(), sopClass);
  T_DIMSE_C_FindRSP rsp{};
  if (presId == 0) {
    cond = DIMSE_NOVALIDPRESENTATIONCONTEXTID;
  } else {
    collector.setAssociation(assoc.get());
    collector.setPresentationContextID(presId);
    T_DIMSE_C_FindRQ req{};
    req.MessageID = assoc.get()->nextMsgID++;
    OFStandard::strlcpy(req.AffectedSOPClassUID, sopClass, sizeof req.AffectedSOPClassUID);
    req.DataSetType = DIMSE_DATASET_PRESENT;
    req.Priority = DIMSE_PRIORITY_MEDIUM;
    int responseCount = 0;
    DcmDataset* statusDetail = nullptr;
    cond = DIMSE_findUser(assoc.get(), presId, &req, &query, responseCount, findProgress, &collector,
                          DIMSE_NONBLOCKING, dimseTimeout_, &rsp, &statusDetail);
    delete statusDetail;
  }
  assoc.close(cond);
  // Responses collected before a failure are kept in the result.
  FindResult result{std::move(collector.responses), Outcome::success()};
  if (cond.bad()) {
    result.outcome = describeFailure(cond, "C-FIND");
    // refused is set only when the query was sent (presId is non-zero) and the peer then aborted
    // or closed the association; timeouts and other errors leave it false.
    result.refused = presId != 0 && (detail::sameCondition(cond, DUL_PEERABORTEDASSOCIATION) ||
                                     cond.code() == DULC_NETWORKCLOSED);
  } else if (isFailureStatus(rsp.DimseStatus)) {
    result.refused = true;
    char buf[64];
    std::snprintf(buf, sizeof buf, "PACS reported failure 0x%04X", rsp.DimseStatus);
    result.outcome = Outcome::failure(OutcomeKind::Refused, buf);
  }
  return result;
}

Outcome SCU::echo() {
  prepareToolkit(dimseTimeout_);
  T_ASC_Network* rawNetwork = nullptr;
  if (Outcome opened = openRequestorNetwork(rawNetwork); !opened) return opened;
  const detail::NetworkHandle network(rawNetwork);
  detail::RequestedAssociation assoc;
  OFCondition cond =
      assoc.request(network.get(), {viewerAETitle, serverAETitle, peerText(), {{1, UID_VerificationSOPClass}}, tls_.enabled});
  if (cond.bad()) return describeRequestFailure(cond, "C-ECHO");
  DIC_US status = 0;
  DcmDataset* statusDetail = nullptr;
  cond = DIMSE_echoUser(assoc.get(), assoc.get()->nextMsgID++, DIMSE_NONBLOCKING, dimseTimeout_, &status,
                        &statusDetail);
  delete statusDetail;
  assoc.close(cond);
  if (cond.bad()) return describeFailure(cond, "C-ECHO");
  // Unlike C-FIND, any status other than exact success, warnings included, counts as a refusal.
  if (status != STATUS_Success) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "PACS reported failure 0x%04X", status);
    return Outcome::failure(OutcomeKind::Refused, buf);
  }
  return Outcome::success();
}

KeyMap keyMapFromDataset(DcmDataset& dataset) {
  KeyMap map;
  // Only top-level elements are visited, so each tag appears once in the map.
  for (unsigned long i = 0; i < dataset.card(); ++i) {
    DcmElement* element = dataset.getElement(i);
    if (!element) continue;
    OFString value;
    // The first value is read in normalised form; elements with no text form, such as sequences,
    // map to an empty string.
    if (element->getOFString(value, 0, OFTrue).bad()) value.clear();
    map[element->getTag()] = value;
  }
  return map;
}

MyDcmFindSCUDefaultCallback::MyDcmFindSCUDefaultCallback() : DcmFindSCUDefaultCallback(FEM_none, 20) {}

void MyDcmFindSCUDefaultCallback::callback(T_DIMSE_C_FindRQ*, int&, T_DIMSE_C_FindRSP*,
                                           DcmDataset* responseIdentifiers) {
  // Replaces the base completely: no C-FIND-CANCEL, no files.
  if (!responseIdentifiers) return;
  // Names in any language arrive as UTF-8.
  convertToUtf8(*responseIdentifiers);
  // Appended in arrival order, one KeyMap per response that carries identifiers.
  responses.push_back(keyMapFromDataset(*responseIdentifiers));
}

}  // namespace pacs
