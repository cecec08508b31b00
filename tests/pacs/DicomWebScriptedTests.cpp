// What a real archive will not do, by a scripted web server; the multipart
// reader on its own; the archives in the settings file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "pacs/Archives.h"
#include "pacs/DicomWeb.h"
#include "pacs/Multipart.h"
#include "pacs/PacsCommands.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"
#include "tests/pacs/ScriptedWeb.h"

namespace {

using pacs::Archive;
using pacs::ArchiveKind;
using pacs::MultipartReader;
using pacs::OutcomeKind;
using pacstest::httpAnswer;
using pacstest::multipartOf;
using pacstest::readBytes;
using pacstest::ScriptedWebServer;

// ---- the multipart reader ----

struct CollectedParts : pacs::MultipartConsumer {
  std::vector<std::string> bodies;
  std::vector<std::string> types;
  // Adds an empty body before any data arrives, so partData can always append to back(); the type
  // is looked up by its lowercase header name, and a part without one records "" so types stays
  // index-aligned with bodies.
  bool beginPart(const std::map<std::string, std::string>& headers) override {
    bodies.emplace_back();
    types.push_back(headers.count("content-type") ? headers.at("content-type") : "");
    return true;
  }
  // Every callback returns true, so when a feed fails in these tests the refusal comes from the
  // reader itself, not from this consumer.
  bool partData(const char* data, std::size_t size) override {
    bodies.back().append(data, size);
    return true;
  }
  bool endPart() override { return true; }
};

TEST(MultipartReader, PartsComeOutWhole_WhateverTheSizeOfThePiecesThatArrive) {
  // Near-delimiters inside a part: a prefix of it after a line break, the
  // whole boundary without one.
  const std::string first = std::string("DICM\r\n--notquite\r\n--boun\x01") + "d--bound\r\n-";
  // 70000 bytes is longer than the 65539-byte pieces, so this part also spans a piece seam.
  const std::string second(70000, 'x');
  // Preamble and epilogue surround the parts and must be skipped; the third part is empty.
  const std::string body = "preamble\r\n" + multipartOf({first, second, ""}, "bound") + "epilogue";
  // Pieces shorter than, as long as and just longer than the delimiter
  // ("\r\n--bound", 9 bytes) put it across the seams in every way.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                  std::size_t{10}, std::size_t{13}, std::size_t{4096}, std::size_t{65539}, body.size()}) {
    // A fresh consumer and reader for each piece size, since the reader carries its state from one
    // feed call to the next.
    CollectedParts parts;
    MultipartReader reader("bound", parts);
    // The last piece is clipped to what is left, e.g. a 13-byte piece size ends with body.size() %
    // 13 bytes.
    for (std::size_t at = 0; at < body.size(); at += piece)
      ASSERT_TRUE(reader.feed(body.data() + at, std::min(piece, body.size() - at))) << piece;
    // finished() needs the closing delimiter to have been seen, so it also shows the epilogue did
    // not confuse the reader.
    EXPECT_TRUE(reader.finished()) << piece;
    ASSERT_EQ(parts.bodies.size(), 3u) << piece;
    EXPECT_EQ(parts.bodies[0], first);
    EXPECT_EQ(parts.bodies[1], second);
    EXPECT_EQ(parts.bodies[2], "");
    EXPECT_EQ(parts.types[0], "application/dicom");
  }
}

// Pieces of every size in turn, over parts full of near-delimiters.
TEST(MultipartReader, PartsComeOutWholeFromPiecesOfChangingSize) {
  std::vector<std::string> images;
  for (int i = 0; i < 6; ++i) {
    std::string image;
    // Three kinds of chunk: every fifth k gives "\r\n--bou" (the delimiter minus its last two
    // letters), other multiples of 7 give "\r\n-", the rest "ab\r". For k = 0 the image opens with
    // "\r\n--bou"; "ab\r" followed by such a chunk yields "\r\r\n--bou". Images grow from 300 to
    // 785 chunks.
    for (int k = 0; k < 300 + 97 * i; ++k) image += (k % 5 == 0) ? "\r\n--bou" : (k % 7 == 0 ? "\r\n-" : "ab\r");
    images.push_back(image);
  }
  const std::string body = multipartOf(images, "bound");
  // A fixed seed makes every round's sequence of piece sizes repeat from run to run, so a failing
  // round can be replayed.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 40; ++round) {
    CollectedParts parts;
    MultipartReader reader("bound", parts);
    for (std::size_t at = 0; at < body.size();) {
      seed = seed * 1664525u + 1013904223u;
      // The shift drops the low bits of the linear congruential step, which repeat with short
      // periods. Rounds 0 to 19 feed 1 to 24 bytes at a time, the rest 1 to 5000; min keeps the
      // final piece inside the body.
      const std::size_t piece = std::min<std::size_t>(1 + (seed >> 8) % (round < 20 ? 24 : 5000), body.size() - at);
      ASSERT_TRUE(reader.feed(body.data() + at, piece)) << round;
      at += piece;
    }
    EXPECT_TRUE(reader.finished()) << round;
    // Comparing the vectors checks the number of parts as well as every byte of each.
    EXPECT_EQ(parts.bodies, images) << round;
  }
}

