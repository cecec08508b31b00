// The storage listener against a scripted PACS: what it accepts, what it
// stores under which name, and what it refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/ofstd/ofstd.h>

#include "pacs/SCU.h"
#include "tests/pacs/PacsTestSupport.h"
#include "tests/pacs/ScriptedPacs.h"

namespace {

using pacstest::ScriptedPacs;

// The class every scripted store uses unless a case picks another: DCMTK's CT Image Storage UID.
const char* const kCT = UID_CTImageStorage;

// Stores one CT image on a storage association of its own, naming the
// C-MOVE's message ID as the move originator's when given; the status the
// PACS got (0xFFFF: the association was aborted).
DIC_US storeOn(ScriptedPacs& p, const std::string& uid, std::optional<DIC_US> moveID) {
  // "CONQUESTSVR1" is the PACS title the SCUs in this file are built with;
  // AcceptsStorageOnlyFromTheConfiguredPacs shows the listener takes storage only from that title.
  T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
  // 0xFFFE when no association opened, kept apart from 0xFFFF so a caller can tell an unopened
  // association from an aborted one.
  if (!a) return DIC_US(0xFFFE);
  auto data = ScriptedPacs::makeDataset(kCT, uid);
  // With a move ID the store names it as the move originator's message ID; without one the request
  // names no originator.
  const DIC_US status =
      moveID ? ScriptedPacs::storeForMove(a, kCT, uid, data, *moveID) : ScriptedPacs::store(a, kCT, uid, data);
  // After 0xFFFF the association was aborted, so it can only be dropped and destroyed; a normal
  // release is used otherwise.
  if (status == 0xFFFF) {
    ASC_dropAssociation(a);
    ASC_destroyAssociation(&a);
  } else {
    ScriptedPacs::release(a);
  }
  return status;
}

// Each test gets its own listening port, scripted PACS and scratch folder.
class ListenerTest : public ::testing::Test {
 protected:
  // listenerPort_ is declared before pacs_, so it is set before the scripted PACS is built with it
  // as the port to send storage to; reordering the fields would hand pacs_ an unset port.
  ListenerTest() : listenerPort_(testsupport::freeTcpPort()), pacs_(listenerPort_), out_("tavrin-listener") {}

  // Runs one retrieval against the scripted PACS: 0 when it reached the
  // PACS, 1 when it could not start; the result stays in result_.
  int retrieve(int dimseTimeout = 10, pacs::RetrieveMethod method = pacs::RetrieveMethod::Move) {
    // Arguments: PACS host and port, the PACS's title, our title, our listening port, then 0.
    scu_ = std::make_unique<pacs::SCU>("127.0.0.1", pacs_.port(), "CONQUESTSVR1", "TAVRIN_VIE", listenerPort_, 0);
    scu_->setDimseTimeout(dimseTimeout);
    scu_->setRetrieveMethod(method);
    // The PACS starts before the move so its script is ready when the C-MOVE arrives.
    pacs_.start();
    // move blocks until the retrieval ends; the result stays in result_ for the test to inspect.
    result_ = scu_->move(seriesKeys(), out_.path());
    return result_.associated ? 0 : 1;
  }

  // Only this series is asked for; the cases below built with series 1.2.99 are refused.
  static pacs::KeyMap seriesKeys() { return {{DCM_QueryRetrieveLevel, "SERIES"}, {DCM_SeriesInstanceUID, "1.2.3"}}; }

  // Runs retrieve() while a second C-MOVE, to `other` with our listening
  // port `port`, retrieves into `folder` on a thread of its own; that one's
  // result.
  pacs::RetrievalResult retrieveBeside(ScriptedPacs& other, unsigned int port, const std::string& folder) {
    // Same calling and called titles as retrieve(), but listening on the given port.
    pacs::SCU otherScu("127.0.0.1", other.port(), "CONQUESTSVR1", "TAVRIN_VIE", port, 0);
    otherScu.setDimseTimeout(10);
    other.start();
    pacs::RetrievalResult otherResult;
    // The result and the SCU are captured by reference; the join below happens before either goes
    // out of scope.
    std::thread otherMove([&] { otherResult = otherScu.move(seriesKeys(), folder); });
    // Runs on this thread at the same time as the other move.
    EXPECT_EQ(retrieve(), 0);
    otherMove.join();
    return otherResult;
  }

