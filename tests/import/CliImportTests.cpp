// tavrin-cli import and list, run as the separate program they are.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/import/DiskTestSupport.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace {

// The CLI's exit code and everything it printed on stdout and stderr together, kept whole so a
// failed expectation can show it.
struct Result {
  int status;
  std::string output;
};

// Runs the CLI at TAVRIN_CLI through the shell via popen, with 2>&1 so stderr arrives in the same
// stream, reads up to 4095 bytes per fgets until end of output, then takes the exit code with
// WEXITSTATUS; args are pasted in unquoted, so the paths passed must hold nothing the shell would
// split or expand.
Result run(const std::string& args) {
  const std::string command = std::string(TAVRIN_CLI) + " " + args + " 2>&1";
  // pclose as the deleter closes the pipe if reading throws; release() below hands it to the
  // explicit pclose instead, so the wait status is kept and the pipe is closed once.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  const int status = pclose(pipe.release());
  return {WEXITSTATUS(status), out};
}

// A library and settings of the test's own.
std::string libraryOptions(const testsupport::ScratchDir& dir) {
  // Every command of a test gets these same two options, so the import and the later list see one
  // library under docs and one settings file, both inside the test's own scratch directory and
  // apart from other tests.
  return "--documents " + dir.path() + "/docs --settings " + dir.path() + "/settings.ini";
}

