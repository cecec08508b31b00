#include "pacs/StorageReceiver.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/ofstd/ofstd.h>

namespace pacs {

namespace {

std::string datasetValue(DcmDataset& dataset, const DcmTagKey& tag) {
  OFString value;
  if (dataset.findAndGetOFStringArray(tag, value).bad()) return {};
  return std::string(value.c_str(), value.length());
}

ArrivedObject arrivedObjectOf(DcmDataset& dataset) {
  return {datasetValue(dataset, DCM_SOPClassUID), datasetValue(dataset, DCM_SOPInstanceUID),
          datasetValue(dataset, DCM_StudyInstanceUID), datasetValue(dataset, DCM_SeriesInstanceUID),
          datasetValue(dataset, DCM_PatientID)};
}

void dropAssociation(T_ASC_Association*& sub) {
  ASC_dropAssociation(sub);
  ASC_destroyAssociation(&sub);
  sub = nullptr;
}

}  // namespace

// ---- QuietLimit ----

std::chrono::milliseconds QuietLimit::left() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
}

int QuietLimit::secondsLeft() const {
  return static_cast<int>(std::clamp<long long>((left().count() + 999) / 1000, 1, seconds_));
}

bool QuietLimit::silentForTheLimit(const OFCondition& cond) const {
  return cond.bad() && Clock::now() + std::chrono::milliseconds(100) >= deadline_;
}

OFCondition QuietLimit::silentPeerAsTimeout(const OFCondition& cond) const {
  return silentForTheLimit(cond) ? OFCondition(DIMSE_NODATAAVAILABLE) : cond;
}

// ---- StorageReceiver ----

// What the store callback needs for one object.
struct StorageReceiver::StoreContext {
  StorageReceiver* receiver;
  StoreRequest request;
  DcmFileFormat* file;
  std::string fileName;
  bool written = false;  // this object's file was saved
};

StorageReceiver::StorageReceiver(std::string folder, Acceptance asked, QuietLimit& limit)
    : folder_(std::move(folder)), acceptance_(std::move(asked)), limit_(limit) {}

void StorageReceiver::adopt(const StorageArrival& arrival) {
  subs_.push_back(arrival.assoc);
  if (stalled_) return;  // aborted with the others
  T_ASC_Association*& sub = subs_.back();
  T_DIMSE_Message first = arrival.first;
  settle(sub, answer(sub, arrival.presId, first));
  serve(sub);
  std::erase(subs_, nullptr);
}

void StorageReceiver::appendSockets(std::vector<pollfd>& fds) const {
  for (auto* sub : subs_) fds.push_back({detail::socketOf(sub), POLLIN, 0});
}

void StorageReceiver::serveReady(const pollfd* first) {
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    if (first[i].revents != 0) serve(subs_[i]);
  }
  std::erase(subs_, nullptr);
}

// The PACS may send its final response before its storage associations have
// ended: finish serving them, within the same time limit (the final response
// was the last sign of life).
void StorageReceiver::finish(const std::stop_token& stop) {
  while (!subs_.empty()) {
    if (stop.stop_requested() || stalled_ || limit_.over()) {
      abortAll();
      return;
    }
    std::vector<pollfd> fds;
    appendSockets(fds);
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    serveReady(fds.data());
  }
}

void StorageReceiver::abortAll() {
  for (auto*& sub : subs_) detail::abortNow(sub);
  subs_.clear();
}

// Serves every command already waiting on a storage association before
// going back to the others. Leaves sub null when the association ended.
void StorageReceiver::serve(T_ASC_Association*& sub) {
  while (sub && ASC_dataWaiting(sub, 0)) {
    T_DIMSE_Message msg;
    T_ASC_PresentationContextID presId = 0;
    OFCondition cond = DIMSE_receiveCommand(sub, DIMSE_NONBLOCKING, limit_.secondsLeft(), &presId, &msg, nullptr);
    if (cond.good()) cond = answer(sub, presId, msg);
    settle(sub, cond);
  }
}

OFCondition StorageReceiver::answer(T_ASC_Association* sub, T_ASC_PresentationContextID presId, T_DIMSE_Message& msg) {
  limit_.refresh();
  switch (msg.CommandField) {
    case DIMSE_C_STORE_RQ:
      // The PACS called us: its title is the calling one.
      return store(sub, presId, msg.msg.CStoreRQ, sub->params->DULparams.callingAPTitle);
    case DIMSE_C_ECHO_RQ: return DIMSE_sendEchoResponse(sub, presId, &msg.msg.CEchoRQ, STATUS_Success, nullptr);
    default: return DIMSE_BADCOMMANDTYPE;
  }
}

