#pragma once
// Small owners for the toolkit's network and association handles, shared by
// the query, the retrieval and the echo.
#include <memory>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

namespace pacs::detail {

struct NetworkDeleter {
  void operator()(T_ASC_Network* network) const { ASC_dropNetwork(&network); }
};
using NetworkHandle = std::unique_ptr<T_ASC_Network, NetworkDeleter>;

// One presentation context to propose; no transfer syntaxes means the
// uncompressed ones.
struct ProposedContext {
  T_ASC_PresentationContextID id;
  const char* abstractSyntax;
  std::vector<const char*> transferSyntaxes = {};
  T_ASC_SC_ROLE role = ASC_SC_ROLE_DEFAULT;
};

// What an association request needs.
struct AssociationRequest {
  std::string callingAETitle;
  std::string calledAETitle;
  std::string peerHost;  // "host:port"
  std::vector<ProposedContext> contexts;
  bool secure = false;  // over the network's TLS layer
};

// The three uncompressed transfer syntaxes, local byte order first.
std::vector<const char*> uncompressedTransferSyntaxes();
// The compressed ones the viewer decodes, in our order of preference.
std::vector<const char*> compressedTransferSyntaxes();

// An association we requested. Closes itself by aborting when the owner did
// not close it in an orderly way.
class RequestedAssociation {
 public:
  RequestedAssociation() = default;
  ~RequestedAssociation();
  RequestedAssociation(const RequestedAssociation&) = delete;
  RequestedAssociation& operator=(const RequestedAssociation&) = delete;

  // Requests the association; on failure nothing is left open. The condition
  // of adding the contexts is returned as it is (a failure to add the last
  // context stops the request).
  OFCondition request(T_ASC_Network* network, const AssociationRequest& request);
  T_ASC_Association* get() const { return assoc_; }
  // Closes by how the last operation ended: release after success, abort
  // after a release request or any other failure, nothing after an abort
  // by the peer. Returns the condition of closing and destroying.
  OFCondition close(const OFCondition& lastCondition);

 private:
  T_ASC_Association* assoc_ = nullptr;
};

// Sets the time limit the toolkit gives an incoming connection to send its
// association request (the one the network was made with otherwise).
void setNetworkTimeout(T_ASC_Network* network, int seconds);

// The socket of an association (-1 when it has none), to wait on several.
int socketOf(T_ASC_Association* assoc);

// Aborts without waiting for the peer to close its side (a peer that hangs
// would hold us for the toolkit's own time limit), then frees it.
void abortNow(T_ASC_Association*& assoc);

// Frees an association the peer has aborted (nothing more is sent).
void dropAborted(T_ASC_Association*& assoc);

// Ends an association we serve after a read ended with cond: a release the
// peer asked for is acknowledged, an abort of the peer's is only freed, any
// other failure aborts.
void endServed(T_ASC_Association*& assoc, const OFCondition& cond);

// The condition code of a toolkit condition.
inline bool sameCondition(const OFCondition& a, const OFConditionConst& b) { return a == OFCondition(b); }

}  // namespace pacs::detail