// Parts that state their length, as archives commonly send them: the bytes
// are taken as stated (near-delimiters included), and a length that is not
// the part's is a malformed body, never a part cut or joined silently.
TEST(MultipartReader, PartsOfStatedLengthComeOutWholeAndAWrongLengthIsAFault) {
  // Builds a body whose parts each declare a Content-Length from lengths, which may differ from
  // the real size; each part is still followed by "\r\n" and the next delimiter.
  const auto stated = [](const std::vector<std::string>& parts, const std::vector<std::size_t>& lengths) {
    std::string body;
    for (std::size_t i = 0; i < parts.size(); ++i)
      body += "--bound\r\nContent-Type: application/dicom\r\nContent-Length: " + std::to_string(lengths[i]) +
              "\r\n\r\n" + parts[i] + "\r\n";
    return body + "--bound--\r\n";
  };
  // The first image holds a complete "\r\n--bound\r\n", which would end the part if the stated
  // length were not obeyed; the third is 5000 carriage returns.
  const std::vector<std::string> images{std::string("DICM\r\n--bound\r\n--boun") + std::string(70000, 'x'), "",
                                        std::string(5000, '\r')};
  struct Case {
    const char* what;
    std::vector<std::size_t> lengths;
    bool whole;
  };
  // One byte short leaves the last 'x' where the delimiter's line break is expected; one byte long
  // on the third part swallows the '\r' of its trailing line break. Both must be reported.
  for (const Case& c : std::initializer_list<Case>{
           {"right lengths", {images[0].size(), 0, images[2].size()}, true},
           {"one byte short", {images[0].size() - 1, 0, images[2].size()}, false},
           {"one byte long", {images[0].size(), 0, images[2].size() + 1}, false},
       }) {
    const std::string body = stated(images, c.lengths);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{9}, std::size_t{4096}, std::size_t{65539}, body.size()}) {
      CollectedParts parts;
      MultipartReader reader("bound", parts);
      bool fed = true;
      // Stops feeding at the first refusal, so fed records whether every piece was taken.
      for (std::size_t at = 0; fed && at < body.size(); at += piece)
        fed = reader.feed(body.data() + at, std::min(piece, body.size() - at));
      if (c.whole) {
        EXPECT_TRUE(fed && reader.finished()) << c.what << " " << piece;
        EXPECT_EQ(parts.bodies, images) << c.what << " " << piece;
      } else {
        // Either a feed was refused or the body never finished, and the fault text must name the
        // length as the cause.
        EXPECT_FALSE(fed && reader.finished()) << c.what << " " << piece;
        EXPECT_NE(reader.fault().find("length"), std::string::npos) << c.what << " " << piece << ": " << reader.fault();
      }
    }
  }
}

TEST(MultipartReader, ACutBodyIsSeenAsCut) {
  // Half the body plus 20 bytes ends inside the 1000 bytes of the second part.
  const std::string body = multipartOf({"one", std::string(1000, 'y')}, "b");
  CollectedParts parts;
  MultipartReader reader("b", parts);
  // The feed itself succeeds; a cut body shows only through finished() and insidePart()
  // afterwards.
  ASSERT_TRUE(reader.feed(body.data(), body.size() / 2 + 20));
  EXPECT_FALSE(reader.finished());
  EXPECT_TRUE(reader.insidePart());
}

TEST(MultipartReader, BoundaryFromTheContentType) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  };
  // The parameter may come before or after type, may be quoted (keeping its space and semicolon),
  // and the media type and parameter name match in any letter case while the value keeps its own;
  // without a multipart type or a boundary parameter there is no boundary.
  for (const Case& c : std::initializer_list<Case>{
           {"multipart/related; type=\"application/dicom\"; boundary=abc", "abc"},
           {"multipart/related;boundary=\"a b;c\";type=application/dicom", "a b;c"},
           {"Multipart/Related; BOUNDARY=XyZ", "XyZ"},
           {"application/dicom", std::nullopt},
           {"multipart/related; type=\"application/dicom\"", std::nullopt},
       })
    EXPECT_EQ(MultipartReader::boundaryOf(c.type), c.boundary) << c.type;
}

