/*
 * Runs HTTP GETs against a DICOMweb archive on the calling thread with Qt's network classes. get
 * builds the URL from the base address and the request's path, then runs a local event loop for
 * each hop. In that loop an idle timer, a stop token, an optional stop poll, a header check and a
 * body sink can each end the reply. After the loop, get turns the recorded reason, the HTTP status
 * and Qt's error into one Outcome, or follows a redirect by starting the next hop. getWhole wraps
 * get with a sink that collects the body up to a size limit.
 */
#include "pacs/WebClient.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <vector>

namespace pacs {

namespace {

constexpr int kMaxRedirects = 5;
constexpr qint64 kReadChunk = 256 * 1024;
constexpr qint64 kNetworkPiece = 128 * 1024;
constexpr int kStopPollMs = 50;

int portOf(const QUrl& url) { return url.port(url.scheme().toLower() == "https" ? 443 : 80); }

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

// The first expired, not-yet-valid or host-mismatch error in the list decides; other errors give
// the untrusted message, and an empty list the generic one.
std::string tlsInWords(const QList<QSslError>& errors) {
  for (const QSslError& e : errors) {
    switch (e.error()) {
      case QSslError::CertificateExpired:
        return "The archive's certificate has expired";
      case QSslError::CertificateNotYetValid:
        return "The archive's certificate is not valid yet";
      case QSslError::HostNameMismatch:
        return "The archive's certificate does not match its address";
      default:
        break;
    }
  }
  if (!errors.isEmpty()) return "The archive's certificate is not trusted";
  return "The TLS connection to the archive failed";
}

// A failure the archive answered with, in words.
Outcome statusInWords(int status, const std::string& notFound) {
  if (status == 401 || status == 403)
    return Outcome::failure(OutcomeKind::Refused, "The archive refused the user name or token");
  if (status == 404) return Outcome::failure(OutcomeKind::Refused, notFound);
  if (status == 406 || status == 415)
    return Outcome::failure(OutcomeKind::Refused, "The archive cannot send what the viewer asks for (HTTP " +
                                                      std::to_string(status) + ")");
  // A time-out reported by the archive or a gateway gets the same kind as the client's own time
  // limit.
  if (status == 408 || status == 504)
    return Outcome::failure(OutcomeKind::Timeout, "The archive gave up waiting (HTTP " + std::to_string(status) + ")");
  return Outcome::failure(OutcomeKind::Refused, "The archive answered with an error (HTTP " + std::to_string(status) + ")");
}

// One request's run: the reply, its time limit and what ended it.
struct Exchange {
  QNetworkReply* reply = nullptr;
  // Each flag records what ended the reply, since Qt reports every abort as the same cancelled
  // error; get reads them before Qt's error.
  bool timedOut = false;
  bool cancelled = false;
  bool stoppedBySink = false;
  bool headersSeen = false;
  Outcome headerOutcome;
  QList<QSslError> sslErrors;
};

}  // namespace

// "*" and "?" stay unencoded: "DOE*" stays "DOE*", while "a b" becomes "a%20b".
std::string queryValue(const std::string& text) {
  // The wildcards go as they are: some archives match on the query's bytes
  // without decoding them.
  return QUrl::toPercentEncoding(QString::fromStdString(text), "*?").toStdString();
}

WebClient::WebClient(WebArchiveConfig config) : config_(std::move(config)) {}

std::string WebClient::peerText() const {
  const QUrl url(QString::fromStdString(config_.baseUrl));
  return url.host().toStdString() + ":" + std::to_string(portOf(url));
}

Outcome WebClient::getWhole(const Request& request, QByteArray& body, const std::stop_token& stop,
                            std::size_t maxBytes, const HeaderCheck& check) const {
  body.clear();
  // Kept apart from the outcome because the sink's false makes get report an unused answer; this
  // flag turns that into the size message.
  bool tooLarge = false;
  const Outcome outcome = get(
      request, check ? check : [](const QString&) { return Outcome::success(); },
      [&](const char* data, std::size_t size) {
        // Example: with maxBytes at 64 MiB and 100 bytes short of it already held, a 128 KiB piece
        // is refused whole rather than cut.
        if (static_cast<std::size_t>(body.size()) + size > maxBytes) {
          tooLarge = true;
          return false;
        }
        body.append(data, static_cast<qsizetype>(size));
        return true;
      },
      stop);
  if (tooLarge) return Outcome::failure(OutcomeKind::BadData, "The archive's answer is too large");
  return outcome;
}

Outcome WebClient::get(const Request& request, const HeaderCheck& check, const BodySink& sink,
                       const std::stop_token& stop) const {
  // Reset first so that an early return below leaves 0 (no answer) rather than the previous
  // request's status.
  lastStatus_ = 0;
  if (stop.stop_requested() || (stopPoll_ && stopPoll_()))
    return Outcome::failure(OutcomeKind::Cancelled, "The retrieval was cancelled");
  if (const std::string fault = webAddressFault(config_); !fault.empty())
    return Outcome::failure(OutcomeKind::Refused, fault);
  QString base = QString::fromStdString(config_.baseUrl);
  while (base.endsWith('/')) base.chop(1);
  const QUrl origin(base);
  QUrl url(base + QString::fromStdString(request.path), QUrl::StrictMode);
  // StrictMode makes a malformed address fail here rather than be silently corrected.
  if (!url.isValid()) return Outcome::failure("The archive's address is not valid");

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!config_.trustedCertificatesFile.empty()) {
    const auto trusted = QSslCertificate::fromPath(QString::fromStdString(config_.trustedCertificatesFile));
    // A file that cannot be read or holds no certificates gives an empty list and ends the request
    // before any connection.
    if (trusted.isEmpty())
      return Outcome::failure("The trusted certificates in \"" + config_.trustedCertificatesFile +
                              "\" cannot be read");
    tls.addCaCertificates(trusted);
  }
  // The system's certificates stay in the configuration and the archive's are added to them; a
  // failed check ends the handshake.
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);

  // One buffer for every read: a fresh allocation per chunk costs more in
  // page faults than the copy itself.
  std::vector<char> buffer(kReadChunk);
  // A fresh manager per call, on this thread's stack, so get relies on no event loop of its
  // caller.
  QNetworkAccessManager network;
  // Redirects come back to this loop, so each hop's address is checked and credentials are decided
  // per origin.
  network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // A setting of zero or less still gives a one-second limit.
  const int limitMs = std::max(1, config_.timeoutSeconds) * 1000;
  // redirects counts the hops already followed: a 3xx arriving when it is 5 is refused, so five
  // redirects are followed at most.
  for (int redirects = 0;; ++redirects) {
    QNetworkRequest req(url);
    req.setRawHeader("Accept", request.accept);
    // The credentials go to the archive's own origin only.
    if (sameOrigin(url, origin)) {
      if (config_.authentication == WebAuthentication::Basic) {
        const QByteArray pair = QByteArray::fromStdString(config_.userName + ":" + config_.password);
        req.setRawHeader("Authorization", "Basic " + pair.toBase64());
      } else if (config_.authentication == WebAuthentication::Bearer) {
        req.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(config_.token));
      }
    }
    if (url.scheme().toLower() == "https") req.setSslConfiguration(tls);

    Exchange ex;
    // The unique_ptr frees each hop's reply at the end of its iteration, while the manager lives
    // on for later hops.
    const std::unique_ptr<QNetworkReply> reply(network.get(req));
    ex.reply = reply.get();
    // Qt keeps no more than this unread: the body is read as it comes.
    reply->setReadBufferSize(4 * kReadChunk);
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(limitMs);
    // The limit is on silence, not on the whole request: it restarts on new headers and on each
    // piece of data.
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
      ex.timedOut = true;
      // abort() finishes the reply, which quits the loop through the finished connection.
      reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, &loop,
                     [&](const QList<QSslError>& errors) { ex.sslErrors = errors; });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] { idle.start(); });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
      idle.start();  // data flows: the limit starts again
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      // The body of a 3xx or an error is thrown away so Qt's buffer cannot fill and stall the
      // reply; the status decides the outcome after the loop.
      if (status < 200 || status >= 300) {
        reply->skip(reply->bytesAvailable());  // an error page or a redirect's text
        return;
      }
      if (!ex.headersSeen) {
        ex.headersSeen = true;
        // Runs once, on the first data of a 2xx answer, before any byte reaches the sink.
        ex.headerOutcome = check(reply->header(QNetworkRequest::ContentTypeHeader).toString());
        if (!ex.headerOutcome) {
          reply->abort();
          return;
        }
      }
      for (qint64 available = reply->bytesAvailable(); available > 0; available = reply->bytesAvailable()) {
        // Qt hands over a piece of the size it was read from the network in
        // without copying it; that is this size whenever data flows fast.
        QByteArray piece;
        qint64 got = 0;
        const char* data = buffer.data();
        // Example: with 300 KiB waiting, one 128 KiB piece is taken as a QByteArray and the loop
        // reads again; with 40 KiB waiting, all of it is copied into the shared buffer.
        if (available >= kNetworkPiece) {
          piece = reply->read(kNetworkPiece);
          data = piece.constData();
          got = piece.size();
        } else {
          got = reply->read(buffer.data(), kReadChunk);
        }
        // A read error or an empty read leaves the rest for the next readyRead.
        if (got <= 0) break;
        if (!sink(data, static_cast<std::size_t>(got))) {
          ex.stoppedBySink = true;
          reply->abort();
          return;
        }
      }
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A stop may be requested on another thread, so the abort is queued onto this loop's thread; a
    // token already stopped is still caught by the check after the loop.
    const std::stop_callback onStop(stop, [&ex, &loop] {
      QMetaObject::invokeMethod(&loop, [&ex] {
        ex.cancelled = true;
        if (ex.reply->isRunning()) ex.reply->abort();
      }, Qt::QueuedConnection);
    });
    QTimer poll;
    if (stopPoll_) {
      poll.setInterval(kStopPollMs);
      QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!stopPoll_() || !reply->isRunning()) return;
        ex.cancelled = true;
        reply->abort();
      });
      poll.start();
    }
    idle.start();
    // A reply that has already finished will not signal again, so the loop is not entered.
    if (!reply->isFinished()) loop.exec();
    idle.stop();
    poll.stop();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    lastStatus_ = status;
    // Checked before anything else: an abort for a cancel also sets Qt's error, and this keeps it
    // from reading as a lost connection.
    if (ex.cancelled || stop.stop_requested() || (stopPoll_ && stopPoll_()))
      return Outcome::failure(OutcomeKind::Cancelled, "The retrieval was cancelled");
    if (ex.timedOut)
      return Outcome::failure(OutcomeKind::Timeout, "No answer from the archive at " + peerText() + " within " +
                                                        std::to_string(config_.timeoutSeconds) + " s");
    if (ex.stoppedBySink) return Outcome::failure(OutcomeKind::BadData, "The archive's answer was not used");
    // A failed header check is returned as it stands, with its own kind and words.
    if (ex.headersSeen && !ex.headerOutcome) return ex.headerOutcome;
    if (status >= 300 && status < 400) {
      const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
      if (target.isEmpty() || redirects >= kMaxRedirects)
        return Outcome::failure(OutcomeKind::Refused, "The archive sent the request on too often or nowhere");
      // A relative Location is resolved against the current hop's URL.
      const QUrl next = url.resolved(target);
      WebArchiveConfig nextConfig = config_;
      // The next address must pass the same rules as the configured base before any request goes
      // to it.
      nextConfig.baseUrl = next.toString().toStdString();
      if (const std::string fault = webAddressFault(nextConfig); !fault.empty())
        return Outcome::failure(OutcomeKind::Refused, "The archive sent the request on to an address the viewer "
                                                      "does not use: " + fault);
      // origin stays the configured one, so credentials go with the next hop only if it shares
      // that origin.
      url = next;
      continue;
    }
    if (status >= 400) return statusInWords(status, request.notFound);
    if (reply->error() != QNetworkReply::NoError) {
      switch (reply->error()) {
        case QNetworkReply::SslHandshakeFailedError:
          return Outcome::failure(OutcomeKind::Network, ex.sslErrors.isEmpty()
                                                            ? "The archive at " + peerText() + " does not speak TLS"
                                                            : tlsInWords(ex.sslErrors));
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
          // Status 0 means no HTTP answer came; with a status, the general message below is used.
          if (status == 0)
            return Outcome::failure(OutcomeKind::Network, "Could not connect to the archive at " + peerText());
          break;
        case QNetworkReply::ProtocolFailure:
          if (url.scheme().toLower() == "https" && status == 0)
            return Outcome::failure(OutcomeKind::Network, "The archive at " + peerText() + " does not speak TLS");
          break;
        default:
          break;
      }
      if (!ex.sslErrors.isEmpty()) return Outcome::failure(OutcomeKind::Network, tlsInWords(ex.sslErrors));
      return Outcome::failure(OutcomeKind::Network, "The connection to the archive at " + peerText() + " was lost");
    }
    // A status below 200 with no Qt error, 0 included, means the reply ended without a usable
    // answer.
    if (status < 200) return Outcome::failure(OutcomeKind::Network, "No answer from the archive at " + peerText());
    // A 2xx answer with no body never reached readyRead, so its content type is judged here; a 204
    // has none to judge.
    if (!ex.headersSeen) {
      // An answer without a body.
      ex.headerOutcome = status == 204 ? Outcome::success()
                                       : check(reply->header(QNetworkRequest::ContentTypeHeader).toString());
      return ex.headerOutcome;
    }
    return Outcome::success();
  }
}

}  // namespace pacs
