// tavrin-cli import and list, run as the separate program they are.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/import/DiskTestSupport.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace {

struct Result {
  int status;
  std::string output;
};

Result runShell(const std::string& commandLine) {
  const std::string command = commandLine + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  const int status = pclose(pipe.release());
  return {WEXITSTATUS(status), out};
}

Result run(const std::string& args) { return runShell(std::string(TAVRIN_CLI) + " " + args); }

// A command started now and read to its end later, beside others.
class Running {
 public:
  explicit Running(const std::string& args)
      : pipe_(popen((std::string(TAVRIN_CLI) + " " + args + " 2>&1").c_str(), "r")) {}
  Result finish() {
    std::string out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe_)) out += buf.data();
    return {WEXITSTATUS(pclose(pipe_)), out};
  }

 private:
  FILE* pipe_;
};

// The rows `list` prints, by Series Instance UID, with how often each came.
std::map<std::string, int> listedUIDs(const std::string& env) {
  const Result listed = run(env + " list");
  std::map<std::string, int> uids;
  std::size_t at = listed.output.find('\n');  // past the heading
  while (at != std::string::npos && at + 1 < listed.output.size()) {
    const std::size_t end = listed.output.find('\n', at + 1);
    const std::string line = listed.output.substr(at + 1, end - at - 1);
    ++uids[line.substr(0, line.find('\t'))];
    at = end;
  }
  return uids;
}

std::size_t axialSlices(const std::string& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind("a_", 0) == 0) ++n;
  return n;
}

