// The retrievals of SCU: C-MOVE with the viewer's own storage listener, and
// C-GET, which brings the objects back on the association we opened. The
// objects themselves are the storage receiver's.
#include "pacs/Retrieval.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/ofstd/ofstd.h>

#include "pacs/Association.h"
#include "pacs/MoveHub.h"
#include "pacs/SCU.h"
#include "pacs/StorageReceiver.h"

namespace pacs {

std::optional<RetrieveMethod> retrieveMethodNamed(const std::string& name) {
  if (name == "C-MOVE") return RetrieveMethod::Move;
  if (name == "C-GET") return RetrieveMethod::Get;
  if (name == "Automatic") return RetrieveMethod::Automatic;
  return std::nullopt;
}

const char* settingNameOf(RetrieveMethod method) {
  switch (method) {
    case RetrieveMethod::Get: return "C-GET";
    case RetrieveMethod::Automatic: return "Automatic";
    case RetrieveMethod::Move: break;
  }
  return "C-MOVE";
}

namespace {

struct QueryModelSyntax {
  const char* find;
  const char* move;
  const char* get;
};

const QueryModelSyntax& syntaxOf(int model) {
  static const QueryModelSyntax table[] = {
      {UID_FINDPatientRootQueryRetrieveInformationModel, UID_MOVEPatientRootQueryRetrieveInformationModel,
       UID_GETPatientRootQueryRetrieveInformationModel},
      {UID_FINDStudyRootQueryRetrieveInformationModel, UID_MOVEStudyRootQueryRetrieveInformationModel,
       UID_GETStudyRootQueryRetrieveInformationModel},
      {UID_RETIRED_FINDPatientStudyOnlyQueryRetrieveInformationModel,
       UID_RETIRED_MOVEPatientStudyOnlyQueryRetrieveInformationModel,
       UID_RETIRED_GETPatientStudyOnlyQueryRetrieveInformationModel},
  };
  // Values outside the table query like the C-FIND does: Study Root.
  return (model >= 0 && model <= 2) ? table[model] : table[1];
}

std::string valueOf(const KeyMap& keys, const DcmTagKey& tag) {
  const auto it = keys.find(tag);
  return it == keys.end() ? std::string() : std::string(it->second.c_str(), it->second.length());
}

// What the keys ask for: the objects a retrieval takes.
Acceptance acceptanceOf(const KeyMap& keys) {
  Acceptance asked;
  asked.study = valueOf(keys, DCM_StudyInstanceUID);
  asked.series = valueOf(keys, DCM_SeriesInstanceUID);
  asked.instance = valueOf(keys, DCM_SOPInstanceUID);
  asked.patientID = valueOf(keys, DCM_PatientID);
  return asked;
}

// The address this end of a connection has, as the peer sees it.
std::string localAddressOf(T_ASC_Association* assoc) {
  const int fd = detail::socketOf(assoc);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "this computer's address";
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = addr.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  return ::inet_ntop(addr.ss_family, raw, text, sizeof text) ? std::string(text) : "this computer's address";
}

std::string hex(DIC_US status) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", status);
  return buf;
}

// Counts of a retrieval's final response (-1 when the PACS left one out).
struct SubOperations {
  int completed = -1;
  int failed = -1;
  int warning = -1;

  int total() const {
    if (completed < 0 && failed < 0 && warning < 0) return -1;
    return std::max(completed, 0) + std::max(failed, 0) + std::max(warning, 0);
  }
};

// What a C-GET and a C-MOVE response both tell.
struct RetrieveResponse {
  DIC_US status = 0;
  DIC_US respondedTo = 0;
  T_DIMSE_DataSetType dataSetType = DIMSE_DATASET_NULL;
  SubOperations counts;
};

template <class Response>
RetrieveResponse responseOf(const Response& rsp, unsigned completed, unsigned failed, unsigned warning) {
  const auto count = [&](unsigned flag, DIC_US value) { return (rsp.opts & flag) ? int(value) : -1; };
  return {rsp.DimseStatus, rsp.MessageIDBeingRespondedTo, rsp.DataSetType,
          {count(completed, rsp.NumberOfCompletedSubOperations), count(failed, rsp.NumberOfFailedSubOperations),
           count(warning, rsp.NumberOfWarningSubOperations)}};
}

}  // namespace

