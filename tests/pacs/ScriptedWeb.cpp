/*
 * Runs an HTTP server on a loopback port the kernel picks and answers by script. A background
 * thread polls the listening socket and takes one connection at a time. For each it reads the
 * request head up to the blank line, parses the method, path and headers into a WebRequest, and
 * records it under the mutex. It then sends whatever bytes the script returns and closes the
 * connection. httpAnswer and multipartOf build such answers, and readBytes loads file bytes for
 * them.
 */
#include "tests/pacs/ScriptedWeb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pacstest {

ScriptedWebServer::ScriptedWebServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads back which one, so port() and
  // url() report the real port.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedWebServer::~ScriptedWebServer() {
  // serve() looks at this flag after each 50 ms poll timeout or finished connection, so join
  // returns once the connection in hand, if any, is done.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<WebRequest> ScriptedWebServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedWebServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // A timeout (0) or an error (-1) just loops back to check stopping_ again; accept is reached
    // only with a connection pending.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // The head is read one byte at a time so nothing past the blank line is consumed; a body is
    // never read, and a closed connection ends the read with what came.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    WebRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    // A request line "GET /studies HTTP/1.1" gives method GET and path /studies; the version is
    // not kept.
    first >> request.method >> request.path;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      // The value starts at the first non-space after the colon; a repeated header keeps only its
      // last value.
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    {
      const std::lock_guard lock(mutex_);
      // Recorded before the script runs, so requests() shows this request while its answer is
      // being built or sent.
      requests_.push_back(request);
    }
    const std::string answer = script_(request);
    for (std::size_t sent = 0; sent < answer.size();) {
      // MSG_NOSIGNAL makes a client that has gone away an error return instead of SIGPIPE; partial
      // sends loop until all bytes are out.
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

std::string httpAnswer(int status, const std::string& contentType, const std::string& body,
                       const std::string& extraHeaders) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " Scripted\r\n";
  if (!contentType.empty()) out << "Content-Type: " << contentType << "\r\n";
  // Bodies of parts end with the connection (so that they can be cut).
  if (contentType.rfind("multipart/", 0) != 0) out << "Content-Length: " << body.size() << "\r\n";
  // extraHeaders is inserted verbatim, so each of its lines must end in CRLF, e.g. "Location:
  // /x\r\n".
  out << extraHeaders << "Connection: close\r\n\r\n" << body;
  return out.str();
}

std::string multipartOf(const std::vector<std::string>& parts, const std::string& boundary) {
  std::string body;
  // With boundary B, each part is "--B", CRLF, its content type, a blank line, the bytes and CRLF;
  // "--B--\r\n" closes the body after the last part.
  for (const auto& part : parts) body += "--" + boundary + "\r\nContent-Type: application/dicom\r\n\r\n" + part + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

std::string readBytes(const std::string& path) {
  // A file that cannot be opened gives an empty string rather than an exception.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace pacstest
