/*
 * A scripted PACS that serves exactly one association, so tests can control what a viewer sees
 * during a retrieval. The constructor opens an acceptor network on a free port and a requestor
 * network for connections back to the viewer's listener. start() runs serve() on a thread: it
 * accepts one association, reads one C-GET or C-MOVE request, runs the test's `script` callback,
 * sends the final response, and waits for release or abort. From inside the script, the test uses
 * openStorage, store, storeForMove, sendStoreCommand, sendData and sendPendingMoveResponse to act
 * out normal or broken sub-operations. The public flags and counts shape the negotiation and the
 * final response.
 */
#include "tests/pacs/ScriptedPacs.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/ofstd/ofstd.h>

#include "tests/support/PacsServers.h"

namespace pacstest {

// `listenerPort_` is the viewer's port, used for the storage associations made back to it. Failing
// to open either network throws, so a test never runs against a half-built PACS.
ScriptedPacs::ScriptedPacs(unsigned int listenerPort) : listenerPort_(listenerPort), port_(testsupport::freeTcpPort()) {
  if (ASC_initializeNetwork(NET_ACCEPTOR, static_cast<int>(port_), 30, &network_).bad())
    throw std::runtime_error("scripted PACS cannot listen");
  if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &storageNetwork_).bad())
    throw std::runtime_error("scripted PACS has no requestor network");
}

// The join comes first so that serve() has finished with `network_` before the networks are
// dropped. If no caller ever connects, the destructor waits as long as the receive in serve()
// waits.
ScriptedPacs::~ScriptedPacs() {
  if (thread_.joinable()) thread_.join();
  ASC_dropNetwork(&network_);
  ASC_dropNetwork(&storageNetwork_);
}

// Call this at most once. Assigning a new thread to a `thread_` that is still joinable would
// terminate the process.
void ScriptedPacs::start() { thread_ = std::thread([this] { serve(); }); }