// One retrieval with its own context: what it asked for, what arrived, its
// time limit and its stop token. Nothing in it is shared with other
// retrievals but a C-MOVE's seat at the process's one listening port.
class Retrieval {
 public:
  Retrieval(SCU& scu, const KeyMap& keys, std::string outputDirectory, std::stop_token stop)
      : scu_(scu), keys_(keys), dir_(std::move(outputDirectory)), stop_(std::move(stop)), limit_(scu.dimseTimeout()),
        receiver_(dir_, acceptanceOf(keys), limit_) {}
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

  RetrievalResult run();

 private:
  // A C-MOVE with a port to listen on (a port of 0 sends the request only).
  bool needsListener() const { return method_ == RetrieveMethod::Move && scu_.viewerPort != 0; }
  Outcome checkDestination() const;
  ListenerRequest listenerRequest() const {
    return {scu_.viewerPort, scu_.acseTimeout(), scu_.tls(), scu_.serverAETitle, scu_.viewerAETitle, limit_.seconds()};
  }
  Outcome openListener() { return MoveHub::instance().join(seat_, listenerRequest(), stop_); }
  // A C-MOVE seated at the listener: its associations come to seat_.
  bool listening() const { return method_ == RetrieveMethod::Move && seat_.taken(); }
  std::vector<detail::ProposedContext> proposedContexts() const;
  // Requests the association and settles the method; presId is the context
  // of the retrieval (0: the PACS accepted none).
  Outcome associate(T_ASC_Network* network, detail::RequestedAssociation& assoc, T_ASC_PresentationContextID& presId);
  T_ASC_PresentationContextID chooseMethod(T_ASC_Association* assoc);
  OFCondition exchange(T_ASC_Association* assoc, T_ASC_PresentationContextID presId);
  OFCondition sendRequest(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, DIC_US messageID);
  OFCondition receiveOnMain(T_ASC_Association* assoc, DIC_US messageID, bool& finished);
  OFCondition waitForPeers(T_ASC_Association* assoc, bool& mainReady);
  Outcome outcomeOf(const OFCondition& cond, const OFCondition& closed);
  Outcome failureStatusInWords() const;
  RetrievalResult finished(Outcome outcome);

  SCU& scu_;
  KeyMap keys_;
  std::string dir_;
  std::stop_token stop_;
  QuietLimit limit_;
  RetrieveMethod method_ = RetrieveMethod::Move;
  const char* operation_ = "C-MOVE";
  // Declared before the receiver: its storage associations end before the
  // seat is given up.
  ListenerSeat seat_;
  StorageReceiver receiver_;
  DIC_US finalStatus_ = STATUS_Success;
  SubOperations counts_;
  bool cancelled_ = false;
  bool associated_ = false;
  // Where the PACS sees us (for a PACS that cannot reach us).
  std::string localAddress_ = "this computer's address";
};

// ---- the run ----

RetrievalResult Retrieval::run() {
  SCU::prepareToolkit(limit_.seconds());
  method_ = scu_.retrieveMethod();
  if (stop_.stop_requested()) return finished(Outcome::failure(OutcomeKind::Cancelled, "The retrieval was cancelled"));
  if (const Outcome ready = checkDestination(); !ready) return finished(ready);
  // A C-MOVE listens before it asks the PACS anything.
  if (needsListener()) {
    if (const Outcome listening = openListener(); !listening) return finished(listening);
  }
  T_ASC_Network* raw = nullptr;
  if (const Outcome opened = scu_.openRequestorNetwork(raw); !opened) return finished(opened);
  const detail::NetworkHandle network(raw);
  detail::RequestedAssociation assoc;
  T_ASC_PresentationContextID presId = 0;
  if (const Outcome asked = associate(network.get(), assoc, presId); !asked) return finished(asked);
  // Automatic settles on C-MOVE only now, and its listener must be up before
  // the request. While the port is open for an archive set up otherwise,
  // the association is given back rather than held idle through the wait.
  if (presId != 0 && needsListener() && !seat_.taken()) {
    std::optional<Outcome> listening = MoveHub::instance().joinNow(seat_, listenerRequest());
    const bool waited = !listening;
    if (waited) {
      assoc.close(EC_Normal);
      listening = openListener();
    }
    if (!*listening) {
      assoc.close(DIMSE_NODATAAVAILABLE);
      return finished(*listening);
    }
    if (waited) {
      method_ = scu_.retrieveMethod();
      if (const Outcome asked = associate(network.get(), assoc, presId); !asked) return finished(asked);
    }
  }
  const OFCondition cond = presId == 0 ? OFCondition(DIMSE_NOVALIDPRESENTATIONCONTEXTID) : exchange(assoc.get(), presId);
  const OFCondition closed = assoc.get() ? assoc.close(cond) : EC_Normal;
  return finished(outcomeOf(cond, closed));
}