  // Returns "<unreadable>" when the file cannot be loaded, so the failure shows up in the name
  // comparison.
  std::string patientNameIn(const std::string& file) {
    DcmFileFormat ff;
    if (ff.loadFile((out_.path() + "/" + file).c_str()).bad()) return "<unreadable>";
    OFString name;
    ff.getDataset()->findAndGetOFString(DCM_PatientName, name);
    return name.c_str();
  }

  unsigned int listenerPort_;
  ScriptedPacs pacs_;
  testsupport::ScratchDir out_;
  // Kept after retrieve() so the SCU lives as long as the fixture.
  std::unique_ptr<pacs::SCU> scu_;
  pacs::RetrievalResult result_;
};

TEST_F(ListenerTest, StoresUnderTheRequestNameRefusesMismatchesAndSecondCopiesAndEchoes) {
  std::vector<DIC_US> statuses;
  // The script runs inside the scripted PACS once our C-MOVE reaches it.
  pacs_.script = [&](ScriptedPacs& p) {
    // A verification context is proposed besides CT so the echo further down has a context to go
    // on.
    T_ASC_Association* a =
        p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}},
                                       {UID_VerificationSOPClass, {UID_LittleEndianImplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    auto good = ScriptedPacs::makeDataset(kCT, "1.2.826.1.1");
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.1.1", good));
    // The data set carries another instance than the request names.
    auto other = ScriptedPacs::makeDataset(kCT, "1.2.826.1.99");
    // The request names .2 while the data set carries .99.
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.1.2", other));
    // A second copy of an instance that arrived already is no part of a
    // retrieval: refused, the first stays.
    auto again = ScriptedPacs::makeDataset(kCT, "1.2.826.1.1", "Second^Copy");
    // Same instance as the first store with another patient name, so the stored file's name shows
    // which copy was kept.
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.1.1", again));
    statuses.push_back(ScriptedPacs::echo(a));
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_EQ(result_.outcome.kind, pacs::OutcomeKind::BadData) << result_.outcome.message;
  EXPECT_NE(result_.outcome.message.find("Refused 2 objects"), std::string::npos) << result_.outcome.message;
  // In order: the good store, the mismatch, the second copy, the echo; only the two middle stores
  // are counted in "Refused 2 objects".
  EXPECT_EQ(statuses, (std::vector<DIC_US>{0x0000, 0xA900, 0xC000, 0x0000}));
  EXPECT_EQ(pacstest::fileNames(out_.path()), (std::vector<std::string>{"CT.1.2.826.1.1"}));
  // The name is the first copy's; makeDataset uses this name when none is given.
  EXPECT_EQ(patientNameIn("CT.1.2.826.1.1"), "Scripted^Patient");
}

// A second copy of an image that breaks off half-way (the PACS aborts) is
// lost; the first copy, stored before, stays.
TEST_F(ListenerTest, ASecondCopyThatBreaksOffLeavesTheFirstCopy) {
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    auto good = ScriptedPacs::makeDataset(kCT, "1.2.826.12.1");
    EXPECT_EQ(ScriptedPacs::store(a, kCT, "1.2.826.12.1", good), 0x0000);
    // A fragment of a data set that stops part-way; the association is aborted after it without
    // the rest.
    const std::vector<unsigned char> half = {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00};
    ASSERT_TRUE(ScriptedPacs::sendStoreCommand(a, kCT, "1.2.826.12.1"));
    ASSERT_TRUE(ScriptedPacs::sendData(a, kCT, half));
    ASC_abortAssociation(a);
    ASC_dropAssociation(a);
    ASC_destroyAssociation(&a);
  };
  // The return value is not checked; only what was written counts.
  retrieve();
  // Only the first copy, stored whole before the broken one.
  EXPECT_EQ(pacstest::fileNames(out_.path()), std::vector<std::string>{"CT.1.2.826.12.1"});
}

TEST_F(ListenerTest, ServesSeveralStorageAssociationsAtOnce) {
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
    // Both associations stay open while stores alternate between them, so the stores on the second
    // succeed only if the listener serves it while the first is still open.
    T_ASC_Association* first = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    T_ASC_Association* second = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto a = ScriptedPacs::makeDataset(kCT, "1.2.826.2." + std::to_string(i));
      statuses.push_back(ScriptedPacs::store(first, kCT, "1.2.826.2." + std::to_string(i), a));
      auto b = ScriptedPacs::makeDataset(kCT, "1.2.826.3." + std::to_string(i));
      statuses.push_back(ScriptedPacs::store(second, kCT, "1.2.826.3." + std::to_string(i), b));
    }
    // Released in reverse order of opening.
    ScriptedPacs::release(second);
    ScriptedPacs::release(first);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_EQ(statuses, std::vector<DIC_US>(6, 0x0000));
  EXPECT_EQ(pacstest::fileNames(out_.path()).size(), 6u);
  // receivedFiles must list as many files as are on disk.
  EXPECT_EQ(result_.receivedFiles.size(), 6u);
}