// A library and settings of the test's own.
std::string libraryOptions(const testsupport::ScratchDir& dir) {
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
  tools::writeSyntheticSeries(recipe, dir.path() + "/one");
  // A second series in the same folder, and a file that is no DICOM at all.
  recipe.seriesInstanceUID = "1.2.3.4.6";
  recipe.fileNamePattern = "B%04d.dcm";
  tools::writeSyntheticSeries(recipe, dir.path() + "/one");
  std::ofstream(dir.path() + "/one/readme.txt") << "not an image";

  const Result imported = run(env + " import " + dir.path() + "/one");
  EXPECT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.4.5\t3 images\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.4.6\t3 images\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("1 not DICOM"), std::string::npos) << imported.output;

  // Options with "=": a setting given as --set=KEY=VALUE takes nothing else along.
  const Result listed = run(env + " --set=ShowNews=false list");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("1.2.3.4.5\tCli^Test\tCT\t3\t12\t"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("1.2.3.4.6\tCli^Test\tCT\t3\t12\t"), std::string::npos) << listed.output;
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
  recipe.zPositions = {0, 1, 2, 3};
  recipe.imageSizes = {std::nullopt, std::nullopt, std::nullopt, std::pair<int, int>{8, 8}};
  tools::writeSyntheticSeries(recipe, dir.path() + "/odd-size");
  const Result imported = run(env + " import " + dir.path() + "/odd-size");
  EXPECT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("\t3 of 4 images kept: 1 image left out: other size\timported"), std::string::npos)
      << imported.output;

  // A localizer is kept as a block of its own; list counts the blocks.
  tools::SyntheticSeriesRecipe localizer;
  localizer.images = 4;
  localizer.zPositions = {0, 1, 2, 0};
  localizer.imageOrientations = {std::nullopt, std::nullopt, std::nullopt, tools::orientation::kSagittal};
  tools::writeSyntheticSeries(localizer, dir.path() + "/localizer");
  const Result kept = run(env + " import " + dir.path() + "/localizer");
  EXPECT_EQ(kept.status, 0) << kept.output;
  EXPECT_EQ(kept.output.find("left out"), std::string::npos) << kept.output;
  const Result listed = run(env + " list");
  EXPECT_NE(listed.output.find("\tvolumes\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("\t2 blocks\n"), std::string::npos) << listed.output;

  tools::SyntheticSeriesRecipe colour;
  colour.images = 2;
  colour.pixel = [](int, int, int) { return std::uint16_t(7); };
  const auto files = tools::writeSyntheticSeries(colour, dir.path() + "/colour");
  for (const auto& f : files) {
    const std::string command = "dcmodify -nb -m \"(0028,0002)=3\" " + f + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  const Result refused = run(env + " import " + dir.path() + "/colour");
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("colour image"), std::string::npos) << refused.output;
}

// Three files of one image UID with other pixels: one image, and a note
// on the others.
TEST(CliImport, FilesRepeatingAnImageUIDAreOneImageWithANote) {
  testsupport::ScratchDir dir("cli-import-repeat");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.seriesInstanceUID = "1.2.3.4.9";
  recipe.sopInstanceUIDs = {"1.2.3.4.9.1", "1.2.3.4.9.1", "1.2.3.4.9.1"};
  tools::writeSyntheticSeries(recipe, dir.path() + "/repeat");
  const Result imported = run(env + " import " + dir.path() + "/repeat");
  EXPECT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.4.9\t1 image\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("note: 2 files repeat an image UID with other pixels: the first kept"),
            std::string::npos)
      << imported.output;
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
  recipe.transferSyntax = tools::xfer::kImplicitLittle;
  recipe.seriesInstanceUID = "1.2.3.4.7";
  const auto files = tools::writeSyntheticSeries(recipe, dir.path() + "/private");
  for (const auto& f : files) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(f.c_str()).good());
    DcmDataset& ds = *file.getDataset();
    ds.putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), "SIEMENS CSA HEADER");
    const Uint8 csa[] = {'S', 'V', '1', '0', 4, 3, 2, 1, 0, 0, 0, 0};
    ds.putAndInsertUint8Array(DcmTag(0x0029, 0x1010, EVR_OB), csa, sizeof csa);
    ds.putAndInsertString(DcmTag(0x0043, 0x0010, EVR_LO), "GEMS_PARM_01");
    DcmItem* item = nullptr;
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DcmTag(0x0043, 0x1028, EVR_SQ), item, -2).good());
    item->putAndInsertString(DcmTag(0x0043, 0x0010, EVR_LO), "GEMS_PARM_01");
    item->putAndInsertUint16(DcmTag(0x0043, 0x1001, EVR_US), 7);
    ASSERT_TRUE(file.saveFile(f.c_str(), EXS_LittleEndianImplicit).good());
  }
  const Result imported = run(env + " import " + dir.path() + "/private");
  ASSERT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.4.7\t3 images\timported"), std::string::npos) << imported.output;
  for (int image = 0; image < recipe.images; ++image) {
    char name[32];
    std::snprintf(name, sizeof name, "/a_%05d.raw", image);
    std::ifstream in(dir.path() + "/docs/series/1.2.3.4.7" + name, std::ios::binary);
    std::vector<std::uint16_t> samples(std::size_t(recipe.columns * recipe.rows));
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * 2));
    ASSERT_TRUE(in) << name;
    for (int r = 0; r < recipe.rows; ++r)
      for (int c = 0; c < recipe.columns; ++c)
        EXPECT_EQ(samples[std::size_t(r * recipe.columns + c)], tools::defaultPixel(recipe, image, r, c)) << name;
  }
}

