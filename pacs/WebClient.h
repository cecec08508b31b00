#pragma once
// HTTP requests to a DICOMweb archive: credentials on every request to the
// archive's own origin, certificates checked against the system's store and
// the archive's trusted certificates, a time limit that moves while data
// flows, a stop that ends a request at once, and failures in words.
#include <QByteArray>
#include <QString>
#include <functional>
#include <stop_token>
#include <string>

#include "pacs/Archives.h"
#include "pacs/Outcome.h"

namespace pacs {

class WebClient {
 public:
  explicit WebClient(WebArchiveConfig config);

  // Checks what the archive sent before its body is read (status 2xx only);
  // a failure ends the request with that outcome.
  using HeaderCheck = std::function<Outcome(const QString& contentType)>;
  // Takes the body as it arrives; false ends the request (the sink knows why).
  using BodySink = std::function<bool(const char* data, std::size_t size)>;

  struct Request {
    std::string path;   // below the base URL, with its encoded query ("/series?limit=10")
    QByteArray accept;  // the Accept header
    // The message of a 404 ("No DICOMweb service at this address" for the
    // roots of the service).
    std::string notFound = "No DICOMweb service at this address";
  };

  // Runs the request on the calling thread. The sink gets the body of a
  // successful answer only. Redirects are followed (at most five): to the
  // archive's own origin with the credentials, elsewhere without them.
  Outcome get(const Request& request, const HeaderCheck& check, const BodySink& sink,
              const std::stop_token& stop = {}) const;
  // A small answer whole (JSON of a query), at most maxBytes; check judges
  // its content type (any is taken without one).
  Outcome getWhole(const Request& request, QByteArray& body, const std::stop_token& stop = {},
                   std::size_t maxBytes = 64u << 20, const HeaderCheck& check = {}) const;

  // Asked every few milliseconds while a request runs (and before it
  // starts): true ends it at once as cancelled, like the stop token.
  void setStopPoll(std::function<bool()> stopped) { stopPoll_ = std::move(stopped); }

  // The status code of the last answer (0 when none came).
  int lastStatus() const { return lastStatus_; }
  const WebArchiveConfig& config() const { return config_; }
  // "host:port" of the archive, for messages.
  std::string peerText() const;

 private:
  WebArchiveConfig config_;
  std::function<bool()> stopPoll_;
  mutable int lastStatus_ = 0;
};

// A text for a URL query value (UTF-8, percent-encoded).
std::string queryValue(const std::string& text);

}  // namespace pacs