// ---- the web address rules ----

// Addresses are only judged here (a pure function, no request is made);
// the rule is about hosts other than this computer, so some are named, all
// under ".invalid", a name that never resolves.
TEST(WebAddress, PlainHttpOnlyOnThisComputerOrWhenAllowed) {
  struct Case {
    const char* url;
    bool allow;
    bool usable;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://pacs.invalid/dicom-web", false, true},
           {"http://127.0.0.1:8042/dicom-web", false, true},
           {"http://localhost/dicom-web", false, true},
           {"http://[::1]:8042/dicom-web", false, true},
           {"http://pacs.invalid/dicom-web", false, false},
           {"http://pacs.invalid/dicom-web", true, true},
           {"ftp://pacs.invalid/", false, false},
           {"https://user:pw@pacs.invalid/", false, false},
           {"", false, false},
       }) {
    pacs::WebArchiveConfig web;
    web.baseUrl = c.url;
    web.allowUnencrypted = c.allow;
    // An empty fault string means the address is usable.
    EXPECT_EQ(pacs::webAddressFault(web).empty(), c.usable) << c.url;
  }
}

// ---- a scripted archive ----

class ScriptedArchive : public ::testing::Test {
 protected:
  // Three images of one series, plus stranger_, one image of a second series under the same
  // patient and study. They are written to disk and read back as bytes for the scripted server to
  // send; folder_ is kept apart from the data folder so it lists only what a retrieval writes.
  void SetUp() override {
    auto ct = tools::SyntheticSeriesRecipe();
    ct.patientID = "P-SCRIPT";
    ct.studyInstanceUID = tools::makeUID();
    ct.seriesInstanceUID = tools::makeUID();
    ct.images = 3;
    recipe_ = ct;
    for (const auto& f : pacstest::writeSeries(ct, scratch_.path() + "/data")) images_.push_back(readBytes(f));
    auto other = ct;
    other.seriesInstanceUID = tools::makeUID();
    other.images = 1;
    stranger_ = readBytes(pacstest::writeSeries(other, scratch_.path() + "/data").front());
    folder_ = scratch_.path() + "/series";
    std::filesystem::create_directories(folder_);
  }

  // The 5-second limit keeps a stalled scripted answer from holding a test for long; the request
  // names this recipe's study, series and patient.
  pacs::RetrievalResult retrieveFrom(const std::string& url, pacs::WebArchiveConfig web = {}) {
    web.baseUrl = url;
    web.timeoutSeconds = 5;
    return pacs::retrieveByWado(web, {recipe_.studyInstanceUID, recipe_.seriesInstanceUID, {}, recipe_.patientID}, folder_);
  }

  static std::string dicomParts(const std::string& body) {
    // The boundary XB here must match the one given to multipartOf for the body.
    return httpAnswer(200, "multipart/related; type=\"application/dicom\"; boundary=XB", body);
  }

  testsupport::ScratchDir scratch_{"tavrin-web-scripted"};
  tools::SyntheticSeriesRecipe recipe_;
  std::vector<std::string> images_;
  std::string stranger_;
  std::string folder_;
};

TEST_F(ScriptedArchive, ABodyCutInTheMiddleOfAnImageKeepsTheWholeImagesBefore) {
  const std::string whole = multipartOf(images_, "XB");
  // The first find skips the delimiter at the start and lands on the second one; the next find
  // from there lands on the third delimiter, and 200 bytes further is inside the third part.
  const std::size_t cut = whole.find("--XB", whole.find("--XB", 4) + 4) + 200;  // inside the third part
  ScriptedWebServer server([&](const pacstest::WebRequest&) { return dicomParts(whole.substr(0, cut)); });
  const auto result = retrieveFrom(server.url());
  EXPECT_EQ(result.outcome.kind, OutcomeKind::Network);
  EXPECT_NE(result.outcome.message.find("broke off in the middle of an image"), std::string::npos) << result.outcome.message;
  // Both images before the cut are counted as received even though the retrieval as a whole fails.
  EXPECT_EQ(result.receivedFiles.size(), 2u);
  EXPECT_EQ(pacstest::fileNames(folder_).size(), 2u);  // no piece of the third
}

