#pragma once
// The process's one listening port for the storage associations of its
// C-MOVEs. It is open while at least one C-MOVE needs it; its own thread
// accepts the associations of the PACSs those C-MOVEs asked, reads the first
// command of each and hands the association over to the C-MOVE it belongs
// to, whose thread serves it from then on. So the C-MOVEs of several threads
// (a series transfer and a search preview) run side by side.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include "pacs/Outcome.h"
#include "pacs/Tls.h"

namespace pacs {

// A storage association on its way to its C-MOVE, with its first command,
// read already (a C-STORE request whose data set is still to come).
struct StorageArrival {
  T_ASC_Association* assoc = nullptr;
  T_ASC_PresentationContextID presId = 0;
  T_DIMSE_Message first{};
};

// What one C-MOVE needs of the listener.
struct ListenerRequest {
  unsigned int port = 0;
  int acseTimeout = 30;
  TlsSettings tls;
  // The only caller whose storage associations are accepted for it.
  std::string pacsAETitle;
  // Our title in the request: the PACS repeats it as the move originator.
  std::string viewerAETitle;
  // How long an association may stay silent before its first command.
  int quietSeconds = 60;
};

class MoveHub;

// One C-MOVE's place at the listener: the message ID its request must carry
// and the mailbox its associations arrive in. Owned by the retrieval's
// thread; the hub's thread only delivers into it. Leaving (or destruction)
// aborts the associations delivered and not taken.
class ListenerSeat {
 public:
  ListenerSeat();
  ~ListenerSeat();
  ListenerSeat(const ListenerSeat&) = delete;
  ListenerSeat& operator=(const ListenerSeat&) = delete;

  bool taken() const { return hub_ != nullptr; }
  DIC_US messageID() const { return messageID_; }
  // Readable while associations wait to be taken (for poll).
  int wakeSocket() const { return wake_; }
  std::vector<StorageArrival> takeArrivals();
  void leave();

 private:
  friend class MoveHub;
  void deliver(const StorageArrival& arrival);

  MoveHub* hub_ = nullptr;
  DIC_US messageID_ = 0;
  int wake_ = -1;  // an eventfd
  std::mutex mutex_;
  std::vector<StorageArrival> arrivals_;
};

class MoveHub {
 public:
  static MoveHub& instance();

  // Seats a C-MOVE, opening the port when nobody listens yet. While the port
  // is open for another port number or other TLS settings (a second archive
  // set up differently), or is closing, waits until it has closed; a stop
  // ends the wait (outcome Cancelled).
  Outcome join(ListenerSeat& seat, const ListenerRequest& request, const std::stop_token& stop);
  // The same without waiting: nothing when it would have to wait.
  std::optional<Outcome> joinNow(ListenerSeat& seat, const ListenerRequest& request);

  MoveHub(const MoveHub&) = delete;
  MoveHub& operator=(const MoveHub&) = delete;

 private:
  MoveHub() = default;
  ~MoveHub();
  friend class ListenerSeat;
  class Listening;

  struct Route {
    ListenerSeat* seat;
    std::string pacsAETitle;
    std::string viewerAETitle;
    int quietSeconds;
  };

  bool mayJoin(const ListenerRequest& request) const;
  Outcome seatLocked(ListenerSeat& seat, const ListenerRequest& request);
  DIC_US freeMessageID();
  void leave(ListenerSeat& seat);

  // ---- for the accepting thread ----
  // Whether a seated C-MOVE asked the caller, and the longest silence its
  // C-MOVEs allow before the first command.
  std::optional<int> quietLimitFor(const std::string& callingAETitle);
  // Hands the association to its C-MOVE; false when it has none.
  bool route(const StorageArrival& arrival);

  std::mutex mutex_;
  std::condition_variable_any closed_;
  std::map<DIC_US, Route> routes_;
  DIC_US lastMessageID_ = 0;
  ListenerRequest openFor_;
  bool closing_ = false;
  std::unique_ptr<Listening> listening_;
};

}  // namespace pacs
