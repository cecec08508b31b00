#pragma once
#include <QTextBrowser>
#include <functional>

class QVBoxLayout;

namespace screens {

// The HTML view of the information and news pages. A page is shown as it
// stands: it pulls in no further resources (a page from the network must not
// make us read local files), and links open in the desktop's browser.
class PageView : public QTextBrowser {
 public:
  explicit PageView(QWidget* parent = nullptr);
  // The address that relative links of the page resolve against.
  void setBaseURL(const QUrl& url) { baseURL_ = url; }

  QVariant loadResource(int type, const QUrl& name) override;

 private:
  QUrl baseURL_;
};

// Lays out a page: a bar with its title and a "Done" action (object name
// "done") calling done, above the content that the caller adds to the
// returned layout.
QVBoxLayout* layOutPage(QWidget* page, const QString& title, std::function<void()> done);

// Closes a page shown without a presenter: its own dialog, never a main window.
void closeUnpresentedPage(QWidget* page);

}  // namespace screens