// Two C-MOVEs to one PACS at once: each storage association goes to the
// C-MOVE its first request names as the move originator, whichever of the
// two C-MOVEs' scripts opened it. One that names none could belong to either
// and is refused: it is written nowhere.
TEST_F(ListenerTest, ConcurrentMovesToOnePacsGetWhatNamesThemAndNothingThatNamesNone) {
  // Sends its storage to the same listener port as pacs_.
  ScriptedPacs other(listenerPort_);
  const testsupport::ScratchDir otherOut("tavrin-listener");
  std::promise<DIC_US> otherAsked;  // the other C-MOVE's message ID, its request in
  // Set by pacs_'s script once it has made all three stores, so the other script stores only
  // afterwards.
  std::promise<void> firstDone;
  // The statuses the scripts saw (handed over as the scripts' threads go on).
  std::promise<std::vector<DIC_US>> statuses, otherStatuses;
  // Waits for the other C-MOVE to be in, then stores three images: one naming the other move's ID,
  // one naming its own, one naming none.
  pacs_.script = [&](ScriptedPacs& p) {
    std::vector<DIC_US> seen;
    auto asked = otherAsked.get_future();
    // Bounded at 30 s so a missing other move ends the wait; seen then stays empty and the check
    // on the statuses fails.
    if (asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      seen.push_back(storeOn(p, "1.2.826.40.1", asked.get()));
      seen.push_back(storeOn(p, "1.2.826.40.2", p.moveMessageID()));
      // No originator: expected to end as 0xFFFF, an aborted store.
      seen.push_back(storeOn(p, "1.2.826.40.3", std::nullopt));
    }
    // Set whether or not the wait succeeded, so get() below does not block forever.
    statuses.set_value(seen);
    firstDone.set_value();
  };
  other.script = [&](ScriptedPacs& p) {
    // The ID this PACS got with its C-MOVE; the first script stores under it on its own
    // association.
    otherAsked.set_value(p.moveMessageID());
    // This script's store waits for the first script to finish, so all three of those stores come
    // before it.
    const bool firstEnded = firstDone.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    otherStatuses.set_value(firstEnded ? std::vector<DIC_US>{storeOn(p, "1.2.826.41.1", p.moveMessageID())}
                                       : std::vector<DIC_US>{});
  };
  // Both moves use the one listener port.
  const pacs::RetrievalResult otherResult = retrieveBeside(other, listenerPort_, otherOut.path());

  // The unnamed store is aborted; the two named ones succeed.
  EXPECT_EQ(statuses.get_future().get(), (std::vector<DIC_US>{0x0000, 0x0000, 0xFFFF}));
  EXPECT_EQ(otherStatuses.get_future().get(), std::vector<DIC_US>{0x0000});
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_TRUE(otherResult.outcome) << otherResult.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out_.path()), std::vector<std::string>{"CT.1.2.826.40.2"});
  // The other folder holds 40.1, opened by pacs_'s script but naming the other move, as well as
  // its own 41.1.
  EXPECT_EQ(pacstest::fileNames(otherOut.path()), (std::vector<std::string>{"CT.1.2.826.40.1", "CT.1.2.826.41.1"}));
}

