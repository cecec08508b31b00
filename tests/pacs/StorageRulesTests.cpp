// Which objects a retrieval takes, without any network: the rules the
// storage receiver applies to every C-STORE.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>

#include "pacs/StorageRules.h"

namespace {

using pacs::Acceptance;
using pacs::ArrivedObject;
using pacs::Refusal;
using pacs::StoreRequest;

// CT and MR are kinds the rules take; the Basic Text SR is a kind they refuse, as the kKind cases
// expect.
const std::string kCT = UID_CTImageStorage;
const std::string kMR = UID_MRImageStorage;
const std::string kSR = UID_BasicTextSRStorage;

// A retrieval of series 1.2.3 of study 1.2 of patient P1, which has taken
// one image (1.2.3.1) already.
Acceptance seriesRetrievalUnderWay() {
  Acceptance acceptance;
  acceptance.study = "1.2";
  acceptance.series = "1.2.3";
  acceptance.patientID = "P1";
  acceptance.take({kCT, "1.2.3.1", "1.2", "1.2.3", "P1"}, pacs::retrievedFileName(kCT, "1.2.3.1"));
  return acceptance;
}

// An image retrieval named only by its SOP Instance UID, nothing taken yet.
Acceptance imageRetrieval() {
  Acceptance acceptance;
  // Only the instance is set, so an arriving image with study 7.7 and patient ANY still passes as
  // long as its instance is 1.2.3.9.
  acceptance.instance = "1.2.3.9";
  return acceptance;
}

// A series retrieval that named only the series: the first object taken
// fixes the study and patient for the rest.
Acceptance seriesOnlyUnderWay() {
  Acceptance acceptance;
  acceptance.series = "1.2.3";
  // Study and patient are left unset; this take records 1.2 and P1 as the seen ones, and the
  // series-only cases hold later objects to them.
  acceptance.take({kCT, "1.2.3.1", "1.2", "1.2.3", "P1"}, pacs::retrievedFileName(kCT, "1.2.3.1"));
  return acceptance;
}

// expected is nullopt when the object is to be taken; otherwise it is the Refusal with its DIMSE
// status and reason text.
struct Case {
  const char* what;
  Acceptance acceptance;
  StoreRequest request;
  ArrivedObject object;
  std::optional<Refusal> expected;
};

// Invalid UID, foreign object and second copy share the CannotUnderstand status, so only the
// reason text tells them apart in these comparisons.
const Refusal kInvalidUID{STATUS_STORE_Error_CannotUnderstand, "an object with an invalid SOP Instance UID"};
const Refusal kKind{STATUS_STORE_Refused_SOPClassNotSupported, "an object of a kind the viewer does not take"};
const Refusal kMismatch{STATUS_STORE_Error_DataSetDoesNotMatchSOPClass, "an object whose data did not match its request"};
const Refusal kOther{STATUS_STORE_Error_CannotUnderstand, "an object of another patient, study, series or image"};
const Refusal kSecondCopy{STATUS_STORE_Error_CannotUnderstand, "a second copy of an image"};

TEST(StorageRules, EachIncomingObjectIsTakenOrRefusedWithItsReason) {
  // Each case gets its own acceptance from its helper, so no case sees another's takes. The false
  // third field of a request marks an image sent on another kind's context; it is refused as kKind
  // even though CT itself is taken.
  const std::vector<Case> cases = {
      {"the next image of the series", seriesRetrievalUnderWay(), {kCT, "1.2.3.2"}, {kCT, "1.2.3.2", "1.2", "1.2.3", "P1"},
       std::nullopt},
      {"an MR image of the series", seriesRetrievalUnderWay(), {kMR, "1.2.3.2"}, {kMR, "1.2.3.2", "1.2", "1.2.3", "P1"},
       std::nullopt},
      {"a UID that would leave the folder", seriesRetrievalUnderWay(), {kCT, "../../etc"}, {kCT, "../../etc", "1.2", "1.2.3", "P1"},
       kInvalidUID},
      {"an empty UID", seriesRetrievalUnderWay(), {kCT, ""}, {kCT, "", "1.2", "1.2.3", "P1"}, kInvalidUID},
      {"a structured report", seriesRetrievalUnderWay(), {kSR, "1.2.3.2"}, {kSR, "1.2.3.2", "1.2", "1.2.3", "P1"}, kKind},
      {"an image on another kind's context", seriesRetrievalUnderWay(), {kCT, "1.2.3.2", false},
       {kCT, "1.2.3.2", "1.2", "1.2.3", "P1"}, kKind},
      {"data of another instance than announced", seriesRetrievalUnderWay(), {kCT, "1.2.3.2"},
       {kCT, "1.2.3.3", "1.2", "1.2.3", "P1"}, kMismatch},
      {"data of another kind than announced", seriesRetrievalUnderWay(), {kCT, "1.2.3.2"},
       {kMR, "1.2.3.2", "1.2", "1.2.3", "P1"}, kMismatch},
      {"another series", seriesRetrievalUnderWay(), {kCT, "1.2.4.1"}, {kCT, "1.2.4.1", "1.2", "1.2.4", "P1"}, kOther},
      {"another study", seriesRetrievalUnderWay(), {kCT, "1.2.3.2"}, {kCT, "1.2.3.2", "1.5", "1.2.3", "P1"}, kOther},
      {"another patient", seriesRetrievalUnderWay(), {kCT, "1.2.3.2"}, {kCT, "1.2.3.2", "1.2", "1.2.3", "P2"}, kOther},
      {"a second copy", seriesRetrievalUnderWay(), {kCT, "1.2.3.1"}, {kCT, "1.2.3.1", "1.2", "1.2.3", "P1"}, kSecondCopy},
      {"the asked image", imageRetrieval(), {kCT, "1.2.3.9"}, {kCT, "1.2.3.9", "7.7", "7.7.7", "ANY"}, std::nullopt},
      {"another image", imageRetrieval(), {kCT, "1.2.3.8"}, {kCT, "1.2.3.8", "7.7", "7.7.7", "ANY"}, kOther},
      {"a series-only retrieval, same patient", seriesOnlyUnderWay(), {kCT, "1.2.3.2"},
       {kCT, "1.2.3.2", "1.2", "1.2.3", "P1"}, std::nullopt},
      {"a series-only retrieval, another patient", seriesOnlyUnderWay(), {kCT, "1.2.3.2"},
       {kCT, "1.2.3.2", "1.2", "1.2.3", "P9"}, kOther},
      {"a series-only retrieval, another study", seriesOnlyUnderWay(), {kCT, "1.2.3.2"},
       {kCT, "1.2.3.2", "1.9", "1.2.3", "P1"}, kOther},
  };
  for (const auto& c : cases) {
    // c.what names the failing case in the test output.
    EXPECT_EQ(pacs::refusalOf(c.acceptance, c.request, c.object), c.expected) << c.what;
  }
}

TEST(StorageRules, TheRequestAloneRefusesBadUidsAndKindsBeforeAnyData) {
  // Judged from the request alone, before any data arrives: "1.2.3.x" fails on its letter, and the
  // SR on its class.
  EXPECT_EQ(pacs::refusalOfRequest({kCT, "1.2.3.2"}), std::nullopt);
  EXPECT_EQ(pacs::refusalOfRequest({kCT, "1.2.3.x"}), kInvalidUID);
  EXPECT_EQ(pacs::refusalOfRequest({kSR, "1.2.3.2"}), kKind);
}

TEST(StorageRules, FileNamesFollowTheModalityOfTheKindEnhancedOnesIncluded) {
  // The prefix is the modality of the SOP class, so enhanced and legacy-converted classes get the
  // same CT or MR prefix as the plain ones.
  EXPECT_EQ(pacs::retrievedFileName(kCT, "1.2.3"), "CT.1.2.3");
  EXPECT_EQ(pacs::retrievedFileName(UID_EnhancedCTImageStorage, "1.2.3"), "CT.1.2.3");
  EXPECT_EQ(pacs::retrievedFileName(UID_LegacyConvertedEnhancedMRImageStorage, "1.2.3"), "MR.1.2.3");
}

TEST(StorageRules, TakingAnObjectFixesStudyAndPatientForTheRest) {
  Acceptance acceptance;
  // The first take sets seenStudy and seenPatientID. The second, with study 1.9 and patient P9,
  // leaves them unchanged but still adds its file, so take itself does no checking.
  acceptance.take({kCT, "1.2.3.1", "1.2", "1.2.3", "P1"}, "CT.1.2.3.1");
  EXPECT_EQ(acceptance.seenStudy, "1.2");
  EXPECT_EQ(acceptance.seenPatientID, "P1");
  acceptance.take({kCT, "1.2.3.2", "1.9", "1.2.3", "P9"}, "CT.1.2.3.2");
  EXPECT_EQ(acceptance.seenStudy, "1.2");
  EXPECT_EQ(acceptance.takenFiles, (std::set<std::string>{"CT.1.2.3.1", "CT.1.2.3.2"}));
}

}  // namespace
