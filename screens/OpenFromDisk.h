#pragma once
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "import/DiskImport.h"
#include "import/DiskScan.h"

class QAbstractItemView;
class QLabel;
class QProgressDialog;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace screens {

class PatientsViewController;

// What was found on disk, for choosing the series to import: patient, birth
// date, date, description, modality and images of each series, with the
// files left out counted by reason. A series the library holds already
// cannot be chosen again; it offers "Open" instead.
class FoundSeriesDialog : public QDialog {
 public:
  enum Column { Patient, BirthDate, Date, Description, Modality, Images, Status, SeriesNumber, ColumnCount };

  // known tells whether a series (by UID) is in the library or on its way.
  FoundSeriesDialog(const import::ScanResult& scan, const std::function<bool(const std::string&)>& known,
                    QWidget* parent);

  // Indices into the scan's series of the rows ticked.
  std::vector<std::size_t> chosen() const;
  // Told with the UID of a known series whose "Open" was pressed.
  void setOpenHandler(std::function<void(const std::string&)> handler) { openHandler_ = std::move(handler); }

  QTableWidget* table() const { return table_; }
  QPushButton* importButton() const { return importButton_; }
  QLabel* skippedLabel() const { return skipped_; }

 private:
  void fillRow(int row, const import::FoundSeries& series, bool known);
  void updateImportButton();

  QTableWidget* table_;
  QLabel* skipped_;
  QPushButton* importButton_;
  std::function<void(const std::string&)> openHandler_;
};

// "Open…" (a folder, a DICOMDIR or an archive) and drag and drop of files
// and folders onto the library list: scans on a worker with progress and
// Cancel, shows what was found, then copies the chosen series into the
// library and hands them to the transfer queue, where they import like a
// series from a PACS. One scan or copy at a time; the worker is stopped and
// joined when the object goes.
class OpenFromDisk : public QObject {
 public:
  explicit OpenFromDisk(PatientsViewController* list);
  ~OpenFromDisk() override;

  QToolButton* openButton() const { return openButton_; }
  // Accepts drops of local files and folders on the view.
  void installDropTarget(QAbstractItemView* view);

  // Starts the scan of the paths; false while an earlier scan, its chooser
  // or its copy is still under way. Without chooseSeries every CT and MR
  // series found is imported (the paths named on the command line).
  bool open(std::vector<std::string> paths, bool chooseSeries = true);

  // The end of an open without the chooser: the series found (by UID, in
  // the order found; those the library held already included) or, when
  // none could be handed over, why.
  struct Opened {
    std::vector<std::string> uids;
    QString problem;
  };
  void setOpenedHandler(std::function<void(const Opened&)> handler) { openedHandler_ = std::move(handler); }
  bool isBusy() const;

  // The chooser while it is shown, the progress while a worker runs.
  FoundSeriesDialog* chooser() const { return chooser_; }
  QProgressDialog* progressDialog() const;
  // Stops the running scan or copy (the progress dialog's Cancel).
  void cancel();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void chooseFolder();
  void chooseFile();
  void scanFinished(std::shared_ptr<import::ScanResult> scan);
  void importChosen(const std::shared_ptr<import::ScanResult>& scan, const std::vector<std::size_t>& rows);
  void importFinished(const std::vector<import::DiskImport::SeriesResult>& results);
  void showProgress(const QString& label);
  void postProgress(int done, int total);  // worker thread
  void showProgressValue();                // main thread
  void endWork();
  void openStoredSeries(const std::string& uid);
  bool isKnown(const std::string& uid) const;
  void showMessage(const QString& title, const QString& text);
  void reportOpened(Opened opened);

  PatientsViewController* list_;
  QToolButton* openButton_;
  QPointer<QProgressDialog> progress_;
  QPointer<FoundSeriesDialog> chooser_;
  QString progressLabel_;
  bool busy_ = false;
  bool choose_ = true;
  std::vector<std::string> knownFound_;  // found without the chooser, in the library already
  std::function<void(const Opened&)> openedHandler_;
  std::atomic<int> done_{0}, total_{0};
  std::atomic<bool> progressPosted_{false};
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace screens
