// The search screen's logic without a window and without a PACS: date and
// name forms, the middle image, the preview cache, the settings checks.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <QDate>
#include <QImage>
#include <QLocale>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "screens/PacsSearch.h"
#include "screens/SettingsForm.h"
#include "tests/support/PacsServers.h"

namespace {

namespace fs = std::filesystem;
using screens::convertGuiDateToDicomDate;

// A fixed English (US) locale, so the month names and the short form M/d/yy in the cases are the
// same on every machine.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

// Settings that point at a loopback port where nobody listens.
void pointAtClosedPort() {
  // UserDefaults keeps its values for the whole process, so each key is set here rather than
  // relying on what an earlier test left; both ports come from freeTcpPort, so no server answers
  // on them.
  auto& d = platform::UserDefaults::standard();
  d.setString("DicomServerIPAddress", "127.0.0.1");
  d.setInteger("DicomServerPort", testsupport::freeTcpPort());
  d.setInteger("ViewerPort", testsupport::freeTcpPort());
  d.setInteger("DimseTimeout", 5);
}

// Images get indices 0 to count-1 and SOP UIDs "1.2.3.4.<index+100>", so index 0 is "1.2.3.4.100".
std::shared_ptr<model::Series> seriesWithImages(int count, const std::string& uid = "1.2.3.4",
                                                const std::string& modality = "CT") {
  auto series = model::Series::create();
  series->setSeriesInstanceUID(uid);
  series->setSeriesModality(modality);
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  // The set has no order: add the images shuffled.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (const int i : order) {
    auto image = model::Image::create();
    image->setSopInstanceUID("1.2.3.4." + std::to_string(i + 100));
    image->setIndex(i);
    series->addImagesObject(image);
    image->setSeries(series);
  }
  return series;
}

TEST(GuiDate, ConvertsTheFormsDateToTheDicomForm) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // A two-digit year takes the latest century not in the future: "12/31/99" is 19991231 because
  // 2099 is ahead, and "9/13/21" is 20210913. Impossible days such as 30 February give no date.
  const Case cases[] = {
      {"24-Feb-1953", "19530224"},
      {"01-Jan-2000", "20000101"},
      {"31-Dec-1899", "18991231"},
      {" 13-Sep-1979 ", "19790913"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Typed in ISO form or in the locale's short form.
      {"1953-02-24", "19530224"},
      {"1953-02-30", std::nullopt},
      {"2/24/1953", "19530224"},
      {"2/24/53", "19530224"},
      // A two-digit year is the latest one not in the future.
      {"9/13/21", "20210913"},
      {"12/31/99", "19991231"},
      {"13/24/1953", std::nullopt},
      {"30-Feb-2001", std::nullopt},
      {"24-Foo-1953", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertGuiDateToDicomDate(QString::fromUtf8(c.text), kEnglish), c.expected) << c.text;
  }
}

TEST(GuiDate, ShowsDatesWithTheFormsPattern) {
  // The pattern is day, abbreviated month and four-digit year joined by hyphens.
  EXPECT_EQ(screens::guiDateFromDate(QDate(1953, 2, 24), kEnglish), "24-Feb-1953");
  EXPECT_EQ(screens::guiDateFromDate(QDate(1979, 9, 13), kEnglish), "13-Sep-1979");
}

TEST(GuiDate, EveryLocaleGivesAsciiDigitsToThePacs) {
  // The field shows the locale's month names (and maybe its own digits);
  // the query always gets yyyyMMdd in ASCII.
  for (const auto& locale : {QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::French, QLocale::France),
                             QLocale(QLocale::Arabic, QLocale::Egypt), QLocale(QLocale::Japanese, QLocale::Japan)}) {
    // Each locale formats the date its own way and must parse its own output back to the same
    // DICOM date.
    const QString shown = screens::guiDateFromDate(QDate(1953, 2, 24), locale);
    EXPECT_EQ(convertGuiDateToDicomDate(shown, locale), std::optional<std::string>("19530224"))
        << locale.name().toStdString() << " " << shown.toStdString();
  }
}

