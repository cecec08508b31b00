// DICOM over TLS against an Orthanc that speaks only TLS, with certificates
// made by the test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "platform/UserDefaults.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using pacs::PacsCommands;

// True once something accepts a TCP connection on the loopback port; used to wait for openssl
// s_server to come up.
bool listening(unsigned int port) {
  // SOCK_CLOEXEC keeps this socket out of the processes the tests start.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);
  return connected;
}

class TlsSuite : public ::testing::Test {
 protected:
  // One Orthanc with TLS, one set of test certificates and one synthetic series serve every test
  // of the suite; the server options are built from the viewer's listener port.
  static void SetUpTestSuite() {
    pki_ = std::make_unique<testsupport::ScratchDir>("tavrin-pki");
    certificates_ = std::make_unique<testsupport::TestCertificates>(pki_->path());
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    options.tls = certificates_->server;
    server_ = std::make_unique<testsupport::OrthancServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-tls-data");
    recipe_.patientName = "Secure^Patient";
    recipe_.patientID = "P-TLS";
    recipe_.studyInstanceUID = tools::makeUID();
    recipe_.seriesInstanceUID = tools::makeUID();
    // Four images, because the retrieval test expects exactly four files in each folder.
    recipe_.images = 4;
    server_->load(pacstest::writeSeries(recipe_, data_->path()));
  }
  static void TearDownTestSuite() {
    // Released in reverse order of creation, the server first, while its certificates and data
    // folders still exist.
    server_.reset();
    data_.reset();
    certificates_.reset();
    pki_.reset();
  }

  void SetUp() override {
    // useTls runs before each test, so a case's changes (another trusted file, TLS off, a missing
    // key path) do not reach the next test.
    pacstest::configureFor(*server_, listenerPort_, 1, 10);
    useTls(certificates_->client.trustedCertificates);
  }

  // on=false keeps the TLS files set but turns TLS off, which is how the plain-client case is
  // made; peer verification is always asked for.
  static void useTls(const std::string& trusted, bool on = true) {
    auto& d = platform::UserDefaults::standard();
    d.setBool("UseTLS", on);
    d.setString("TLSPrivateKeyFile", certificates_->client.privateKey);
    d.setString("TLSCertificateFile", certificates_->client.certificate);
    d.setString("TLSTrustedCertificatesFile", trusted);
    d.setBool("TLSVerifyPeer", true);
  }

  std::string folder(const std::string& name) {
    // Folders live in this test's own scratch directory, so files from earlier tests never count.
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
  const auto echoed = commands.echo();
  EXPECT_TRUE(echoed) << echoed.message;
  const auto search = commands.findPatientsWithName("Secure*", "");
  const auto& found = search.series;
  EXPECT_TRUE(search.outcome) << search.outcome.message;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->seriesInstanceUID().value_or(""), recipe_.seriesInstanceUID);

  // The same series is fetched once by each method into its own folder, so each count of 4 belongs
  // to that method alone.
  for (const char* method : {"C-MOVE", "C-GET"}) {
    SCOPED_TRACE(method);
    platform::UserDefaults::standard().setString("RetrieveMethod", method);
    const std::string dir = folder(method);
    const auto outcome =
        commands.moveSeries(recipe_.seriesInstanceUID, dir, recipe_.studyInstanceUID, recipe_.patientID, {}).outcome;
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
  // Each message is a fragment that must appear in the error text of every operation tried under
  // that configuration.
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
    // The same failure must come from echo, search and both retrieval methods, and no file may
    // arrive in any folder.
    EXPECT_FALSE(echo);
    EXPECT_NE(echo.message.find(c.message), std::string::npos) << echo.message;
    const auto found = commands.findPatientsWithName("Secure*", "");
    EXPECT_TRUE(found.series.empty());
    EXPECT_FALSE(found.outcome);
    for (const char* method : {"C-MOVE", "C-GET"}) {
      platform::UserDefaults::standard().setString("RetrieveMethod", method);
      // &c - cases.data() is the case's index, so each case and method gets a new folder, e.g.
      // "C-GET1" for the plain-client case.
      const std::string dir = folder(std::string(method) + std::to_string(&c - cases.data()));
      const auto outcome =
          commands.moveSeries(recipe_.seriesInstanceUID, dir, recipe_.studyInstanceUID, recipe_.patientID, {}).outcome;
      EXPECT_FALSE(outcome);
      EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
      EXPECT_TRUE(pacstest::fileNames(dir).empty());
    }
  }
}

}  // namespace