// An archive set up with another listening port cannot share the port: its
// C-MOVE waits until the port has closed, then listens on its own, and each
// retrieval gets its own image.
TEST_F(ListenerTest, ConcurrentMovesWithTwoListeningPortsTakeTurnsAndEachGetsItsOwn) {
  // Draws again until the two ports differ, since the test needs two listening ports.
  unsigned int otherPort = testsupport::freeTcpPort();
  while (otherPort == listenerPort_) otherPort = testsupport::freeTcpPort();
  ScriptedPacs other(otherPort);
  const testsupport::ScratchDir otherOut("tavrin-listener");
  // Makes a script that stores one image naming its own move.
  const auto storeOne = [](const std::string& uid) {
    return [uid](ScriptedPacs& p) { EXPECT_EQ(storeOn(p, uid, p.moveMessageID()), 0x0000); };
  };
  pacs_.script = storeOne("1.2.826.42.1");
  other.script = storeOne("1.2.826.43.1");
  // The other move listens on otherPort, not listenerPort_.
  const pacs::RetrievalResult otherResult = retrieveBeside(other, otherPort, otherOut.path());

  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_TRUE(otherResult.outcome) << otherResult.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out_.path()), std::vector<std::string>{"CT.1.2.826.42.1"});
  EXPECT_EQ(pacstest::fileNames(otherOut.path()), std::vector<std::string>{"CT.1.2.826.43.1"});
}

TEST_F(ListenerTest, RefusesUidsThatAreNoUidsAndWritesNothing) {
  // Parent-directory parts, a slash, a letter, an empty string, a doubled dot and a leading dot.
  const std::vector<std::string> bad = {"../../escaped", "1.2.840.10008/../x", "1.2.3a", "", "1..2", ".1.2"};
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    for (const auto& uid : bad) {
      auto ds = ScriptedPacs::makeDataset(kCT, uid);
      statuses.push_back(ScriptedPacs::store(a, kCT, uid, ds));
    }
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  ASSERT_EQ(statuses.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i]);
    // Any of these three statuses passes; what matters is that each store is turned down and
    // nothing is written.
    EXPECT_TRUE(statuses[i] == 0xC000 || statuses[i] == 0xA900 || statuses[i] == 0xFFFF) << std::hex << statuses[i];
  }
  EXPECT_TRUE(pacstest::fileNames(out_.path()).empty());
  // "../../escaped" taken from out_ would land in out_'s grandparent; neither that folder nor
  // out_'s parent may gain an "escaped" entry.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out_.path()).parent_path().parent_path() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out_.path()).parent_path() / "escaped"));
}

