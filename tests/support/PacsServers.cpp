/*
 * Runs real DICOM archives (Orthanc or dcmqrscp) as child processes on loopback for tests, and
 * lets the tests feed and query them. ServerProcess forks each program into its own process group,
 * so its signals (stop, suspend, resume, kill) also reach any children. A PacsServer subclass
 * constructor writes a config file into its scratch folder, starts the process and blocks in
 * waitUntilReady until the archive answers. load then pushes DICOM files in, TestCertificates
 * makes TLS files with openssl, and configureSettingsFor points the viewer's user defaults at a
 * server.
 */
#include "tests/support/PacsServers.h"

#include "platform/UserDefaults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <random>
#include <thread>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string rather than an error, so a missing log only
// shortens a failure message.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates any earlier content; a failed write throws, so a server constructor stops before
// starting its process when the config cannot be written.
void writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs a command to its end; its exit status (-1 when it could not run).
int runCommand(const std::vector<std::string>& argv, const std::string& logFile) {
  // The command's output is appended to logFile, so repeated runs into one log (echo probes,
  // openssl steps) accumulate there.
  ServerProcess p;
  p.start(argv, logFile);
  return p.wait();
}

// Closes the descriptor when it leaves scope, also when an exception unwinds; copying is deleted
// so no descriptor is closed twice, and a negative one from a failed socket() is left alone.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

unsigned int freeTcpPort() {
  // Below the kernel's ephemeral range (32768 and up), so that no outgoing
  // connection of this or another test process takes the port between the
  // choice and the server's bind; random, so parallel test processes rarely
  // pick the same one.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<unsigned short>(std::uniform_int_distribution<int>(20000, 32000)(random));
    // The probe socket is closed at the end of each round, on success too, so the port is free
    // again for the server to bind; after 200 failed binds an exception is thrown.
    const FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  throw std::runtime_error("no free port");
}

// ---- ServerProcess ----

ServerProcess::~ServerProcess() { stop(); }

// The char pointers point into argv's strings. execv does not search PATH, so argv[0] must be a
// full path, as every caller here gives.
void ServerProcess::start(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child takes its own process group so that a signal sent to -pid reaches it and anything it
  // forks; the parent sets the same group below, so the group exists whichever side runs first.
  if (pid == 0) {
    ::setpgid(0, 0);
    // stdout and stderr both go to the log, which is opened for appending; if it cannot be opened,
    // the child keeps the parent's streams. After a failed execv, _exit(127) skips the parent's
    // exit handlers.
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::setenv("TCP_NODELAY", "1", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
}

// Polls without blocking. Once an exit is reaped, the group also gets SIGKILL to end leftover
// children, and the pid is forgotten, so later calls answer false at once.
bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return false;
  }
  return true;
}

// A suspended group is continued first so it can act on SIGTERM. The group then gets two seconds,
// polled every 10 ms, before SIGKILL and a blocking reap.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  if (suspended_) resume();
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid_, SIGKILL);  // forked children of the server, if any
  pid_ = -1;
}

// Blocks until the child ends. A normal exit gives its status and death by a signal gives -1; the
// pid is forgotten either way, so a later stop() does nothing.
int ServerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No grace period: SIGKILL to the group and a blocking reap; suspended_ is cleared because nothing
// is left to continue.
void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  suspended_ = false;
}

// SIGSTOP freezes every process of the group while its sockets stay open, so clients get no answer
// until resume(); suspended_ lets stop() continue the group before ending it.
void ServerProcess::suspend() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGSTOP);
  suspended_ = true;
}

void ServerProcess::resume() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGCONT);
  suspended_ = false;
}

// ---- PacsServer ----

PacsServer::PacsServer(PacsServerOptions options, const std::string& tag)
    : options_(std::move(options)), dir_(tag), logFile_(dir_.path() + "/server.log"), dicomPort_(freeTcpPort()) {}

std::string PacsServer::log() const { return readWholeFile(logFile_); }