TEST(CliImport, ImportsEverySeriesOfAFolderOrArchiveOnceAndListsThem) {
  testsupport::ScratchDir dir("cli-import");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 6;
  recipe.rows = 4;
  recipe.images = 3;
  recipe.patientName = "Cli^Test";
  recipe.seriesInstanceUID = "1.2.3.4.5";
  // Three images of 6 columns by 4 rows, written under the generator's default file names.
  tools::writeSyntheticSeries(recipe, dir.path() + "/one");
  // A second series in the same folder, and a file that is no DICOM at all.
  recipe.seriesInstanceUID = "1.2.3.4.6";
  // Another file name pattern, so the second series' files do not overwrite the first's in the
  // same folder.
  recipe.fileNamePattern = "B%04d.dcm";
  tools::writeSyntheticSeries(recipe, dir.path() + "/one");
  // Expected below as the single "1 not DICOM" count, not as a failure of the import.
  std::ofstream(dir.path() + "/one/readme.txt") << "not an image";

  const Result imported = run(env + " import " + dir.path() + "/one");
  EXPECT_EQ(imported.status, 0) << imported.output;
  // Each report line is tab separated: series UID, image count, then what happened to the series.
  EXPECT_NE(imported.output.find("1.2.3.4.5\t3 images\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.4.6\t3 images\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("1 not DICOM"), std::string::npos) << imported.output;

  // Options with "=": a setting given as --set=KEY=VALUE takes nothing else along.
  const Result listed = run(env + " --set=ShowNews=false list");
  EXPECT_EQ(listed.status, 0) << listed.output;
  // List rows start with UID, patient name, modality and image count; both series share the
  // patient and differ only by UID.
  EXPECT_NE(listed.output.find("1.2.3.4.5\tCli^Test\tCT\t3\t12\t"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("1.2.3.4.6\tCli^Test\tCT\t3\t12\t"), std::string::npos) << listed.output;
  // The same three extents, 6, 4 and 3, appear in three different orders in three size fields.
  EXPECT_NE(listed.output.find("6x4x3\t4x3x6\t6x3x4"), std::string::npos) << listed.output;

  // Again, now from a zip archive of the same folder: nothing is imported twice.
  disktest::makeZip(dir.path() + "/one", dir.path() + "/one.zip");
  const Result again = run(env + " import " + dir.path() + "/one.zip");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("1.2.3.4.5\t3 images\talready in the library"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("1.2.3.4.6\t3 images\talready in the library"), std::string::npos) << again.output;

  // Nothing there, or nothing to import: refused with a message.
  const Result missing = run(env + " import " + dir.path() + "/no-such-folder");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("was not found"), std::string::npos) << missing.output;
  // An existing folder holding only the library's own stored files, which are no CT or MR series,
  // so the path is found but nothing is imported.
  const Result empty = run(env + " import " + dir.path() + "/docs/series/1.2.3.4.5");
  EXPECT_NE(empty.status, 0);
  EXPECT_NE(empty.output.find("no CT or MR image series found"), std::string::npos) << empty.output;
}

// What the import left out is printed; a folder with nothing usable ends
// with a message and a non-zero status.
TEST(CliImport, PrintsWhatWasLeftOutAndFailsWithoutAUsableImage) {
  testsupport::ScratchDir dir("cli-import-note");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 4;
  // The fourth image repeats z 0 and is sagittal while the other three keep the default
  // orientation.
  recipe.zPositions = {0, 1, 2, 0};
  recipe.imageOrientations = {std::nullopt, std::nullopt, std::nullopt, tools::orientation::kSagittal};
  tools::writeSyntheticSeries(recipe, dir.path() + "/localizer");
  const Result imported = run(env + " import " + dir.path() + "/localizer");
  EXPECT_EQ(imported.status, 0) << imported.output;
  // "4 images imported" counts every file of the series; the note reports the one kept out of the
  // stack.
  EXPECT_NE(imported.output.find("4 images\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("note: 1 image left out: other orientation"), std::string::npos) << imported.output;

  tools::SyntheticSeriesRecipe colour;
  colour.images = 2;
  // A constant sample value; only the Samples per Pixel change made below matters.
  colour.pixel = [](int, int, int) { return std::uint16_t(7); };
  const auto files = tools::writeSyntheticSeries(colour, dir.path() + "/colour");
  for (const auto& f : files) {
    // Rewrites Samples per Pixel to 3 in place with the DCMTK dcmodify tool, -nb so no backup
    // files land in the folder; needs dcmodify on the PATH.
    const std::string command = "dcmodify -nb -m \"(0028,0002)=3\" " + f + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Every image is colour, so no usable image is left and the command must fail.
  const Result refused = run(env + " import " + dir.path() + "/colour");
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("colour image"), std::string::npos) << refused.output;
}

// Vendors' private elements in implicit VR files (a Siemens-style private
// block and a private sequence) are read without their dictionary: the
// samples after them come out exactly.
TEST(CliImport, ImplicitFilesWithPrivateElementsGiveTheirExactSamples) {
  testsupport::ScratchDir dir("cli-import-private");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 5;
  recipe.rows = 3;
  recipe.images = 3;
  // Implicit VR files carry no VR, so a reader that lacks the private dictionary knows these
  // elements only by tag and length.
  recipe.transferSyntax = tools::xfer::kImplicitLittle;
  recipe.seriesInstanceUID = "1.2.3.4.7";
  const auto files = tools::writeSyntheticSeries(recipe, dir.path() + "/private");
  for (const auto& f : files) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(f.c_str()).good());
    DcmDataset& ds = *file.getDataset();
    // The private creator reserves block 10 of group 0029, so the element at 0029,1010 below
    // belongs to it.
    ds.putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), "SIEMENS CSA HEADER");
    const Uint8 csa[] = {'S', 'V', '1', '0', 4, 3, 2, 1, 0, 0, 0, 0};
    // Twelve bytes of opaque payload; only that they sit before the pixel data matters.
    ds.putAndInsertUint8Array(DcmTag(0x0029, 0x1010, EVR_OB), csa, sizeof csa);
    ds.putAndInsertString(DcmTag(0x0043, 0x0010, EVR_LO), "GEMS_PARM_01");
    DcmItem* item = nullptr;
    // Position -2 makes DCMTK append a new item to the sequence, creating the sequence if needed.
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DcmTag(0x0043, 0x1028, EVR_SQ), item, -2).good());
    item->putAndInsertString(DcmTag(0x0043, 0x0010, EVR_LO), "GEMS_PARM_01");
    item->putAndInsertUint16(DcmTag(0x0043, 0x1001, EVR_US), 7);
    // Saved implicit again, so the VRs given above are not written to the file.
    ASSERT_TRUE(file.saveFile(f.c_str(), EXS_LittleEndianImplicit).good());
  }
  const Result imported = run(env + " import " + dir.path() + "/private");
  ASSERT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.4.7\t3 images\timported"), std::string::npos) << imported.output;
  for (int image = 0; image < recipe.images; ++image) {
    char name[32];
    // Stored slices are named a_ plus a five-digit index, e.g. /a_00002.raw for the third image.
    std::snprintf(name, sizeof name, "/a_%05d.raw", image);
    std::ifstream in(dir.path() + "/docs/series/1.2.3.4.7" + name, std::ios::binary);
    // 5 columns by 3 rows gives 15 samples, read as 30 bytes.
    std::vector<std::uint16_t> samples(std::size_t(recipe.columns * recipe.rows));
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * 2));
    // Fails when the file is missing or shorter than 30 bytes.
    ASSERT_TRUE(in) << name;
    for (int r = 0; r < recipe.rows; ++r)
      for (int c = 0; c < recipe.columns; ++c)
        EXPECT_EQ(samples[std::size_t(r * recipe.columns + c)], tools::defaultPixel(recipe, image, r, c)) << name;
  }
}

}  // namespace