TEST_F(ScriptedArchive, AnImageOfAnotherSeriesIsRefusedAndNeverWritten) {
  // Five parts: image 0, the other series, image 1 twice, then image 2.
  const std::string body = multipartOf({images_[0], stranger_, images_[1], images_[1], images_[2]}, "XB");
  ScriptedWebServer server([&](const pacstest::WebRequest&) { return dicomParts(body); });
  const auto result = retrieveFrom(server.url());
  // All three wanted images arrived, yet refused parts still turn the outcome into BadData.
  EXPECT_EQ(result.outcome.kind, OutcomeKind::BadData);
  EXPECT_NE(result.outcome.message.find("another patient, study, series or image"), std::string::npos)
      << result.outcome.message;
  EXPECT_EQ(result.refused, 2);  // the stranger and the second copy
  EXPECT_EQ(pacstest::fileNames(folder_).size(), 3u);
}

TEST_F(ScriptedArchive, AnAnswerThatIsNoDicomIsNamed) {
  struct Case {
    std::string answer;
    std::string words;
  };
  // An HTML page sent with 200, a multipart part without DICOM, a 404 and a 401, each named in its
  // own words.
  const std::vector<Case> cases{
      {httpAnswer(200, "text/html", "<html>login</html>"), "did not send DICOM images"},
      {dicomParts(multipartOf({"no dicom at all"}, "XB")), "a part that is not DICOM"},
      {httpAnswer(404, "text/plain", "no"), "does not hold this series"},
      {httpAnswer(401, "text/plain", "no"), "The archive refused the user name or token"},
  };
  for (const auto& c : cases) {
    // A new server for each case; the lambda holds c by reference, which stays valid because the
    // server lives only for this iteration.
    ScriptedWebServer server([&](const pacstest::WebRequest&) { return c.answer; });
    const auto result = retrieveFrom(server.url());
    EXPECT_FALSE(result.outcome) << c.words;
    EXPECT_NE(result.outcome.message.find(c.words), std::string::npos) << result.outcome.message;
  }
}

// A search answered with something other than DICOM JSON (a proxy's login
// page sent with 200, a cut answer) says so instead of finding nothing.
TEST(ScriptedSearch, AnAnswerThatIsNoDicomJsonIsAFaultNotAnEmptyList) {
  struct Case {
    std::string answer;
    std::string words;  // empty: a search that succeeds and finds nothing
  };
  // Truncated JSON and a JSON object instead of an array are faults; an empty body with 200 or
  // 204, and "[]" sent as plain JSON with a charset, are valid empty answers.
  const std::vector<Case> cases{
      {httpAnswer(200, "text/html", "<html>login</html>"), "did not answer with DICOM JSON (it sent text/html)"},
      {httpAnswer(200, "application/dicom+json", "[{\"0020000E\": {\"vr\": \"UI\""), "did not answer with DICOM JSON"},
      {httpAnswer(200, "application/dicom+json", "{\"error\": \"busy\"}"), "did not answer with DICOM JSON"},
      {httpAnswer(200, "application/dicom+json", ""), ""},
      {httpAnswer(204, "application/dicom+json", ""), ""},
      {httpAnswer(200, "application/json; charset=utf-8", "[]"), ""},
  };
  for (const auto& c : cases) {
    ScriptedWebServer server([&](const pacstest::WebRequest&) { return c.answer; });
    pacs::WebArchiveConfig web;
    web.baseUrl = server.url();
    web.timeoutSeconds = 5;
    pacs::DicomWebSearch search(web);
    // Name, birth date and modality, as in the other searches; whatever the answer, no series may
    // come back.
    const auto found = search.run("Doe", "", "CT");
    EXPECT_TRUE(found.empty());
    if (c.words.empty()) {
      EXPECT_TRUE(search.outcome()) << search.outcome().message;
    } else {
      EXPECT_EQ(search.outcome().kind, OutcomeKind::BadData) << c.words;
      EXPECT_NE(search.outcome().message.find(c.words), std::string::npos) << search.outcome().message;
    }
    // A second search object, so the connection test starts without the state of the search run
    // above.
    pacs::DicomWebSearch tested(web);
    EXPECT_EQ(bool(tested.test()), c.words.empty()) << "the connection test judges the answer alike: " << c.words;
  }
}

