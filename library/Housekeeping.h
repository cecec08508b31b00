#pragma once
#include <memory>

namespace library {

class TransferQueue;

// The library's housekeeping over its transfer queue: the start-up sweep
// over imports an earlier run left unfinished, and the cache limit applied
// before new series come in. Main thread.
class Housekeeping {
 public:
  explicit Housekeeping(TransferQueue& queue) : queue_(queue) {}

  // Over every stored series: one marked to be resumed waits in the queue
  // again (oldest first) or, with all its files there, is imported again at
  // once; a series whose files did not all arrive is deleted, unless its
  // failure is recorded (its row offers to retry it); one whose import did
  // not finish (or failed, keeping its files) is imported again on a thread
  // of its own (without becoming the current one), the rest stay. Series
  // folders no record owns (a kill before the first save) are removed.
  struct SweepResult {
    int deleted = 0;
    int restarted = 0;
    int orphansRemoved = 0;
    int resumed = 0;
  };
  SweepResult sweepUnfinishedImports();

  enum class CacheLimit { OpenSearch, LimitReached };
  // Applies "CacheMode" and "CacheSize" before a search: mode 0 removes the
  // oldest series until the library fits, mode 1 refuses when it does not,
  // other modes enforce nothing. A series being imported is never removed.
  CacheLimit applyCacheLimit();

 private:
  int removeOrphanFolders();

  TransferQueue& queue_;
};

}  // namespace library
