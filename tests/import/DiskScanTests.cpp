// Finding the series on disk: folders, DICOMDIR media and zip archives, the
// files left out and why, archive entries that try to leave their folder,
// and a scan cancelled half-way.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "import/Archive.h"
#include "import/DicomDir.h"
#include "import/DiskScan.h"
#include "tests/import/DiskTestSupport.h"
#include "tests/import/ImportTestSupport.h"
#include "tests/support/Scratch.h"

namespace {

using disktest::SeriesOnDisk;
namespace fs = std::filesystem;

// Each test writes the patient folder under "stick" and keeps the series the helper reports having
// written, to compare with what the scan finds.
class DiskScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() + "/stick";
    expected_ = disktest::writePatientFolder(folder_);
  }

  // The found series as (UID, patient, modality, images), for comparing.
  static std::set<std::tuple<std::string, std::string, std::string, int>> summary(const import::ScanResult& r) {
    std::set<std::tuple<std::string, std::string, std::string, int>> out;
    for (const auto& s : r.series) out.insert({s.seriesInstanceUID, s.patientName, s.modality, s.imageCount()});
    return out;
  }
  // The same tuple shape, built from what the helper wrote, so that both sets compare directly.
  std::set<std::tuple<std::string, std::string, std::string, int>> expectedSummary() const {
    std::set<std::tuple<std::string, std::string, std::string, int>> out;
    for (const auto& s : expected_) out.insert({s.uid, s.patientName, s.modality, s.images});
    return out;
  }

  testsupport::ScratchDir dir_{"disk-scan"};
  std::string folder_;
  std::vector<SeriesOnDisk> expected_;
};

TEST_F(DiskScanTest, AFolderGivesEverySeriesAndCountsWhatItLeftOutByReason) {
  const auto result = import::DiskScan().scan({folder_});
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(summary(result), expectedSummary());
  // The folder holds one text file, one structured report and two truncated files, each counted
  // under its own reason.
  EXPECT_EQ(result.skipped.notDicom, 1) << "the text file";
  EXPECT_EQ(result.skipped.otherKind, 1) << "the structured report";
  EXPECT_EQ(result.skipped.unreadable, 2) << "the files cut off inside the header and inside the pixel data";
  EXPECT_EQ(result.skipped.unusableUID, 0);

  // Patient by patient, and each series' files in Instance Number order.
  ASSERT_EQ(result.series.size(), 3u);
  EXPECT_EQ(result.series[0].patientName, "Duval^Zoe");
  EXPECT_EQ(result.series[2].patientName, "Okafor^Ade");
  for (const auto& s : result.series) {
    EXPECT_EQ(s.birthDate, "19700101");
    // Instance numbers strictly increase, so no two files of a series share one.
    for (std::size_t i = 1; i < s.files.size(); ++i) EXPECT_LT(s.files[i - 1].instanceNumber, s.files[i].instanceNumber);
  }
}

TEST_F(DiskScanTest, ADicomDirMadeByDcmmkdirListsTheSameSeriesAndIsLeftUnchanged) {
  const std::string dicomdir = disktest::makeDicomDirMedium(folder_, dir_.path() + "/cd");
  // Kept to show afterwards that scanning never rewrites the DICOMDIR.
  const auto before = importtest::fileBytes(dicomdir);

  const auto listing = import::readDicomDir(dicomdir);
  ASSERT_TRUE(listing.outcome) << listing.outcome.message;
  // 12 image records and one other record, the report's, as in the plain folder.
  EXPECT_EQ(listing.imageFiles.size(), 12u);
  EXPECT_EQ(listing.otherFiles, 1) << "the report's record";

  // The DICOMDIR file itself, and its folder (which has one at the top).
  for (const std::string& path : {dicomdir, dir_.path() + "/cd"}) {
    const auto result = import::DiskScan().scan({path});
    ASSERT_TRUE(result.outcome) << path << ": " << result.outcome.message;
    EXPECT_EQ(summary(result), expectedSummary()) << path;
    EXPECT_EQ(result.skipped.otherKind, 1) << path;
    EXPECT_EQ(result.skipped.notDicom + result.skipped.unreadable, 0) << "dcmmkdir indexes neither";
  }
  EXPECT_EQ(importtest::fileBytes(dicomdir), before);
}