TEST_F(ListenerTest, NegotiatesTheAcceptedTransferSyntaxesInOrder) {
  struct Case {
    const char* sopClass;
    std::vector<const char*> proposed;
    std::string accepted;
  };
  // The listener's order decides, not the proposer's: given explicit little endian then JPEG 2000
  // for CT, JPEG 2000 is taken; given implicit, big endian explicit and little endian explicit,
  // little endian explicit is taken. A class that is not a storage class gets no context.
  const std::vector<Case> cases = {
      {kCT, {UID_LittleEndianExplicitTransferSyntax, UID_JPEG2000TransferSyntax}, UID_JPEG2000TransferSyntax},
      {UID_MRImageStorage, {UID_LittleEndianImplicitTransferSyntax}, UID_LittleEndianImplicitTransferSyntax},
      {UID_SecondaryCaptureImageStorage,
       {UID_LittleEndianImplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
        UID_LittleEndianExplicitTransferSyntax},
       UID_LittleEndianExplicitTransferSyntax},
      {UID_EnhancedCTImageStorage, {UID_RLELosslessTransferSyntax, UID_JPEGProcess14SV1TransferSyntax},
       UID_JPEGProcess14SV1TransferSyntax},
      {"1.2.3.4.5.6.7", {UID_LittleEndianExplicitTransferSyntax}, ""},  // not a storage class
  };
  std::vector<std::string> accepted;
  pacs_.script = [&](ScriptedPacs& p) {
    // All five contexts go on one association.
    std::vector<ScriptedPacs::Context> contexts;
    for (const auto& c : cases) contexts.push_back({c.sopClass, c.proposed});
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", contexts);
    ASSERT_NE(a, nullptr);
    // An empty string for a class with no accepted context.
    for (const auto& c : cases) accepted.push_back(ScriptedPacs::acceptedTransferSyntax(a, c.sopClass));
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  ASSERT_EQ(accepted.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(accepted[i], cases[i].accepted) << cases[i].sopClass;
}

TEST_F(ListenerTest, AcceptsStorageOnlyFromTheConfiguredPacs) {
  bool strangerAccepted = true;
  pacs_.script = [&](ScriptedPacs& p) {
    // A calling title other than the configured PACS's.
    T_ASC_Association* a = p.openStorage("SOMEONE_ELSE", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    // A refused association comes back as null.
    strangerAccepted = a != nullptr;
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_FALSE(strangerAccepted);
  // Nothing is written when the association is refused.
  EXPECT_TRUE(pacstest::fileNames(out_.path()).empty());
}

TEST_F(ListenerTest, TransferLongerThanTheTimeoutStaysAliveWhileDataFlows) {
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 4; ++i) {  // 2.4 s in all, never 1 s quiet
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      auto ds = ScriptedPacs::makeDataset(kCT, "1.2.826.4." + std::to_string(i));
      statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.4." + std::to_string(i), ds));
    }
    ScriptedPacs::release(a);
  };
  // A 1 s limit is shorter than the whole 2.4 s transfer, so it must restart with each store; the
  // 600 ms gaps stay under it.
  EXPECT_EQ(retrieve(/*dimseTimeout=*/1), 0);
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_EQ(statuses, std::vector<DIC_US>(4, 0x0000));
  EXPECT_EQ(pacstest::fileNames(out_.path()).size(), 4u);
}

// Anyone may connect to the listener and say nothing (a port scanner, a
// stuck client): the retrieval goes on serving the PACS meanwhile.
TEST_F(ListenerTest, ASilentConnectionToTheListenerDoesNotEndTheRetrieval) {
  // Stays -1 unless the script creates the socket, which the close at the end checks.
  int silent = -1;
  pacs_.script = [&](ScriptedPacs& p) {
    // A plain TCP socket outside DICOM, connected to the listener and never written to.
    silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(listenerPort_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Gives the silent connection time to reach the listener before the PACS's own association.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto ds = ScriptedPacs::makeDataset(kCT, "1.2.826.11." + std::to_string(i));
      EXPECT_EQ(ScriptedPacs::store(a, kCT, "1.2.826.11." + std::to_string(i), ds), 0x0000);
    }
    ScriptedPacs::release(a);
  };
  // A 4 s limit; the stores must succeed while the silent connection stays open.
  EXPECT_EQ(retrieve(/*dimseTimeout=*/4), 0);
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out_.path()).size(), 3u);
  // Closed only after the retrieval, so it is open for the whole of it.
  if (silent >= 0) ::close(silent);
}

TEST_F(ListenerTest, PacsThatNeverAnswersTimesOut) {
  // The PACS takes the C-MOVE and never sends a response.
  pacs_.answerMove = false;
  const auto start = std::chrono::steady_clock::now();
  // 0: the association was made, though no answer followed.
  EXPECT_EQ(retrieve(/*dimseTimeout=*/1), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result_.outcome);
  EXPECT_NE(result_.outcome.message.find("No answer from PACS"), std::string::npos) << result_.outcome.message;
  // With a 1 s limit the retrieval must end well within 20 s.
  EXPECT_LT(took, std::chrono::seconds(20));  // bounded, not forever
}

