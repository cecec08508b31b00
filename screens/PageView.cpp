/*
 * Builds the page viewer and its frame. PageView answers every resource request with nothing, so
 * the HTML shows as it stands, and hands a clicked link, resolved against the base address, to the
 * desktop only for the web and mail schemes. layOutPage puts a title bar with a Done action above
 * the caller's content, and closeUnpresentedPage closes the page's dialog or its own top-level
 * window.
 */
#include "screens/PageView.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QToolBar>
#include <QVBoxLayout>

namespace screens {

PageView::PageView(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    // Without a valid base a relative link keeps no scheme, so the check below opens nothing for
    // it.
    const QUrl target = baseURL_.isValid() ? baseURL_.resolved(link) : link;
    if (target.scheme() == "http" || target.scheme() == "https" || target.scheme() == "mailto") {
      QDesktopServices::openUrl(target);
    }
  });
}

// An empty answer for every type and name keeps images and style sheets from loading.
QVariant PageView::loadResource(int, const QUrl&) { return {}; }

QVBoxLayout* layOutPage(QWidget* page, const QString& title, std::function<void()> done) {
  page->setWindowTitle(title);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QToolBar(page);
  auto* label = new QLabel(title, bar);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  label->setAlignment(Qt::AlignCenter);
  bar->addWidget(label);
  auto* doneAction = bar->addAction(QObject::tr("Done"));
  doneAction->setObjectName("done");
  QObject::connect(doneAction, &QAction::triggered, page, std::move(done));
  layout->addWidget(bar);
  return layout;
}

void closeUnpresentedPage(QWidget* page) {
  if (auto* dialog = qobject_cast<QDialog*>(page->window())) {
    dialog->close();
  } else if (page->isWindow()) {
    page->close();
  }
}

}  // namespace screens
