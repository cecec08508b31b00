// The retrievals of SCU: C-MOVE with the viewer's own storage listener, and
// C-GET, which brings the objects back on the association we opened.
#include "pacs/Retrieval.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/ofstd/ofstd.h>

#include "model/StorageLayout.h"
#include "pacs/Association.h"
#include "pacs/SCU.h"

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

using Clock = std::chrono::steady_clock;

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

std::vector<const char*> compressedTransferSyntaxes() {
  return {
      UID_JPEG2000TransferSyntax,          UID_JPEG2000LosslessOnlyTransferSyntax,
      UID_JPEGProcess2_4TransferSyntax,    UID_JPEGProcess1TransferSyntax,
      UID_JPEGProcess14SV1TransferSyntax,  UID_JPEGLSLossyTransferSyntax,
      UID_JPEGLSLosslessTransferSyntax,    UID_RLELosslessTransferSyntax,
      UID_MPEG2MainProfileAtMainLevelTransferSyntax, UID_MPEG2MainProfileAtHighLevelTransferSyntax,
      UID_DeflatedExplicitVRLittleEndianTransferSyntax,
  };
}

// Accepted on the storage associations, in this order of preference.
std::vector<const char*> acceptedTransferSyntaxes() {
  auto list = compressedTransferSyntaxes();
  for (const char* uncompressed : detail::uncompressedTransferSyntaxes()) list.push_back(uncompressed);
  return list;
}

// The kinds of object a retrieval takes: images the import can read.
const std::vector<const char*>& acceptedStorageClasses() {
  static const std::vector<const char*> classes = {
      UID_CTImageStorage,
      UID_EnhancedCTImageStorage,
      UID_LegacyConvertedEnhancedCTImageStorage,
      UID_MRImageStorage,
      UID_EnhancedMRImageStorage,
      UID_LegacyConvertedEnhancedMRImageStorage,
      UID_SecondaryCaptureImageStorage,
      UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
      UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
      UID_ComputedRadiographyImageStorage,
      UID_DigitalXRayImageStorageForPresentation,
      UID_PositronEmissionTomographyImageStorage,
      UID_NuclearMedicineImageStorage,
      UID_UltrasoundImageStorage,
      UID_XRayAngiographicImageStorage,
  };
  return classes;
}

bool isAcceptedStorageClass(const std::string& uid) {
  const auto& classes = acceptedStorageClasses();
  return std::any_of(classes.begin(), classes.end(), [&](const char* c) { return uid == c; });
}

// The only process-wide part of a retrieval: the listening port. Every
// retrieval takes it, so that previews and series never overlap either.
std::mutex& listenerLock() {
  static std::mutex lock;
  return lock;
}

std::string valueOf(const KeyMap& keys, const DcmTagKey& tag) {
  const auto it = keys.find(tag);
  return it == keys.end() ? std::string() : std::string(it->second.c_str(), it->second.length());
}

std::string datasetValue(DcmDataset& dataset, const DcmTagKey& tag) {
  OFString value;
  if (dataset.findAndGetOFStringArray(tag, value).bad()) return {};
  return std::string(value.c_str(), value.length());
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

void dropSubAssociation(T_ASC_Association*& sub) {
  ASC_dropAssociation(sub);
  ASC_destroyAssociation(&sub);
  sub = nullptr;
}

// How long a new storage connection may take to send its association
// request (TLS handshake included).
constexpr int kRequestWaitSeconds = 2;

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

// "<modality>.<SOP Instance UID>", the name the import and the previews
// look for by the series' modality. The toolkit names the enhanced and
// legacy-converted classes "CTe", "MRl" and the like: the suffix is dropped
// so that a multi-frame object is found like any other image.
std::string storedFileName(const char* sopClass, const std::string& instance) {
  std::string modality = dcmSOPClassUIDToModality(sopClass, "UNKNOWN");
  while (modality.size() > 2 && std::islower(static_cast<unsigned char>(modality.back()))) modality.pop_back();
  return modality + "." + instance;
}

}  // namespace