void ScriptedPacs::serve() {
  T_ASC_Association* assoc = nullptr;
  // Only one association is ever served. If receiving it fails, the thread ends without setting
  // `main_`.
  if (ASC_receiveAssociation(network_, &assoc, 16384).bad()) {
    if (assoc) ASC_destroyAssociation(&assoc);
    return;
  }
  const char* moveClasses[] = {UID_MOVEPatientRootQueryRetrieveInformationModel,
                               UID_MOVEStudyRootQueryRetrieveInformationModel,
                               UID_FINDPatientRootQueryRetrieveInformationModel,
                               UID_FINDStudyRootQueryRetrieveInformationModel};
  const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
  ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, moveClasses, 4, syntaxes, 2);
  // The C-GET classes and the CT and MR storage contexts are offered only when `acceptGet` is set.
  // `grantStorageRole` decides whether the storage contexts are accepted with the SCP role or with
  // the default role.
  if (acceptGet) {
    const char* getClasses[] = {UID_GETPatientRootQueryRetrieveInformationModel,
                                UID_GETStudyRootQueryRetrieveInformationModel};
    ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, getClasses, 2, syntaxes, 2);
    const char* storageClasses[] = {UID_CTImageStorage, UID_MRImageStorage};
    ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, storageClasses, 2, syntaxes, 2,
                                                    grantStorageRole ? ASC_SC_ROLE_SCP : ASC_SC_ROLE_DEFAULT);
  }
  ASC_acknowledgeAssociation(assoc);
  // `main_` lets code running in the script answer on this association, as sendPendingMoveResponse
  // does. It is cleared before the association is destroyed.
  main_ = assoc;

  T_DIMSE_Message msg;
  T_ASC_PresentationContextID presId = 0;
  // Exactly one request is read. It blocks with no timeout, so serve() waits until the caller
  // sends something or drops the connection.
  OFCondition cond = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &presId, &msg, nullptr);
  if (cond.good() && msg.CommandField == DIMSE_C_GET_RQ) {
    DcmDataset* identifier = nullptr;
    // The identifier is read off the wire and thrown away. The query keys are never checked.
    DIMSE_receiveDataSetInMemory(assoc, DIMSE_BLOCKING, 0, &presId, &identifier, nullptr, nullptr);
    delete identifier;
    // The script runs after the request has arrived and before the final response. Any stores it
    // makes therefore happen while the caller is still waiting for that response.
    if (script) script(*this);
    T_DIMSE_C_GetRSP rsp{};
    rsp.DimseStatus = finalStatus;
    DIMSE_sendGetResponse(assoc, presId, &msg.msg.CGetRQ, &rsp, nullptr, nullptr);
    // This waits for the caller's release or abort. Its result chooses the close path at the end.
    cond = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &presId, &msg, nullptr);
  } else if (cond.good() && msg.CommandField == DIMSE_C_MOVE_RQ) {
    DcmDataset* identifier = nullptr;
    DIMSE_receiveDataSetInMemory(assoc, DIMSE_BLOCKING, 0, &presId, &identifier, nullptr, nullptr);
    delete identifier;
    // The request and its context are kept so that a pending response sent from the script answers
    // the same message.
    moveRequest_ = msg.msg.CMoveRQ;
    movePresId_ = presId;
    if (script) script(*this);
    // With `answerMove` false, no final response is sent, and the caller has to give up on its
    // own.
    if (answerMove) {
      T_DIMSE_C_MoveRSP rsp{};
      rsp.DimseStatus = finalStatus;
      // A negative count leaves the field out. For example, `completed` = 5 sends 5 and sets its
      // option flag.
      if (completed >= 0) {
        rsp.NumberOfCompletedSubOperations = static_cast<DIC_US>(completed);
        rsp.opts |= O_MOVE_NUMBEROFCOMPLETEDSUBOPERATIONS;
      }
      // Setting a failed count also sends a warning count of 0.
      if (failed >= 0) {
        rsp.NumberOfFailedSubOperations = static_cast<DIC_US>(failed);
        rsp.opts |= O_MOVE_NUMBEROFFAILEDSUBOPERATIONS;
        rsp.NumberOfWarningSubOperations = 0;
        rsp.opts |= O_MOVE_NUMBEROFWARNINGSUBOPERATIONS;
      }
      DIMSE_sendMoveResponse(assoc, presId, &msg.msg.CMoveRQ, &rsp, nullptr, nullptr);
    }
    // Wait for the release (or the abort of a caller that gave up).
    cond = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &presId, &msg, nullptr);
    if (cond.good()) {
      // Whatever command the caller sends after the response is recorded. Then serve() waits again
      // for the release.
      commandAfterMove = msg.CommandField;
      cond = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &presId, &msg, nullptr);
    }
  }
  // The release is acknowledged only when the peer asked for it. An abort or a read error just
  // drops the association.
  if (cond == DUL_PEERREQUESTEDRELEASE) {
    ASC_acknowledgeRelease(assoc);
    ASC_dropSCPAssociation(assoc);
  } else {
    ASC_dropAssociation(assoc);
  }
  main_ = nullptr;
  ASC_destroyAssociation(&assoc);
}

// This proposes each context under the viewer's AE title over loopback. It returns null if the
// request fails or is rejected. The caller owns the result and ends it with release() or
// waitForClose().
T_ASC_Association* ScriptedPacs::openStorage(const std::string& callingAETitle,
                                             const std::vector<Context>& contexts) {
  T_ASC_Parameters* params = nullptr;
  ASC_createAssociationParameters(&params, 16384);
  ASC_setAPTitles(params, callingAETitle.c_str(), "TAVRIN_VIE", nullptr);
  const std::string peer = "127.0.0.1:" + std::to_string(listenerPort_);
  ASC_setPresentationAddresses(params, "localhost", peer.c_str());
  T_ASC_PresentationContextID id = 1;
  for (const auto& context : contexts) {
    // The copy exists so that data() gives a non-const array of pointers, which is the parameter
    // type the call takes.
    std::vector<const char*> syntaxes = context.transferSyntaxes;
    ASC_addPresentationContext(params, id, context.sopClass, syntaxes.data(),
                               static_cast<int>(context.transferSyntaxes.size()));
    // Presentation context IDs must be odd, so the contexts get 1, 3, 5 and so on.
    id += 2;
  }
  T_ASC_Association* assoc = nullptr;
  if (ASC_requestAssociation(storageNetwork_, params, &assoc).bad()) {
    if (assoc) ASC_destroyAssociation(&assoc);
    return nullptr;
  }
  return assoc;
}

