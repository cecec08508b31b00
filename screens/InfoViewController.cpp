/*
 * Builds the information page: a titled page with a close control above a PageView showing the
 * disclaimer HTML read from the application's resources. Closing goes to the delegate when one is
 * set, otherwise the page closes itself.
 */
#include "screens/InfoViewController.h"

#include <QDialog>
#include <QVBoxLayout>

#include "platform/Files.h"
#include "platform/Resources.h"
#include "screens/PageView.h"
#include "viewer/DetailViewController.h"

namespace screens {

InfoViewController::InfoViewController(QWidget* parent) : QWidget(parent) {
  // layOutPage lays out the title and close control and returns the layout the page body is added
  // to; the close control calls done().
  auto* layout = layOutPage(this, tr("Information"), [this] { done(); });
  webView_ = new PageView(this);
  webView_->setObjectName("webView");
  layout->addWidget(webView_, 1);
  // Runs last, once webView_ exists, because it writes the page into it.
  viewDidLoad();
}

void InfoViewController::viewDidLoad() {
  // The page is self-contained: no base address, nothing relative resolves.
  QString html;
  // A missing resource or an unreadable file leaves html empty, so the page shows blank rather
  // than failing.
  if (const auto path = platform::pathForResource("disclaimer", "html")) {
    if (const auto bytes = platform::readFile(*path)) {
      html = QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size()));
    }
  }
  webView_->setHtml(html);
}

void InfoViewController::done() {
  if (delegate_) {
    delegate_->infoViewControllerDidClose(this);
  } else {
    // Without a delegate nothing would dismiss the page, so it closes itself.
    closeUnpresentedPage(this);
  }
}

bool InfoViewController::shouldAutorotateToInterfaceOrientation(viewer::InterfaceOrientation orientation,
                                                     platform::Idiom idiom) {
  // Uses the viewer's own rule, so this page turns exactly as the image viewer does.
  return viewer::DetailViewController::shouldAutorotateToInterfaceOrientation(orientation, idiom);
}

}  // namespace screens
