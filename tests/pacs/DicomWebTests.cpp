// Archives on the web: QIDO-RS searches and WADO-RS retrievals against
// Orthanc with its DICOMweb plugin, over http and https, with users.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <set>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "model/Image.h"
#include "model/Series.h"
#include "pacs/DicomWeb.h"
#include "pacs/PacsCommands.h"
#include "tests/pacs/PacsTestSupport.h"
#include "tests/pacs/TlsFront.h"

namespace {

using namespace std::chrono_literals;
using pacs::Archive;
using pacs::ArchiveKind;
using pacs::OutcomeKind;
using pacs::PacsCommands;
using testsupport::OrthancServer;

Archive webArchive(const std::string& url, const std::string& name = "Web") {
  Archive archive;
  archive.name = name;
  archive.kind = ArchiveKind::DicomWeb;
  archive.web.baseUrl = url;
  // 10 seconds, so a stalled server fails a test within seconds.
  archive.web.timeoutSeconds = 10;
  return archive;
}

std::string transferSyntaxOf(const std::string& path) {
  DcmFileFormat file;
  // A file that cannot be loaded yields an empty syntax, which will not match any stored one.
  if (file.loadFile(path.c_str()).bad()) return {};
  OFString ts;
  file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
  return ts.c_str();
}

// Images written whole into the folder (a part being written is no image yet).
std::size_t imagesIn(const std::string& folder) {
  std::size_t n = 0;
  // rfind with position 0 only checks for the prefix "CT."; the bool adds 1 or 0.
  for (const auto& name : pacstest::fileNames(folder)) n += name.rfind("CT.", 0) == 0;
  return n;
}

tools::SyntheticSeriesRecipe recipe(const std::string& name, const std::string& modality, int images) {
  tools::SyntheticSeriesRecipe r;
  r.patientName = name;
  // The ID is "ID-" plus the text before the caret, e.g. "Webb^Anna" and "Webb^Few" both become
  // "ID-Webb".
  r.patientID = "ID-" + name.substr(0, name.find('^'));
  // The fixed birth date is what the birth-date search below matches.
  r.birthDate = "19650302";
  r.studyInstanceUID = tools::makeUID();
  r.seriesInstanceUID = tools::makeUID();
  r.modality = modality;
  r.sopClassUID = modality == "MR" ? tools::kMRImageStorage : tools::kCTImageStorage;
  r.seriesDescription = modality + " series";
  r.images = images;
  return r;
}

// One Orthanc on plain http (loopback) holding:
//   Webb^Anna: CT of five images in four transfer syntaxes, MR of three;
//   Webb^Few: CT of two images (no volume);
//   Large^Series: CT of 150 images of 256 x 256 (for stopping mid-transfer).
class DicomWebSuite : public ::testing::Test {
 protected:
  // One server and one data set shared by every test in the suite. The MR series takes the CT's
  // study UID, so one study holds both series. ct_ and large_ keep the UIDs the tests ask for; the
  // large series' 256 x 256 images make its transfer long enough to stop partway.
  static void SetUpTestSuite() {
    testsupport::PacsServerOptions options;
    options.dicomWeb = true;
    server_ = std::make_unique<OrthancServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-web-data");
    auto ct = recipe("Webb^Anna", "CT", 5);
    ct.imageTransferSyntaxes = {tools::xfer::kExplicitLittle, tools::xfer::kImplicitLittle, tools::xfer::kRLE,
                                tools::xfer::kJpegLossless, tools::xfer::kExplicitLittle};
    ct_ = std::make_unique<tools::SyntheticSeriesRecipe>(ct);
    server_->load(pacstest::writeSeries(ct, data_->path()));
    auto mr = recipe("Webb^Anna", "MR", 3);
    mr.studyInstanceUID = ct.studyInstanceUID;
    server_->load(pacstest::writeSeries(mr, data_->path()));
    server_->load(pacstest::writeSeries(recipe("Webb^Few", "CT", 2), data_->path()));
    auto large = recipe("Large^Series", "CT", 150);
    large.rows = large.columns = 256;
    large_ = std::make_unique<tools::SyntheticSeriesRecipe>(large);
    server_->load(pacstest::writeSeries(large, data_->path()));
  }
  static void TearDownTestSuite() {
    // The server is stopped before its data folder is removed.
    server_.reset();
    data_.reset();
    ct_.reset();
    large_.reset();
  }
  // Stops a test early if the shared server process has died during an earlier test.
  void SetUp() override { ASSERT_TRUE(server_->process().running()); }