TEST_F(DiskScanTest, ADicomDirRecordThatPointsOutsideItsFolderIsRefused) {
  const std::string dicomdir = disktest::makeDicomDirMedium(folder_, dir_.path() + "/cd");
  // Point one image record at a file beside the medium, which exists. The
  // bytes are patched in place: the new ID has the old one's length, so the
  // records' offsets still hold.
  auto bytes = importtest::fileBytes(dicomdir);
  ASSERT_TRUE(bytes);
  // Both IDs are 18 characters long; the trailing space pads the new one to that length, so no
  // record offset moves.
  const std::string from = "STUDY2\\SER1\\MR0000", to = "..\\OUTSIDE\\MR0000 ";
  ASSERT_EQ(from.size(), to.size());
  // The first place where the old ID's bytes occur in the file.
  const auto at = std::search(bytes->begin(), bytes->end(), from.begin(), from.end());
  ASSERT_NE(at, bytes->end());
  std::copy(to.begin(), to.end(), at);
  std::ofstream(dicomdir, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                  static_cast<std::streamsize>(bytes->size()));
  fs::create_directories(dir_.path() + "/OUTSIDE");
  // A real file is put at the new target, so it is refused for where it points, not for being
  // missing.
  fs::copy(folder_ + "/STUDY2/SER1/MR0000", dir_.path() + "/OUTSIDE/MR0000");

  const auto result = import::DiskScan().scan({dicomdir});
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  // One record is refused; the remaining 11 images still make the three series.
  EXPECT_EQ(result.skipped.refusedEntries, 1);
  EXPECT_EQ(result.series.size(), 3u);
  int images = 0;
  for (const auto& s : result.series) images += s.imageCount();
  EXPECT_EQ(images, 11) << "the file outside the medium was not read";
}

TEST_F(DiskScanTest, ADamagedDicomDirIsPassedOverForAWalkOfItsFolder) {
  const std::string dicomdir = disktest::makeDicomDirMedium(folder_, dir_.path() + "/cd");
  // The DICOMDIR is overwritten with plain text, so it cannot be parsed.
  std::ofstream(dicomdir, std::ios::binary | std::ios::trunc) << "copied from a scratched disc";
  const auto before = importtest::fileBytes(dicomdir);
  // Both the damaged DICOMDIR and its folder fall back to walking the folder and find every
  // series.
  for (const std::string& path : {dicomdir, dir_.path() + "/cd"}) {
    const auto result = import::DiskScan().scan({path});
    ASSERT_TRUE(result.outcome) << path << ": " << result.outcome.message;
    EXPECT_EQ(summary(result), expectedSummary()) << path;
  }
  EXPECT_EQ(importtest::fileBytes(dicomdir), before) << "the toolkit must not write a new DICOMDIR over it";
}

TEST_F(DiskScanTest, ADicomDirWithLowerCaseFileNamesOnDiskStillFindsItsFiles) {
  // Some systems mount CDs with lower-case names; the records say upper case.
  const std::string dicomdir = disktest::makeDicomDirMedium(folder_, dir_.path() + "/cd");
  const fs::path cd = dir_.path() + "/cd";
  // Every file in the three series folders is renamed to lower case, while the DICOMDIR records
  // still name upper case.
  for (const auto& sub : {"STUDY1/SER1", "STUDY1/SER2", "STUDY2/SER1"}) {
    for (const auto& e : fs::directory_iterator(cd / sub)) {
      std::string name = e.path().filename().string();
      for (auto& c : name) c = char(std::tolower(c));
      fs::rename(e.path(), e.path().parent_path() / name);
    }
  }
  const auto result = import::DiskScan().scan({dicomdir});
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(summary(result), expectedSummary());
}