// This returns an empty string when the class has no accepted context or the lookup fails.
std::string ScriptedPacs::acceptedTransferSyntax(T_ASC_Association* assoc, const char* sopClass) {
  const T_ASC_PresentationContextID id = ASC_findAcceptedPresentationContextID(assoc, sopClass);
  if (id == 0) return {};
  T_ASC_PresentationContext pc;
  if (ASC_findAcceptedPresentationContext(assoc->params, id, &pc).bad()) return {};
  return pc.acceptedTransferSyntax;
}

namespace {

// Returns the peer's DIMSE status. It returns 0xFFFF when the class has no accepted context or the
// exchange fails.
DIC_US storeWith(T_ASC_Association* assoc, const char* sopClass, const std::string& requestInstanceUID,
                 DcmDataset& dataset, std::optional<DIC_US> moveMessageID) {
  const T_ASC_PresentationContextID presId = ASC_findAcceptedPresentationContextID(assoc, sopClass);
  if (presId == 0) return 0xFFFF;
  T_DIMSE_C_StoreRQ req{};
  // Given a move message ID, the store is marked as a sub-operation of that C-MOVE, naming the
  // viewer as the move originator.
  if (moveMessageID) {
    req.opts = O_STORE_MOVEORIGINATORAETITLE | O_STORE_MOVEORIGINATORID;
    req.MoveOriginatorID = *moveMessageID;
    OFStandard::strlcpy(req.MoveOriginatorApplicationEntityTitle, "TAVRIN_VIE",
                        sizeof req.MoveOriginatorApplicationEntityTitle);
  }
  // Taking the ID from `nextMsgID` and advancing it, as echo and sendStoreCommand also do, keeps
  // every message ID on the association distinct.
  req.MessageID = assoc->nextMsgID++;
  OFStandard::strlcpy(req.AffectedSOPClassUID, sopClass, sizeof req.AffectedSOPClassUID);
  OFStandard::strlcpy(req.AffectedSOPInstanceUID, requestInstanceUID.c_str(), sizeof req.AffectedSOPInstanceUID);
  req.DataSetType = DIMSE_DATASET_PRESENT;
  req.Priority = DIMSE_PRIORITY_MEDIUM;
  T_DIMSE_C_StoreRSP rsp{};
  DcmDataset* statusDetail = nullptr;
  const OFCondition cond = DIMSE_storeUser(assoc, presId, &req, nullptr, &dataset, nullptr, nullptr, DIMSE_BLOCKING,
                                           0, &rsp, &statusDetail);
  delete statusDetail;
  return cond.good() ? rsp.DimseStatus : 0xFFFF;
}

}  // namespace

DIC_US ScriptedPacs::store(T_ASC_Association* assoc, const char* sopClass, const std::string& requestInstanceUID,
                           DcmDataset& dataset) {
  return storeWith(assoc, sopClass, requestInstanceUID, dataset, std::nullopt);
}

DIC_US ScriptedPacs::storeForMove(T_ASC_Association* assoc, const char* sopClass, const std::string& instanceUID,
                                  DcmDataset& dataset, DIC_US moveMessageID) {
  return storeWith(assoc, sopClass, instanceUID, dataset, moveMessageID);
}

// Returns the echo status, or 0xFFFF when the exchange fails.
DIC_US ScriptedPacs::echo(T_ASC_Association* assoc) {
  DIC_US status = 0xFFFF;
  DcmDataset* statusDetail = nullptr;
  const OFCondition cond = DIMSE_echoUser(assoc, assoc->nextMsgID++, DIMSE_BLOCKING, 0, &status, &statusDetail);
  delete statusDetail;
  return cond.good() ? status : 0xFFFF;
}

// Does nothing on null. Otherwise it releases normally, destroys the association and nulls the
// caller's pointer.
void ScriptedPacs::release(T_ASC_Association*& assoc) {
  if (!assoc) return;
  ASC_releaseAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

namespace {

// One P-DATA-TF PDU holding one fragment: of the command (and its last), or
// of a data set (never its last).
bool sendFragment(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, bool command,
                  const unsigned char* bytes, std::size_t length) {
  DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation);
  // Fails when the class has no accepted context, because `presId` is then 0.
  if (presId == 0 || !connection) return false;
  const auto bigEndian = [](std::vector<unsigned char>& out, std::size_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
  };
  // PDU length = PDV length field (4) + context ID and control byte (2) + payload. For a 100-byte
  // payload, the PDU length is 106 and the item length is 102.
  std::vector<unsigned char> pdu = {0x04, 0x00};
  bigEndian(pdu, 4 + 2 + length);
  bigEndian(pdu, 2 + length);
  pdu.push_back(presId);
  pdu.push_back(command ? 0x03 : 0x00);
  pdu.insert(pdu.end(), bytes, bytes + length);
  // Success counts only if the whole PDU is written in one call.
  return connection->write(pdu.data(), pdu.size()) == static_cast<ssize_t>(pdu.size());
}

}  // namespace