  // Each call returns a fresh command object pointed at the suite's server unless another archive
  // is given.
  PacsCommands commands(Archive archive = webArchive(server_->dicomWebUrl())) const {
    PacsCommands c;
    c.setArchive(std::move(archive));
    return c;
  }

  static std::unique_ptr<OrthancServer> server_;
  static std::unique_ptr<testsupport::ScratchDir> data_;
  static std::unique_ptr<tools::SyntheticSeriesRecipe> ct_, large_;
  testsupport::ScratchDir scratch_{"tavrin-web-test"};
};

// Static members need a definition outside the class.
std::unique_ptr<OrthancServer> DicomWebSuite::server_;
std::unique_ptr<testsupport::ScratchDir> DicomWebSuite::data_;
std::unique_ptr<tools::SyntheticSeriesRecipe> DicomWebSuite::ct_, DicomWebSuite::large_;

TEST_F(DicomWebSuite, SearchFindsTheVolumesOfAPatientByWhatWasTypedInAnyLetterCase) {
  auto web = commands();
  // The typed name is lowercase and partial; nameKeyFor turns it into the key that must match
  // Webb^Anna.
  const auto search = web.findPatientsWithName(PacsCommands::nameKeyFor("webb^an"), "");
  const auto& found = search.series;
  ASSERT_TRUE(search.outcome) << search.outcome.message;
  ASSERT_EQ(found.size(), 2u);  // CT then MR; Webb^Few's two images make no volume
  EXPECT_EQ(found[0]->seriesModality(), "CT");
  EXPECT_EQ(found[1]->seriesModality(), "MR");
  EXPECT_EQ(found[0]->seriesInstanceUID(), ct_->seriesInstanceUID);
  EXPECT_EQ(found[0]->studyInstanceUID(), ct_->studyInstanceUID);
  EXPECT_EQ(found[0]->patientName(), "Webb^Anna");
  EXPECT_EQ(found[0]->patientID(), ct_->patientID);
  EXPECT_EQ(found[0]->imageAxialSizeZ(), 5);
  EXPECT_EQ(found[0]->images().size(), 5u);
  // The series carries the name of the archive it was found in, "Web" from webArchive.
  EXPECT_EQ(found[0]->archiveName(), "Web");
  EXPECT_EQ(found[1]->imageAxialSizeZ(), 3);
}

TEST_F(DicomWebSuite, SearchAsksInPagesAndByBirthDate) {
  pacs::DicomWebSearch search(webArchive(server_->dicomWebUrl()).web);
  // With one result per page the five CT instances take five requests, at offsets 0 to 4, which is
  // why offset=4 must appear.
  search.setPageSize(1);
  const auto paged = search.run("Webb^Anna*", "19650302", "CT");
  ASSERT_TRUE(search.outcome()) << search.outcome().message;
  ASSERT_EQ(paged.size(), 1u);
  EXPECT_EQ(paged[0]->images().size(), 5u);  // five pages of one instance each
  bool sawOffset = false;
  for (const auto& request : search.requests()) {
    EXPECT_NE(request.find("limit="), std::string::npos) << request;  // never unbounded
    sawOffset = sawOffset || request.find("offset=4") != std::string::npos;
  }
  EXPECT_TRUE(sawOffset);
  // A birth date that matches no one gives an empty list with a successful outcome, not a failure.
  EXPECT_TRUE(search.run("Webb^Anna*", "19990101", "CT").empty());
  EXPECT_TRUE(search.outcome());
}

TEST_F(DicomWebSuite, RetrievalWritesEveryImageInTheSyntaxItWasStoredIn) {
  auto web = commands();
  const std::string folder = scratch_.path() + "/series";
  std::filesystem::create_directories(folder);
  const auto outcome = web.moveSeries(ct_->seriesInstanceUID, folder, ct_->studyInstanceUID, ct_->patientID, {}).outcome;
  ASSERT_TRUE(outcome) << outcome.message;
  const auto files = pacstest::fileNames(folder);
  ASSERT_EQ(files.size(), 5u);
  std::set<std::string> syntaxes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].rfind("CT.", 0), 0u) << files[i];
    syntaxes.insert(transferSyntaxOf(folder + "/" + files[i]));
  }
  // The set folds the two explicit little-endian images into one entry, so four syntaxes are
  // compared; equality shows each image was written in its stored syntax.
  const std::set<std::string> stored(ct_->imageTransferSyntaxes.begin(), ct_->imageTransferSyntaxes.end());
  EXPECT_EQ(syntaxes, stored);
}

