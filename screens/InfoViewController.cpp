#include "screens/InfoViewController.h"

#include <QDialog>
#include <QLabel>
#include <QToolBar>
#include <QVBoxLayout>

#include "platform/Files.h"
#include "platform/Resources.h"
#include "screens/PageView.h"
#include "viewer/DetailViewController.h"

namespace screens {

InfoViewController::InfoViewController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Information"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QToolBar(this);
  auto* title = new QLabel(tr("Information"), bar);
  title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  title->setAlignment(Qt::AlignCenter);
  bar->addWidget(title);
  auto* doneAction = bar->addAction(tr("Done"));
  doneAction->setObjectName("done");
  connect(doneAction, &QAction::triggered, this, [this] { done(); });
  layout->addWidget(bar);
  webView_ = new PageView(this);
  webView_->setObjectName("webView");
  layout->addWidget(webView_, 1);
  viewDidLoad();
}

void InfoViewController::viewDidLoad() {
  // The page is self-contained: no base address, nothing relative resolves.
  QString html;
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
    closeUnpresentedPage(this);
  }
}

bool InfoViewController::shouldAutorotateToInterfaceOrientation(viewer::InterfaceOrientation orientation,
                                                     platform::Idiom idiom) {
  return viewer::DetailViewController::shouldAutorotateToInterfaceOrientation(orientation, idiom);
}

}  // namespace screens