// Two imports into one library at once, as a script beside another script
// (or beside the viewer): every series is stored exactly once, with its
// own key and its stacks, whether the two bring different series or the
// same ones.
TEST(CliImport, TwoImportsAtOnceStoreEverySeriesOnce) {
  testsupport::ScratchDir dir("cli-import-two");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 8;
  recipe.rows = 6;
  recipe.images = 4;
  std::vector<std::string> uids;
  for (int i = 0; i < 10; ++i) {
    recipe.seriesInstanceUID = "1.2.3.9." + std::to_string(i + 1);
    uids.push_back(recipe.seriesInstanceUID);
    tools::writeSyntheticSeries(recipe, dir.path() + (i < 5 ? "/a/" : "/b/") + std::to_string(i));
  }

  struct Case {
    const char* name;
    std::string first, second;
    std::size_t stored;
  };
  const Case cases[] = {
      {"different series", dir.path() + "/a", dir.path() + "/b", 10},
      {"the same series twice", dir.path() + "/a", dir.path() + "/a", 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir.path() + "/docs");
    Running one(env + " import " + k.first);
    Running two(env + " import " + k.second);
    const Result first = one.finish();
    const Result second = two.finish();
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(second.status, 0) << second.output;
    const auto listed = listedUIDs(env);
    EXPECT_EQ(listed.size(), k.stored);
    for (const auto& [uid, count] : listed) {
      EXPECT_EQ(count, 1) << uid;
      EXPECT_EQ(axialSlices(dir.path() + "/docs/series/" + uid), 4u) << uid;
    }
    if (k.stored == 5) {
      // One of the two imported each series, the other found it there.
      for (std::size_t i = 0; i < 5; ++i) {
        const std::string imported = uids[i] + "\t4 images\timported";
        const std::string there = uids[i] + "\t4 images\talready in the library";
        const bool byFirst = first.output.find(imported) != std::string::npos;
        const bool bySecond = second.output.find(imported) != std::string::npos;
        EXPECT_NE(byFirst, bySecond) << first.output << second.output;
        EXPECT_NE((byFirst ? second : first).output.find(there), std::string::npos) << first.output << second.output;
      }
    }
    // No folder without its record.
    std::size_t folders = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/docs/series")) folders += e.is_directory();
    EXPECT_EQ(folders, k.stored);
  }
}

// While another process has the library open, a command waits and says so;
// with a time limit it gives up with a message.
TEST(CliImport, AnImportWaitsForAnotherProcessOrSaysTheLibraryIsInUse) {
  testsupport::ScratchDir dir("cli-import-busy");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.seriesInstanceUID = "1.2.3.9.77";
  tools::writeSyntheticSeries(recipe, dir.path() + "/one");
  ASSERT_EQ(run(env + " list").status, 0);  // makes the library

  // The other process: this one, holding the lock as a Tavrin process does.
  const int held = ::open((dir.path() + "/docs/Viewer.sqlite.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const Result busy = runShell("TAVRIN_LIBRARY_WAIT=0.5 " + std::string(TAVRIN_CLI) + " " + env + " import " +
                               dir.path() + "/one");
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.output.find("The library is in use by another Tavrin process"), std::string::npos) << busy.output;

  // Without a limit it waits, and imports once the other lets go.
  Running waiting(env + " import " + dir.path() + "/one");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ::close(held);
  const Result imported = waiting.finish();
  EXPECT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("waiting: the library is in use by another Tavrin process"), std::string::npos)
      << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.9.77\t3 images\timported"), std::string::npos) << imported.output;
  EXPECT_EQ(listedUIDs(env).count("1.2.3.9.77"), 1u);
}