namespace {

// A plain TCP connect to loopback, true once something listens on the port. If socket() failed,
// connect on the bad descriptor fails and the answer is false.
bool acceptsConnections(unsigned int port) {
  const FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Since the log is opened for appending, the error text also holds the output of every earlier
// openssl run in that folder.
void runOpenssl(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (runCommand(argv, folder + "/openssl.log") != 0)
    throw std::runtime_error("openssl failed:\n" + readWholeFile(folder + "/openssl.log"));
}

// Debian's DICOMweb plugin for Orthanc (package orthanc-dicomweb).
std::string dicomWebPlugin() {
  // Two fixed paths are tried first, then any file in /usr/lib/orthanc whose name begins with
  // libOrthancDicomWeb.so (rfind at 0 is a prefix test), such as one with a suffix after .so.
  for (const char* path : {"/usr/share/orthanc/plugins/libOrthancDicomWeb.so", "/usr/lib/orthanc/libOrthancDicomWeb.so"}) {
    if (std::filesystem::exists(path)) return path;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/orthanc")) {
    if (entry.path().filename().string().rfind("libOrthancDicomWeb.so", 0) == 0) return entry.path().string();
  }
  throw std::runtime_error("Orthanc's DICOMweb plugin is not installed (package orthanc-dicomweb)");
}

}  // namespace

// Makes two separate self-signed CAs, then a localhost server key and a viewer client key, both
// signed by ca only; other-ca signs nothing. makeCa("ca") must run first because makeSigned reads
// ca.pem and ca.key.
TestCertificates::TestCertificates(const std::string& folder) {
  const auto makeCa = [&](const std::string& name) {
    runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/" + name + ".key", "-out",
                folder + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + name},
               folder);
    return folder + "/" + name + ".pem";
  };
  const auto makeSigned = [&](const std::string& name) {
    TlsFiles files;
    files.privateKey = folder + "/" + name + ".key";
    files.certificate = folder + "/" + name + ".pem";
    files.trustedCertificates = folder + "/ca.pem";
    runOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", files.privateKey, "-out",
                folder + "/" + name + ".csr", "-subj", "/CN=" + name},
               folder);
    // The server's names for web clients, which check them.
    writeWholeFile(folder + "/" + name + ".ext", "subjectAltName=DNS:" + name + ",IP:127.0.0.1\n");
    runOpenssl({"x509", "-req", "-in", folder + "/" + name + ".csr", "-CA", folder + "/ca.pem", "-CAkey",
                folder + "/ca.key", "-CAcreateserial", "-out", files.certificate, "-days", "2", "-extfile",
                folder + "/" + name + ".ext"},
               folder);
    return files;
  };
  caCertificate = makeCa("ca");
  otherCaCertificate = makeCa("other-ca");
  server = makeSigned("localhost");
  client = makeSigned("viewer");
}

// Each round first checks that the process is alive, so a server that dies at start fails at once
// with its log. echoscu is called without TLS options, so under TLS only a TCP connect is tested.
void PacsServer::waitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.running()) throw std::runtime_error(name() + " exited at start:\n" + log());
    if (options_.tls) {
      if (acceptsConnections(dicomPort_)) return;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const int status = runCommand({"/usr/bin/echoscu", "-to", "2", "-aet", "TAVRIN_PROBE", "-aec", options_.aeTitle,
                                   "127.0.0.1", std::to_string(dicomPort_)},
                                  dir_.path() + "/echo.log");
    if (status == 0) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(name() + " did not answer C-ECHO:\n" + log());
}

// ---- Orthanc ----

