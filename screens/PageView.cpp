#include "screens/PageView.h"

#include <QDialog>

#include <QDesktopServices>

namespace screens {

PageView::PageView(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    const QUrl target = baseURL_.isValid() ? baseURL_.resolved(link) : link;
    if (target.scheme() == "http" || target.scheme() == "https" || target.scheme() == "mailto") {
      QDesktopServices::openUrl(target);
    }
  });
}

QVariant PageView::loadResource(int, const QUrl&) { return {}; }

void closeUnpresentedPage(QWidget* page) {
  if (auto* dialog = qobject_cast<QDialog*>(page->window())) {
    dialog->close();
  } else if (page->isWindow()) {
    page->close();
  }
}

}  // namespace screens
