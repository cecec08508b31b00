/*
 * Fetches the news page from the news address, or from TAVRIN_NEWS_URL when set, showing a loading
 * note while the request runs. When the reply finishes, the page shows either the fetched HTML or
 * an error text, loadState() moves from Loading to Loaded or Failed, and the load handler is told
 * once. Closing goes to the delegate or closes the page itself.
 */
#include "screens/NewsViewController.h"

#include <QDialog>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVBoxLayout>
#include <cstdlib>

#include "platform/Log.h"
#include "screens/PageView.h"
#include "viewer/DetailViewController.h"

namespace screens {

namespace {
// A news server that accepts and never answers must not leave the page
// loading for ever.
constexpr int kLoadTimeoutMs = 15000;
}  // namespace

QUrl NewsViewController::newsURL() {
  // The override is used only when it is set and not empty; otherwise the built-in address.
  if (const char* env = std::getenv("TAVRIN_NEWS_URL"); env && *env) return QUrl(QString::fromUtf8(env));
  return QUrl(QString::fromLatin1(kNewsAddress));
}

NewsViewController::NewsViewController(QWidget* parent) : QWidget(parent) {
  auto* layout = layOutPage(this, tr("News"), [this] { done(); });
  auto* page = new PageView(this);
  page->setObjectName("webView");
  webView_ = page;
  layout->addWidget(webView_, 1);
  // A child of the page, so the manager and its pending reply are deleted along with it.
  network_ = new QNetworkAccessManager(this);
  viewDidLoad();
}

NewsViewController::~NewsViewController() {
  loadHandler_ = nullptr;  // an abort now is no load to tell of
  // Aborting makes the reply finish, which runs didFinishLoad; the handler is cleared first so
  // that finish reaches nobody.
  if (reply_) reply_->abort();
}

void NewsViewController::viewDidLoad() {
  const QUrl url = newsURL();
  // The base address lets relative links and images in the fetched page resolve against the news
  // server.
  static_cast<PageView*>(webView_)->setBaseURL(url);
  webView_->setHtml(QString("<p>%1</p>").arg(tr("Loading the news...").toHtmlEscaped()));
  QNetworkRequest request(url);
  // The transfer is abandoned when no data has arrived for kLoadTimeoutMs, so the reply finishes
  // with an error.
  request.setTransferTimeout(kLoadTimeoutMs);
  // Fetched anew at every showing.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  reply_ = network_->get(request);
  // The raw reply pointer is captured, because reply_ is a QPointer that could already be null
  // when the slot runs.
  connect(reply_, &QNetworkReply::finished, this, [this, reply = reply_.data()] { didFinishLoad(reply); });
}

void NewsViewController::didFinishLoad(QNetworkReply* reply) {
  // Deleted only once control returns to the event loop, so the reply can still be read below.
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // A network error or an HTTP status of 400 or more is a failure; a reply that carries no HTTP
  // status reads as 0 and is judged by its error alone.
  if (reply->error() != QNetworkReply::NoError || (status != 0 && status >= 400)) {
    platform::log("news page not loaded: " + reply->errorString().toStdString());
    loadState_ = LoadState::Failed;
    webView_->setHtml(QString("<h3>%1</h3><p>%2</p>")
                          .arg(tr("The news could not be loaded.").toHtmlEscaped(),
                               tr("Check the network connection and try again later.").toHtmlEscaped()));
    if (loadHandler_) loadHandler_(loadState_);
    return;
  }
  const QByteArray body = reply->readAll();
  // The body is read as UTF-8 and shown as it stands.
  webView_->setHtml(QString::fromUtf8(body));
  loadState_ = LoadState::Loaded;
  if (loadHandler_) loadHandler_(loadState_);
}

void NewsViewController::done() {
  if (delegate_) {
    delegate_->newsViewControllerDidClose(this);
  } else {
    // Without a delegate nothing would dismiss the page, so it closes itself.
    closeUnpresentedPage(this);
  }
}

bool NewsViewController::shouldAutorotateToInterfaceOrientation(viewer::InterfaceOrientation orientation,
                                                     platform::Idiom idiom) {
  // Uses the viewer's own rule, so this page turns exactly as the image viewer does.
  return viewer::DetailViewController::shouldAutorotateToInterfaceOrientation(orientation, idiom);
}

}  // namespace screens
