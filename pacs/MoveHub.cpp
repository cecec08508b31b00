#include "pacs/MoveHub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

#include "pacs/Association.h"
#include "pacs/StorageRules.h"

namespace pacs {

namespace {

using Clock = std::chrono::steady_clock;

// How long a new storage connection may take to send its association
// request (TLS handshake included), and the rest of a command once its
// first bytes are here. The accepting thread waits that long at most for
// one peer: anyone may knock on the port and say nothing, and that must
// not hold the other retrievals' associations for long.
constexpr int kPeerWaitSeconds = 2;

void dropAssociation(T_ASC_Association*& assoc) {
  ASC_dropAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

// Accepted on the storage associations, in this order of preference.
std::vector<const char*> acceptedTransferSyntaxes() {
  std::vector<const char*> list = detail::compressedTransferSyntaxes();
  for (const char* uncompressed : detail::uncompressedTransferSyntaxes()) list.push_back(uncompressed);
  return list;
}

bool sameTls(const TlsSettings& a, const TlsSettings& b) {
  return a.enabled == b.enabled && a.privateKeyFile == b.privateKeyFile && a.certificateFile == b.certificateFile &&
         a.trustedCertificatesFile == b.trustedCertificatesFile && a.verifyPeer == b.verifyPeer;
}

std::string trimmed(const char* text) {
  std::string value(text);
  value.erase(0, value.find_first_not_of(' '));
  value.erase(value.find_last_not_of(' ') + 1);
  return value;
}

void wake(int eventFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(eventFd, &count, sizeof count);
}

}  // namespace

// ---- ListenerSeat ----

ListenerSeat::ListenerSeat() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenerSeat::~ListenerSeat() {
  leave();
  if (wake_ >= 0) ::close(wake_);
}

void ListenerSeat::leave() {
  if (hub_) std::exchange(hub_, nullptr)->leave(*this);
  // Out of the hub's routes: nothing more is delivered.
  for (auto& arrival : takeArrivals()) detail::abortNow(arrival.assoc);
}

std::vector<StorageArrival> ListenerSeat::takeArrivals() {
  drain(wake_);
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(arrivals_, {});
}

void ListenerSeat::deliver(const StorageArrival& arrival) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back(arrival);
  }
  wake(wake_);
}

// ---- the accepting thread ----

// The listening network and the thread that accepts on it. Made when the
// first C-MOVE is seated, destroyed (thread stopped and joined, port closed)
// when the last one has left.
class MoveHub::Listening {
 public:
  Listening(MoveHub& hub, detail::NetworkHandle network, bool tls)
      : hub_(hub), network_(std::move(network)), tls_(tls), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stop_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Listening() {
    if (thread_.joinable()) {
      wake(stop_);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  bool ready() const { return stop_ >= 0; }

 private:
  // An association accepted and still to send its first C-STORE.
  struct Waiting {
    T_ASC_Association* assoc;
    Clock::time_point deadline;
  };

  void run();
  void accept(std::vector<Waiting>& waiting);
  bool settle(Waiting& waiting);
  static void close(T_ASC_Association*& assoc, const OFCondition& cond);

  MoveHub& hub_;
  detail::NetworkHandle network_;
  bool tls_;
  int stop_;
  std::thread thread_;
};

void MoveHub::Listening::run() {
  const int listenSocket = static_cast<int>(DUL_networkSocket(network_->network));
  std::vector<Waiting> waiting;
  for (;;) {
    std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listenSocket, POLLIN, 0}};
    for (const auto& w : waiting) fds.push_back({detail::socketOf(w.assoc), POLLIN, 0});
    // Woken by the stop; the second is for the deadlines of the silent.
    const int ready = ::poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    std::vector<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      if (fds[2 + i].revents && settle(w)) continue;
      if (Clock::now() >= w.deadline) {
        detail::abortNow(w.assoc);
        continue;
      }
      still.push_back(w);
    }
    waiting = std::move(still);
    if (fds[1].revents) accept(waiting);
  }
  for (auto& w : waiting) detail::abortNow(w.assoc);
}

