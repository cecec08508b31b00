#pragma once
#include <QDialog>
#include <QPointer>

#include "screens/ArchivesForm.h"
#include "screens/SettingsForm.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace screens {

// The settings page: the PACS connection, the retrieval method, TLS, the
// viewer's own AE title and port, the cache limit, the network timeout, the
// news page at start-up and the reset at next start, with a "Test connection" button that sends a
// C-ECHO to the PACS with what the page shows.
class SettingsViewController : public QDialog {
 public:
  // Opens the page as a window-modal dialog over parent; it deletes itself
  // when closed. Returns at once.
  static SettingsViewController* present(QWidget* parent);

  explicit SettingsViewController(QWidget* parent = nullptr);
  ~SettingsViewController() override;

  // The values as the page shows them now.
  SettingsForm form() const;
  void setForm(const SettingsForm& form);
  // Validates and saves; on a fault it shows the messages and keeps the
  // page open. Returns whether the values were saved.
  bool save();
  // Sends a C-ECHO with the values on the page (saved or not) on a
  // background thread; the outcome appears in connectionStatus().
  void testConnection();
  bool isTestingConnection() const { return testing_; }

  // The archives as the page holds them (the shown one included).
  ArchivesForm archives() const;
  // Shows the archive at that place of the list.
  void showArchive(std::size_t index, bool fill = true);
  // Sends a DICOMweb query of one study with what the page shows for the
  // shown web archive; the outcome appears in webConnectionStatus().
  void testWebConnection();
  QLabel* webConnectionStatus() const { return webStatus_; }

  QLabel* connectionStatus() const { return connectionStatus_; }
  QLabel* faultsLabel() const { return faults_; }
  QPushButton* testConnectionButton() const { return testButton_; }

  void accept() override;

 private:
  void connectionTested(bool ok, const QString& message);
  QWidget* makeSecurityGroup();
  // A file path field with a button that opens a file chooser.
  QLineEdit* fileField(QWidget* parent, const char* name, const QString& title, QFormLayout* form,
                       const QString& label);
  void updateTlsFields();
  QWidget* makeArchivesGroup();
  QWidget* makeWebGroup();
  // Keeps what the page shows of the shown archive in archives_.
  void stashShownArchive();
  void refreshArchiveList();
  void updateWebFields();
  pacs::WebArchiveConfig shownWebArchive() const;

  QLineEdit* viewerAETitle_ = nullptr;
  QSpinBox* viewerPort_ = nullptr;
  QLineEdit* serverAETitle_ = nullptr;
  QLineEdit* serverAddress_ = nullptr;
  QSpinBox* serverPort_ = nullptr;
  QComboBox* queryModel_ = nullptr;
  QSpinBox* cacheSize_ = nullptr;
  QComboBox* cacheMode_ = nullptr;
  QSpinBox* dimseTimeout_ = nullptr;
  QCheckBox* restoreOnNextStart_ = nullptr;
  QCheckBox* showNews_ = nullptr;
  QComboBox* retrieveMethod_ = nullptr;
  QCheckBox* useTls_ = nullptr;
  QLineEdit* tlsPrivateKeyFile_ = nullptr;
  QLineEdit* tlsCertificateFile_ = nullptr;
  QLineEdit* tlsTrustedCertificatesFile_ = nullptr;
  QCheckBox* tlsVerifyPeer_ = nullptr;
  ArchivesForm archives_;
  std::size_t shown_ = 0;
  QComboBox* archiveList_ = nullptr;
  QLineEdit* archiveName_ = nullptr;
  QPushButton* makeDefault_ = nullptr;
  QPushButton* removeArchive_ = nullptr;
  QWidget* pacsGroup_ = nullptr;
  QWidget* securityGroup_ = nullptr;
  QWidget* webGroup_ = nullptr;
  QLineEdit* webUrl_ = nullptr;
  QComboBox* webAuthentication_ = nullptr;
  QLineEdit* webUserName_ = nullptr;
  QLineEdit* webPassword_ = nullptr;
  QLineEdit* webToken_ = nullptr;
  QLineEdit* webTrustedCertificates_ = nullptr;
  QSpinBox* webTimeout_ = nullptr;
  QCheckBox* webAllowUnencrypted_ = nullptr;
  QLabel* webWarning_ = nullptr;
  QPushButton* webTestButton_ = nullptr;
  QLabel* webStatus_ = nullptr;
  QPushButton* testButton_ = nullptr;
  QLabel* connectionStatus_ = nullptr;
  QLabel* faults_ = nullptr;
  bool testing_ = false;
  // Identifies the newest test, so that a late answer of an older one is dropped.
  int testGeneration_ = 0;
};

}  // namespace screens