void StorageReceiver::settle(T_ASC_Association*& sub, const OFCondition& cond) {
  if (cond.good()) return;
  if (detail::sameCondition(cond, DUL_PEERREQUESTEDRELEASE)) {
    ASC_acknowledgeRelease(sub);
    ASC_dropSCPAssociation(sub, 1);
    ASC_destroyAssociation(&sub);
    sub = nullptr;
  } else if (detail::sameCondition(cond, DUL_PEERABORTEDASSOCIATION)) {
    dropAssociation(sub);
  } else {
    if (limit_.silentForTheLimit(cond)) stalled_ = true;
    detail::abortNow(sub);
  }
}

void StorageReceiver::refuse(const Refusal& refusal, T_DIMSE_C_StoreRSP* rsp) {
  rsp->DimseStatus = refusal.status;
  if (firstRefusal_.empty()) firstRefusal_ = refusal.why;
  ++refused_;
}

void StorageReceiver::finishStore(StoreContext& ctx, DcmDataset* dataset, T_DIMSE_C_StoreRSP* rsp) {
  if (!dataset) {
    if (const auto refused = refusalOfRequest(ctx.request)) refuse(*refused, rsp);
    return;
  }
  const ArrivedObject object = arrivedObjectOf(*dataset);
  if (const auto refused = refusalOf(acceptance_, ctx.request, object)) {
    refuse(*refused, rsp);
    return;
  }
  OFString path;
  OFStandard::combineDirAndFilename(path, folder_.c_str(), ctx.fileName.c_str(), OFTrue);
  const OFCondition cond = ctx.file->saveFile(path.c_str(), dataset->getOriginalXfer(), EET_ExplicitLength,
                                              EGL_recalcGL, EPD_withoutPadding, 0, 0, EWM_fileformat);
  if (cond.bad()) {
    OFStandard::deleteFile(path);
    rsp->DimseStatus = STATUS_STORE_Refused_OutOfResources;
    return;
  }
  acceptance_.take(object, ctx.fileName);
  ctx.written = true;
}

void StorageReceiver::storeProgress(void* callbackData, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ*, char*,
                                    DcmDataset** imageDataSet, T_DIMSE_C_StoreRSP* rsp, DcmDataset** statusDetail) {
  auto* ctx = static_cast<StoreContext*>(callbackData);
  // Data is flowing: the peer is not silent.
  ctx->receiver->limit_.refresh();
  if (progress->state != DIMSE_StoreEnd) return;
  *statusDetail = nullptr;
  ctx->receiver->finishStore(*ctx, imageDataSet ? *imageDataSet : nullptr, rsp);
}

OFCondition StorageReceiver::store(T_ASC_Association* assoc, T_ASC_PresentationContextID presId,
                                   T_DIMSE_C_StoreRQ& req, const char* source) {
  T_ASC_PresentationContext pc;
  const bool known = ASC_findAcceptedPresentationContext(assoc->params, presId, &pc).good();
  DcmFileFormat file;
  StoreContext ctx{this,
                   {req.AffectedSOPClassUID, req.AffectedSOPInstanceUID,
                    known && std::strcmp(pc.abstractSyntax, req.AffectedSOPClassUID) == 0},
                   &file,
                   retrievedFileName(req.AffectedSOPClassUID, req.AffectedSOPInstanceUID)};
  file.getMetaInfo()->putAndInsertString(DCM_SourceApplicationEntityTitle, source, OFTrue);
  DcmDataset* dataset = file.getDataset();
  OFCondition cond = EC_Normal;
  // The toolkit's parser can throw on a damaged data set from the peer; the
  // object is then unusable and the association is given up, never the app.
  try {
    cond = DIMSE_storeProvider(assoc, presId, &req, nullptr, OFTrue, &dataset, storeProgress, &ctx,
                               DIMSE_NONBLOCKING, limit_.secondsLeft());
  } catch (const std::exception&) {
    cond = DIMSE_PARSEFAILED;
  }
  // Only this object's own file: a refused second copy must not take the
  // first one with it.
  if (cond.bad() && ctx.written && acceptance_.takenFiles.erase(ctx.fileName)) {
    // The response did not reach the PACS: the object does not count.
    OFString path;
    OFStandard::combineDirAndFilename(path, folder_.c_str(), ctx.fileName.c_str(), OFTrue);
    OFStandard::deleteFile(path);
  }
  return cond;
}

}  // namespace pacs