Outcome Retrieval::associate(T_ASC_Network* network, detail::RequestedAssociation& assoc,
                             T_ASC_PresentationContextID& presId) {
  const OFCondition cond = assoc.request(
      network, {scu_.viewerAETitle, scu_.serverAETitle, scu_.peerText(), proposedContexts(), scu_.tls().enabled});
  if (cond.bad()) {
    Outcome failure = scu_.describeRequestFailure(cond, method_ == RetrieveMethod::Get ? "C-GET" : "C-MOVE");
    if (method_ == RetrieveMethod::Get && cond == NET_EC_NoAcceptablePresentationContexts)
      failure.message += "; choose C-MOVE or Automatic as the retrieval method";
    return failure;
  }
  associated_ = true;
  localAddress_ = localAddressOf(assoc.get());
  presId = chooseMethod(assoc.get());
  return Outcome::success();
}

RetrievalResult Retrieval::finished(Outcome outcome) {
  RetrievalResult result;
  result.outcome = std::move(outcome);
  result.receivedFiles = receiver_.receivedFiles();
  result.refused = receiver_.refused();
  result.method = method_;
  result.associated = associated_;
  return result;
}

Outcome Retrieval::checkDestination() const {
  const bool needsFolder = scu_.viewerPort != 0 || scu_.retrieveMethod() != RetrieveMethod::Move;
  if (needsFolder && (!OFStandard::dirExists(dir_.c_str()) || !OFStandard::isWriteable(dir_.c_str())))
    return Outcome::failure(OutcomeKind::Disk, "Cannot write into " + dir_);
  if (scu_.retrieveMethod() != RetrieveMethod::Get && scu_.viewerPort != 0 && scu_.viewerPort < 1024 &&
      geteuid() != 0)
    return Outcome::failure("Port " + std::to_string(scu_.viewerPort) + " needs super-user rights");
  return Outcome::success();
}

std::vector<detail::ProposedContext> Retrieval::proposedContexts() const {
  const auto& syntax = syntaxOf(scu_.queryInformationModel);
  std::vector<detail::ProposedContext> contexts;
  if (method_ != RetrieveMethod::Get) {
    contexts.push_back({1, syntax.find});
    contexts.push_back({3, syntax.move});
  }
  if (method_ != RetrieveMethod::Move) {
    contexts.push_back({5, syntax.get});
    // The objects come back on this association: we take the storage
    // service's provider role, uncompressed and compressed apart so that the
    // PACS can send each file as it is.
    T_ASC_PresentationContextID id = 7;
    for (const char* sopClass : acceptedStorageClasses()) {
      contexts.push_back({id, sopClass, detail::uncompressedTransferSyntaxes(), ASC_SC_ROLE_SCP});
      contexts.push_back({static_cast<T_ASC_PresentationContextID>(id + 2), sopClass, detail::compressedTransferSyntaxes(),
                          ASC_SC_ROLE_SCP});
      id = static_cast<T_ASC_PresentationContextID>(id + 4);
    }
  }
  return contexts;
}