TEST(NamePattern, AsciiNamesStayAsTheyAreAndOtherCharactersMatchOneCharacter) {
  struct Case {
    const char* typed;
    const char* pattern;
  };
  // Every pattern is the typed text with "*" appended, so an empty name becomes "*" and "Sm"
  // becomes "Sm*"; a backslash or a tab each becomes one "?".
  const Case cases[] = {
      {"", "*"},
      {"Sm", "Sm*"},
      {"Smith^John", "Smith^John*"},
      // Letters of any script are sent as typed (UTF-8); the command layer
      // falls back to wildcards where the archive matches nothing.
      {"M\xc3\xbcller", "M\xc3\xbcller*"},           // Müller
      {"\xc3\x89lodie", "\xc3\x89lodie*"},           // Élodie
      {"\xe6\x9d\x8e\xe9\x9b\xb7", "\xe6\x9d\x8e\xe9\x9b\xb7*"},    // two CJK characters
      {"A\xf0\x9f\x98\x80", "A\xf0\x9f\x98\x80*"},   // a character beyond 16 bits
      {"Sm\\ith", "Sm?ith*"},                // a backslash would make two values
      {"Tab\tX", "Tab?X*"},
      {"O'Brien-Smith^J.", "O'Brien-Smith^J.*"},
  };
  for (const auto& c : cases) {
    const std::string pattern = screens::namePatternFor(QString::fromUtf8(c.typed));
    EXPECT_EQ(pattern, c.pattern) << c.typed;
    // Never the empty key, which would match every patient.
    EXPECT_FALSE(pacs::PacsCommands::getAsNSString(OFString(pattern.c_str())).empty());
  }
}

TEST(MiddleImage, IsTheImageWithIndexHalfTheCount) {
  // Each pair is a count and its expected index, count / 2 rounded down: 7 gives 3 and 101 gives
  // 50, so an even count like 4 picks index 2, the upper of the two middle images.
  const std::pair<int, int> cases[] = {{3, 1}, {4, 2}, {7, 3}, {8, 4}, {101, 50}};
  for (const auto& [count, index] : cases) {
    const auto series = seriesWithImages(count);
    const auto middle = screens::middleImageOf(*series);
    ASSERT_TRUE(middle) << count;
    EXPECT_EQ(middle->index(), index) << count;
  }
  // A series with no images has no middle image.
  EXPECT_FALSE(screens::middleImageOf(*model::Series::create()));
}

class PreviewCache : public ::testing::Test {
 protected:
  // Each test starts with the settings at a closed port, so any retrieval loadPreview tries fails
  // instead of reaching a server.
  void SetUp() override { pointAtClosedPort(); }

  // Builds the cache path from the series UID, the modality and the middle image's SOP UID; all
  // three must be set, as seriesWithImages does.
  static std::string thumbnailPathOf(const model::Series& series) {
    const auto middle = screens::middleImageOf(series);
    return model::layout::previewFolderPath(*series.seriesInstanceUID()) +
           model::layout::dicomFileName(*series.seriesModality(), *middle->sopInstanceUID()) + ".bmp";
  }
};

// A readable bitmap at the cache path is enough: loadPreview returns false, meaning it made no
// retrieval, and the preview takes the bitmap's 128 x 64 size.
TEST_F(PreviewCache, AKeptBitmapIsReadWithoutAskingThePacs) {
  const auto series = seriesWithImages(7, "1.2.826.0.1.77");
  const std::string bmp = thumbnailPathOf(*series);
  ASSERT_TRUE(platform::createDirectory(fs::path(bmp).parent_path().string()));
  QImage picture(128, 64, QImage::Format_RGB888);
  picture.fill(Qt::gray);
  ASSERT_TRUE(picture.save(QString::fromStdString(bmp), "BMP"));

  pacs::PacsCommands pacs;
  EXPECT_FALSE(screens::loadPreview(*series, pacs));
  ASSERT_TRUE(series->previewImage());
  EXPECT_EQ(series->previewImage()->width(), 128);
  EXPECT_EQ(series->previewImage()->height(), 64);
}