// Sends the command of a C-STORE that announces a data set, with no data set after it. The caller
// can follow it with sendData or with nothing.
bool ScriptedPacs::sendStoreCommand(T_ASC_Association* assoc, const char* sopClass, const std::string& instanceUID) {
  // Written out by hand: the toolkit sends no command that announces a data
  // set without sending it too.
  DcmDataset command;
  command.putAndInsertString(DCM_AffectedSOPClassUID, sopClass);
  command.putAndInsertUint16(DCM_CommandField, 0x0001);
  command.putAndInsertUint16(DCM_MessageID, assoc->nextMsgID++);
  command.putAndInsertUint16(DCM_Priority, 0x0000);
  command.putAndInsertUint16(DCM_CommandDataSetType, 0x0000);
  command.putAndInsertString(DCM_AffectedSOPInstanceUID, instanceUID.c_str());
  // 4096 bytes is ample for these six short elements.
  std::vector<unsigned char> buffer(4096);
  DcmOutputBufferStream out(buffer.data(), buffer.size());
  command.transferInit();
  // Command sets are always encoded as implicit VR little endian.
  const OFCondition written = command.write(out, EXS_LittleEndianImplicit, EET_ExplicitLength, nullptr, EGL_recalcGL);
  command.transferEnd();
  if (written.bad()) return false;
  void* bytes = nullptr;
  offile_off_t length = 0;
  // flushBuffer hands back a pointer into `buffer` and the number of bytes written. `buffer` has
  // to stay alive until the send.
  out.flushBuffer(bytes, length);
  return sendFragment(assoc, ASC_findAcceptedPresentationContextID(assoc, sopClass), true,
                      static_cast<unsigned char*>(bytes), static_cast<std::size_t>(length));
}

// The bytes go out as a data fragment that is never marked last, so the receiver holds an
// unfinished data set.
bool ScriptedPacs::sendData(T_ASC_Association* assoc, const char* sopClass, const std::vector<unsigned char>& bytes) {
  return sendFragment(assoc, ASC_findAcceptedPresentationContextID(assoc, sopClass), false, bytes.data(), bytes.size());
}

// Gives the caller up to 30 s to send something or close. The result is ignored, and the
// association is dropped either way.
void ScriptedPacs::waitForClose(T_ASC_Association*& assoc) {
  T_DIMSE_Message msg;
  T_ASC_PresentationContextID presId = 0;
  DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, 30, &presId, &msg, nullptr);
  ASC_dropAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

// Sends a Pending status for the saved C-MOVE on `main_`. This only works while serve() is inside
// the C-MOVE branch, that is, from within the script.
void ScriptedPacs::sendPendingMoveResponse() {
  T_DIMSE_C_MoveRSP rsp{};
  rsp.DimseStatus = STATUS_Pending;
  DIMSE_sendMoveResponse(main_, movePresId_, &moveRequest_, &rsp, nullptr, nullptr);
}

// The study UID and the modality are fixed. Only the series, patient and instance values come from
// the arguments.
DcmDataset ScriptedPacs::makeDataset(const char* sopClass, const std::string& instanceUID,
                                     const std::string& patientName, const std::string& seriesUID,
                                     const std::string& patientID) {
  DcmDataset dataset;
  dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.9");
  dataset.putAndInsertString(DCM_SeriesInstanceUID, seriesUID.c_str());
  dataset.putAndInsertString(DCM_PatientID, patientID.c_str());
  dataset.putAndInsertString(DCM_SOPClassUID, sopClass);
  dataset.putAndInsertString(DCM_SOPInstanceUID, instanceUID.c_str());
  dataset.putAndInsertString(DCM_PatientName, patientName.c_str());
  dataset.putAndInsertString(DCM_Modality, "CT");
  return dataset;
}

}  // namespace pacstest