namespace {

// Whether the PACS took our storage provider role for at least one kind of
// image: without it a C-GET can bring nothing back.
// Whether the PACS accepted a storage context on which it lets us take the
// storage (SCP) role: without one, a C-GET cannot bring anything.
bool acceptsStorageOnThisAssociation(T_ASC_Association* assoc) {
  const int count = ASC_countPresentationContexts(assoc->params);
  for (int i = 0; i < count; ++i) {
    T_ASC_PresentationContext pc;
    if (ASC_getPresentationContext(assoc->params, i, &pc).bad() || pc.resultReason != ASC_P_ACCEPTANCE) continue;
    const bool weStore = pc.acceptedRole == ASC_SC_ROLE_SCP || pc.acceptedRole == ASC_SC_ROLE_SCUSCP;
    if (weStore && acceptsStorageClass(pc.abstractSyntax)) return true;
  }
  return false;
}

}  // namespace

T_ASC_PresentationContextID Retrieval::chooseMethod(T_ASC_Association* assoc) {
  const auto& syntax = syntaxOf(scu_.queryInformationModel);
  if (method_ != RetrieveMethod::Move) {
    T_ASC_PresentationContextID get = ASC_findAcceptedPresentationContextID(assoc, syntax.get);
    if (get != 0 && !acceptsStorageOnThisAssociation(assoc)) get = 0;
    if (get != 0 || method_ == RetrieveMethod::Get) {
      method_ = RetrieveMethod::Get;
      operation_ = "C-GET";
      return get;
    }
  }
  method_ = RetrieveMethod::Move;
  operation_ = "C-MOVE";
  return ASC_findAcceptedPresentationContextID(assoc, syntax.move);
}

OFCondition Retrieval::sendRequest(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, DIC_US messageID) {
  DcmDataset identifier;
  for (const auto& [key, value] : keys_) {
    if (DcmElement* element = DcmItem::newDicomElement(DcmTag(key))) {
      element->putString(value.c_str());
      if (identifier.insert(element, OFTrue).bad()) delete element;
    }
  }
  const char* sopClass = method_ == RetrieveMethod::Get ? syntaxOf(scu_.queryInformationModel).get
                                                        : syntaxOf(scu_.queryInformationModel).move;
  T_DIMSE_Message req{};
  if (method_ == RetrieveMethod::Get) {
    req.CommandField = DIMSE_C_GET_RQ;
    T_DIMSE_C_GetRQ& get = req.msg.CGetRQ;
    get.MessageID = messageID;
    OFStandard::strlcpy(get.AffectedSOPClassUID, sopClass, sizeof get.AffectedSOPClassUID);
    get.Priority = DIMSE_PRIORITY_MEDIUM;
    get.DataSetType = DIMSE_DATASET_PRESENT;
  } else {
    req.CommandField = DIMSE_C_MOVE_RQ;
    T_DIMSE_C_MoveRQ& move = req.msg.CMoveRQ;
    move.MessageID = messageID;
    OFStandard::strlcpy(move.AffectedSOPClassUID, sopClass, sizeof move.AffectedSOPClassUID);
    move.Priority = DIMSE_PRIORITY_MEDIUM;
    move.DataSetType = DIMSE_DATASET_PRESENT;
    OFStandard::strlcpy(move.MoveDestination, scu_.viewerAETitle.c_str(), sizeof move.MoveDestination);
  }
  return DIMSE_sendMessageUsingMemoryData(assoc, presId, &req, nullptr, &identifier, nullptr, nullptr);
}

// Waits until the main association or a storage association has something,
// the listener hands over a new storage association, the time is up, or the
// user stops.
OFCondition Retrieval::waitForPeers(T_ASC_Association* assoc, bool& mainReady) {
  mainReady = false;
  for (;;) {
    if (stop_.stop_requested() || receiver_.stalled()) return DIMSE_NODATAAVAILABLE;
    if (ASC_dataWaiting(assoc, 0)) {
      mainReady = true;
      return EC_Normal;
    }
    std::vector<pollfd> fds;
    fds.push_back({detail::socketOf(assoc), POLLIN, 0});
    const int arrivals = listening() ? seat_.wakeSocket() : -1;
    if (arrivals >= 0) fds.push_back({arrivals, POLLIN, 0});
    const std::size_t firstSub = fds.size();
    receiver_.appendSockets(fds);
    const auto left = limit_.left().count();
    if (left <= 0) return DIMSE_NODATAAVAILABLE;
    // Short waits, so that a stop is seen promptly.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    receiver_.serveReady(fds.data() + firstSub);
    if (receiver_.stalled()) return DIMSE_NODATAAVAILABLE;
    if (arrivals >= 0 && fds[1].revents) {
      for (const auto& arrival : seat_.takeArrivals()) receiver_.adopt(arrival);
      if (receiver_.stalled()) return DIMSE_NODATAAVAILABLE;
    }
    if (fds[0].revents) {
      mainReady = true;
      return EC_Normal;
    }
  }
}