TEST_F(DiskScanTest, AZipArchiveOfTheFolderGivesTheSameAndItsExtractionFolderGoesWithTheResult) {
  const std::string zip = dir_.path() + "/portal-download.zip";
  disktest::makeZip(folder_, zip);
  ASSERT_TRUE(import::isArchive(zip));
  // A DICOM file and a plain text file are both told apart from an archive.
  ASSERT_FALSE(import::isArchive(folder_ + "/STUDY1/SER1/CT0000")) << "a DICOM file is no archive";
  ASSERT_FALSE(import::isArchive(folder_ + "/NOTES"));

  std::string extracted;
  {
    const auto result = import::DiskScan().scan({zip});
    ASSERT_TRUE(result.outcome) << result.outcome.message;
    EXPECT_EQ(summary(result), expectedSummary());
    EXPECT_EQ(result.skipped.notDicom, 1);
    EXPECT_EQ(result.skipped.otherKind, 1);
    EXPECT_EQ(result.skipped.unreadable, 2);
    // The result owns one extraction folder; it lives as long as the result does, and its path is
    // kept to check afterwards.
    ASSERT_EQ(result.extracted.size(), 1u);
    extracted = result.extracted.front()->path();
    // The extracted files stay on disk for as long as the result is alive, so they can still be
    // copied.
    EXPECT_TRUE(fs::exists(result.series.front().files.front().path)) << "kept until the files are copied";
  }
  // Destroying the result at the end of the block removes the extraction folder.
  EXPECT_FALSE(fs::exists(extracted));
}

TEST_F(DiskScanTest, TarArchivesPlainOrCompressedAreReadToo) {
  // The same folder as a plain tar, a gzip tar and an xz tar; each is scanned on its own.
  for (const auto& [name, mode] : std::vector<std::pair<std::string, std::string>>{
           {"media.tar", "w"}, {"media.tar.gz", "w:gz"}, {"media.tar.xz", "w:xz"}}) {
    const std::string tar = dir_.path() + "/" + name;
    disktest::makeTar(folder_, tar, mode);
    const auto result = import::DiskScan().scan({tar});
    ASSERT_TRUE(result.outcome) << name << ": " << result.outcome.message;
    EXPECT_EQ(summary(result), expectedSummary()) << name;
    EXPECT_EQ(result.skipped.notDicom, 1) << name;
  }
}

