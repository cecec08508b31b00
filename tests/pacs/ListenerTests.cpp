// The storage listener against a scripted PACS: what it accepts, what it
// stores under which name, and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "pacs/SCU.h"
#include "tests/pacs/PacsTestSupport.h"
#include "tests/pacs/ScriptedPacs.h"

namespace {

using pacstest::ScriptedPacs;

const char* const kCT = UID_CTImageStorage;

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : listenerPort_(testsupport::freeTcpPort()), pacs_(listenerPort_), out_("tavrin-listener") {}

  // Runs one retrieval against the scripted PACS; move's return value.
  int retrieve(int dimseTimeout = 10) {
    scu_ = std::make_unique<pacs::SCU>("127.0.0.1", pacs_.port(), "CONQUESTSVR1", "TAVRIN_VIE", listenerPort_, 0);
    scu_->setDimseTimeout(dimseTimeout);
    pacs_.start();
    const pacs::KeyMap keys{{DCM_QueryRetrieveLevel, "SERIES"}, {DCM_SeriesInstanceUID, "1.2.3"}};
    return scu_->move(keys, out_.path().c_str());
  }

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
  std::unique_ptr<pacs::SCU> scu_;
};

TEST_F(ListenerTest, StoresUnderTheRequestNameAndAnswersMismatchesAndEchoes) {
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
    T_ASC_Association* a =
        p.openStorage("CONQUESTSVR1", {{kCT, {UID_LittleEndianExplicitTransferSyntax}},
                                       {UID_VerificationSOPClass, {UID_LittleEndianImplicitTransferSyntax}}});
    ASSERT_NE(a, nullptr);
    auto good = ScriptedPacs::makeDataset(kCT, "1.2.826.1.1");
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.1.1", good));
    // The data set carries another instance than the request names.
    auto other = ScriptedPacs::makeDataset(kCT, "1.2.826.1.99");
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.1.2", other));
    // The same instance again overwrites its file.
    auto again = ScriptedPacs::makeDataset(kCT, "1.2.826.1.1", "Second^Copy");
    statuses.push_back(ScriptedPacs::store(a, kCT, "1.2.826.1.1", again));
    statuses.push_back(ScriptedPacs::echo(a));
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_TRUE(scu_->lastOutcome()) << scu_->lastOutcome().message;
  EXPECT_EQ(statuses, (std::vector<DIC_US>{0x0000, 0xA900, 0x0000, 0x0000}));
  EXPECT_EQ(pacstest::fileNames(out_.path()), (std::vector<std::string>{"CT.1.2.826.1.1", "CT.1.2.826.1.2"}));
  EXPECT_EQ(patientNameIn("CT.1.2.826.1.1"), "Second^Copy");
}

TEST_F(ListenerTest, ServesSeveralStorageAssociationsAtOnce) {
  std::vector<DIC_US> statuses;
  pacs_.script = [&](ScriptedPacs& p) {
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
    ScriptedPacs::release(second);
    ScriptedPacs::release(first);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_TRUE(scu_->lastOutcome()) << scu_->lastOutcome().message;
  EXPECT_EQ(statuses, std::vector<DIC_US>(6, 0x0000));
  EXPECT_EQ(pacstest::fileNames(out_.path()).size(), 6u);
  EXPECT_EQ(scu_->lastReceivedFiles().size(), 6u);
}

TEST_F(ListenerTest, RefusesUidsThatAreNoUidsAndWritesNothing) {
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
    EXPECT_TRUE(statuses[i] == 0xC000 || statuses[i] == 0xA900 || statuses[i] == 0xFFFF) << std::hex << statuses[i];
  }
  EXPECT_TRUE(pacstest::fileNames(out_.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out_.path()).parent_path().parent_path() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out_.path()).parent_path() / "escaped"));
}

TEST_F(ListenerTest, NegotiatesTheAcceptedTransferSyntaxesInOrder) {
  struct Case {
    const char* sopClass;
    std::vector<const char*> proposed;
    std::string accepted;
  };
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
    std::vector<ScriptedPacs::Context> contexts;
    for (const auto& c : cases) contexts.push_back({c.sopClass, c.proposed});
    T_ASC_Association* a = p.openStorage("CONQUESTSVR1", contexts);
    ASSERT_NE(a, nullptr);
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
    T_ASC_Association* a = p.openStorage("SOMEONE_ELSE", {{kCT, {UID_LittleEndianExplicitTransferSyntax}}});
    strangerAccepted = a != nullptr;
    ScriptedPacs::release(a);
  };
  EXPECT_EQ(retrieve(), 0);
  EXPECT_FALSE(strangerAccepted);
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
  EXPECT_EQ(retrieve(/*dimseTimeout=*/1), 0);
  EXPECT_TRUE(scu_->lastOutcome()) << scu_->lastOutcome().message;
  EXPECT_EQ(statuses, std::vector<DIC_US>(4, 0x0000));
  EXPECT_EQ(pacstest::fileNames(out_.path()).size(), 4u);
}

TEST_F(ListenerTest, PacsThatNeverAnswersTimesOut) {
  pacs_.answerMove = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(retrieve(/*dimseTimeout=*/1), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(scu_->lastOutcome());
  EXPECT_NE(scu_->lastOutcome().message.find("No answer from PACS"), std::string::npos) << scu_->lastOutcome().message;
  EXPECT_LT(took, std::chrono::seconds(20));  // bounded, not forever
}

}  // namespace