// Files of zeros, loose or packed (a gigabyte of them packs into a
// megabyte), are passed over from their first bytes: the import stays quick,
// the log at level "error" stays short, and nothing of them is unpacked.
// Unpacked archives a killed import left behind are removed; those of a
// process still running stay.
TEST(CliImport, ZeroFilledFilesArePassedOverQuicklyAndQuietly) {
  testsupport::ScratchDir dir("cli-import-zeros");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.seriesInstanceUID = "1.2.3.9.88";
  tools::writeSyntheticSeries(recipe, dir.path() + "/in");
  std::ofstream(dir.path() + "/in/zeros.dcm").close();
  std::filesystem::resize_file(dir.path() + "/in/zeros.dcm", std::uintmax_t(64) << 20);
  {
    std::ofstream media(dir.path() + "/in/media-zeros.dcm", std::ios::binary);
    const std::string preamble(128, '\0');
    media << preamble << "DICM" << std::string(std::size_t(8) << 20, '\0');
  }
  const std::string zip = dir.path() + "/zeros.zip";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import zipfile\nwith zipfile.ZipFile('" + zip +
                         "', 'w', zipfile.ZIP_DEFLATED) as z:\n  with z.open('zeros.dcm', 'w') as f:\n"
                         "    for _ in range(256): f.write(bytes(1 << 20))\"")
                            .c_str()),
            0);

  const std::string tmp = dir.path() + "/tmp";
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string stale = tmp + "/tavrin-archive-" + std::to_string(gone) + "-abcdef";
  const std::string running = tmp + "/tavrin-archive-" + std::to_string(getpid()) + "-abcdef";
  std::filesystem::create_directories(stale + "/inside");
  std::filesystem::create_directories(running);

  const Result imported = runShell("TMPDIR=" + tmp + " TAVRIN_LOG_LEVEL=error " + std::string(TAVRIN_CLI) + " " + env +
                                   " import " + dir.path() + "/in " + zip);
  EXPECT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("1.2.3.9.88\t3 images\timported"), std::string::npos) << imported.output;
  EXPECT_NE(imported.output.find("3 not DICOM"), std::string::npos) << imported.output;
  EXPECT_LT(imported.output.size(), 1000u) << imported.output;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(running));
  std::filesystem::remove_all(running);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// Under a file-size limit (ulimit -f) the write that crosses it fails and
// is reported; the kernel's signal no longer ends the program without a
// word, and no copy is left without its record.
TEST(CliImport, AFileSizeLimitFailsTheImportWithAMessage) {
  testsupport::ScratchDir dir("cli-import-fsize");
  const std::string env = libraryOptions(dir);
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.columns = 256;
  recipe.rows = 256;
  recipe.seriesInstanceUID = "1.2.3.9.99";
  tools::writeSyntheticSeries(recipe, dir.path() + "/in");
  ASSERT_EQ(run(env + " list").status, 0);  // the library, before the limit
  const std::string command = "prlimit --fsize=100000 " + std::string(TAVRIN_CLI) + " " + env + " import " +
                              dir.path() + "/in 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  const int status = pclose(pipe.release());
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
  // Whatever failed, no series folder without a record.
  const auto listed = listedUIDs(env);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/docs/series", ec))
    EXPECT_EQ(listed.count(e.path().filename().string()), 1u) << e.path();
}

}  // namespace

// A killed import leaves its series unfinished in the library; importing the
// same folder again finishes it instead of calling it "already in the library".
TEST(CliImport, AnImportKilledMidwayIsImportedAgainNotRefused) {
  testsupport::ScratchDir dir("cli-import-killed");
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 256;
  recipe.rows = 256;
  recipe.images = 300;
  recipe.patientName = "Killed^Import";
  recipe.seriesInstanceUID = "1.2.3.4.7";
  tools::writeSyntheticSeries(recipe, dir.path() + "/big");
  const std::string docs = dir.path() + "/docs";
  const std::string firstSlice = docs + "/series/1.2.3.4.7/a_00000.raw";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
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
  while (!std::filesystem::exists(firstSlice) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it could be cut off";

  const std::string env = libraryOptions(dir);
  const Result cut = run(env + " list");
  ASSERT_NE(cut.output.find("1.2.3.4.7\tKilled^Import\tCT\t300\t"), std::string::npos) << cut.output;
  EXPECT_EQ(cut.output.find("1.2.3.4.7\tKilled^Import\tCT\t300\t1200\t"), std::string::npos) << "not complete yet";

  const Result again = run(env + " import " + dir.path() + "/big");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("1.2.3.4.7\t300 images\timported"), std::string::npos) << again.output;
  const Result listed = run(env + " list");
  EXPECT_NE(listed.output.find("1.2.3.4.7\tKilled^Import\tCT\t300\t1200\t"), std::string::npos) << listed.output;
  // One record of the series.
  EXPECT_EQ(listed.output.find("1.2.3.4.7", listed.output.find("1.2.3.4.7") + 1), std::string::npos) << listed.output;
}
