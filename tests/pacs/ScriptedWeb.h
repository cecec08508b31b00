#pragma once
// A small HTTP server on loopback that answers by script: for what a real
// archive will not do (cut a body, send a stranger's image, redirect).
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pacstest {

struct WebRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class ScriptedWebServer {
 public:
  // Returns the raw bytes to send (status line, headers and body); the
  // connection is closed after them.
  using Script = std::function<std::string(const WebRequest&)>;
  explicit ScriptedWebServer(Script script);
  ~ScriptedWebServer();
  ScriptedWebServer(const ScriptedWebServer&) = delete;
  ScriptedWebServer& operator=(const ScriptedWebServer&) = delete;

  unsigned int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<WebRequest> requests() const;

 private:
  void serve();
  int listener_ = -1;
  unsigned int port_ = 0;
  Script script_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<WebRequest> requests_;
  std::thread thread_;
};

// An HTTP answer with a body.
std::string httpAnswer(int status, const std::string& contentType, const std::string& body,
                       const std::string& extraHeaders = {});
// A multipart/related body of DICOM files (the bytes of each) with this boundary.
std::string multipartOf(const std::vector<std::string>& parts, const std::string& boundary);
std::string readBytes(const std::string& path);

}  // namespace pacstest
