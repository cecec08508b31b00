// The C-MOVE of SCU with the viewer's own storage listener.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/ofstd/ofstd.h>

#include "model/StorageLayout.h"
#include "pacs/Association.h"
#include "pacs/SCU.h"

namespace pacs {

namespace {

using Clock = std::chrono::steady_clock;

struct QueryModelSyntax {
  const char* find;
  const char* move;
};

const QueryModelSyntax& syntaxOf(int model) {
  static const QueryModelSyntax table[] = {
      {UID_FINDPatientRootQueryRetrieveInformationModel, UID_MOVEPatientRootQueryRetrieveInformationModel},
      {UID_FINDStudyRootQueryRetrieveInformationModel, UID_MOVEStudyRootQueryRetrieveInformationModel},
      {UID_RETIRED_FINDPatientStudyOnlyQueryRetrieveInformationModel,
       UID_RETIRED_MOVEPatientStudyOnlyQueryRetrieveInformationModel},
  };
  // Values outside the table query like the C-FIND does: Study Root.
  return (model >= 0 && model <= 2) ? table[model] : table[1];
}

// Accepted on the storage associations, in this order of preference.
std::vector<const char*> acceptedTransferSyntaxes() {
  std::vector<const char*> list = {
      UID_JPEG2000TransferSyntax,
      UID_JPEG2000LosslessOnlyTransferSyntax,
      UID_JPEGProcess2_4TransferSyntax,
      UID_JPEGProcess1TransferSyntax,
      UID_JPEGProcess14SV1TransferSyntax,
      UID_JPEGLSLossyTransferSyntax,
      UID_JPEGLSLosslessTransferSyntax,
      UID_RLELosslessTransferSyntax,
      UID_MPEG2MainProfileAtMainLevelTransferSyntax,
      UID_MPEG2MainProfileAtHighLevelTransferSyntax,
      UID_DeflatedExplicitVRLittleEndianTransferSyntax,
  };
  if (gLocalByteOrder == EBO_LittleEndian) {
    list.push_back(UID_LittleEndianExplicitTransferSyntax);
    list.push_back(UID_BigEndianExplicitTransferSyntax);
  } else {
    list.push_back(UID_BigEndianExplicitTransferSyntax);
    list.push_back(UID_LittleEndianExplicitTransferSyntax);
  }
  list.push_back(UID_LittleEndianImplicitTransferSyntax);
  return list;
}

// The socket of an association, to wait on several at once. The toolkit keeps
// the accessor protected; a member pointer taken in a derived scope reaches it
// without touching the object's type.
struct SocketAccess : DcmTransportConnection {
  static DcmNativeSocketType of(DcmTransportConnection& connection) {
    constexpr auto getter = &SocketAccess::getSocket;
    return (connection.*getter)();
  }
};

int socketOf(T_ASC_Association* assoc) {
  DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation);
  return connection ? static_cast<int>(SocketAccess::of(*connection)) : -1;
}

// The retrieval state: process-wide, like the listener port it describes.
// The mutex serialises whole retrievals.
struct RetrievalState {
  std::mutex lock;
  std::string moveDestination;
  unsigned int listenerPort = 0;
  int informationModel = 0;
  OFString outputDirectory;
  std::unique_ptr<DcmDataset> requestIdentifier;
  T_ASC_Network* network = nullptr;
  // Per retrieval: who may deliver, how long silence is tolerated, what came.
  std::string acceptedCallingAETitle;
  int timeout = 60;
  std::set<std::string> received;
};

RetrievalState& retrievalState() {
  static RetrievalState state;
  return state;
}

// What the store progress callback needs for one object.
struct StoreContext {
  std::string fileName;
  DcmFileFormat* fileFormat;
  T_ASC_Association* assoc;
  bool refuse;  // the request's UID may not become a file name
  bool saved = false;
};

void storeProgress(void* callbackData, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ* req, char*,
                   DcmDataset** imageDataSet, T_DIMSE_C_StoreRSP* rsp, DcmDataset** statusDetail) {
  auto* ctx = static_cast<StoreContext*>(callbackData);
  static const OFLogger appLogger = OFLog::getLogger("dcmtk.apps");
  if (appLogger.getChainedLogLevel() == OFLogger::INFO_LOG_LEVEL) {
    switch (progress->state) {
      case DIMSE_StoreBegin: std::cout << "RECV: "; break;
      case DIMSE_StoreEnd: std::cout << std::endl; break;
      default: std::cout << '.'; break;
    }
    std::cout.flush();
  }
  if (progress->state != DIMSE_StoreEnd) return;
  *statusDetail = nullptr;
  if (ctx->refuse) {
    rsp->DimseStatus = STATUS_STORE_Error_CannotUnderstand;
    return;
  }
  if (!imageDataSet || !*imageDataSet) return;
  auto& state = retrievalState();
  OFString path;
  OFStandard::combineDirAndFilename(path, state.outputDirectory, ctx->fileName.c_str(), OFTrue);
  const E_TransferSyntax xfer = (*imageDataSet)->getOriginalXfer();
  const OFCondition cond = ctx->fileFormat->saveFile(path.c_str(), xfer, EET_ExplicitLength, EGL_recalcGL,
                                                     EPD_withoutPadding, 0, 0, EWM_fileformat);
  if (cond.bad()) {
    rsp->DimseStatus = STATUS_STORE_Refused_OutOfResources;
    return;
  }
  ctx->saved = true;
  state.received.insert(ctx->fileName);
  if (rsp->DimseStatus == STATUS_Success) {
    DIC_UI sopClass;
    DIC_UI sopInstance;
    if (!DU_findSOPClassAndInstanceInDataSet(*imageDataSet, sopClass, sizeof sopClass, sopInstance,
                                             sizeof sopInstance, OFFalse)) {
      rsp->DimseStatus = STATUS_STORE_Error_CannotUnderstand;
    } else if (strcmp(sopClass, req->AffectedSOPClassUID) != 0 ||
               strcmp(sopInstance, req->AffectedSOPInstanceUID) != 0) {
      rsp->DimseStatus = STATUS_STORE_Error_DataSetDoesNotMatchSOPClass;
    }
  }
}

OFCondition storeObject(T_ASC_Association* sub, T_ASC_PresentationContextID presId, T_DIMSE_C_StoreRQ& req) {
  auto& state = retrievalState();
  const char* modality = dcmSOPClassUIDToModality(req.AffectedSOPClassUID, "UNKNOWN");
  const std::string sopInstance = req.AffectedSOPInstanceUID;
  StoreContext ctx;
  ctx.fileName = std::string(modality) + "." + sopInstance;
  // The UID becomes a file name: anything but a DICOM UID is refused.
  ctx.refuse = !model::layout::isValidUID(sopInstance);
  DcmFileFormat fileFormat;
  ctx.fileFormat = &fileFormat;
  ctx.assoc = sub;
  fileFormat.getMetaInfo()->putAndInsertString(DCM_SourceApplicationEntityTitle,
                                                sub->params->DULparams.callingAPTitle, OFTrue);
  DcmDataset* dataset = fileFormat.getDataset();
  const OFCondition cond = DIMSE_storeProvider(sub, presId, &req, nullptr, OFTrue, &dataset, storeProgress, &ctx,
                                               DIMSE_NONBLOCKING, state.timeout);
  if (cond.bad() && !ctx.refuse) {
    OFString path;
    OFStandard::combineDirAndFilename(path, state.outputDirectory, ctx.fileName.c_str(), OFTrue);
    OFStandard::deleteFile(path);
    state.received.erase(ctx.fileName);
  }
  return cond;
}

void dropSubAssociation(T_ASC_Association*& sub) {
  ASC_dropAssociation(sub);
  ASC_destroyAssociation(&sub);
  sub = nullptr;
}

// The accept step: one storage association from the configured PACS.
T_ASC_Association* acceptSubAssociation(T_ASC_Network* network) {
  auto& state = retrievalState();
  T_ASC_Association* sub = nullptr;
  OFCondition cond = ASC_receiveAssociation(network, &sub, 16384, nullptr, nullptr, OFFalse, DUL_NOBLOCK,
                                            std::min(30, state.timeout));
  if (cond.bad()) {
    if (sub) dropSubAssociation(sub);
    return nullptr;
  }
  if (state.acceptedCallingAETitle != sub->params->DULparams.callingAPTitle) {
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
  if (cond.good()) {
    cond = ASC_acceptContextsWithPreferredTransferSyntaxes(sub->params, dcmAllStorageSOPClassUIDs,
                                                           numberOfDcmAllStorageSOPClassUIDs, syntaxes.data(),
                                                           static_cast<int>(syntaxes.size()));
  }
  if (cond.good()) cond = ASC_acknowledgeAssociation(sub);
  if (cond.bad()) {
    dropSubAssociation(sub);
    return nullptr;
  }
  return sub;
}

// The service step: serves every command already waiting on the storage
// association before going back to the C-MOVE responses. Leaves sub null
// when the association ended.
void serveSubAssociation(T_ASC_Association*& sub) {
  auto& state = retrievalState();
  while (sub && ASC_dataWaiting(sub, 0)) {
    T_DIMSE_Message msg;
    T_ASC_PresentationContextID presId = 0;
    OFCondition cond = DIMSE_receiveCommand(sub, DIMSE_NONBLOCKING, state.timeout, &presId, &msg, nullptr);
    if (cond.good()) {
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
      ASC_dropSCPAssociation(sub, 180);
      ASC_destroyAssociation(&sub);
      sub = nullptr;
    } else if (detail::sameCondition(cond, DUL_PEERABORTEDASSOCIATION)) {
      dropSubAssociation(sub);
    } else {
      ASC_abortAssociation(sub);
      dropSubAssociation(sub);
    }
  }
}

// Waits until one of the sockets is readable or the time is up.
int waitReadable(std::vector<pollfd>& fds, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  for (auto& fd : fds) fd.revents = 0;
  return ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
}

// A PACS that stops half-way through a message makes the toolkit's read
// fail once the socket's time limit passes, with a generic receive error:
// when the peer has been silent for the whole time limit, say so.
OFCondition silentPeerAsTimeout(const OFCondition& cond, Clock::time_point deadline) {
  return Clock::now() + std::chrono::milliseconds(100) >= deadline ? OFCondition(DIMSE_NODATAAVAILABLE) : cond;
}

// Sends the C-MOVE and receives its responses while serving the storage
// associations that arrive on the listener. The toolkit's DIMSE_moveUser
// polls for new associations only once a second and cannot bound the wait
// in its blocking mode, so the loop is written out with the same steps.
OFCondition moveUser(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, T_DIMSE_C_MoveRQ& request,
                     DcmDataset* identifier, T_ASC_Network* network, bool listening, DIC_US& finalStatus) {
  auto& state = retrievalState();
  T_DIMSE_Message req{};
  req.CommandField = DIMSE_C_MOVE_RQ;
  request.DataSetType = DIMSE_DATASET_PRESENT;
  req.msg.CMoveRQ = request;
  OFCondition cond = DIMSE_sendMessageUsingMemoryData(assoc, presId, &req, nullptr, identifier, nullptr, nullptr);
  if (cond.bad()) return cond;

  const auto quiet = std::chrono::seconds(state.timeout);
  auto deadline = Clock::now() + quiet;
  std::vector<T_ASC_Association*> subs;
  DIC_US status = STATUS_MOVE_Pending_SubOperationsAreContinuing;
  const int listenSocket = listening ? static_cast<int>(DUL_networkSocket(network->network)) : -1;

  auto serveSubs = [&](const std::vector<pollfd>& fds, std::size_t first) {
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (fds[first + i].revents == 0) continue;
      serveSubAssociation(subs[i]);
      deadline = Clock::now() + quiet;
    }
    std::erase(subs, nullptr);
  };

  while (status == STATUS_MOVE_Pending_SubOperationsAreContinuing) {
    std::vector<pollfd> fds;
    fds.push_back({socketOf(assoc), POLLIN, 0});
    if (listenSocket >= 0) fds.push_back({listenSocket, POLLIN, 0});
    const std::size_t firstSub = fds.size();
    for (auto* sub : subs) fds.push_back({socketOf(sub), POLLIN, 0});
    const int ready = waitReadable(fds, deadline);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (Clock::now() >= deadline) {
        cond = DIMSE_NODATAAVAILABLE;
        break;
      }
      continue;
    }
    // Serve the associations polled above before a new one joins the list.
    serveSubs(fds, firstSub);
    if (listenSocket >= 0 && fds[1].revents) {
      if (auto* sub = acceptSubAssociation(network)) {
        subs.push_back(sub);
        serveSubAssociation(subs.back());  // its first C-STORE often waits already
        std::erase(subs, nullptr);
      }
      deadline = Clock::now() + quiet;
    }
    if (fds[0].revents == 0) continue;

    T_DIMSE_Message rsp{};
    DcmDataset* statusDetail = nullptr;
    T_ASC_PresentationContextID rspPresId = 0;
    cond = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, state.timeout, &rspPresId, &rsp, &statusDetail);
    delete statusDetail;
    if (cond.bad()) {
      cond = silentPeerAsTimeout(cond, deadline);
      break;
    }
    if (rsp.CommandField != DIMSE_C_MOVE_RSP ||
        rsp.msg.CMoveRSP.MessageIDBeingRespondedTo != request.MessageID) {
      cond = makeDcmnetCondition(DIMSEC_UNEXPECTEDRESPONSE, OF_error, "DIMSE: Unexpected C-MOVE response");
      break;
    }
    status = rsp.msg.CMoveRSP.DimseStatus;
    deadline = Clock::now() + quiet;
    // Pending responses with a data set are taken as having none; the
    // final response's identifiers are read and dropped.
    if (status != STATUS_MOVE_Pending_SubOperationsAreContinuing &&
        rsp.msg.CMoveRSP.DataSetType != DIMSE_DATASET_NULL) {
      DcmDataset* rspIds = nullptr;
      cond = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, state.timeout, &rspPresId, &rspIds, nullptr,
                                          nullptr);
      delete rspIds;
      if (cond.bad()) {
        cond = silentPeerAsTimeout(cond, deadline);
        break;
      }
    }
  }
  finalStatus = status;

  // The PACS may send its final response before the storage association
  // has ended: finish serving it, within the same time limit.
  deadline = Clock::now() + quiet;
  while (!subs.empty()) {
    std::vector<pollfd> fds;
    for (auto* sub : subs) fds.push_back({socketOf(sub), POLLIN, 0});
    const int ready = waitReadable(fds, deadline);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 && Clock::now() >= deadline) {
      for (auto*& sub : subs) {
        ASC_abortAssociation(sub);
        dropSubAssociation(sub);
      }
      subs.clear();
      break;
    }
    if (ready > 0) serveSubs(fds, 0);
  }
  return cond;
}

}  // namespace