// A killed import leaves its series unfinished in the library; importing the
// same folder again finishes it instead of calling it "already in the library".
TEST(CliImport, AnImportKilledMidwayIsImportedAgainNotRefused) {
  testsupport::ScratchDir dir("cli-import-killed");
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 256;
  recipe.rows = 256;
  // 300 images of 256 by 256 samples, 128 KiB each, so the import runs long enough to be killed
  // between its first and last slice file.
  recipe.images = 300;
  recipe.patientName = "Killed^Import";
  recipe.seriesInstanceUID = "1.2.3.4.7";
  tools::writeSyntheticSeries(recipe, dir.path() + "/big");
  const std::string docs = dir.path() + "/docs";
  // Its appearance marks that slice writing has begun.
  const std::string firstSlice = docs + "/series/1.2.3.4.7/a_00000.raw";

  // fork and execl instead of run(), because the test needs the child's pid to kill it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's output goes to /dev/null; if execl fails, _exit(127) ends the child without
    // running the test process's exit handlers.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string settings = dir.path() + "/settings.ini";
    const std::string folder = dir.path() + "/big";
    ::execl(TAVRIN_CLI, TAVRIN_CLI, "--documents", docs.c_str(), "--settings", settings.c_str(), "import",
            folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once the stacks are being written: the record is stored by then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 2 ms for up to 60 s; after the deadline it kills anyway, and the check below tells
  // an import that finished from one cut off.
  while (!std::filesystem::exists(firstSlice) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An import that ended by itself leaves nothing unfinished to test.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it could be cut off";

  const std::string env = libraryOptions(dir);
  const Result cut = run(env + " list");
  // The record exists with all 300 images known even though writing was cut.
  ASSERT_NE(cut.output.find("1.2.3.4.7\tKilled^Import\tCT\t300\t"), std::string::npos) << cut.output;
  // The fifth field is not yet 1200, the value the finished import shows below.
  EXPECT_EQ(cut.output.find("1.2.3.4.7\tKilled^Import\tCT\t300\t1200\t"), std::string::npos) << "not complete yet";

  const Result again = run(env + " import " + dir.path() + "/big");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("1.2.3.4.7\t300 images\timported"), std::string::npos) << again.output;
  const Result listed = run(env + " list");
  // After the second import the same row shows 1200, and the check below finds the UID only once.
  EXPECT_NE(listed.output.find("1.2.3.4.7\tKilled^Import\tCT\t300\t1200\t"), std::string::npos) << listed.output;
  // One record of the series.
  EXPECT_EQ(listed.output.find("1.2.3.4.7", listed.output.find("1.2.3.4.7") + 1), std::string::npos) << listed.output;
}
