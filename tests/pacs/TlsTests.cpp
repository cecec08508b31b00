// DICOM over TLS against an Orthanc that speaks only TLS, with certificates
// made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using pacs::PacsCommands;

class TlsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<testsupport::ScratchDir>("tavrin-pki");
    certificates_ = std::make_unique<testsupport::TestCertificates>(pki_->path());
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options;
    options.peers = {{"TAVRIN_VIE", "127.0.0.1", listenerPort_}};
    options.tls = certificates_->server;
    server_ = std::make_unique<testsupport::OrthancServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-tls-data");
    recipe_.patientName = "Secure^Patient";
    recipe_.patientID = "P-TLS";
    recipe_.studyInstanceUID = tools::makeUID();
    recipe_.seriesInstanceUID = tools::makeUID();
    recipe_.images = 4;
    server_->load(pacstest::writeSeries(recipe_, data_->path()));
  }
  static void TearDownTestSuite() {
    server_.reset();
    data_.reset();
    certificates_.reset();
    pki_.reset();
  }

  void SetUp() override {
    pacstest::configureFor(*server_, listenerPort_, 1, 10);
    useTls(certificates_->client.trustedCertificates);
  }

  static void useTls(const std::string& trusted, bool on = true) {
    auto& d = platform::UserDefaults::standard();
    d.setBool("UseTLS", on);
    d.setString("TLSPrivateKeyFile", certificates_->client.privateKey);
    d.setString("TLSCertificateFile", certificates_->client.certificate);
    d.setString("TLSTrustedCertificatesFile", trusted);
    d.setBool("TLSVerifyPeer", true);
  }

  std::string folder(const std::string& name) {
    const std::string path = out_.path() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  static inline std::unique_ptr<testsupport::ScratchDir> pki_;
  static inline std::unique_ptr<testsupport::TestCertificates> certificates_;
  static inline unsigned int listenerPort_ = 0;
  static inline std::unique_ptr<testsupport::OrthancServer> server_;
  static inline std::unique_ptr<testsupport::ScratchDir> data_;
  static inline tools::SyntheticSeriesRecipe recipe_;
  testsupport::ScratchDir out_{"tavrin-tls-out"};
};

TEST_F(TlsSuite, EchoSearchAndBothRetrievalMethodsWorkOverTls) {
  PacsCommands commands;
  EXPECT_TRUE(commands.echo()) << commands.lastOutcome().message;
  const auto found = commands.findPatientsWithName("Secure*", "");
  EXPECT_TRUE(commands.lastOutcome()) << commands.lastOutcome().message;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->seriesInstanceUID().value_or(""), recipe_.seriesInstanceUID);

  for (const char* method : {"C-MOVE", "C-GET"}) {
    SCOPED_TRACE(method);
    platform::UserDefaults::standard().setString("RetrieveMethod", method);
    const std::string dir = folder(method);
    const auto outcome =
        commands.moveSeries(recipe_.seriesInstanceUID, dir, recipe_.studyInstanceUID, recipe_.patientID, {});
    EXPECT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(pacstest::fileNames(dir).size(), 4u);
  }
}

TEST_F(TlsSuite, FailuresSayWhyInWordsAndBringNothing) {
  struct Case {
    const char* what;
    std::function<void()> configure;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a PACS certificate from an untrusted CA", [] { useTls(certificates_->otherCaCertificate); },
       "The PACS's certificate is not trusted"},
      {"a plain client against a TLS server", [] { useTls(certificates_->caCertificate, false); }, "UseTLS"},
      {"a missing key file",
       [] {
         useTls(certificates_->caCertificate);
         platform::UserDefaults::standard().setString("TLSPrivateKeyFile", "/nonexistent/viewer.key");
       },
       "/nonexistent/viewer.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.configure();
    PacsCommands commands;
    const auto echo = commands.echo();
    EXPECT_FALSE(echo);
    EXPECT_NE(echo.message.find(c.message), std::string::npos) << echo.message;
    EXPECT_TRUE(commands.findPatientsWithName("Secure*", "").empty());
    EXPECT_FALSE(commands.lastOutcome());
    for (const char* method : {"C-MOVE", "C-GET"}) {
      platform::UserDefaults::standard().setString("RetrieveMethod", method);
      const std::string dir = folder(std::string(method) + std::to_string(&c - cases.data()));
      const auto outcome =
          commands.moveSeries(recipe_.seriesInstanceUID, dir, recipe_.studyInstanceUID, recipe_.patientID, {});
      EXPECT_FALSE(outcome);
      EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
      EXPECT_TRUE(pacstest::fileNames(dir).empty());
    }
  }
}

}  // namespace

namespace {

TEST_F(TlsSuite, ATlsClientAgainstAPlainPacsSaysThePacsDoesNotSpeakTls) {
  testsupport::DcmqrscpServer plain;
  pacstest::configureFor(plain, listenerPort_, 1, 10);
  useTls(certificates_->caCertificate);
  PacsCommands commands;
  const auto echo = commands.echo();
  EXPECT_FALSE(echo);
  EXPECT_NE(echo.message.find("The PACS does not speak TLS"), std::string::npos) << echo.message;
}

}  // namespace