namespace {

TEST_F(TlsSuite, ATlsClientAgainstAPlainPacsSaysThePacsDoesNotSpeakTls) {
  // A local dcmqrscp without TLS, so the client's TLS handshake meets a plain DICOM listener.
  testsupport::DcmqrscpServer plain;
  pacstest::configureFor(plain, listenerPort_, 1, 10);
  useTls(certificates_->caCertificate);
  PacsCommands commands;
  const auto echo = commands.echo();
  EXPECT_FALSE(echo);
  EXPECT_NE(echo.message.find("The PACS does not speak TLS"), std::string::npos) << echo.message;
}

// A PACS whose certificate (from the trusted CA) has run out, or is not
// valid yet: the message says so, not merely "not trusted". The PACS here
// is OpenSSL's own TLS server, which is all a handshake needs.
TEST_F(TlsSuite, AnExpiredOrNotYetValidCertificateIsCalledSo) {
  struct Case {
    const char* what;
    // Offsets in days from now: -30 and -1 give a certificate valid from 30 days ago until
    // yesterday.
    int fromDays, toDays;  // validity, relative to now
    const char* message;
  };
  const Case cases[] = {
      {"expired yesterday", -30, -1, "The PACS's certificate has expired"},
      {"valid from tomorrow", 1, 30, "The PACS's certificate is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own base name, dated0 or dated1, for its script, certificate, key and
    // log.
    const std::string name = pki_->path() + "/dated" + std::to_string(&c - cases);
    const std::string script =
        "import datetime, sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import rsa\n"
        "from cryptography.x509.oid import NameOID\n"
        "folder, name, start, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
        "ca = x509.load_pem_x509_certificate(open(folder + '/ca.pem', 'rb').read())\n"
        "caKey = serialization.load_pem_private_key(open(folder + '/ca.key', 'rb').read(), None)\n"
        "key = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
        "now = datetime.datetime.utcnow()\n"
        "cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'localhost')]))\n"
        "  .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())\n"
        "  .not_valid_before(now + datetime.timedelta(days=start)).not_valid_after(now + datetime.timedelta(days=end))\n"
        "  .sign(caKey, hashes.SHA256()))\n"
        "open(name + '.pem', 'wb').write(cert.public_bytes(serialization.Encoding.PEM))\n"
        "open(name + '.key', 'wb').write(key.private_bytes(serialization.Encoding.PEM,\n"
        "  serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))\n";
    {
      std::ofstream(name + ".py") << script;
    }
    // The script signs with the suite's CA from ca.pem and ca.key in the PKI folder and writes
    // name.pem and name.key; the test stops if python3 fails.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + name + ".py " + pki_->path() + " " + name + " " +
                           std::to_string(c.fromDays) + " " + std::to_string(c.toDays))
                              .c_str()),
              0);
    const unsigned int port = testsupport::freeTcpPort();
    testsupport::ServerProcess server;
    server.start({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  name + ".pem", "-key", name + ".key"},
                 name + ".log");
    // Up to 200 tries 25 ms apart, about 5 s, for s_server to listen; echo is tried even if it
    // never does.
    for (int i = 0; i < 200 && !listening(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Only the port changes; the TLS settings from SetUp stay as they are.
    platform::UserDefaults::standard().setInteger("DicomServerPort", int(port));
    PacsCommands commands;
    const auto echo = commands.echo();
    EXPECT_FALSE(echo);
    EXPECT_NE(echo.message.find(c.message), std::string::npos) << echo.message;
  }
}

}  // namespace
