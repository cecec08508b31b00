#pragma once
// What tavrin-viewer's command line names: a stored Series Instance UID is
// shown at once; folders, DICOMDIR files and archives are read as Open…
// reads them, every CT and MR series found is imported (those the library
// holds already are not imported again), and the first of them is shown
// once its import completes.
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace model {
class Series;
}

namespace screens {

class PatientsViewController;

class CommandLineOpening : public QObject {
 public:
  // What one argument names: a stored series (by its UID) comes first, then
  // a file or folder.
  enum class Kind { StoredSeries, Path, Nothing };
  static Kind kindOf(const std::string& argument, const std::function<bool(const std::string&)>& isStoredSeries);

  explicit CommandLineOpening(PatientsViewController* list);

  // Opens the arguments. `finished` is told once, when the series to show
  // is shown (an empty problem) or when nothing can be shown (why).
  void open(const QStringList& arguments, std::function<void(const QString& problem)> finished);

 private:
  void waitFor(std::vector<std::string> uids);
  void poll();
  bool show(const std::shared_ptr<model::Series>& series);
  void finish(const QString& problem);

  PatientsViewController* list_;
  QTimer poll_;
  std::string waiting_;  // the UID of the series to show once imported
  std::function<void(const QString&)> finished_;
};

}  // namespace screens