// Sends the request and receives its responses, serving the objects that
// come back (on the storage associations of a C-MOVE, on this association
// for a C-GET). The toolkit's DIMSE_moveUser and DIMSE_getUser cannot bound
// their waits nor be stopped, so the loop is written out with their steps.
OFCondition Retrieval::exchange(T_ASC_Association* assoc, T_ASC_PresentationContextID presId) {
  // A C-MOVE's ID is unique in the process: the PACS names it in the
  // storage requests, and the listener finds the C-MOVE by it.
  const DIC_US messageID = listening() ? seat_.messageID() : assoc->nextMsgID++;
  OFCondition cond = sendRequest(assoc, presId, messageID);
  if (cond.bad()) return cond;
  limit_.refresh();
  bool finished = false;
  while (!finished) {
    bool mainReady = false;
    cond = waitForPeers(assoc, mainReady);
    if (stop_.stop_requested()) {
      // C-CANCEL, then close without waiting for what the PACS makes of it.
      DIMSE_sendCancelRequest(assoc, presId, messageID);
      cancelled_ = true;
      receiver_.abortAll();
      return DIMSE_NODATAAVAILABLE;
    }
    if (cond.bad()) break;
    cond = receiveOnMain(assoc, messageID, finished);
    if (cond.bad()) break;
  }
  if (cond.good()) {
    receiver_.finish(stop_);
  } else {
    // The PACS went quiet or away: nothing more will come, and waiting on
    // its storage associations would only add to the time limit.
    receiver_.abortAll();
  }
  return cond;
}

OFCondition Retrieval::receiveOnMain(T_ASC_Association* assoc, DIC_US messageID, bool& finished) {
  T_DIMSE_Message msg{};
  DcmDataset* statusDetail = nullptr;
  T_ASC_PresentationContextID presId = 0;
  OFCondition cond = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, limit_.secondsLeft(), &presId, &msg, &statusDetail);
  delete statusDetail;
  if (cond.bad()) return limit_.silentPeerAsTimeout(cond);
  limit_.refresh();
  if (method_ == RetrieveMethod::Get && msg.CommandField == DIMSE_C_STORE_RQ) {
    // We called the PACS: its title is the called one.
    return limit_.silentPeerAsTimeout(
        receiver_.store(assoc, presId, msg.msg.CStoreRQ, assoc->params->DULparams.calledAPTitle));
  }

  RetrieveResponse response;
  if (method_ == RetrieveMethod::Get && msg.CommandField == DIMSE_C_GET_RSP) {
    response = responseOf(msg.msg.CGetRSP, O_GET_NUMBEROFCOMPLETEDSUBOPERATIONS, O_GET_NUMBEROFFAILEDSUBOPERATIONS,
                          O_GET_NUMBEROFWARNINGSUBOPERATIONS);
  } else if (method_ == RetrieveMethod::Move && msg.CommandField == DIMSE_C_MOVE_RSP) {
    response = responseOf(msg.msg.CMoveRSP, O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS, O_MOVE_NUMBEROFFAILEDSUBOPERATIONS,
                          O_MOVE_NUMBEROFWARNINGSUBOPERATIONS);
  } else {
    return makeDcmnetCondition(DIMSEC_UNEXPECTEDRESPONSE, OF_error, "DIMSE: Unexpected response");
  }
  counts_ = response.counts;
  if (response.respondedTo != messageID)
    return makeDcmnetCondition(DIMSEC_UNEXPECTEDRESPONSE, OF_error, "DIMSE: Unexpected response");
  finished = response.status != STATUS_Pending && response.status != STATUS_MOVE_Pending_SubOperationsAreContinuing;
  finalStatus_ = response.status;
  // Pending responses with a data set are taken as having none; the final
  // response's identifiers (the failed instances) are read and dropped.
  if (finished && response.dataSetType != DIMSE_DATASET_NULL) {
    DcmDataset* ids = nullptr;
    cond = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, limit_.secondsLeft(), &presId, &ids, nullptr, nullptr);
    delete ids;
    if (cond.bad()) return limit_.silentPeerAsTimeout(cond);
    limit_.refresh();
  }
  return cond;
}