void MoveHub::Listening::accept(std::vector<Waiting>& waiting) {
  T_ASC_Association* sub = nullptr;
  // The toolkit waits for the association request with the network's own
  // time limit, whatever it is given here: cut both.
  detail::setNetworkTimeout(network_.get(), kPeerWaitSeconds);
  OFCondition cond = ASC_receiveAssociation(network_.get(), &sub, 16384, nullptr, nullptr, tls_ ? OFTrue : OFFalse,
                                            DUL_NOBLOCK, kPeerWaitSeconds);
  if (cond.bad()) {
    // Not a stall of a PACS: anyone may knock on the port and say nothing.
    if (sub) dropAssociation(sub);
    return;
  }
  const auto quiet = hub_.quietLimitFor(sub->params->DULparams.callingAPTitle);
  if (!quiet) {
    // Only the PACSs our C-MOVEs asked may store here.
    T_ASC_RejectParameters rej = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                  ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED};
    ASC_rejectAssociation(sub, &rej);
    dropAssociation(sub);
    return;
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
    dropAssociation(sub);
    return;
  }
  Waiting w{sub, Clock::now() + std::chrono::seconds(*quiet)};
  // Its first C-STORE often waits already.
  if (!settle(w)) waiting.push_back(w);
}

// Reads what waits on an accepted association: echoes are answered here,
// the first C-STORE request hands the association to its C-MOVE. Whether the
// association left the waiting ones (handed over or closed).
bool MoveHub::Listening::settle(Waiting& w) {
  while (ASC_dataWaiting(w.assoc, 0)) {
    StorageArrival arrival{w.assoc};
    OFCondition cond = DIMSE_receiveCommand(w.assoc, DIMSE_NONBLOCKING, kPeerWaitSeconds, &arrival.presId,
                                            &arrival.first, nullptr);
    if (cond.good() && arrival.first.CommandField == DIMSE_C_ECHO_RQ) {
      cond = DIMSE_sendEchoResponse(w.assoc, arrival.presId, &arrival.first.msg.CEchoRQ, STATUS_Success, nullptr);
      if (cond.good()) continue;
    } else if (cond.good() && arrival.first.CommandField == DIMSE_C_STORE_RQ) {
      // Handed over, or refused as a whole: the PACS counts the object as
      // failed, and it lands in no retrieval's folder.
      if (!hub_.route(arrival)) detail::abortNow(w.assoc);
      w.assoc = nullptr;
      return true;
    } else if (cond.good()) {
      cond = DIMSE_BADCOMMANDTYPE;
    }
    close(w.assoc, cond);
    return true;
  }
  return false;
}

void MoveHub::Listening::close(T_ASC_Association*& assoc, const OFCondition& cond) {
  if (detail::sameCondition(cond, DUL_PEERREQUESTEDRELEASE)) {
    ASC_acknowledgeRelease(assoc);
    ASC_dropSCPAssociation(assoc, 1);
    ASC_destroyAssociation(&assoc);
    assoc = nullptr;
  } else if (detail::sameCondition(cond, DUL_PEERABORTEDASSOCIATION)) {
    dropAssociation(assoc);
  } else {
    detail::abortNow(assoc);
  }
}

// ---- MoveHub ----

MoveHub& MoveHub::instance() {
  // Never destroyed: retrieval threads may still leave while the process
  // ends its statics.
  static MoveHub* hub = new MoveHub();
  return *hub;
}

MoveHub::~MoveHub() = default;

bool MoveHub::mayJoin(const ListenerRequest& request) const {
  if (closing_) return false;
  return routes_.empty() || (openFor_.port == request.port && sameTls(openFor_.tls, request.tls));
}

Outcome MoveHub::join(ListenerSeat& seat, const ListenerRequest& request, const std::stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!closed_.wait(lock, stop, [&] { return mayJoin(request); }))
    return Outcome::failure(OutcomeKind::Cancelled, "The retrieval was cancelled");
  return seatLocked(seat, request);
}

