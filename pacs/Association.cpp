#include "pacs/Association.h"

#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/ofstd/ofstd.h>

namespace pacs::detail {

std::vector<const char*> uncompressedTransferSyntaxes() {
  if (gLocalByteOrder == EBO_LittleEndian)
    return {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
            UID_LittleEndianImplicitTransferSyntax};
  return {UID_BigEndianExplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
          UID_LittleEndianImplicitTransferSyntax};
}

RequestedAssociation::~RequestedAssociation() {
  if (assoc_) {
    ASC_abortAssociation(assoc_);
    ASC_destroyAssociation(&assoc_);
  }
}

OFCondition RequestedAssociation::request(T_ASC_Network* network, const AssociationRequest& request) {
  T_ASC_Parameters* params = nullptr;
  OFCondition cond = ASC_createAssociationParameters(&params, 16384);
  if (cond.bad()) return cond;
  ASC_setAPTitles(params, request.callingAETitle.c_str(), request.calledAETitle.c_str(), nullptr);
  ASC_setTransportLayerType(params, OFFalse);
  ASC_setPresentationAddresses(params, OFStandard::getHostName().c_str(), request.peerHost.c_str());
  auto syntaxes = uncompressedTransferSyntaxes();
  for (const auto& context : request.contexts) {
    cond = ASC_addPresentationContext(params, context.id, context.abstractSyntax, syntaxes.data(),
                                      static_cast<int>(syntaxes.size()));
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
  assoc_ = assoc;
  if (ASC_countAcceptedPresentationContexts(assoc_->params) == 0) return NET_EC_NoAcceptablePresentationContexts;
  return EC_Normal;
}

OFCondition RequestedAssociation::close(const OFCondition& lastCondition) {
  if (!assoc_) return EC_Normal;
  OFCondition cond = EC_Normal;
  if (lastCondition.good()) {
    cond = ASC_releaseAssociation(assoc_);
    if (cond.bad()) ASC_abortAssociation(assoc_);
  } else if (sameCondition(lastCondition, DUL_PEERABORTEDASSOCIATION)) {
    // nothing left to close on the peer's side
  } else {
    cond = ASC_abortAssociation(assoc_);
  }
  const OFCondition destroyed = ASC_destroyAssociation(&assoc_);
  assoc_ = nullptr;
  return cond.bad() ? cond : destroyed;
}

}  // namespace pacs::detail