TEST_F(PreviewCache, AnUnreadableBitmapIsFetchedAgain) {
  const auto series = seriesWithImages(4, "1.2.826.0.1.78");
  const std::string bmp = thumbnailPathOf(*series);
  ASSERT_TRUE(platform::createDirectory(fs::path(bmp).parent_path().string()));
  // Three bytes are far too short for a bitmap, so reading fails and loadPreview falls back to a
  // retrieval, which returns true but, with no server, leaves no preview.
  const char cut[] = "BM\x10";
  ASSERT_TRUE(platform::writeFileAtomically(bmp, cut, 3));

  pacs::PacsCommands pacs;
  EXPECT_TRUE(screens::loadPreview(*series, pacs));  // asked the (absent) PACS
  EXPECT_FALSE(series->previewImage());
}

TEST_F(PreviewCache, NamesFromThePacsThatAreNoSafeFileNamesGiveNoPreview) {
  struct Case {
    const char* uid;
    const char* modality;
  };
  // The cases cover a UID climbing out of the folder, a modality with a path separator, an empty
  // UID or modality, and a UID with an empty component.
  const Case cases[] = {
      {"../../outside", "CT"}, {"1.2.3", "../CT"}, {"1.2.3", "C/T"}, {"", "CT"}, {"1.2.3", ""}, {"1..2", "CT"}};
  // The listing before and after must match, so no case may create a file or folder, and nothing
  // may appear beside the documents directory.
  const auto before = platform::listRecursive(platform::documentsDirectory());
  for (const auto& c : cases) {
    const auto series = seriesWithImages(3, c.uid, c.modality);
    pacs::PacsCommands pacs;
    EXPECT_FALSE(screens::loadPreview(*series, pacs)) << c.uid << " " << c.modality;
    EXPECT_FALSE(series->previewImage());
  }
  EXPECT_EQ(platform::listRecursive(platform::documentsDirectory()), before);
  EXPECT_FALSE(fs::exists(fs::path(platform::documentsDirectory()).parent_path() / "outside"));
}

TEST(Search, AnUnreachablePacsLeavesItsMessageInsteadOfAnEmptyList) {
  pointAtClosedPort();
  screens::PacsSearch search;
  search.runNow("Sm*", std::nullopt);
  const auto snapshot = search.snapshot();
  EXPECT_FALSE(snapshot.searching);
  EXPECT_TRUE(snapshot.results.empty());
  EXPECT_FALSE(snapshot.failureMessage.empty());
  // The message must name the configured address, so the failure says which server could not be
  // reached.
  EXPECT_NE(snapshot.failureMessage.find("127.0.0.1"), std::string::npos) << snapshot.failureMessage;
}

TEST(Search, ABackgroundSearchEndsAndReportsThroughTheHandler) {
  pointAtClosedPort();
  screens::PacsSearch search;
  // Atomic, so the count can be read here whichever thread runs the handler.
  std::atomic<int> changes{0};
  search.setChangeHandler([&] { ++changes; });
  search.start("*", std::nullopt);
  // start returns before the search ends; waitUntilIdle waits up to 30 seconds and must report
  // that it finished.
  ASSERT_TRUE(search.waitUntilIdle(std::chrono::seconds(30)));
  EXPECT_FALSE(search.isSearching());
  EXPECT_GE(changes.load(), 1);
  EXPECT_FALSE(search.snapshot().failureMessage.empty());
}

TEST(SettingsChecks, AETitles) {
  // Titles hold 1 to 16 characters, so 16 letters pass and 17 fail; blank, backslash, tab and
  // non-ASCII titles fail, while inner and surrounding spaces are allowed.
  const std::pair<const char*, bool> cases[] = {
      {"TAVRIN_VIE", true},       {"A", true},
      {"ABCDEFGHIJKLMNOP", true}, {"ABCDEFGHIJKLMNOPQ", false},
      {"", false},                {"    ", false},
      {"  PACS  ", true},         {"MY PACS", true},
      {"BACK\\SLASH", false},     {"TAB\tX", false},
      {"M\xc3\xbcLLER", false},
  };
  for (const auto& [title, valid] : cases) EXPECT_EQ(screens::isValidAETitle(title), valid) << title;
}