TEST_F(ScriptedArchive, CredentialsGoWithEveryRequestToTheArchiveButNotToAnotherOrigin) {
  const std::string body = multipartOf(images_, "XB");
  // Declared before archive so its url() exists when archive's handler runs, and so it is
  // destroyed after archive.
  ScriptedWebServer elsewhere([&](const pacstest::WebRequest&) { return dicomParts(body); });
  ScriptedWebServer archive([&](const pacstest::WebRequest& r) {
    // The first request is sent to /moved on the same origin; the request to /moved is sent on to
    // the other server, which is a different port and so a different origin.
    if (r.path.find("/moved") == std::string::npos)
      return httpAnswer(302, "", "", "Location: /moved" + r.path + "\r\n");  // same origin
    return httpAnswer(307, "", "", "Location: " + elsewhere.url() + r.path + "\r\n");
  });
  pacs::WebArchiveConfig web;
  web.authentication = pacs::WebAuthentication::Bearer;
  web.token = "tok-123";
  const auto result = retrieveFrom(archive.url(), web);
  EXPECT_TRUE(result.outcome) << result.outcome.message;
  EXPECT_EQ(result.receivedFiles.size(), 3u);
  const auto asked = archive.requests();
  // Exactly two requests reach the archive: the original and the one that followed the same-origin
  // redirect; both must carry the token.
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "", "Bearer tok-123");
  ASSERT_FALSE(elsewhere.requests().empty());
  // The cross-origin redirect is followed, but without the Authorization header.
  for (const auto& r : elsewhere.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

// ---- archives in the settings file ----

class ArchiveSettings : public ::testing::Test {
 protected:
  // Each test gets its own settings file in a fresh scratch folder.
  testsupport::ScratchDir dir_{"tavrin-archive-settings"};
  std::string file_ = dir_.path() + "/settings.ini";
};

TEST_F(ArchiveSettings, TheEarlierPacsBecomesArchiveOneAndAWebArchiveIsKeptWithItsSecretsPrivate) {
  {
    // The settings object lives only in this block, so the reads below go through a new object
    // opened on the written file.
    platform::UserDefaults d(file_);
    d.setString("DicomServerIPAddress", "127.0.0.23");
    d.setInteger("DicomServerPort", 104);
    d.setString("DicomServerAETitle", "HOSPITAL");
    ASSERT_TRUE(d.synchronize());
    // The pre-archive keys are written and synchronized first, so the migration has something to
    // turn into the first archive.
    ASSERT_TRUE(pacs::migrateArchiveSettings(d));
    EXPECT_FALSE(pacs::migrateArchiveSettings(d));  // once
  }
  platform::UserDefaults d(file_);
  auto list = pacs::ArchiveList::load(d);
  ASSERT_EQ(list.archives.size(), 1u);
  EXPECT_EQ(list.defaultArchive()->name, pacs::kFirstArchiveName);
  EXPECT_EQ(list.defaultArchive()->dimse.serverAddress, "127.0.0.23");
  EXPECT_EQ(list.defaultArchive()->dimse.serverPort, 104u);

  Archive web;
  web.name = "Teaching";
  web.kind = ArchiveKind::DicomWeb;
  web.web.baseUrl = "https://127.0.0.1:8043/dicom-web";
  web.web.authentication = pacs::WebAuthentication::Basic;
  web.web.userName = "reader";
  web.web.password = "pw-42";
  list.archives.push_back(web);
  // The list is checked before storing, as the application does before saving.
  ASSERT_TRUE(list.validate().empty());
  list.store(d);
  ASSERT_TRUE(d.synchronize());
  // Only the owner may read or write: the mask 077 covers the group and other permission bits,
  // which must all be clear.
  pacs::restrictToOwner(d.fileName());
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Later writes of other settings keep the file private.
  d.setInteger("CacheSize", 8);
  ASSERT_TRUE(d.synchronize());
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  platform::UserDefaults again(file_);
  // A command-line override of the classic keys reaches the default archive.
  again.setVolatileOverride("DicomServerPort", 11112);
  const auto reloaded = pacs::ArchiveList::load(again);
  ASSERT_EQ(reloaded.archives.size(), 2u);
  EXPECT_EQ(reloaded.defaultArchive()->dimse.serverPort, 11112u);
  const auto* teaching = reloaded.find("Teaching");
  ASSERT_TRUE(teaching);
  EXPECT_EQ(teaching->kind, ArchiveKind::DicomWeb);
  // The password survives a store and a load.
  EXPECT_EQ(teaching->web.password, "pw-42");
  // defaultFirst() orders the list with the default archive at the front.
  EXPECT_EQ(reloaded.defaultFirst().front().name, pacs::kFirstArchiveName);
}

// Overrides of one run (tavrin-cli --set) reach a default web archive by its
// own keys, and only the default; they are never written.
TEST_F(ArchiveSettings, OverridesReachTheDefaultWebArchiveOnly) {
  // Name, kind, then two value-initialised configurations to be filled in below.
  Archive web{"Web", ArchiveKind::DicomWeb, {}, {}};
  web.web.baseUrl = "https://127.0.0.1:8043/dicom-web";
  Archive other{"Other", ArchiveKind::DicomWeb, {}, {}};
  other.web.baseUrl = "https://127.0.0.1:8044/dicom-web";
  {
    platform::UserDefaults d(file_);
    // The list holds both web archives and names "Web" as the default.
    pacs::ArchiveList{{web, other}, "Web"}.store(d);
    ASSERT_TRUE(d.synchronize());
  }
  platform::UserDefaults d(file_);
  // The values are given as text, as on a command line: lowercase "bearer", "yes" for true and
  // "12" as seconds must all be read.
  const std::map<std::string, std::string> given{
      {"ArchiveURL", "http://127.0.0.9:8042/dicom-web"}, {"ArchiveAuthentication", "bearer"},
      {"ArchiveUserName", "reader"}, {"ArchivePassword", "pw-7"}, {"ArchiveToken", "tok-9"},
      {"ArchiveTrustedCertificatesFile", "/etc/ca.pem"}, {"ArchiveTimeout", "12"}, {"ArchiveAllowUnencrypted", "yes"}};
  for (const auto& [key, value] : given) {
    // Each value is judged before it is set, as the command line does.
    EXPECT_EQ(pacs::defaultWebArchiveValueFault(key, value), "") << key;
    d.setVolatileOverride(key, QString::fromStdString(value));
  }
  const auto list = pacs::ArchiveList::load(d);
  const pacs::WebArchiveConfig& got = list.defaultArchive()->web;
  EXPECT_EQ(got.baseUrl, given.at("ArchiveURL"));
  EXPECT_EQ(got.authentication, pacs::WebAuthentication::Bearer);
  EXPECT_EQ(got.userName, "reader");
  EXPECT_EQ(got.password, "pw-7");
  EXPECT_EQ(got.token, "tok-9");
  EXPECT_EQ(got.trustedCertificatesFile, "/etc/ca.pem");
  EXPECT_EQ(got.timeoutSeconds, 12);
  EXPECT_TRUE(got.allowUnencrypted);
  EXPECT_TRUE(list.validate().empty());
  // The archive that is not the default keeps its stored address.
  EXPECT_EQ(list.find("Other")->web.baseUrl, other.web.baseUrl);
  ASSERT_TRUE(d.synchronize());
  // After writing, neither the overridden password nor the overridden address is in the file, so
  // overrides stay in memory only.
  EXPECT_EQ(pacstest::readBytes(file_).find("pw-7"), std::string::npos);
  EXPECT_EQ(pacstest::readBytes(file_).find("127.0.0.9"), std::string::npos);

  // What cannot be given, in words that never quote a secret.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"ArchiveAuthentication", "Digest"}, {"ArchiveTimeout", "0"},       {"ArchiveTimeout", "soon"},
      {"ArchiveAllowUnencrypted", "maybe"}, {"ArchiveURL", "ftp://a/b"}, {"ArchivePasword", "pw-7"}};
  for (const auto& [key, value] : refused) {
    const std::string fault = pacs::defaultWebArchiveValueFault(key, value);
    EXPECT_NE(fault, "") << key << "=" << value;
    // Even for the misspelt key the fault must not repeat the value.
    EXPECT_EQ(fault.find("pw-7"), std::string::npos) << fault;
  }
}

TEST_F(ArchiveSettings, WhatCannotBeSavedIsSaidBeforehand) {
  Archive dimse{"PACS", ArchiveKind::Dimse, {}, {}};
  Archive web{"Web", ArchiveKind::DicomWeb, {}, {}};
  web.web.baseUrl = "http://archive.invalid/dicom-web";  // plain http elsewhere; judged, never fetched
  // The DIMSE archive appears twice, and the web archive uses plain http on a host that is not
  // this computer.
  pacs::ArchiveList list{{dimse, web, dimse}, "PACS"};
  const auto faults = list.validate();
  // Two faults in list order: the unencrypted address first, then the duplicated name.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_NE(faults[0].find("unencrypted"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("named twice"), std::string::npos) << faults[1];
}

}  // namespace