OrthancServer::OrthancServer(PacsServerOptions options) : PacsServer(std::move(options), "tavrin-orthanc") {
  httpPort_ = freeTcpPort();
  std::ostringstream modalities;
  for (std::size_t i = 0; i < options_.peers.size(); ++i) {
    const auto& peer = options_.peers[i];
    modalities << (i ? ",\n" : "") << "    \"peer" << i << "\": {\"AET\": \"" << peer.aeTitle << "\", \"Host\": \""
               << peer.host << "\", \"Port\": " << peer.port << (options_.tls ? ", \"UseDicomTls\": true" : "") << "}";
  }
  const std::string storage = dir_.path() + "/storage";
  std::ostringstream tlsConfig;
  if (options_.tls) {
    tlsConfig << "  \"DicomTlsEnabled\": true,\n"
              << "  \"DicomTlsCertificate\": \"" << options_.tls->certificate << "\",\n"
              << "  \"DicomTlsPrivateKey\": \"" << options_.tls->privateKey << "\",\n"
              << "  \"DicomTlsTrustedCertificates\": \"" << options_.tls->trustedCertificates << "\",\n"
              << "  \"DicomTlsRemoteCertificateRequired\": true,\n";
  }
  std::ostringstream webConfig;
  if (options_.dicomWeb) {
    webConfig << "  \"Plugins\": [\"" << dicomWebPlugin() << "\"],\n"
              << "  \"DicomWeb\": {\"Enable\": true, \"Root\": \"/dicom-web/\", \"EnableWado\": false},\n";
  } else {
    webConfig << "  \"Plugins\": [],\n";
  }
  // Users are written only when some are given, and AuthenticationEnabled below follows the same
  // test, so an empty list leaves the web port open to loopback clients.
  if (!options_.httpUsers.empty()) {
    webConfig << "  \"RegisteredUsers\": {";
    bool first = true;
    for (const auto& [user, password] : options_.httpUsers) {
      webConfig << (first ? "" : ", ") << "\"" << user << "\": \"" << password << "\"";
      first = false;
    }
    webConfig << "},\n";
  }
  std::ostringstream config;
  // RemoteAccessAllowed false keeps HTTP to loopback, and DicomCheckCalledAet makes callers use
  // aeTitle. Echo and store are open to any caller, while find, move and get need
  // allowUnknownCallers or a listed peer.
  config << "{\n"
         << "  \"Name\": \"tavrin-test\",\n"
         << "  \"StorageDirectory\": \"" << storage << "\",\n"
         << "  \"IndexDirectory\": \"" << storage << "\",\n"
         << "  \"StorageCompression\": false,\n"
         << webConfig.str()
         << "  \"HttpServerEnabled\": true,\n"
         << "  \"HttpPort\": " << httpPort_ << ",\n"
         << "  \"RemoteAccessAllowed\": false,\n"
         << "  \"AuthenticationEnabled\": " << (options_.httpUsers.empty() ? "false" : "true") << ",\n"
         << "  \"HttpDescribeErrors\": true,\n"
         << "  \"DicomServerEnabled\": true,\n"
         << "  \"DicomAet\": \"" << options_.aeTitle << "\",\n"
         << "  \"DicomPort\": " << dicomPort_ << ",\n"
         << "  \"DicomCheckCalledAet\": true,\n"
         << "  \"DicomCheckModalityHost\": false,\n"
         << "  \"DicomAlwaysAllowEcho\": true,\n"
         << "  \"DicomAlwaysAllowStore\": true,\n"
         << "  \"DicomAlwaysAllowFind\": " << (options_.allowUnknownCallers ? "true" : "false") << ",\n"
         << "  \"DicomAlwaysAllowMove\": " << (options_.allowUnknownCallers ? "true" : "false") << ",\n"
         << "  \"DicomAlwaysAllowGet\": " << (options_.allowUnknownCallers ? "true" : "false") << ",\n"
         << "  \"DicomModalities\": {\n" << modalities.str() << "\n  },\n"
         << "  \"DicomScuTimeout\": 10,\n"
         << "  \"DicomScpTimeout\": 30,\n"
         << "  \"DicomAssociationCloseDelay\": 0,\n"
         << "  \"LimitFindResults\": 0,\n"
         << "  \"LimitFindInstances\": 0,\n"
         << "  \"OverwriteInstances\": true,\n"
         << "  \"SaveJobs\": false,\n"
         << "  \"ConcurrentJobs\": 2,\n"
         << tlsConfig.str()
         << "  \"StableAge\": 1\n"
         << "}\n";
  const std::string configFile = dir_.path() + "/orthanc.json";
  writeWholeFile(configFile, config.str());
  // The config is complete before the process starts. The constructor returns only once both the
  // DICOM port and the web port answer; otherwise it throws with the log.
  process_.start({"/usr/sbin/Orthanc", configFile}, logFile_);
  waitUntilReady();
  // Its web port may open after its DICOM port (plugins load in between).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!acceptsConnections(httpPort_)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("Orthanc's web port did not open:\n" + log());
    std::this_thread::sleep_for(20ms);
  }
}

// Connection: close makes the server end the connection after its reply, which is what ends the
// read loop. MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE.
OrthancServer::HttpResponse OrthancServer::http(const std::string& method, const std::string& path,
                                                const std::string& body) const {
  const FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(httpPort_));
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to Orthanc's HTTP port");
  std::ostringstream request;
  request << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          << "Content-Length: " << body.size() << "\r\n\r\n";
  std::string data = request.str() + body;
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(sock.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("HTTP send failed");
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  HttpResponse response;
  // The status is the number at offset 9: "HTTP/1.1 200 OK" gives atoi("200 OK") = 200. The body
  // is everything after the first blank line.
  if (reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12) response.status = std::atoi(reply.c_str() + 9);
  if (const auto end = reply.find("\r\n\r\n"); end != std::string::npos) response.body = reply.substr(end + 4);
  return response;
}

