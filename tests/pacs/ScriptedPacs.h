#pragma once
// A PACS played by the test, for what no real archive will do on request: it
// accepts our C-MOVE association and, on the C-MOVE request, runs a script
// against our storage listener (storage associations with chosen titles and
// contexts, C-STOREs whose request and data set disagree, C-ECHO), then
// sends the final response, or never does (a PACS that hangs).
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

namespace pacstest {

class ScriptedPacs {
 public:
  struct Context {
    const char* sopClass;
    std::vector<const char*> transferSyntaxes;
  };

  // Listens on its own free port for one association from our SCU.
  explicit ScriptedPacs(unsigned int listenerPort);
  ~ScriptedPacs();
  unsigned int port() const { return port_; }

  // Runs while our SCU waits for C-MOVE responses.
  std::function<void(ScriptedPacs&)> script;
  bool answerMove = true;
  // Also a C-GET provider: takes our storage role on the association and the
  // script stores through getAssociation().
  bool acceptGet = false;
  // With acceptGet: whether the storage contexts come with our storage role.
  bool grantStorageRole = true;
  T_ASC_Association* getAssociation() const { return main_; }
  // The final response's status and sub-operation counts (-1: left out).
  DIC_US finalStatus = 0x0000;
  int completed = -1, failed = -1;
  // The command field of the first message after the C-MOVE request (a
  // C-CANCEL from a caller that stopped), -1 when none came.
  std::atomic<int> commandAfterMove{-1};
  void start();

  // ---- for scripts ----
  // A storage association to our listener; null when it was rejected.
  T_ASC_Association* openStorage(const std::string& callingAETitle, const std::vector<Context>& contexts);
  // The transfer syntax our listener chose for the context of a SOP class,
  // "" when it refused it.
  static std::string acceptedTransferSyntax(T_ASC_Association* assoc, const char* sopClass);
  // One C-STORE with the request's instance UID given apart from the data
  // set's; the response status (0xFFFF when sending failed).
  static DIC_US store(T_ASC_Association* assoc, const char* sopClass, const std::string& requestInstanceUID,
                      DcmDataset& dataset);
  // The same for a C-MOVE: the request names the move originator, our
  // viewer's title with the given message ID.
  static DIC_US storeForMove(T_ASC_Association* assoc, const char* sopClass, const std::string& instanceUID,
                             DcmDataset& dataset, DIC_US moveMessageID);
  // The message ID of the C-MOVE request being served.
  DIC_US moveMessageID() const { return moveRequest_.MessageID; }
  static DIC_US echo(T_ASC_Association* assoc);
  static void release(T_ASC_Association*& assoc);
  // A C-STORE request whose data set comes in pieces with sendData(), none of
  // them the last: a PACS that stops half-way through an object.
  static bool sendStoreCommand(T_ASC_Association* assoc, const char* sopClass, const std::string& instanceUID);
  static bool sendData(T_ASC_Association* assoc, const char* sopClass, const std::vector<unsigned char>& bytes);
  // Says nothing more until our side closes the association (30 s at most).
  static void waitForClose(T_ASC_Association*& assoc);
  // A pending response to the C-MOVE request, as a PACS sends between images.
  void sendPendingMoveResponse();

  // A minimal image data set of series 1.2.3 unless told otherwise.
  static DcmDataset makeDataset(const char* sopClass, const std::string& instanceUID,
                                const std::string& patientName = "Scripted^Patient",
                                const std::string& seriesUID = "1.2.3", const std::string& patientID = "SCRIPTED");

 private:
  void serve();

  unsigned int listenerPort_;
  unsigned int port_;
  T_ASC_Network* network_ = nullptr;
  T_ASC_Network* storageNetwork_ = nullptr;
  T_ASC_Association* main_ = nullptr;
  T_DIMSE_C_MoveRQ moveRequest_{};
  T_ASC_PresentationContextID movePresId_ = 0;
  std::thread thread_;
};

}  // namespace pacstest
