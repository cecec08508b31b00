/*
 * Wraps the DCMTK calls that open and close DICOM associations. RequestedAssociation builds the
 * parameters from an AssociationRequest, requests the association and then owns the handle. Its
 * close picks release, plain destruction or abort from the last operation's condition, and its
 * destructor aborts whatever is still open. abortNow, dropAborted and endServed are the shared
 * endings; each leaves the handle null, so a second call does nothing.
 */
#include "pacs/Association.h"

#include <sys/socket.h>

#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/dcmnet/dulstruc.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/ofstd/ofstd.h>

namespace pacs::detail {

std::vector<const char*> uncompressedTransferSyntaxes() {
  // Explicit VR in the machine's byte order comes first, so a peer that accepts it needs no byte
  // swapping; implicit little endian comes last.
  if (gLocalByteOrder == EBO_LittleEndian)
    return {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
            UID_LittleEndianImplicitTransferSyntax};
  return {UID_BigEndianExplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
          UID_LittleEndianImplicitTransferSyntax};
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

namespace {

// The toolkit keeps the socket accessor protected; a member pointer taken
// in a derived scope reaches it without touching the object's type.
struct SocketAccess : DcmTransportConnection {
  static DcmNativeSocketType of(DcmTransportConnection& connection) {
    // getSocket is protected; naming it through the derived class is allowed, and calling through
    // the member pointer on a base object avoids the access check a direct call would fail.
    constexpr auto getter = &SocketAccess::getSocket;
    return (connection.*getter)();
  }
};

}  // namespace

int socketOf(T_ASC_Association* assoc) {
  // Returns -1 for a null association, for one without a network layer, or for one without a
  // transport connection.
  if (!assoc || !assoc->DULassociation) return -1;
  DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation);
  return connection ? static_cast<int>(SocketAccess::of(*connection)) : -1;
}

void setNetworkTimeout(T_ASC_Network* network, int seconds) {
  // Each association takes the network's limit when it is accepted; the
  // field is reachable only through the toolkit's private structure.
  if (network && network->network) reinterpret_cast<PRIVATE_NETWORKKEY*>(network->network)->timeout = seconds;
}

void abortNow(T_ASC_Association*& assoc) {
  if (!assoc) return;
  // The A-ABORT still goes out; the wait for the peer's close that follows
  // it ends at once.
  if (const int fd = socketOf(assoc); fd >= 0) ::shutdown(fd, SHUT_RD);
  // The abort, the drop and the destroy run in this order. Destroy frees the handle, so the
  // caller's pointer is set to null afterwards.
  ASC_abortAssociation(assoc);
  ASC_dropAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

void dropAborted(T_ASC_Association*& assoc) {
  if (!assoc) return;
  ASC_dropAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

void endServed(T_ASC_Association*& assoc, const OFCondition& cond) {
  if (sameCondition(cond, DUL_PEERREQUESTEDRELEASE)) {
    ASC_acknowledgeRelease(assoc);
    ASC_dropSCPAssociation(assoc, 1);
    ASC_destroyAssociation(&assoc);
    assoc = nullptr;
  } else if (sameCondition(cond, DUL_PEERABORTEDASSOCIATION)) {
    dropAborted(assoc);
  } else {
    abortNow(assoc);
  }
}

// Does nothing after a successful close, because close leaves assoc_ null.
RequestedAssociation::~RequestedAssociation() { abortNow(assoc_); }

OFCondition RequestedAssociation::request(T_ASC_Network* network, const AssociationRequest& request) {
  T_ASC_Parameters* params = nullptr;
  // 16384 is the largest PDU size offered for receiving.
  OFCondition cond = ASC_createAssociationParameters(&params, 16384);
  if (cond.bad()) return cond;
  ASC_setAPTitles(params, request.callingAETitle.c_str(), request.calledAETitle.c_str(), nullptr);
  ASC_setTransportLayerType(params, request.secure ? OFTrue : OFFalse);
  ASC_setPresentationAddresses(params, OFStandard::getHostName().c_str(), request.peerHost.c_str());
  auto syntaxes = uncompressedTransferSyntaxes();
  for (const auto& context : request.contexts) {
    // A context's own list takes precedence; otherwise the uncompressed syntaxes are offered. The
    // local copy keeps the array alive during the call.
    std::vector<const char*> offered = context.transferSyntaxes.empty() ? syntaxes : context.transferSyntaxes;
    cond = ASC_addPresentationContext(params, context.id, context.abstractSyntax, offered.data(),
                                      static_cast<int>(offered.size()), context.role);
    // The first failure stops adding. The parameters are then freed below, since no association
    // owns them yet.
    if (cond.bad()) break;
  }
  if (cond.bad()) {
    ASC_destroyAssociationParameters(&params);
    return cond;
  }
  T_ASC_Association* assoc = nullptr;
  cond = ASC_requestAssociation(network, params, &assoc);
  if (cond.bad()) {
    if (assoc) {
      ASC_destroyAssociation(&assoc);  // takes the parameters along
    } else {
      ASC_destroyAssociationParameters(&params);
    }
    return cond;
  }
  // The handle is owned before the check below, so an association that accepted no context is
  // still aborted by close or by the destructor.
  assoc_ = assoc;
  if (ASC_countAcceptedPresentationContexts(assoc_->params) == 0) return NET_EC_NoAcceptablePresentationContexts;
  return EC_Normal;
}

OFCondition RequestedAssociation::close(const OFCondition& lastCondition) {
  if (!assoc_) return EC_Normal;
  OFCondition cond = EC_Normal;
  // After success the association is released in an orderly way; if the release fails, it is
  // aborted and that failure is returned.
  if (lastCondition.good()) {
    cond = ASC_releaseAssociation(assoc_);
    if (cond.bad()) {
      abortNow(assoc_);
      return cond;
    }
  } else if (sameCondition(lastCondition, DUL_PEERABORTEDASSOCIATION)) {
    // nothing left to close on the peer's side
  } else {
    abortNow(assoc_);
    return cond;
  }
  // Reached after a release or after an abort by the peer; the destroy condition is returned only
  // when the release succeeded.
  const OFCondition destroyed = ASC_destroyAssociation(&assoc_);
  assoc_ = nullptr;
  return cond.bad() ? cond : destroyed;
}

}  // namespace pacs::detail