// One retrieval with its own context: what it asked for, what arrived, its
// time limit and its stop token. The storage callbacks reach it through the
// toolkit's callback data.
class Retrieval {
 public:
  Retrieval(SCU& scu, const KeyMap& keys, std::string outputDirectory, std::stop_token stop)
      : scu_(scu), keys_(keys), dir_(std::move(outputDirectory)), stop_(std::move(stop)),
        timeout_(scu.dimseTimeout()), quiet_(std::chrono::seconds(timeout_)) {
    expected_.study = valueOf(keys, DCM_StudyInstanceUID);
    expected_.series = valueOf(keys, DCM_SeriesInstanceUID);
    expected_.instance = valueOf(keys, DCM_SOPInstanceUID);
    expected_.patientID = valueOf(keys, DCM_PatientID);
  }
  ~Retrieval() { abortSubAssociations(); }
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

  RetrievalResult run();

 private:
  struct Expected {
    std::string study, series, instance, patientID;
  };
  // What the store callback needs for one object.
  struct StoreContext {
    Retrieval* retrieval;
    T_DIMSE_C_StoreRQ* request;
    DcmFileFormat* file;
    std::string fileName;
    std::string refusal;  // why it is refused before its data arrived
    DIC_US refusalStatus = STATUS_Success;
    bool written = false;  // this object's file was saved
  };

  bool listening() const { return method_ != RetrieveMethod::Get && scu_.viewerPort != 0; }
  Outcome checkDestination() const;
  Outcome openNetwork(detail::NetworkHandle& network) const;
  std::vector<detail::ProposedContext> proposedContexts() const;
  T_ASC_PresentationContextID chooseMethod(T_ASC_Association* assoc);
  OFCondition exchange(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, T_ASC_Network* network);
  OFCondition sendRequest(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, DIC_US messageID);
  OFCondition receiveOnMain(T_ASC_Association* assoc, DIC_US messageID, bool& finished);
  void finishSubAssociations();
  void abortSubAssociations();
  Outcome outcomeOf(const OFCondition& cond, const OFCondition& closed);
  Outcome failureStatusInWords() const;

  // The storage side, for both methods.
  T_ASC_Association* acceptSubAssociation(T_ASC_Network* network);
  void serveSubAssociation(T_ASC_Association*& sub);
  OFCondition storeObject(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, T_DIMSE_C_StoreRQ& req);
  std::string refusalBeforeData(T_ASC_Association* assoc, T_ASC_PresentationContextID presId,
                                const T_DIMSE_C_StoreRQ& req) const;
  std::pair<DIC_US, std::string> refusalOfData(DcmDataset& dataset, const T_DIMSE_C_StoreRQ& req);
  void finishStore(StoreContext& ctx, DcmDataset* dataset, T_DIMSE_C_StoreRSP* rsp);
  void refuse(const std::string& why);
  static void storeProgress(void* callbackData, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ* req, char*,
                            DcmDataset** imageDataSet, T_DIMSE_C_StoreRSP* rsp, DcmDataset** statusDetail);

  void refreshDeadline() { deadline_ = Clock::now() + quiet_; }
  // What is left of the time limit, for the toolkit's own waits.
  int secondsLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>((left + 999) / 1000, 1, timeout_));
  }
  // A PACS that stops half-way through a message makes the toolkit's read
  // fail with a generic receive error: a failure once the peer has been
  // silent for the whole time limit is a timeout.
  bool silentForTheLimit(const OFCondition& cond) const {
    return cond.bad() && Clock::now() + std::chrono::milliseconds(100) >= deadline_;
  }
  OFCondition silentPeerAsTimeout(const OFCondition& cond) const {
    return silentForTheLimit(cond) ? OFCondition(DIMSE_NODATAAVAILABLE) : cond;
  }
  OFCondition waitForPeers(T_ASC_Association* assoc, T_ASC_Network* network, bool& mainReady);

  SCU& scu_;
  KeyMap keys_;
  std::string dir_;
  std::stop_token stop_;
  int timeout_;
  Clock::duration quiet_;
  Clock::time_point deadline_;
  Expected expected_;
  RetrieveMethod method_ = RetrieveMethod::Move;
  const char* operation_ = "C-MOVE";
  std::vector<T_ASC_Association*> subs_;
  DIC_US finalStatus_ = STATUS_Success;
  SubOperations counts_;
  bool cancelled_ = false;
  // The PACS stayed silent for the whole limit in the middle of a message.
  // What it sent on its other associations
  // before, read only now, is no sign of life: it must not restart the limit.
  bool stalled_ = false;
  std::string firstRefusal_;
  // Where the PACS sees us (for a PACS that cannot reach us).
  std::string localAddress_ = "this computer's address";
  // What every accepted object must share when the request did not say.
  std::string seenStudy_, seenPatientID_;
  RetrievalResult result_;
};