TEST_F(DicomWebSuite, OneImageForThePreview) {
  auto web = commands();
  const std::string folder = scratch_.path() + "/preview";
  std::filesystem::create_directories(folder);
  const auto found = web.findPatientsWithName("Webb^Anna*", "", "CT").series;
  ASSERT_EQ(found.size(), 1u);
  // The third image in ascending index order; an image without a SOP instance UID would give "".
  const auto middle = found[0]->imagesSortedByKey("index", true)[2]->sopInstanceUID().value_or("");
  const auto preview = web.moveImageWith(middle, folder, ct_->studyInstanceUID, ct_->seriesInstanceUID, ct_->patientID);
  ASSERT_TRUE(preview.outcome) << preview.outcome.message;
  // Exactly one file, named by modality and instance UID.
  EXPECT_EQ(pacstest::fileNames(folder), std::vector<std::string>{"CT." + middle});
  // Orthanc renders: the archive's picture, as wide as asked.
  const auto rendered = web.renderedImageWith(middle, ct_->studyInstanceUID, ct_->seriesInstanceUID, 64);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->width(), 64);
}

TEST_F(DicomWebSuite, TestConnectionTellsAServiceFromAnotherWebServer) {
  EXPECT_TRUE(commands().echo());
  // The server's own HTTP port with a wrong root: something answers, but not the service.
  const auto wrongRoot = commands(webArchive("http://127.0.0.1:" + std::to_string(server_->httpPort()) + "/nothing")).echo();
  EXPECT_EQ(wrongRoot.message, "No DICOMweb service at this address");
  // A free port, so nothing listens and the connection itself fails.
  const auto nobody = commands(webArchive("http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/dicom-web")).echo();
  EXPECT_EQ(nobody.kind, OutcomeKind::Network);
  EXPECT_NE(nobody.message.find("Could not connect"), std::string::npos) << nobody.message;
}