// ---- outcomes ----

Outcome Retrieval::failureStatusInWords() const {
  const std::string where = "AE title \"" + scu_.viewerAETitle + "\", address " + localAddress_ + ", port " +
                            std::to_string(scu_.viewerPort);
  if (finalStatus_ == STATUS_MOVE_Failed_MoveDestinationUnknown)
    return Outcome::failure(OutcomeKind::Refused, "The PACS does not know this viewer as a destination (0xA801): it must list " +
                                                      where);
  // Nothing came back although the PACS found the images: it could not
  // open the connection back to the viewer.
  const bool nothingArrived = receiver_.receivedFiles().empty() && receiver_.refused() == 0;
  if (method_ == RetrieveMethod::Move && nothingArrived &&
      (finalStatus_ == STATUS_MOVE_Failed_UnableToProcess || finalStatus_ == STATUS_MOVE_Refused_OutOfResourcesSubOperations ||
       (counts_.failed > 0 && counts_.completed <= 0)))
    return Outcome::failure(OutcomeKind::Refused, "The PACS could not send the images back to this viewer (" +
                                                      hex(finalStatus_) + "): it must reach " + where);
  std::string message = "PACS reported failure " + hex(finalStatus_);
  if (!receiver_.receivedFiles().empty())
    message += "; " + std::to_string(receiver_.receivedFiles().size()) + (receiver_.receivedFiles().size() == 1 ? " image" : " images") + " arrived";
  return Outcome::failure(OutcomeKind::Refused, message);
}

Outcome Retrieval::outcomeOf(const OFCondition& cond, const OFCondition& closed) {
  if (cancelled_) return Outcome::failure(OutcomeKind::Cancelled, "The retrieval was cancelled");
  if (cond.bad()) {
    Outcome failure = scu_.describeFailure(cond, operation_);
    if (method_ == RetrieveMethod::Get && (cond == DIMSE_NOVALIDPRESENTATIONCONTEXTID))
      failure.message += "; choose C-MOVE or Automatic as the retrieval method";
    return failure;
  }
  const std::size_t arrived = receiver_.receivedFiles().size();
  if (finalStatus_ == STATUS_MOVE_Cancel_SubOperationsTerminatedDueToCancelIndication)
    return Outcome::failure(OutcomeKind::Cancelled, "The PACS cancelled the retrieval");
  if (DICOM_WARNING_STATUS(finalStatus_) || finalStatus_ == STATUS_MOVE_Warning_SubOperationsCompleteOneOrMoreFailures) {
    if (arrived == 0)
      return Outcome::failure(OutcomeKind::Refused, "PACS reported warning " + hex(finalStatus_) + "; no image arrived");
    // Part of the series is better than none: the caller imports it.
    const int total = std::max(counts_.total(), static_cast<int>(arrived));
    return {OutcomeKind::Success, std::to_string(arrived) + " of " + std::to_string(total) + (total == 1 ? " image" : " images") + " arrived"};
  }
  if (finalStatus_ != STATUS_Success) return failureStatusInWords();
  if (receiver_.refused() > 0) {
    return Outcome::failure(OutcomeKind::BadData, "Refused " + std::to_string(receiver_.refused()) +
                                                      (receiver_.refused() == 1 ? " object" : " objects") +
                                                      " the PACS sent without being asked: " + receiver_.firstRefusal());
  }
  if (closed.bad()) return scu_.describeFailure(closed, "Closing the association");
  return Outcome::success();
}

// ---- SCU's entry points ----

RetrievalResult SCU::move(const KeyMap& keys, const std::string& outputDirectory, std::stop_token stop) {
  Retrieval retrieval(*this, keys, outputDirectory, std::move(stop));
  return retrieval.run();
}

}  // namespace pacs
