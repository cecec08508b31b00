#pragma once
// The storage side of a retrieval: the objects the PACS sends, on the
// retrieval's own association (C-GET) or on the storage associations it opens
// to our listening port (C-MOVE; MoveHub accepts them and hands them over),
// judged by the rules of StorageRules and written into the retrieval's
// folder.
#include <poll.h>

#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include "pacs/Association.h"
#include "pacs/MoveHub.h"
#include "pacs/StorageRules.h"

class DcmFileFormat;

namespace pacs {

// A retrieval's time limit: how long the PACS may stay silent. Every sign of
// life restarts it. Used by one thread.
class QuietLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit QuietLimit(int seconds) : seconds_(seconds), quiet_(std::chrono::seconds(seconds)) { refresh(); }
  void refresh() { deadline_ = Clock::now() + quiet_; }
  int seconds() const { return seconds_; }
  // What is left, for the toolkit's own waits (at least one second).
  int secondsLeft() const;
  std::chrono::milliseconds left() const;
  bool over() const { return Clock::now() >= deadline_; }
  // A PACS that stops half-way through a message makes the toolkit's read
  // fail with a generic receive error: a failure once the peer has been
  // silent for the whole limit is a timeout.
  bool silentForTheLimit(const OFCondition& cond) const;
  OFCondition silentPeerAsTimeout(const OFCondition& cond) const;

 private:
  int seconds_;
  Clock::duration quiet_;
  Clock::time_point deadline_;
};

// Receives the objects of one retrieval into its folder. Owned and used by
// the retrieval's thread; nothing in it is shared.
class StorageReceiver {
 public:
  StorageReceiver(std::string folder, Acceptance asked, QuietLimit& limit);
  ~StorageReceiver() { abortAll(); }
  StorageReceiver(const StorageReceiver&) = delete;
  StorageReceiver& operator=(const StorageReceiver&) = delete;

  // One C-STORE, on whatever association it came; source is the PACS's
  // title as the file's meta header records it.
  OFCondition store(T_ASC_Association* assoc, T_ASC_PresentationContextID presId, T_DIMSE_C_StoreRQ& req,
                    const char* source);

  // ---- the storage associations of a C-MOVE ----
  // Takes over a storage association the listener accepted for this
  // retrieval and serves its first command (read already) and whatever
  // else it sent.
  void adopt(const StorageArrival& arrival);
  // One pollfd per storage association, in order, appended to fds.
  void appendSockets(std::vector<pollfd>& fds) const;
  // Serves the associations whose pollfd (from first on) shows activity.
  void serveReady(const pollfd* first);
  bool hasAssociations() const { return !subs_.empty(); }
  // Serves the associations still open until they end, the limit runs out
  // or the stop is requested.
  void finish(const std::stop_token& stop);
  void abortAll();

  // The PACS stayed silent for the whole limit in the middle of a message.
  bool stalled() const { return stalled_; }
  const std::set<std::string>& receivedFiles() const { return acceptance_.takenFiles; }
  int refused() const { return refused_; }
  const std::string& firstRefusal() const { return firstRefusal_; }

 private:
  struct StoreContext;
  void serve(T_ASC_Association*& sub);
  OFCondition answer(T_ASC_Association* sub, T_ASC_PresentationContextID presId, T_DIMSE_Message& msg);
  // Ends the association when its last command failed or it was released.
  void settle(T_ASC_Association*& sub, const OFCondition& cond);
  void finishStore(StoreContext& ctx, DcmDataset* dataset, T_DIMSE_C_StoreRSP* rsp);
  void refuse(const Refusal& refusal, T_DIMSE_C_StoreRSP* rsp);
  static void storeProgress(void* callbackData, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ* req, char*,
                            DcmDataset** imageDataSet, T_DIMSE_C_StoreRSP* rsp, DcmDataset** statusDetail);

  std::string folder_;
  Acceptance acceptance_;
  QuietLimit& limit_;
  std::vector<T_ASC_Association*> subs_;
  bool stalled_ = false;
  int refused_ = 0;
  std::string firstRefusal_;
};

}  // namespace pacs