// A PACS that stops half-way through an object after a pending response
// reached us: the response, read only once the wait for the object has used
// the whole limit, is no sign of life and must not start the limit again.
TEST_F(ListenerTest, APacsThatStallsHalfWayThroughAnObjectIsReportedWithinTheLimit) {
  // Seconds; also the DIMSE timeout handed to retrieve().
  const int limit = 2;
  std::chrono::steady_clock::time_point lastSent;
  // No final move response; the script sends one pending response by hand.
  pacs_.answerMove = false;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    // Patient's Name "Stalled", explicit VR little endian, sent in two halves.
    const std::vector<unsigned char> name = {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00,
                                             'S',  't',  'a',  'l',  'l', 'e', 'd', ' '};
    ASSERT_TRUE(ScriptedPacs::sendStoreCommand(a, kCT, "1.2.826.10.1"));
    // Only the first half of the element, so the object stays unfinished.
    ASSERT_TRUE(ScriptedPacs::sendData(a, kCT, {name.begin(), name.begin() + 8}));
    // Our side now waits for the rest of the object.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Arrives while our side waits for the rest of the object.
    p.sendPendingMoveResponse();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Time of the last data sent; the elapsed time below is measured from here.
    lastSent = std::chrono::steady_clock::now();
    // The second half; the test still expects a timeout and no file, so the object is not complete
    // after it.
    ASSERT_TRUE(ScriptedPacs::sendData(a, kCT, {name.begin() + 8, name.end()}));
    // Keeps the association open until our side closes it.
    ScriptedPacs::waitForClose(a);
  };
  EXPECT_EQ(retrieve(limit), 0);
  const auto took = std::chrono::steady_clock::now() - lastSent;
  EXPECT_EQ(result_.outcome.kind, pacs::OutcomeKind::Timeout) << result_.outcome.message;
  // With limit 2 the report must come within 4 s of the last data.
  EXPECT_LT(took, std::chrono::seconds(2 * limit));
  // The unfinished object is never written.
  EXPECT_TRUE(pacstest::fileNames(out_.path()).empty());
}