TEST(SettingsChecks, HostAddresses) {
  // Dotted quads need four parts of at most 255; names are dot-separated labels that may not start
  // or end with a hyphen, be empty, or hold spaces, slashes or non-ASCII.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"203.0.113.7", true},  {"255.255.255.255", true},
      {"256.1.1.1", false},     {"1.2.3", false},         {"1.2.3.4.5", false},
      {"pacs", true},           {"pacs.invalid", true}, {"pacs-1.local", true},
      {"-pacs", false},         {"pacs-", false},         {"pa cs", false},
      {"", false},              {"pacs..org", false},     {"p\xc3\xa4" "cs", false},
      {"a.b/c", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(screens::isValidHostAddress(host), valid) << host;
  // A label holds at most 63 characters, so 63 a's pass and 64 fail.
  EXPECT_FALSE(screens::isValidHostAddress(std::string(64, 'a') + ".org"));
  EXPECT_TRUE(screens::isValidHostAddress(std::string(63, 'a') + ".org"));
}

TEST(SettingsChecks, Ports) {
  // Ports run from 1 to 65535; zero and negative values fail.
  EXPECT_FALSE(screens::isValidPort(0));
  EXPECT_TRUE(screens::isValidPort(1));
  EXPECT_TRUE(screens::isValidPort(65535));
  EXPECT_FALSE(screens::isValidPort(65536));
  EXPECT_FALSE(screens::isValidPort(-104));
}

screens::SettingsForm validForm() {
  // A form that validates with no faults; each test changes only the fields it checks.
  screens::SettingsForm form;
  form.viewerAETitle = "TAVRIN_VIE";
  form.viewerPort = 3333;
  form.serverAETitle = "CONQUESTSVR1";
  form.serverAddress = "127.0.0.1";
  form.serverPort = 5678;
  form.cacheSizeGiB = 4;
  form.dimseTimeout = 60;
  return form;
}

TEST(SettingsForm, SavesEveryKeyWithItsTypeAndReadsItBack) {
  screens::SettingsForm form = validForm();
  // Surrounding spaces are dropped on save: "  VIEWER1 " is stored as "VIEWER1".
  form.viewerAETitle = "  VIEWER1 ";
  form.viewerPort = 11112;
  form.serverAETitle = "ORTHANC";
  form.serverAddress = "pacs.invalid";
  form.serverPort = 4242;
  form.queryInformationModel = 1;
  form.cacheSizeGiB = 12;
  form.cacheMode = 2;
  form.restoreOnNextStart = true;
  form.dimseTimeout = 90;
  form.retrieveMethod = "Automatic";
  // TLS off: its files need not exist, and are kept as typed.
  form.tlsPrivateKeyFile = "/etc/tavrin/viewer.key";
  form.tlsVerifyPeer = false;
  ASSERT_TRUE(form.validate().empty());
  ASSERT_TRUE(form.save());

  const auto& d = platform::UserDefaults::standard();
  EXPECT_EQ(d.stringForKey("ViewerAETitle"), "VIEWER1");
  EXPECT_EQ(d.integerForKey("ViewerPort"), 11112);
  EXPECT_EQ(d.stringForKey("DicomServerAETitle"), "ORTHANC");
  EXPECT_EQ(d.stringForKey("DicomServerIPAddress"), "pacs.invalid");
  EXPECT_EQ(d.integerForKey("DicomServerPort"), 4242);
  EXPECT_EQ(d.integerForKey("DicomServerQueryInformationModel"), 1);
  EXPECT_EQ(d.integerForKey("CacheSize"), 12);
  EXPECT_EQ(d.integerForKey("CacheMode"), 2);
  EXPECT_TRUE(d.boolForKey("RestoreOnNextStart"));
  EXPECT_EQ(d.integerForKey("DimseTimeout"), 90);
  EXPECT_EQ(d.stringForKey("RetrieveMethod"), "Automatic");
  EXPECT_FALSE(d.boolForKey("UseTLS"));
  EXPECT_EQ(d.stringForKey("TLSPrivateKeyFile"), "/etc/tavrin/viewer.key");
  EXPECT_FALSE(d.boolForKey("TLSVerifyPeer"));

  const auto again = screens::SettingsForm::load();
  EXPECT_EQ(again.viewerAETitle, "VIEWER1");
  EXPECT_EQ(again.serverPort, 4242);
  EXPECT_TRUE(again.restoreOnNextStart);

  EXPECT_EQ(again.retrieveMethod, "Automatic");
  EXPECT_FALSE(again.tlsVerifyPeer);

  // Put things back for the other tests of this process.
  platform::UserDefaults::standard().setString("RetrieveMethod", "C-MOVE");
  platform::UserDefaults::standard().setBool("TLSVerifyPeer", true);
  platform::UserDefaults::standard().setString("DicomServerIPAddress", "127.0.0.1");
  platform::UserDefaults::standard().setBool("RestoreOnNextStart", false);
}

TEST(SettingsForm, RefusesToSaveAFaultAndLeavesTheStoredValues) {
  auto& d = platform::UserDefaults::standard();
  d.setString("DicomServerAETitle", "GOOD");
  screens::SettingsForm form = validForm();
  ASSERT_TRUE(form.validate().empty());
  // Four fields are now wrong, each one fault: a 21-character title, port 70000, cache size 0 and
  // mode 7; save refuses, and the stored title stays "GOOD".
  form.serverAETitle = "FAR_TOO_LONG_AE_TITLE";
  form.serverPort = 70000;
  form.cacheSizeGiB = 0;
  form.cacheMode = 7;
  const auto faults = form.validate();
  EXPECT_EQ(faults.size(), 4u);
  EXPECT_FALSE(form.save());
  EXPECT_EQ(d.stringForKey("DicomServerAETitle"), "GOOD");
}

TEST(SettingsForm, TlsNeedsItsFilesAndTheMethodMustBeKnown) {
  testsupport::ScratchDir dir("tavrin-settings-tls");
  const std::string key = dir.path() + "/viewer.key";
  // The key file exists, but its contents are never checked; one file serves for all three paths.
  std::ofstream(key) << "not read here";
  struct Case {
    const char* what;
    std::function<void(screens::SettingsForm&)> change;
    std::size_t faults;
  };
  // With TLS on, each missing file among the key, the certificate and the trusted certificates
  // counts as a fault, so none gives 3 and the key alone 2; with tlsVerifyPeer false the trusted
  // file is not needed.
  const std::vector<Case> cases = {
      {"TLS with no files", [](screens::SettingsForm& f) { f.useTls = true; }, 3},
      {"TLS with a key only", [&](screens::SettingsForm& f) { f.useTls = true; f.tlsPrivateKeyFile = key; }, 2},
      {"TLS with every file",
       [&](screens::SettingsForm& f) {
         f.useTls = true;
         f.tlsPrivateKeyFile = f.tlsCertificateFile = f.tlsTrustedCertificatesFile = key;
       },
       0},
      {"TLS without checking the PACS needs no trusted file",
       [&](screens::SettingsForm& f) {
         f.useTls = true;
         f.tlsVerifyPeer = false;
         f.tlsPrivateKeyFile = f.tlsCertificateFile = key;
       },
       0},
      {"an unknown retrieval method", [](screens::SettingsForm& f) { f.retrieveMethod = "C-SEND"; }, 1},
  };
  for (const auto& c : cases) {
    screens::SettingsForm form = validForm();
    c.change(form);
    EXPECT_EQ(form.validate().size(), c.faults) << c.what;
  }
}

TEST(SettingsForm, AnyCacheModeBeyondOneReadsAsNoLimit) {
  // Any stored mode above 1 loads as 2, e.g. 5; the key is set back to 0 at the end for later
  // tests.
  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", 5);
  EXPECT_EQ(screens::SettingsForm::load().cacheMode, 2);
  d.setInteger("CacheMode", 1);
  EXPECT_EQ(screens::SettingsForm::load().cacheMode, 1);
  d.setInteger("CacheMode", 0);
}

}  // namespace
