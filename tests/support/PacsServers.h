#pragma once
// Real PACS servers for tests and benchmarks, each a child process on
// loopback with a private configuration and storage in a scratch folder:
// Orthanc (Debian's /usr/sbin/Orthanc) and DCMTK's dcmqrscp (fork mode).
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Scratch.h"

namespace testsupport {

// A TCP port on 127.0.0.1 that nobody listens on at the moment of the call.
unsigned int freeTcpPort();

// A DICOM peer that the server may send to (a C-MOVE destination).
struct DicomPeer {
  std::string aeTitle;
  std::string host = "127.0.0.1";
  unsigned int port = 0;
};

// Certificates for DICOM over TLS (PEM files).
struct TlsFiles {
  std::string privateKey;
  std::string certificate;
  std::string trustedCertificates;
};

// A small PKI made with the openssl tool in folder: a CA, a server and a
// client certificate it signed, and a second CA that signed nothing of ours.
struct TestCertificates {
  explicit TestCertificates(const std::string& folder);
  std::string caCertificate, otherCaCertificate;
  TlsFiles server, client;
};

struct PacsServerOptions {
  std::string aeTitle = "CONQUESTSVR1";
  std::vector<DicomPeer> peers;  // e.g. {"TAVRIN_VIE", "127.0.0.1", listenerPort}
  // Orthanc only: answer C-FIND/C-MOVE from callers it does not know
  // (off: like a default Orthanc, which refuses them).
  bool allowUnknownCallers = false;
  // Orthanc only: DICOM over TLS only (peers reached over TLS too).
  std::optional<TlsFiles> tls;
  // Orthanc only: DICOMweb under /dicom-web/ (Debian's plugin).
  bool dicomWeb = false;
  // Orthanc only: web users (name and password); none: no authentication.
  std::map<std::string, std::string> httpUsers;
};

// A PACS that knows us: the viewer ("TAVRIN_VIE") as its one peer, listening
// for C-MOVE storage on loopback at `listenerPort`.
PacsServerOptions optionsKnowingTheViewer(unsigned int listenerPort);

// A child process in its own process group, stopped when the object goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv with TCP_NODELAY=1 in the environment, output into logFile.
  void start(const std::vector<std::string>& argv, const std::string& logFile);
  int wait();      // waits for the end; the exit status, -1 if killed
  void stop();     // SIGTERM, then SIGKILL after a grace period; reaps it
  void kill();     // SIGKILL at once (a PACS dying mid-transfer)
  void suspend();  // SIGSTOP: a PACS that hangs
  void resume();   // SIGCONT
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool suspended_ = false;
};

// What tests use of a server.
class PacsServer {
 public:
  virtual ~PacsServer() = default;
  virtual std::string name() const = 0;
  const std::string& aeTitle() const { return options_.aeTitle; }
  unsigned int dicomPort() const { return dicomPort_; }
  // Stores the files in the archive; throws std::runtime_error on failure.
  virtual void load(const std::vector<std::string>& files) = 0;
  ServerProcess& process() { return process_; }
  const std::string& folder() const { return dir_.path(); }
  // The server's own output so far (for failure messages).
  std::string log() const;

 protected:
  explicit PacsServer(PacsServerOptions options, const std::string& tag);
  // Waits until the server answers a C-ECHO (echoscu), or for a TLS server
  // until its DICOM port takes connections; throws after 20 s.
  void waitUntilReady();

  PacsServerOptions options_;
  ScratchDir dir_;
  std::string logFile_;
  unsigned int dicomPort_ = 0;
  ServerProcess process_;
};

class OrthancServer : public PacsServer {
 public:
  explicit OrthancServer(PacsServerOptions options = {});
  std::string name() const override { return "Orthanc"; }
  unsigned int httpPort() const { return httpPort_; }
  // The DICOMweb base URL ("http://127.0.0.1:PORT/dicom-web"). Debian's
  // Orthanc stops at its first https request: tests put TLS in front.
  std::string dicomWebUrl() const;
  // POST /instances for each file.
  void load(const std::vector<std::string>& files) override;
  // HTTP on loopback: status code and body.
  struct HttpResponse {
    int status = 0;
    std::string body;
  };
  HttpResponse http(const std::string& method, const std::string& path, const std::string& body = {}) const;

 private:
  unsigned int httpPort_ = 0;
};

class DcmqrscpServer : public PacsServer {
 public:
  explicit DcmqrscpServer(PacsServerOptions options = {});
  std::string name() const override { return "dcmqrscp"; }
  // storescu into the archive.
  void load(const std::vector<std::string>& files) override;
};

// Points the settings at the server (on loopback), with our listener on
// listenerPort, the query model and the network time limit in seconds.
void configureSettingsFor(const PacsServer& server, unsigned int listenerPort, int queryModel, int dimseTimeout);

}  // namespace testsupport
