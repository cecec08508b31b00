#pragma once
#include <functional>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <memory>

#include "platform/Idiom.h"
#include "screens/ScreenDelegates.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTextBrowser;

namespace model {
class ManagedObjectContext;
}
namespace viewer {
enum class InterfaceOrientation;
}

namespace screens {

// The news page: the project's news web page, fetched anew at every showing.
class NewsViewController : public QWidget {
 public:
  // Where the news live, over TLS; TAVRIN_NEWS_URL replaces it (tests point
  // it at a server on loopback).
  static constexpr const char* kNewsAddress = "https://news.tavrin-viewer.org/news.html";
  static QUrl newsURL();

  explicit NewsViewController(QWidget* parent = nullptr);
  ~NewsViewController() override;
  void setDelegate(NewsViewControllerDelegate* delegate) { delegate_ = delegate; }
  NewsViewControllerDelegate* delegate() const { return delegate_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) { context_ = std::move(context); }

  QTextBrowser* webView() const { return webView_; }
  void done();
  // Every orientation but upside-down portrait on a phone; all on a tablet.
  static bool shouldAutorotateToInterfaceOrientation(viewer::InterfaceOrientation orientation,
                                                     platform::Idiom idiom = platform::idiom());

  enum class LoadState { Loading, Loaded, Failed };
  LoadState loadState() const { return loadState_; }
  // Told once the page has loaded or failed to.
  void setLoadHandler(std::function<void(LoadState)> handler) { loadHandler_ = std::move(handler); }

 private:
  void viewDidLoad();
  void didFinishLoad(QNetworkReply* reply);

  QTextBrowser* webView_ = nullptr;
  NewsViewControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> context_;
  QNetworkAccessManager* network_ = nullptr;
  QPointer<QNetworkReply> reply_;
  LoadState loadState_ = LoadState::Loading;
  std::function<void(LoadState)> loadHandler_;
};

}  // namespace screens