TEST_F(DicomWebSuite, AStopEndsTheRetrievalAtOnceAndKeepsWhatArrived) {
  auto web = commands();
  const std::string folder = scratch_.path() + "/large";
  std::filesystem::create_directories(folder);
  std::stop_source stop;
  std::atomic<bool> done{false};
  pacs::Outcome outcome;
  // The worker writes outcome and done; outcome is read only after join, which orders those writes
  // before the reads.
  std::thread worker([&] {
    outcome = web.moveSeries(large_->seriesInstanceUID, folder, large_->studyInstanceUID, large_->patientID, stop.get_token()).outcome;
    done = true;
  });
  // Each image is written as it arrives: stop after the first.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls every millisecond until the first whole image, the end of the retrieval, or 20 seconds.
  while (imagesIn(folder) == 0 && !done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  stop.request_stop();
  const auto stopped = std::chrono::steady_clock::now();
  worker.join();
  // The stop must take effect within 2 seconds of being asked, not after the remaining images.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_EQ(outcome.kind, OutcomeKind::Cancelled) << outcome.message;
  const auto files = pacstest::fileNames(folder);
  EXPECT_GE(files.size(), 1u);
  // At least one image kept and fewer than all 150, with no partially written part left behind.
  EXPECT_LT(files.size(), 150u);
  for (const auto& f : files) EXPECT_EQ(f.rfind("CT.", 0), 0u) << "a part file was left: " << f;
}

TEST_F(DicomWebSuite, AnArchiveThatStopsAnsweringRunsIntoTheTimeLimit) {
  testsupport::PacsServerOptions options;
  options.dicomWeb = true;
  // A separate server, so suspending it does not disturb the suite's shared one.
  OrthancServer stalling(options);
  auto large = *large_;
  large.seriesInstanceUID = tools::makeUID();
  // A new series UID keeps these 60 images apart from the large series already loaded elsewhere.
  large.images = 60;
  stalling.load(pacstest::writeSeries(large, scratch_.path() + "/data"));
  auto archive = webArchive(stalling.dicomWebUrl());
  archive.web.timeoutSeconds = 2;
  auto web = commands(archive);
  const std::string folder = scratch_.path() + "/stalled";
  std::filesystem::create_directories(folder);
  pacs::Outcome outcome;
  std::thread worker([&] {
    outcome = web.moveSeries(large.seriesInstanceUID, folder, large.studyInstanceUID, large.patientID, {}).outcome;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (imagesIn(folder) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // The process is frozen once data has flowed, so the connection stays open but falls silent.
  stalling.process().suspend();
  const auto stalled = std::chrono::steady_clock::now();
  worker.join();
  // Resumed so the server can answer again for the second half of the test.
  stalling.process().resume();
  // Data that flowed did not count against the limit; silence did.
  if (imagesIn(folder) < 60u) {
    EXPECT_EQ(outcome.kind, OutcomeKind::Timeout) << outcome.message;
    EXPECT_NE(outcome.message.find("within 2 s"), std::string::npos) << outcome.message;
    // Two seconds of silence plus slack; a limit on the whole transfer would behave differently
    // once data had flowed.
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, 8s);
  }
  // An archive silent from the start: the query runs into the limit too.
  stalling.process().suspend();
  const auto asked = std::chrono::steady_clock::now();
  // With the server frozen before the request, even the connection test must end as a timeout.
  const auto silent = web.echo();
  stalling.process().resume();
  EXPECT_EQ(silent.kind, OutcomeKind::Timeout) << silent.message;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
}

// ---- https and users ----

class SecureDicomWebSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Certificates, then a server requiring user alice, then a TLS front on the server's HTTP
    // port; the data goes under the certificates' scratch folder.
    certsDir_ = std::make_unique<testsupport::ScratchDir>("tavrin-web-certs");
    certs_ = std::make_unique<testsupport::TestCertificates>(certsDir_->path());
    testsupport::PacsServerOptions options;
    options.dicomWeb = true;
    options.httpUsers = {{"alice", "s3cret"}};
    server_ = std::make_unique<OrthancServer>(options);
    front_ = std::make_unique<pacstest::TlsFront>(server_->httpPort(), certs_->server);
    auto ct = recipe("Secure^Sam", "CT", 4);
    ct_ = std::make_unique<tools::SyntheticSeriesRecipe>(ct);
    server_->load(pacstest::writeSeries(ct, certsDir_->path() + "/data"));
  }
  static void TearDownTestSuite() {
    // The front is torn down before the server it forwards to.
    front_.reset();
    server_.reset();
    certs_.reset();
    certsDir_.reset();
    ct_.reset();
  }
  static Archive secureArchive() {
    // Reaches the server only through the TLS front, with the test CA as the trusted certificates
    // file.
    Archive archive = webArchive("https://localhost:" + std::to_string(front_->port()) + "/dicom-web", "Secure");
    archive.web.authentication = pacs::WebAuthentication::Basic;
    archive.web.userName = "alice";
    archive.web.password = "s3cret";
    archive.web.trustedCertificatesFile = certs_->caCertificate;
    return archive;
  }
  static std::unique_ptr<testsupport::ScratchDir> certsDir_;
  static std::unique_ptr<testsupport::TestCertificates> certs_;
  static std::unique_ptr<OrthancServer> server_;
  static std::unique_ptr<pacstest::TlsFront> front_;
  static std::unique_ptr<tools::SyntheticSeriesRecipe> ct_;
  testsupport::ScratchDir scratch_{"tavrin-web-test"};
};

std::unique_ptr<pacstest::TlsFront> SecureDicomWebSuite::front_;
std::unique_ptr<testsupport::ScratchDir> SecureDicomWebSuite::certsDir_;
std::unique_ptr<testsupport::TestCertificates> SecureDicomWebSuite::certs_;
std::unique_ptr<OrthancServer> SecureDicomWebSuite::server_;
std::unique_ptr<tools::SyntheticSeriesRecipe> SecureDicomWebSuite::ct_;

TEST_F(SecureDicomWebSuite, SearchAndRetrievalOverHttpsWithAUser) {
  PacsCommands web;
  web.setArchive(secureArchive());
  // A lowercase partial name must still find Secure^Sam's series.
  const auto search = web.findPatientsWithName("secure*", "");
  const auto& found = search.series;
  ASSERT_TRUE(search.outcome) << search.outcome.message;
  ASSERT_EQ(found.size(), 1u);
  const std::string folder = scratch_.path() + "/series";
  std::filesystem::create_directories(folder);
  const auto outcome = web.moveSeries(ct_->seriesInstanceUID, folder, ct_->studyInstanceUID, ct_->patientID, {}).outcome;
  ASSERT_TRUE(outcome) << outcome.message;
  EXPECT_EQ(pacstest::fileNames(folder).size(), 4u);
}

TEST_F(SecureDicomWebSuite, FailuresInWords) {
  struct Case {
    const char* what;
    std::function<void(Archive&)> change;
    std::string message;
  };
  // Each case changes one thing of the working archive; plain http to the TLS port checks only
  // that it fails, not its words.
  const std::vector<Case> cases{
      {"wrong password", [](Archive& a) { a.web.password = "guess"; }, "The archive refused the user name or token"},
      {"no user", [](Archive& a) { a.web.authentication = pacs::WebAuthentication::None; },
       "The archive refused the user name or token"},
      {"a CA that signed nothing of the archive's",
       [](Archive& a) { a.web.trustedCertificatesFile = certs_->otherCaCertificate; },
       "The archive's certificate is not trusted"},
      {"the system's store alone", [](Archive& a) { a.web.trustedCertificatesFile.clear(); },
       "The archive's certificate is not trusted"},
      {"plain http to a TLS port", [](Archive& a) {
         a.web.baseUrl = "http://127.0.0.1:" + std::to_string(front_->port()) + "/dicom-web";
       }, ""},
  };
  for (const auto& c : cases) {
    Archive archive = secureArchive();
    c.change(archive);
    PacsCommands web;
    web.setArchive(archive);
    const auto outcome = web.echo();
    EXPECT_FALSE(outcome) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message, c.message) << c.what;
    }
    // Neither the real password nor the wrong one may appear in a message.
    EXPECT_EQ(outcome.message.find("s3cret"), std::string::npos) << c.what;
    EXPECT_EQ(outcome.message.find("guess"), std::string::npos) << c.what;
  }
}