// ---- the run ----

RetrievalResult Retrieval::run() {
  const std::lock_guard<std::mutex> serialised(listenerLock());
  SCU::prepareToolkit(timeout_);
  method_ = scu_.retrieveMethod();
  if (stop_.stop_requested()) {
    result_.outcome = Outcome::failure(OutcomeKind::Cancelled, "The retrieval was cancelled");
    return result_;
  }
  if (const Outcome ready = checkDestination(); !ready) {
    result_.outcome = ready;
    return result_;
  }
  detail::NetworkHandle network;
  if (const Outcome opened = openNetwork(network); !opened) {
    result_.outcome = opened;
    return result_;
  }
  detail::RequestedAssociation assoc;
  OFCondition cond = assoc.request(
      network.get(), {scu_.viewerAETitle, scu_.serverAETitle, scu_.peerText(), proposedContexts(), scu_.tls().enabled});
  if (cond.bad()) {
    result_.outcome = scu_.describeRequestFailure(cond, method_ == RetrieveMethod::Get ? "C-GET" : "C-MOVE");
    if (method_ == RetrieveMethod::Get && cond == NET_EC_NoAcceptablePresentationContexts)
      result_.outcome.message += "; choose C-MOVE or Automatic as the retrieval method";
    return result_;
  }
  result_.associated = true;
  localAddress_ = localAddressOf(assoc.get());
  const T_ASC_PresentationContextID presId = chooseMethod(assoc.get());
  cond = presId == 0 ? OFCondition(DIMSE_NOVALIDPRESENTATIONCONTEXTID) : exchange(assoc.get(), presId, network.get());
  const OFCondition closed = assoc.get() ? assoc.close(cond) : EC_Normal;
  result_.outcome = outcomeOf(cond, closed);
  result_.method = method_;
  return result_;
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

Outcome Retrieval::openNetwork(detail::NetworkHandle& network) const {
  const bool listen = listening();
  const T_ASC_NetworkRole role = listen ? NET_ACCEPTORREQUESTOR : NET_REQUESTOR;
  T_ASC_Network* raw = nullptr;
  const OFCondition cond =
      ASC_initializeNetwork(role, listen ? static_cast<int>(scu_.viewerPort) : 0, scu_.acseTimeout(), &raw);
  if (cond.bad()) {
    return Outcome::failure(OutcomeKind::Network, listen ? "Could not listen on port " + std::to_string(scu_.viewerPort)
                                                         : std::string("Could not set up the network"));
  }
  network.reset(raw);
  return detail::secureNetwork(network.get(), scu_.tls(), role);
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
      contexts.push_back({static_cast<T_ASC_PresentationContextID>(id + 2), sopClass, compressedTransferSyntaxes(),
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
    if (weStore && isAcceptedStorageClass(pc.abstractSyntax)) return true;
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
// a new storage association knocks, the time is up, or the user stops.
OFCondition Retrieval::waitForPeers(T_ASC_Association* assoc, T_ASC_Network* network, bool& mainReady) {
  mainReady = false;
  for (;;) {
    if (stop_.stop_requested() || stalled_) return DIMSE_NODATAAVAILABLE;
    if (ASC_dataWaiting(assoc, 0)) {
      mainReady = true;
      return EC_Normal;
    }
    std::vector<pollfd> fds;
    fds.push_back({detail::socketOf(assoc), POLLIN, 0});
    const int listenSocket = listening() ? static_cast<int>(DUL_networkSocket(network->network)) : -1;
    if (listenSocket >= 0) fds.push_back({listenSocket, POLLIN, 0});
    const std::size_t firstSub = fds.size();
    for (auto* sub : subs_) fds.push_back({detail::socketOf(sub), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return DIMSE_NODATAAVAILABLE;
    // Short waits, so that a stop is seen promptly.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      if (fds[firstSub + i].revents != 0) serveSubAssociation(subs_[i]);
    }
    std::erase(subs_, nullptr);
    if (stalled_) return DIMSE_NODATAAVAILABLE;
    if (listenSocket >= 0 && fds[1].revents) {
      if (auto* sub = acceptSubAssociation(network)) {
        // Only an association that came up counts as the peer talking: a
        // connection that stalls before its request must not restart the
        // time limit.
        refreshDeadline();
        subs_.push_back(sub);
        serveSubAssociation(subs_.back());  // its first C-STORE often waits already
        std::erase(subs_, nullptr);
      }
      if (stalled_) return DIMSE_NODATAAVAILABLE;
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
OFCondition Retrieval::exchange(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, T_ASC_Network* network) {
  const DIC_US messageID = assoc->nextMsgID++;
  OFCondition cond = sendRequest(assoc, presId, messageID);
  if (cond.bad()) return cond;
  refreshDeadline();
  bool finished = false;
  while (!finished) {
    bool mainReady = false;
    cond = waitForPeers(assoc, network, mainReady);
    if (stop_.stop_requested()) {
      // C-CANCEL, then close without waiting for what the PACS makes of it.
      DIMSE_sendCancelRequest(assoc, presId, messageID);
      cancelled_ = true;
      abortSubAssociations();
      return DIMSE_NODATAAVAILABLE;
    }
    if (cond.bad()) break;
    cond = receiveOnMain(assoc, messageID, finished);
    if (cond.bad()) break;
  }
  if (cond.good()) {
    finishSubAssociations();
  } else {
    // The PACS went quiet or away: nothing more will come, and waiting on
    // its storage associations would only add to the time limit.
    abortSubAssociations();
  }
  return cond;
}

OFCondition Retrieval::receiveOnMain(T_ASC_Association* assoc, DIC_US messageID, bool& finished) {
  T_DIMSE_Message msg{};
  DcmDataset* statusDetail = nullptr;
  T_ASC_PresentationContextID presId = 0;
  OFCondition cond = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, secondsLeft(), &presId, &msg, &statusDetail);
  delete statusDetail;
  if (cond.bad()) return silentPeerAsTimeout(cond);
  refreshDeadline();
  if (method_ == RetrieveMethod::Get && msg.CommandField == DIMSE_C_STORE_RQ)
    return silentPeerAsTimeout(storeObject(assoc, presId, msg.msg.CStoreRQ));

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
    cond = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, secondsLeft(), &presId, &ids, nullptr, nullptr);
    delete ids;
    if (cond.bad()) return silentPeerAsTimeout(cond);
    refreshDeadline();
  }
  return cond;
}

// The PACS may send its final response before its storage associations have
// ended: finish serving them, within the same time limit (the final response
// was the last sign of life).
void Retrieval::finishSubAssociations() {
  while (!subs_.empty()) {
    if (stop_.stop_requested() || stalled_ || Clock::now() >= deadline_) {
      abortSubAssociations();
      return;
    }
    std::vector<pollfd> fds;
    for (auto* sub : subs_) fds.push_back({detail::socketOf(sub), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      if (fds[i].revents) serveSubAssociation(subs_[i]);
    }
    std::erase(subs_, nullptr);
  }
}

void Retrieval::abortSubAssociations() {
  for (auto*& sub : subs_) detail::abortNow(sub);
  subs_.clear();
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
  const bool nothingArrived = result_.receivedFiles.empty() && result_.refused == 0;
  if (method_ == RetrieveMethod::Move && nothingArrived &&
      (finalStatus_ == STATUS_MOVE_Failed_UnableToProcess || finalStatus_ == STATUS_MOVE_Refused_OutOfResourcesSubOperations ||
       (counts_.failed > 0 && counts_.completed <= 0)))
    return Outcome::failure(OutcomeKind::Refused, "The PACS could not send the images back to this viewer (" +
                                                      hex(finalStatus_) + "): it must reach " + where);
  std::string message = "PACS reported failure " + hex(finalStatus_);
  if (!result_.receivedFiles.empty())
    message += "; " + std::to_string(result_.receivedFiles.size()) + (result_.receivedFiles.size() == 1 ? " image" : " images") + " arrived";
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
  const std::size_t arrived = result_.receivedFiles.size();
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
  if (result_.refused > 0) {
    return Outcome::failure(OutcomeKind::BadData, "Refused " + std::to_string(result_.refused) +
                                                      (result_.refused == 1 ? " object" : " objects") +
                                                      " the PACS sent without being asked: " + firstRefusal_);
  }
  if (closed.bad()) return scu_.describeFailure(closed, "Closing the association");
  return Outcome::success();
}

// ---- the storage side ----

T_ASC_Association* Retrieval::acceptSubAssociation(T_ASC_Network* network) {
  T_ASC_Association* sub = nullptr;
  // The toolkit waits for the association request with the network's own
  // time limit, whatever it is given here: cut both. A PACS sends its
  // request as soon as it has connected; a connection that says nothing
  // (anyone may knock on the port) must not hold the other associations
  // for what is left of the limit.
  const int wait = std::min(secondsLeft(), kRequestWaitSeconds);
  detail::setNetworkTimeout(network, wait);
  OFCondition cond = ASC_receiveAssociation(network, &sub, 16384, nullptr, nullptr, scu_.tls().enabled ? OFTrue : OFFalse,
                                            DUL_NOBLOCK, wait);
  if (cond.bad()) {
    // Not a stall of the PACS: anyone may knock on the port and say
    // nothing, and that must not end the retrieval.
    if (sub) dropSubAssociation(sub);
    return nullptr;
  }
  if (scu_.serverAETitle != sub->params->DULparams.callingAPTitle) {
    T_ASC_RejectParameters rej = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                  ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED};
    ASC_rejectAssociation(sub, &rej);
    dropSubAssociation(sub);
    return nullptr;
  }
  auto syntaxes = acceptedTransferSyntaxes();
  const char* verification[] = {UID_VerificationSOPClass};
  cond = ASC_acceptContextsWithPreferredTransferSyntaxes(sub->params, verification, 1, syntaxes.data(),
                                                         static_cast<int>(syntaxes.size()));
  auto classes = acceptedStorageClasses();
  if (cond.good()) {
    cond = ASC_acceptContextsWithPreferredTransferSyntaxes(sub->params, classes.data(), static_cast<int>(classes.size()),
                                                           syntaxes.data(), static_cast<int>(syntaxes.size()));
  }
  if (cond.good()) cond = ASC_acknowledgeAssociation(sub);
  if (cond.bad()) {
    dropSubAssociation(sub);
    return nullptr;
  }
  return sub;
}

// Serves every command already waiting on a storage association before
// going back to the main one. Leaves sub null when the association ended.
void Retrieval::serveSubAssociation(T_ASC_Association*& sub) {
  while (sub && ASC_dataWaiting(sub, 0)) {
    T_DIMSE_Message msg;
    T_ASC_PresentationContextID presId = 0;
    OFCondition cond = DIMSE_receiveCommand(sub, DIMSE_NONBLOCKING, secondsLeft(), &presId, &msg, nullptr);
    if (cond.good()) {
      refreshDeadline();
      switch (msg.CommandField) {
        case DIMSE_C_STORE_RQ: cond = storeObject(sub, presId, msg.msg.CStoreRQ); break;
        case DIMSE_C_ECHO_RQ:
          cond = DIMSE_sendEchoResponse(sub, presId, &msg.msg.CEchoRQ, STATUS_Success, nullptr);
          break;
        default: cond = DIMSE_BADCOMMANDTYPE; break;
      }
    }
    if (cond.good()) continue;
    if (detail::sameCondition(cond, DUL_PEERREQUESTEDRELEASE)) {
      ASC_acknowledgeRelease(sub);
      ASC_dropSCPAssociation(sub, 1);
      ASC_destroyAssociation(&sub);
      sub = nullptr;
    } else if (detail::sameCondition(cond, DUL_PEERABORTEDASSOCIATION)) {
      dropSubAssociation(sub);
    } else {
      if (silentForTheLimit(cond)) stalled_ = true;
      detail::abortNow(sub);
    }
  }
}

std::string Retrieval::refusalBeforeData(T_ASC_Association* assoc, T_ASC_PresentationContextID presId,
                                         const T_DIMSE_C_StoreRQ& req) const {
  // The UID becomes a file name: anything but a DICOM UID is refused.
  if (!model::layout::isValidUID(req.AffectedSOPInstanceUID)) return "an object with an invalid SOP Instance UID";
  T_ASC_PresentationContext pc;
  const bool known = ASC_findAcceptedPresentationContext(assoc->params, presId, &pc).good();
  if (!isAcceptedStorageClass(req.AffectedSOPClassUID) || !known || strcmp(pc.abstractSyntax, req.AffectedSOPClassUID) != 0)
    return "an object of a kind the viewer does not take";
  return {};
}

// Whether the object is one this retrieval asked for: the request and the
// data set agree, and it belongs to the requested study, series (and image),
// and to the same patient and study as the objects before it.
std::pair<DIC_US, std::string> Retrieval::refusalOfData(DcmDataset& dataset, const T_DIMSE_C_StoreRQ& req) {
  const std::string sopClass = datasetValue(dataset, DCM_SOPClassUID);
  const std::string instance = datasetValue(dataset, DCM_SOPInstanceUID);
  if (sopClass != req.AffectedSOPClassUID || instance != req.AffectedSOPInstanceUID || !model::layout::isValidUID(instance))
    return {STATUS_STORE_Error_DataSetDoesNotMatchSOPClass, "an object whose data did not match its request"};
  const std::string study = datasetValue(dataset, DCM_StudyInstanceUID);
  const std::string series = datasetValue(dataset, DCM_SeriesInstanceUID);
  const std::string patientID = datasetValue(dataset, DCM_PatientID);
  const auto differs = [](const std::string& wanted, const std::string& got) { return !wanted.empty() && wanted != got; };
  if (differs(expected_.study, study) || differs(expected_.series, series) || differs(expected_.instance, instance) ||
      differs(expected_.patientID, patientID) || differs(seenStudy_, study) || differs(seenPatientID_, patientID))
    return {STATUS_STORE_Error_CannotUnderstand, "an object of another patient, study, series or image"};
  const std::string fileName = storedFileName(sopClass.c_str(), instance);
  if (result_.receivedFiles.count(fileName))
    return {STATUS_STORE_Error_CannotUnderstand, "a second copy of an image"};
  return {STATUS_Success, {}};
}

void Retrieval::refuse(const std::string& why) {
  if (firstRefusal_.empty()) firstRefusal_ = why;
  ++result_.refused;
}

void Retrieval::finishStore(StoreContext& ctx, DcmDataset* dataset, T_DIMSE_C_StoreRSP* rsp) {
  if (!ctx.refusal.empty()) {
    rsp->DimseStatus = ctx.refusalStatus;
    refuse(ctx.refusal);
    return;
  }
  if (!dataset) return;
  if (const auto [status, why] = refusalOfData(*dataset, *ctx.request); status != STATUS_Success) {
    rsp->DimseStatus = status;
    refuse(why);
    return;
  }
  OFString path;
  OFStandard::combineDirAndFilename(path, dir_.c_str(), ctx.fileName.c_str(), OFTrue);
  const OFCondition cond = ctx.file->saveFile(path.c_str(), dataset->getOriginalXfer(), EET_ExplicitLength,
                                              EGL_recalcGL, EPD_withoutPadding, 0, 0, EWM_fileformat);
  if (cond.bad()) {
    OFStandard::deleteFile(path);
    rsp->DimseStatus = STATUS_STORE_Refused_OutOfResources;
    return;
  }
  if (seenStudy_.empty()) seenStudy_ = datasetValue(*dataset, DCM_StudyInstanceUID);
  if (seenPatientID_.empty()) seenPatientID_ = datasetValue(*dataset, DCM_PatientID);
  result_.receivedFiles.insert(ctx.fileName);
  ctx.written = true;
}

void Retrieval::storeProgress(void* callbackData, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ*, char*,
                              DcmDataset** imageDataSet, T_DIMSE_C_StoreRSP* rsp, DcmDataset** statusDetail) {
  auto* ctx = static_cast<StoreContext*>(callbackData);
  // Data is flowing: the peer is not silent.
  ctx->retrieval->refreshDeadline();
  if (progress->state != DIMSE_StoreEnd) return;
  *statusDetail = nullptr;
  ctx->retrieval->finishStore(*ctx, imageDataSet ? *imageDataSet : nullptr, rsp);
}

OFCondition Retrieval::storeObject(T_ASC_Association* assoc, T_ASC_PresentationContextID presId,
                                   T_DIMSE_C_StoreRQ& req) {
  DcmFileFormat file;
  StoreContext ctx{this, &req, &file, {}, {}, STATUS_Success};
  ctx.refusal = refusalBeforeData(assoc, presId, req);
  if (!ctx.refusal.empty()) {
    ctx.refusalStatus = model::layout::isValidUID(req.AffectedSOPInstanceUID) ? STATUS_STORE_Refused_SOPClassNotSupported
                                                                              : STATUS_STORE_Error_CannotUnderstand;
  }
  ctx.fileName = storedFileName(req.AffectedSOPClassUID, req.AffectedSOPInstanceUID);
  // The PACS's title: it called us on a storage association of a C-MOVE,
  // we called it on the association of a C-GET.
  const char* source = method_ == RetrieveMethod::Get ? assoc->params->DULparams.calledAPTitle
                                                      : assoc->params->DULparams.callingAPTitle;
  file.getMetaInfo()->putAndInsertString(DCM_SourceApplicationEntityTitle, source, OFTrue);
  DcmDataset* dataset = file.getDataset();
  OFCondition cond = EC_Normal;
  // The toolkit's parser can throw on a damaged data set from the peer; the
  // object is then unusable and the association is given up, never the app.
  try {
    cond = DIMSE_storeProvider(assoc, presId, &req, nullptr, OFTrue, &dataset, storeProgress, &ctx,
                               DIMSE_NONBLOCKING, secondsLeft());
  } catch (const std::exception&) {
    cond = DIMSE_PARSEFAILED;
  }
  // Only this object's own file: a refused second copy must not take the
  // first one with it.
  if (cond.bad() && ctx.written && result_.receivedFiles.erase(ctx.fileName)) {
    // The response did not reach the PACS: the object does not count.
    OFString path;
    OFStandard::combineDirAndFilename(path, dir_.c_str(), ctx.fileName.c_str(), OFTrue);
    OFStandard::deleteFile(path);
  }
  return cond;
}

// ---- SCU's entry points ----

RetrievalResult SCU::move(const KeyMap& keys, const std::string& outputDirectory, std::stop_token stop) {
  Retrieval retrieval(*this, keys, outputDirectory, std::move(stop));
  return retrieval.run();
}

bool acceptsStorageClass(const std::string& sopClassUID) { return isAcceptedStorageClass(sopClassUID); }

std::string retrievedFileName(const std::string& sopClassUID, const std::string& sopInstanceUID) {
  return storedFileName(sopClassUID.c_str(), sopInstanceUID);
}

}  // namespace pacs