std::optional<Outcome> MoveHub::joinNow(ListenerSeat& seat, const ListenerRequest& request) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!mayJoin(request)) return std::nullopt;
  return seatLocked(seat, request);
}

// Opening the port waits on nobody (the TLS files are read), so it is done
// under the lock: a second C-MOVE finds it open or not at all.
Outcome MoveHub::seatLocked(ListenerSeat& seat, const ListenerRequest& request) {
  if (seat.wakeSocket() < 0) return Outcome::failure("The retrieval could not be set up");
  if (routes_.empty()) {
    T_ASC_Network* raw = nullptr;
    if (ASC_initializeNetwork(NET_ACCEPTOR, static_cast<int>(request.port), request.acseTimeout, &raw).bad())
      return Outcome::failure(OutcomeKind::Network, "Could not listen on port " + std::to_string(request.port));
    detail::NetworkHandle network(raw);
    if (Outcome secured = detail::secureNetwork(network.get(), request.tls, NET_ACCEPTOR); !secured) return secured;
    auto listening = std::make_unique<Listening>(*this, std::move(network), request.tls.enabled);
    if (!listening->ready()) return Outcome::failure("The retrieval could not be set up");
    listening_ = std::move(listening);
    openFor_ = request;
  }
  const DIC_US id = freeMessageID();
  routes_[id] = {&seat, request.pacsAETitle, trimmed(request.viewerAETitle.c_str()), request.quietSeconds};
  seat.hub_ = this;
  seat.messageID_ = id;
  return Outcome::success();
}

// A counter for the whole process that skips the IDs of the C-MOVEs still
// running (and 0): the PACS's storage requests repeat it.
DIC_US MoveHub::freeMessageID() {
  do {
    ++lastMessageID_;
  } while (lastMessageID_ == 0 || routes_.contains(lastMessageID_));
  return lastMessageID_;
}

void MoveHub::leave(ListenerSeat& seat) {
  std::unique_ptr<Listening> last;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    routes_.erase(seat.messageID_);
    if (routes_.empty() && listening_) {
      last = std::move(listening_);
      closing_ = true;
    }
  }
  if (!last) return;
  // Joins the accepting thread (not under the lock: it may be routing).
  last.reset();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = false;
  }
  closed_.notify_all();
}

std::optional<int> MoveHub::quietLimitFor(const std::string& callingAETitle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::optional<int> longest;
  for (const auto& [id, route] : routes_) {
    if (route.pacsAETitle == callingAETitle) longest = std::max(longest.value_or(0), route.quietSeconds);
  }
  return longest;
}

// The owner of an association is the C-MOVE whose message ID its first
// C-STORE names as the move originator's, asked of the calling PACS (and by
// the originator title it names, when it names one). A PACS that names no
// originator ID gets its association to the one C-MOVE asked of it when
// there is exactly one; with two or more running against it the association
// is refused, since guessing could put an object into another retrieval's
// folder.
bool MoveHub::route(const StorageArrival& arrival) {
  const std::string caller = arrival.assoc->params->DULparams.callingAPTitle;
  const T_DIMSE_C_StoreRQ& request = arrival.first.msg.CStoreRQ;
  const std::lock_guard<std::mutex> lock(mutex_);
  const Route* owner = nullptr;
  if (request.opts & O_STORE_MOVEORIGINATORID) {
    const auto it = routes_.find(request.MoveOriginatorID);
    const bool sameOriginator = !(request.opts & O_STORE_MOVEORIGINATORAETITLE) ||
                                (it != routes_.end() &&
                                 trimmed(request.MoveOriginatorApplicationEntityTitle) == it->second.viewerAETitle);
    if (it != routes_.end() && it->second.pacsAETitle == caller && sameOriginator) owner = &it->second;
  } else {
    for (const auto& [id, route] : routes_) {
      if (route.pacsAETitle != caller) continue;
      if (owner) return false;
      owner = &route;
    }
  }
  if (!owner) return false;
  owner->seat->deliver(arrival);
  return true;
}

}  // namespace pacs