// tavrin-cli --set gives a default web archive its values for one run: the
// address, the sign-in (the password from standard input) and the trusted
// certificates; the password is never shown nor written to the settings.
TEST_F(SecureDicomWebSuite, TheCommandLineSetsTheDefaultWebArchive) {
  const std::string settings = scratch_.path() + "/settings.ini";
  {
    std::ofstream ini(settings);
    // One archive, Secure, stored as the default with an address on port 1, so the runs below
    // reach the server only through the address given with --set.
    ini << "[General]\nDefaultArchive=Secure\nArchives=\"[{\\\"Name\\\":\\\"Secure\\\",\\\"Kind\\\":\\\"DICOMweb\\\","
        << "\\\"URL\\\":\\\"https://localhost:1/dicom-web\\\"}]\"\n";
  }
  // Reads a whole file, to compare the settings before and after the runs.
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string before = slurp(settings);
  struct Run {
    int status;
    std::string out;
  };
  // Run while this thread's event loop turns: it serves the TLS front.
  const auto cli = [&](const std::vector<std::string>& args, const std::string& input) {
    // Every run uses its own documents folder and the settings file written above.
    QStringList all = {"--documents", QString::fromStdString(scratch_.path() + "/docs"), "--settings",
                       QString::fromStdString(settings)};
    for (const auto& a : args) all << QString::fromStdString(a);
    QProcess process;
    // Standard output and error are merged, so out holds both and the secret checks cover both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // Leaves the loop after 60 seconds if the program has not finished.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    process.start(QString::fromStdString(testsupport::binaryDir() + "/cli/tavrin-cli"), all);
    // The given text plus a newline goes to standard input, where ArchivePassword=- reads it;
    // closing the channel ends the input.
    process.write(QByteArray::fromStdString(input + "\n"));
    process.closeWriteChannel();
    // Waits only while the program still runs, so a program already ended does not keep the loop
    // going until the limit.
    if (process.state() != QProcess::NotRunning) loop.exec();
    const bool ended = process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit;
    // A program that did not end, or crashed, reports status -1.
    return Run{ended ? process.exitCode() : -1, process.readAll().toStdString()};
  };
  const Archive secure = secureArchive();
  const std::vector<std::string> signIn = {
      "--set", "ArchiveURL=" + secure.web.baseUrl, "--set", "ArchiveAuthentication=Basic",
      "--set", "ArchiveUserName=alice", "--set", "ArchivePassword=-",
      "--set", "ArchiveTrustedCertificatesFile=" + secure.web.trustedCertificatesFile, "--set", "ArchiveTimeout=10"};
  // The sign-in options come first, then the command and its own arguments.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = signIn;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  const Run found = cli(with({"find", "--name", "secure*"}), "s3cret");
  EXPECT_EQ(found.status, 0) << found.out;
  EXPECT_NE(found.out.find(ct_->seriesInstanceUID), std::string::npos) << found.out;
  const std::string folder = scratch_.path() + "/series";
  const Run moved = cli(with({"move-series", ct_->seriesInstanceUID, folder, "--study", ct_->studyInstanceUID}), "s3cret");
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(pacstest::fileNames(folder).size(), 4u);

  // The wrong password gives status 1; even with --verbose it is not repeated.
  const Run refused = cli(with({"--verbose", "echo"}), "guess");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("The archive refused the user name or token"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("guess"), std::string::npos) << refused.out;
  // Without the trusted certificates file the archive's certificate is refused.
  const Run untrusted = cli({"--set", "ArchiveURL=" + secure.web.baseUrl, "echo"}, "");
  EXPECT_NE(untrusted.out.find("The archive's certificate is not trusted"), std::string::npos) << untrusted.out;
  // An unsupported scheme gives status 2 before any connection.
  const Run misspelt = cli({"--set", "ArchiveAuthentication=Digest", "echo"}, "");
  EXPECT_EQ(misspelt.status, 2) << misspelt.out;
  // Overrides together with another archive give status 2, naming the default archive they apply
  // to.
  const Run another = cli(with({"echo", "--archive", "Elsewhere"}), "s3cret");
  EXPECT_EQ(another.status, 2) << another.out;
  EXPECT_NE(another.out.find("reaches the default archive \"Secure\" only"), std::string::npos) << another.out;

  // No output of any run shows the real password.
  for (const auto& run : {found, moved, refused, untrusted, misspelt, another})
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
  // The settings file is byte for byte as before: no run wrote any override.
  EXPECT_EQ(slurp(settings), before);
}

}  // namespace