std::string OrthancServer::dicomWebUrl() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/dicom-web";
}

// With web users set, files go by storescu, which DicomAlwaysAllowStore accepts from the unknown
// LOADER title. Otherwise each file is POSTed in order, and the first non-200 reply throws,
// leaving earlier files loaded.
void OrthancServer::load(const std::vector<std::string>& files) {
  if (!options_.httpUsers.empty()) {
    // The web port wants a user: by DICOM instead.
    if (files.empty()) return;
    std::vector<std::string> argv = {"/usr/bin/storescu", "-aet", "LOADER", "-aec", options_.aeTitle, "127.0.0.1",
                                     std::to_string(dicomPort_)};
    argv.insert(argv.end(), files.begin(), files.end());
    if (runCommand(argv, dir_.path() + "/load.log") != 0)
      throw std::runtime_error("storescu into Orthanc failed:\n" + readWholeFile(dir_.path() + "/load.log"));
    return;
  }
  for (const auto& file : files) {
    const auto response = http("POST", "/instances", readWholeFile(file));
    if (response.status != 200) {
      throw std::runtime_error("Orthanc refused " + file + " (HTTP " + std::to_string(response.status) +
                               "): " + response.body);
    }
  }
}

// ---- dcmqrscp ----

DcmqrscpServer::DcmqrscpServer(PacsServerOptions options) : PacsServer(std::move(options), "tavrin-dcmqrscp") {
  // dcmqrscp needs its storage folder to exist. Peers go into HostTable; the AETable line serves
  // aeTitle from that folder read-write to ANY caller.
  const std::string storage = dir_.path() + "/storage";
  std::filesystem::create_directories(storage);
  std::ostringstream config;
  config << "NetworkTCPPort = " << dicomPort_ << "\n"
         << "MaxPDUSize = 16384\n"
         << "MaxAssociations = 16\n\n"
         << "HostTable BEGIN\n";
  for (std::size_t i = 0; i < options_.peers.size(); ++i) {
    const auto& peer = options_.peers[i];
    config << "peer" << i << " = (" << peer.aeTitle << ", " << peer.host << ", " << peer.port << ")\n";
  }
  config << "HostTable END\n\n"
         << "VendorTable BEGIN\nVendorTable END\n\n"
         << "AETable BEGIN\n"
         << options_.aeTitle << " " << storage << " RW (1000, 1024mb) ANY\n"
         << "AETable END\n";
  const std::string configFile = dir_.path() + "/dcmqrscp.cfg";
  writeWholeFile(configFile, config.str());
  process_.start({"/usr/bin/dcmqrscp", "-c", configFile, std::to_string(dicomPort_)}, logFile_);
  waitUntilReady();
}

void DcmqrscpServer::load(const std::vector<std::string>& files) {
  if (files.empty()) return;
  std::vector<std::string> argv = {"/usr/bin/storescu", "-aet", "LOADER", "-aec", options_.aeTitle, "127.0.0.1",
                                   std::to_string(dicomPort_)};
  argv.insert(argv.end(), files.begin(), files.end());
  if (runCommand(argv, dir_.path() + "/load.log") != 0)
    throw std::runtime_error("storescu into dcmqrscp failed:\n" + readWholeFile(dir_.path() + "/load.log"));
}

// Writes process-wide user defaults, and a later call overwrites them, as when a test sets the
// time limit to 2 and then to 20. ViewerAETitle matches the peer that optionsKnowingTheViewer
// adds.
void configureSettingsFor(const PacsServer& server, unsigned int listenerPort, int queryModel, int dimseTimeout) {
  auto& defaults = platform::UserDefaults::standard();
  defaults.setString("DicomServerIPAddress", "127.0.0.1");
  defaults.setInteger("DicomServerPort", server.dicomPort());
  defaults.setString("DicomServerAETitle", server.aeTitle());
  defaults.setString("ViewerAETitle", "TAVRIN_VIE");
  defaults.setInteger("ViewerPort", listenerPort);
  defaults.setInteger("DicomServerQueryInformationModel", queryModel);
  defaults.setInteger("DimseTimeout", dimseTimeout);
}

// Lists the viewer's title and listener port as the archive's only peer, which Orthanc needs
// before it sends C-MOVE results there; the other options keep their defaults.
PacsServerOptions optionsKnowingTheViewer(unsigned int listenerPort) {
  PacsServerOptions options;
  options.peers = {{"TAVRIN_VIE", "127.0.0.1", listenerPort}};
  return options;
}

}  // namespace testsupport