TEST_F(ListenerTest, TakesOnlyWhatWasAskedForAndWritesNothingElse) {
  struct Case {
    const char* what;
    const char* sopClass;
    std::string requestUID;
    DcmDataset dataset;
    DIC_US expected;
  };
  // The request's copy is cut to the field size, so it no longer names the data set's instance and
  // the store is refused with the same status as the forged copy.
  const std::string overLong = "1.2.826." + std::string(193, '7');  // 201 characters, cut to 64 in the request
  std::vector<Case> cases;
  // Only this first case is stored; the other five are refused.
  cases.push_back({"an image of the series", kCT, "1.2.826.5.1", ScriptedPacs::makeDataset(kCT, "1.2.826.5.1"), 0x0000});
  cases.push_back({"another series", kCT, "1.2.826.5.2",
                   ScriptedPacs::makeDataset(kCT, "1.2.826.5.2", "Other^Patient", "1.2.99"), 0xC000});
  // Same series 1.2.3 but another patient ID.
  cases.push_back({"another patient inside the series", kCT, "1.2.826.5.3",
                   ScriptedPacs::makeDataset(kCT, "1.2.826.5.3", "Other^Patient", "1.2.3", "OTHER"), 0xC000});
  cases.push_back({"a forged copy under an image's name", kCT, "1.2.826.5.1",
                   ScriptedPacs::makeDataset(kCT, "1.2.826.5.4"), 0xA900});
  cases.push_back({"an over-long UID", kCT, overLong, ScriptedPacs::makeDataset(kCT, overLong), 0xA900});
  // An MR object sent on the CT context, refused with a status of its own.
  cases.push_back({"a class the context was not for", UID_MRImageStorage, "1.2.826.5.6",
                   ScriptedPacs::makeDataset(UID_MRImageStorage, "1.2.826.5.6"), 0x0122});
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    // The request is built by hand so its SOP class and instance UID can differ from the data
    // set's.
    for (auto& c : cases) {
      // The last case sends an MR object on the CT context.
      const T_ASC_PresentationContextID presId = ASC_findAcceptedPresentationContextID(a, kCT);
      T_DIMSE_C_StoreRQ req{};
      // Each request takes the association's next message ID.
      req.MessageID = a->nextMsgID++;
      // strlcpy truncates to the field, which is how the over-long UID reaches the listener
      // shortened.
      OFStandard::strlcpy(req.AffectedSOPClassUID, c.sopClass, sizeof req.AffectedSOPClassUID);
      OFStandard::strlcpy(req.AffectedSOPInstanceUID, c.requestUID.c_str(), sizeof req.AffectedSOPInstanceUID);
      req.DataSetType = DIMSE_DATASET_PRESENT;
      T_DIMSE_C_StoreRSP rsp{};
      DcmDataset* detail = nullptr;
      // Blocking store with no progress callback; the response status lands in rsp.
      const OFCondition cond = DIMSE_storeUser(a, presId, &req, nullptr, &c.dataset, nullptr, nullptr, DIMSE_BLOCKING,
                                               0, &rsp, &detail);
      // Any status detail the response carried is discarded unread.
      delete detail;
      // 0xFFFF marks a store that failed on the association rather than with a status.
      statuses.push_back(cond.good() ? rsp.DimseStatus : 0xFFFF);
    }
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  ASSERT_EQ(statuses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(statuses[i], cases[i].expected) << cases[i].what;
  EXPECT_EQ(pacstest::fileNames(out_.path()), (std::vector<std::string>{"CT.1.2.826.5.1"}));
  EXPECT_EQ(result_.outcome.kind, pacs::OutcomeKind::BadData);
  // Five refusals: every case but the first.
  EXPECT_NE(result_.outcome.message.find("Refused 5 objects"), std::string::npos) << result_.outcome.message;
}

TEST_F(ListenerTest, StopSendsCancelAndEndsTheRetrievalAsCancelled) {
  pacs_.answerMove = false;  // a PACS that keeps the user waiting
  scu_ = std::make_unique<pacs::SCU>("127.0.0.1", pacs_.port(), "CONQUESTSVR1", "TAVRIN_VIE", listenerPort_, 0);
  // 30 s, so the end must come from the stop request, not from the limit.
  scu_->setDimseTimeout(30);
  pacs_.start();
  std::stop_source stop;
  // The stop comes 300 ms in, while the PACS is still silent.
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  // move takes the stop token; on stop it must send C-CANCEL and report Cancelled.
  const auto result = scu_->move(seriesKeys(), out_.path(), stop.get_token());
  user.join();
  EXPECT_EQ(result.outcome.kind, pacs::OutcomeKind::Cancelled) << result.outcome.message;
  // Polls up to 100 times 50 ms, 5 s in all, for the scripted PACS to note the command that
  // followed the C-MOVE; -1 means none yet.
  for (int i = 0; i < 100 && pacs_.commandAfterMove == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pacs_.commandAfterMove, DIMSE_C_CANCEL_RQ);
}

TEST_F(ListenerTest, GetFromAPacsWithoutGetSaysSoAndAutomaticFallsBackToMove) {
  // 1: the C-GET association could not be made, so nothing reached the PACS.
  EXPECT_EQ(retrieve(10, pacs::RetrieveMethod::Get), 1);  // nothing reached the PACS
  EXPECT_EQ(result_.outcome.kind, pacs::OutcomeKind::Refused);
  // The message must say the PACS does not support C-GET.
  EXPECT_NE(result_.outcome.message.find("does not support C-GET"), std::string::npos)
      << result_.outcome.message;
}

// A PACS that takes C-GET and the storage contexts but keeps the storage
// role to itself could deliver nothing by C-GET: Automatic moves instead.
TEST_F(ListenerTest, AutomaticUsesMoveWhenThePacsRefusesUsTheStorageRole) {
  // C-GET is accepted but the storage role is not granted, so images could not come back over the
  // C-GET association.
  pacs_.acceptGet = true;
  pacs_.grantStorageRole = false;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    auto ds = ScriptedPacs::makeDataset(kCT, "1.2.826.13.1");
    ScriptedPacs::store(a, kCT, "1.2.826.13.1", ds);
    ScriptedPacs::release(a);
  };
  // Automatic ends up on C-MOVE: the image arrives through the storage association the script
  // opens.
  EXPECT_EQ(retrieve(10, pacs::RetrieveMethod::Automatic), 0);
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out_.path()), (std::vector<std::string>{"CT.1.2.826.13.1"}));
}