TEST_F(DiskScanTest, ArchiveEntriesThatWouldLeaveTheExtractionFolderAreRefused) {
  const std::string zip = dir_.path() + "/hostile.zip";
  // Four entries are listed and five are refused, so the helper adds one more when its last
  // argument is true; the check on link-to-etc below shows that no symlink of that name is made.
  disktest::makeZip(folder_, zip,
                    {{"../escaped", "x"}, {"STUDY1/../../escaped2", "x"}, {"/tmp/absolute-entry", "x"},
                     {"..\\\\windows-escape", "x"}},
                    true);
  const auto result = import::DiskScan().scan({zip});
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(result.skipped.refusedEntries, 5);
  // Refusing the bad entries does not stop the folder's good entries from being read.
  EXPECT_EQ(summary(result), expectedSummary()) << "the good entries still count";
  EXPECT_FALSE(fs::exists(dir_.path() + "/escaped"));
  ASSERT_EQ(result.extracted.size(), 1u);
  const fs::path root = result.extracted.front()->path();
  // Nothing lands beside the extraction folder either, where an entry with a single ".." would end
  // up.
  EXPECT_FALSE(fs::exists(root.parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(root.parent_path() / "escaped2"));
  EXPECT_FALSE(fs::is_symlink(root / "link-to-etc"));
}

TEST(ArchiveEntryPaths, OnlyRelativeNamesInsideTheFolderPass) {
  // Dot and empty segments are dropped and backslashes turn into slashes; any ".." segment, even
  // one that stays inside like "a/../x", a leading slash or backslash, a drive with a slash, or an
  // empty name gives "". "C:x", "..b" and "..." are kept as ordinary names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/IM1", "a/b/IM1"},   {"./a//IM1", "a/IM1"},     {"a\\b\\IM1", "a/b/IM1"}, {"..", ""},
      {"../x", ""},             {"a/../../x", ""},         {"a/../x", ""},           {"/etc/passwd", ""},
      {"\\x", ""},              {"C:/Windows/x", ""},      {"C:x", "C:x"},           {"", ""},
      {"a/..b/IM1", "a/..b/IM1"}, {"...", "..."},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(import::safeEntryPath(name), expected) << name;
}

// A series whose "UID" is no UID is found too (the library names its
// folder by a hash); only files without one are left out.
TEST(DiskScanFiles, AMultiFrameObjectCountsEveryFrameAndBadUIDsAreStillFound) {
  testsupport::ScratchDir dir("disk-scan-frames");
  const std::string uid = tools::makeUID();
  // A single file holding 24 frames.
  disktest::writeMultiFrame(dir.path() + "/enhanced", uid, 24);
  tools::SyntheticSeriesRecipe bad;
  // A UID with slashes and ".." segments; the series is still found under it.
  bad.seriesInstanceUID = "1.2.3/../../4";
  bad.images = 2;
  tools::writeSyntheticSeries(bad, dir.path() + "/bad");
  tools::SyntheticSeriesRecipe none;
  none.seriesInstanceUID = "1.2.3.5";
  none.images = 2;
  const auto unnamed = tools::writeSyntheticSeries(none, dir.path() + "/none");
  for (const auto& f : unnamed) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(f.c_str()).good());
    // Loads everything into memory first, because the file is written back over the path it was
    // read from.
    ASSERT_TRUE(file.loadAllDataIntoMemory().good());
    // Without a SOP Instance UID, both files of this series are left out, so only two series
    // remain.
    file.getDataset()->findAndDeleteElement(DCM_SOPInstanceUID);
    ASSERT_TRUE(file.saveFile(f.c_str(), EXS_Unknown).good());
  }

  const auto result = import::DiskScan().scan({dir.path()});
  ASSERT_TRUE(result.outcome) << result.outcome.message;
  ASSERT_EQ(result.series.size(), 2u);
  // The order of the two series is not fixed, so they are told apart by UID.
  const bool badFirst = result.series[0].seriesInstanceUID != uid;
  const auto& enhanced = result.series[badFirst ? 1 : 0];
  const auto& badSeries = result.series[badFirst ? 0 : 1];
  EXPECT_EQ(enhanced.seriesInstanceUID, uid);
  EXPECT_EQ(enhanced.files.size(), 1u);
  // One file, but every frame counts as an image.
  EXPECT_EQ(enhanced.imageCount(), 24);
  EXPECT_EQ(badSeries.seriesInstanceUID, "1.2.3/../../4");
  EXPECT_EQ(badSeries.imageCount(), 2);
  EXPECT_EQ(result.skipped.unusableUID, 2);
}

TEST(DiskScanFiles, NamesInAnotherCharacterSetArriveAsUtf8) {
  testsupport::ScratchDir dir("disk-scan-latin1");
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 2;
  const auto files = tools::writeSyntheticSeries(recipe, dir.path() + "/latin1");
  for (const auto& path : files) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    // ISO_IR 100 declares Latin-1, and the names below are written as single Latin-1 bytes.
    file.getDataset()->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    file.getDataset()->putAndInsertString(DCM_PatientName, "M\xFCller^J\xFCrgen");
    file.getDataset()->putAndInsertString(DCM_SeriesDescription, "T\xEAte sans contraste");
    ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
  }
  const auto result = import::DiskScan().scan({dir.path()});
  ASSERT_EQ(result.series.size(), 1u);
  EXPECT_EQ(result.series[0].patientName, "M\u00fcller^J\u00fcrgen");
  EXPECT_EQ(result.series[0].description, "T\u00eate sans contraste");
}