class Retrieval {
 public:
  static int run(SCU& scu, const KeyMap& keys, const char* outputDirectory);
};

int SCU::move(const KeyMap& keys, const char* outputDirectory) {
  return Retrieval::run(*this, keys, outputDirectory);
}

int Retrieval::run(SCU& scu, const KeyMap& keys, const char* outputDirectory) {
  auto& state = retrievalState();
  const std::lock_guard<std::mutex> serialised(state.lock);
  SCU::prepareToolkit(scu.dimseTimeout_);
  scu.lastOutcome_ = Outcome::success();
  scu.lastReceivedFiles_.clear();

  state.moveDestination = scu.viewerAETitle;
  state.listenerPort = scu.viewerPort;
  state.informationModel = scu.queryInformationModel;
  state.outputDirectory = outputDirectory ? outputDirectory : "";
  state.acceptedCallingAETitle = scu.serverAETitle;
  state.timeout = scu.dimseTimeout_;
  state.received.clear();

  state.requestIdentifier = std::make_unique<DcmDataset>();
  for (const auto& [key, value] : keys) {
    if (DcmElement* element = DcmItem::newDicomElement(DcmTag(key))) {
      element->putString(value.c_str());
      if (state.requestIdentifier->insert(element, OFTrue).bad()) delete element;
    }
  }

  if (state.listenerPort != 0) {
    if (!OFStandard::dirExists(state.outputDirectory) || !OFStandard::isWriteable(state.outputDirectory)) {
      scu.lastOutcome_ = Outcome::failure("Cannot write into " + std::string(state.outputDirectory.c_str()));
      return 1;
    }
    if (state.listenerPort < 1024 && geteuid() != 0) {
      scu.lastOutcome_ =
          Outcome::failure("Port " + std::to_string(state.listenerPort) + " needs super-user rights");
      return 1;
    }
  }

  const bool listening = state.listenerPort != 0;
  T_ASC_Network* rawNetwork = nullptr;
  OFCondition cond = ASC_initializeNetwork(listening ? NET_ACCEPTORREQUESTOR : NET_REQUESTOR,
                                           listening ? static_cast<int>(state.listenerPort) : 0, scu.acseTimeout(),
                                           &rawNetwork);
  if (cond.bad()) {
    scu.lastOutcome_ = Outcome::failure("Could not listen on port " + std::to_string(state.listenerPort));
    return 1;
  }
  const detail::NetworkHandle network(rawNetwork);
  state.network = network.get();

  const auto& syntax = syntaxOf(state.informationModel);
  detail::RequestedAssociation assoc;
  cond = assoc.request(network.get(),
                       {scu.viewerAETitle, scu.serverAETitle, scu.peerText(), {{1, syntax.find}, {3, syntax.move}}});
  if (cond.bad()) {
    scu.lastOutcome_ = scu.describeFailure(cond, "C-MOVE");
    state.network = nullptr;
    return 1;
  }

  DcmFileFormat file;
  DcmDataset* identifier = file.getDataset();
  for (unsigned long i = 0; i < state.requestIdentifier->card(); ++i) {
    identifier->insert(OFstatic_cast(DcmElement*, state.requestIdentifier->getElement(i)->clone()), OFTrue);
  }

  DIC_US finalStatus = STATUS_Success;
  const T_ASC_PresentationContextID presId = ASC_findAcceptedPresentationContextID(assoc.get(), syntax.move);
  if (presId == 0) {
    cond = DIMSE_NOVALIDPRESENTATIONCONTEXTID;
  } else {
    T_DIMSE_C_MoveRQ req{};
    req.MessageID = assoc.get()->nextMsgID++;
    OFStandard::strlcpy(req.AffectedSOPClassUID, syntax.move, sizeof req.AffectedSOPClassUID);
    req.Priority = DIMSE_PRIORITY_MEDIUM;
    req.DataSetType = DIMSE_DATASET_PRESENT;
    OFStandard::strlcpy(req.MoveDestination, state.moveDestination.c_str(), sizeof req.MoveDestination);
    cond = moveUser(assoc.get(), presId, req, identifier, network.get(), listening, finalStatus);
  }
  const OFCondition closed = assoc.close(cond);
  state.network = nullptr;

  scu.lastReceivedFiles_ = state.received;
  if (cond.bad()) {
    scu.lastOutcome_ = scu.describeFailure(cond, "C-MOVE");
  } else if (finalStatus != STATUS_Success) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "PACS reported %s 0x%04X", DICOM_WARNING_STATUS(finalStatus) ? "warning" : "failure",
                  finalStatus);
    scu.lastOutcome_ = Outcome::failure(buf);
  } else if (closed.bad()) {
    scu.lastOutcome_ = scu.describeFailure(closed, "Closing the association");
  }
  return 0;
}

}  // namespace pacs