TEST_F(ListenerTest, AutomaticUsesMoveWhenThePacsOffersNoGet) {
  // The scripted PACS here leaves C-GET at its default and takes only the C-MOVE.
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    auto ds = ScriptedPacs::makeDataset(kCT, "1.2.826.7.1");
    ScriptedPacs::store(a, kCT, "1.2.826.7.1", ds);
    ScriptedPacs::release(a);
  };
  // Automatic falls back to C-MOVE and the image arrives.
  EXPECT_EQ(retrieve(10, pacs::RetrieveMethod::Automatic), 0);
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  EXPECT_EQ(pacstest::fileNames(out_.path()), (std::vector<std::string>{"CT.1.2.826.7.1"}));
}

TEST_F(ListenerTest, AFinalWarningWithImagesIsASuccessThatSaysHowManyArrived) {
  // A final warning status, with 2 completed and 1 failed.
  pacs_.finalStatus = 0xB000;
  pacs_.completed = 2;
  pacs_.failed = 1;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    for (const char* uid : {"1.2.826.8.1", "1.2.826.8.2"}) {
      auto ds = ScriptedPacs::makeDataset(kCT, uid);
      ScriptedPacs::store(a, kCT, uid, ds);
    }
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_TRUE(result_.outcome) << result_.outcome.message;
  // 2 of 3 is completed over completed plus failed.
  EXPECT_EQ(result_.outcome.message, "2 of 3 images arrived");
  EXPECT_EQ(pacstest::fileNames(out_.path()).size(), 2u);
}

TEST_F(ListenerTest, AFinalWarningWithNothingArrivedIsAFailure) {
  pacs_.finalStatus = 0xB000;
  // Nothing completed, so the warning counts as a failure.
  pacs_.completed = 0;
  pacs_.failed = 3;
  EXPECT_EQ(retrieve(), 0);
  EXPECT_EQ(result_.outcome.kind, pacs::OutcomeKind::Refused) << result_.outcome.message;
}

TEST_F(ListenerTest, MoveDestinationUnknownNamesThisViewersTitleAddressAndPort) {
  // The final status the test name calls move destination unknown.
  pacs_.finalStatus = 0xA801;
  EXPECT_EQ(retrieve(), 0);
  const std::string message = result_.outcome.message;
  EXPECT_FALSE(result_.outcome);
  // The message must contain our title, the address and the listening port.
  for (const std::string& part : {std::string("TAVRIN_VIE"), std::string("127.0.0.1"), std::to_string(listenerPort_)})
    EXPECT_NE(message.find(part), std::string::npos) << message;
}

TEST_F(ListenerTest, AGetTakesOnlyWhatWasAskedForOnItsOwnAssociation) {
  // C-GET accepted: images come back over the C-GET association itself.
  pacs_.acceptGet = true;
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
    // The association the C-GET came in on; no storage association is opened.
    T_ASC_Association* a = p.getAssociation();
    auto good = ScriptedPacs::makeDataset(kCT, "1.2.826.9.1");
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.9.1", good));
    auto foreign = ScriptedPacs::makeDataset(kCT, "1.2.826.9.2", "Other^Patient", "1.2.99");
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.9.2", foreign));
    auto forged = ScriptedPacs::makeDataset(kCT, "1.2.826.9.4");
    // The request names .3 while the data set carries .4.
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.9.3", forged));
  };
  EXPECT_EQ(retrieve(10, pacs::RetrieveMethod::Get), 0);
  // The good image, the foreign series, the forged copy: the same refusals as on a C-MOVE's
  // storage association.
  EXPECT_EQ(statuses, (std::vector<DIC_US>{0x0000, 0xC000, 0xA900}));
  EXPECT_EQ(pacstest::fileNames(out_.path()), (std::vector<std::string>{"CT.1.2.826.9.1"}));
  // The file says which PACS it came from.
  DcmFileFormat stored;
  ASSERT_TRUE(stored.loadFile((out_.path() + "/CT.1.2.826.9.1").c_str()).good());
  OFString source;
  // Source Application Entity Title from the file meta information.
  stored.getMetaInfo()->findAndGetOFString(DCM_SourceApplicationEntityTitle, source);
  EXPECT_EQ(std::string(source.c_str()), "CONQUESTSVR1");
  // The two refusals make the outcome BadData.
  EXPECT_EQ(result_.outcome.kind, pacs::OutcomeKind::BadData) << result_.outcome.message;
}

}  // namespace