TEST(DiskScanFiles, WhatWasLeftOutReadsAsASentence) {
  import::SkippedFiles none;
  // Nothing left out gives an empty string.
  EXPECT_EQ(import::describeSkipped(none), "");
  import::SkippedFiles one;
  one.unreadable = 1;
  // A count of one gives the singular "file".
  EXPECT_EQ(import::describeSkipped(one), "Left out: 1 file unreadable");
  import::SkippedFiles some;
  some.notDicom = 3;
  some.otherKind = 1;
  some.unreadable = 2;
  some.refusedEntries = 1;
  // Only the first reason names "files"; the others give just their counts, in a fixed order.
  EXPECT_EQ(import::describeSkipped(some),
            "Left out: 3 files not DICOM, 1 not CT or MR images, 2 unreadable, 1 pointing outside their folder");
}

TEST(DiskScanFiles, MissingPathsAndEmptyFoldersSaySo) {
  testsupport::ScratchDir dir("disk-scan-empty");
  const auto missing = import::DiskScan().scan({dir.path() + "/no-such-folder"});
  // A missing path is a Disk outcome whose message says it was not found.
  EXPECT_EQ(missing.outcome.kind, platform::OutcomeKind::Disk);
  EXPECT_NE(missing.outcome.message.find("was not found"), std::string::npos) << missing.outcome.message;
  const auto empty = import::DiskScan().scan({dir.path()});
  // An empty folder gives a failed outcome and no series; the kind of that failure is not checked
  // here.
  EXPECT_FALSE(empty.outcome);
  EXPECT_TRUE(empty.series.empty());
}

TEST_F(DiskScanTest, ACancelledScanEndsEarlyWithNothingFoundAndNothingLeftOnDisk) {
  // Enough files that the scan is surely still running when it is stopped.
  tools::SyntheticSeriesRecipe many;
  // 200 small images keep the files quick to write while making the scan long enough to stop.
  many.images = 200;
  many.columns = 4;
  many.rows = 4;
  tools::writeSyntheticSeries(many, folder_ + "/MANY");
  const std::string zip = dir_.path() + "/big.zip";
  disktest::makeZip(folder_, zip);

  // Temporary folders of this test only.
  const std::string tmp = dir_.path() + "/tmp";
  fs::create_directories(tmp);
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  // TMPDIR points at this test's own folder, so the emptiness check at the end covers only
  // extraction folders made here. The loop uses EXPECT only, so the restore at the end always
  // runs.
  setenv("TMPDIR", tmp.c_str(), 1);

  for (const std::string& path : {folder_, zip}) {
    std::stop_source stop;
    int reports = 0, lastDone = 0;
    const auto result = import::DiskScan(stop.get_token(), [&](int done, int) {
      lastDone = done;
      // The second progress report stops the scan.
      if (++reports == 2) stop.request_stop();
    }).scan({path});
    EXPECT_EQ(result.outcome.kind, platform::OutcomeKind::Cancelled) << path;
    EXPECT_TRUE(result.series.empty()) << path;
    EXPECT_TRUE(result.extracted.empty()) << path;
    // The scan stopped before it had read all 200 files.
    EXPECT_LT(lastDone, 200) << path << ": stopped early";
  }
  // The archive's extraction folder is removed when the scan is cancelled, not only when a result
  // is destroyed.
  EXPECT_TRUE(fs::is_empty(tmp)) << "the extraction folder of the cancelled archive is gone";
  if (oldTmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace

// The damaged files of the fuzz corpus, some of which make the toolkit's
// parser throw, are counted as left out; the scan itself goes on.
TEST(DiskScanFiles, DamagedFilesThatMakeTheParserThrowAreLeftOutNotTheEndOfTheScan) {
  const std::string corpus = std::string(TAVRIN_SOURCE_DIR) + "/tests/data/fuzz";
  const std::string record = corpus + "/damaged-directory-record.dcm";
  ASSERT_TRUE(std::filesystem::exists(record));
  // The damaged directory record is read as something other than an image, without throwing out of
  // readFileHeader.
  EXPECT_NE(import::readFileHeader(record).kind, import::FileKind::Image);
  const auto result = import::DiskScan().scan({corpus});
  // The scan still succeeds over the whole corpus, with at least one file counted as left out.
  EXPECT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_GT(result.skipped.unreadable + result.skipped.notDicom + result.skipped.otherKind, 0);
}
