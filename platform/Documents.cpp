/*
 * Holds the one documents directory for the process. It is chosen on first use unless set earlier,
 * and is created on disk.
 */
#include "platform/Documents.h"

#include <QDir>
#include <QStandardPaths>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::string g_documents;  // process-wide: the one documents directory
}  // namespace

void setDocumentsDirectory(const std::string& path) {
  // Replaces any earlier choice, including one made lazily by documentsDirectory.
  const std::lock_guard lock(g_mutex);
  QString p = QDir(QString::fromStdString(path)).absolutePath();
  QDir().mkpath(p);
  g_documents = p.toStdString();
}

std::string documentsDirectory() {
  const std::lock_guard lock(g_mutex);
  if (g_documents.empty()) {
    QString p;
    // A set, non-empty environment variable wins; a relative value is made absolute against the
    // working directory at the first call.
    if (const char* env = std::getenv("TAVRIN_DOCUMENTS"); env && *env) {
      p = QString::fromLocal8Bit(env);
    } else {
      p = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
      // Used when Qt reports no writable application-data location.
      if (p.isEmpty()) p = QDir::homePath() + "/.local/share/Tavrin/Tavrin Viewer";
    }
    p = QDir(p).absolutePath();
    QDir().mkpath(p);
    g_documents = p.toStdString();
  }
  return g_documents;
}

std::string applicationVersion() { return TAVRIN_APP_VERSION; }

}  // namespace platform
