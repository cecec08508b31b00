/*
 * Builds and runs the settings dialog. It holds a list of archives, either DIMSE or DICOMweb, that
 * share one set of editing fields, next to the viewer, library and TLS settings. The DIMSE and
 * general fields round-trip through SettingsForm via form() and setForm(), and the web fields
 * through WebArchiveConfig via shownWebArchive(). shown_ indexes the archive whose values the
 * fields hold, and stashShownArchive copies the fields back into archives_ before a switch, add,
 * default change or save. Saving validates and writes through ArchivesForm. Both connection tests
 * run in the background and post their result back to the main thread.
 */
#include "screens/SettingsViewController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "pacs/DicomWeb.h"
#include "pacs/PacsConfig.h"
#include "pacs/Retrieval.h"
#include "pacs/SCU.h"
#include "platform/Threads.h"

namespace screens {

namespace {

// QSpinBox clamps any value outside this range, both when typed and when set by setValue.
QSpinBox* spinBox(QWidget* parent, int minimum, int maximum, const char* name) {
  auto* box = new QSpinBox(parent);
  box->setRange(minimum, maximum);
  box->setObjectName(name);
  return box;
}

QComboBox* choiceBox(QWidget* parent, const std::vector<Choice>& choices, const char* name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  // Each item carries its numeric choice value as data, so reading and selecting go by value and
  // not by item position.
  for (const auto& choice : choices) box->addItem(QObject::tr(choice.label), choice.value);
  return box;
}

// A value that is not among the choices selects the first item instead of leaving the box blank.
// For example, a query model of 5 shows "Patient Root", whose value is 0.
void selectValue(QComboBox* box, int value) {
  const int index = box->findData(value);
  box->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace

// The dialog is parented to the caller's top-level window and is modal to that window only.
// WA_DeleteOnClose frees it once it closes, so the returned pointer must not be kept beyond that.
SettingsViewController* SettingsViewController::present(QWidget* parent) {
  auto* page = new SettingsViewController(parent ? parent->window() : nullptr);
  page->setAttribute(Qt::WA_DeleteOnClose);
  page->setWindowModality(Qt::WindowModal);
  page->show();
  return page;
}

SettingsViewController::SettingsViewController(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Settings"));
  setObjectName("SettingsViewController");
  auto* layout = new QVBoxLayout(this);

  // archives_ must be filled before makeArchivesGroup connects buttons that use it, and before the
  // default archive is looked up at the end of the constructor.
  archives_ = ArchivesForm::load();
  layout->addWidget(makeArchivesGroup());
  auto* pacsGroup = new QGroupBox(tr("PACS"), this);
  pacsGroup_ = pacsGroup;
  auto* pacsForm = new QFormLayout(pacsGroup);
  serverAETitle_ = new QLineEdit(pacsGroup);
  serverAETitle_->setObjectName("DicomServerAETitle");
  serverAETitle_->setMaxLength(16);
  serverAddress_ = new QLineEdit(pacsGroup);
  serverAddress_->setObjectName("DicomServerIPAddress");
  serverPort_ = spinBox(pacsGroup, 1, 65535, "DicomServerPort");
  queryModel_ = choiceBox(pacsGroup, queryInformationModelChoices(), "DicomServerQueryInformationModel");
  dimseTimeout_ = spinBox(pacsGroup, 1, static_cast<int>(SettingsForm::kMaxDimseTimeout), "DimseTimeout");
  dimseTimeout_->setSuffix(tr(" s"));
  pacsForm->addRow(tr("AE title"), serverAETitle_);
  pacsForm->addRow(tr("Address"), serverAddress_);
  pacsForm->addRow(tr("Port"), serverPort_);
  pacsForm->addRow(tr("Query model"), queryModel_);
  pacsForm->addRow(tr("Network timeout"), dimseTimeout_);
  retrieveMethod_ = new QComboBox(pacsGroup);
  retrieveMethod_->setObjectName("RetrieveMethod");
  retrieveMethod_->addItem(tr("C-MOVE (the PACS connects back to this viewer)"), QString("C-MOVE"));
  retrieveMethod_->addItem(tr("C-GET (on this viewer's own connection)"), QString("C-GET"));
  retrieveMethod_->addItem(tr("Automatic (C-GET when the PACS offers it)"), QString("Automatic"));
  pacsForm->addRow(tr("Retrieval"), retrieveMethod_);
  auto* testRow = new QHBoxLayout;
  testButton_ = new QPushButton(tr("Test connection"), pacsGroup);
  testButton_->setObjectName("testConnection");
  connectionStatus_ = new QLabel(pacsGroup);
  connectionStatus_->setObjectName("connectionStatus");
  connectionStatus_->setWordWrap(true);
  testRow->addWidget(testButton_);
  testRow->addWidget(connectionStatus_, 1);
  pacsForm->addRow(testRow);
  layout->addWidget(pacsGroup);
  securityGroup_ = makeSecurityGroup();
  layout->addWidget(securityGroup_);
  layout->addWidget(makeWebGroup());

  auto* viewerGroup = new QGroupBox(tr("This viewer"), this);
  auto* viewerForm = new QFormLayout(viewerGroup);
  viewerAETitle_ = new QLineEdit(viewerGroup);
  viewerAETitle_->setObjectName("ViewerAETitle");
  viewerAETitle_->setMaxLength(16);
  viewerPort_ = spinBox(viewerGroup, 1, 65535, "ViewerPort");
  viewerForm->addRow(tr("AE title"), viewerAETitle_);
  viewerForm->addRow(tr("Port for incoming images"), viewerPort_);
  layout->addWidget(viewerGroup);

  auto* cacheGroup = new QGroupBox(tr("Library"), this);
  auto* cacheForm = new QFormLayout(cacheGroup);
  cacheSize_ = spinBox(cacheGroup, 1, static_cast<int>(SettingsForm::kMaxCacheSizeGiB), "CacheSize");
  cacheSize_->setSuffix(tr(" GiB"));
  cacheMode_ = choiceBox(cacheGroup, cacheModeChoices(), "CacheMode");
  restoreOnNextStart_ = new QCheckBox(tr("Restore all settings to their defaults at the next start"), cacheGroup);
  restoreOnNextStart_->setObjectName("RestoreOnNextStart");
  showNews_ = new QCheckBox(tr("Show the news page at start-up (fetched from the internet)"), cacheGroup);
  showNews_->setObjectName("ShowNews");
  cacheForm->addRow(tr("Cache size"), cacheSize_);
  cacheForm->addRow(tr("When the cache is full"), cacheMode_);
  cacheForm->addRow(showNews_);
  cacheForm->addRow(restoreOnNextStart_);
  layout->addWidget(cacheGroup);

  faults_ = new QLabel(this);
  faults_->setObjectName("faults");
  faults_->setWordWrap(true);
  faults_->setStyleSheet("color: #b00020;");
  faults_->hide();
  layout->addWidget(faults_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsViewController::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsViewController::reject);
  connect(testButton_, &QPushButton::clicked, this, [this] { testConnection(); });

  // The fields are filled from the stored settings first. shown_ then becomes the index of the
  // archive whose name matches the default name, or 0 when none matches.
  setForm(SettingsForm::load());
  shown_ = 0;
  // When several archives share the default name, the last of them is chosen.
  for (std::size_t i = 0; i < archives_.list.archives.size(); ++i)
    if (archives_.list.archives[i].name == archives_.list.defaultName) shown_ = i;
  refreshArchiveList();
  // The fields show the classic settings already, which hold the default.
  showArchive(shown_, archives_.list.archives[shown_].kind != pacs::ArchiveKind::Dimse);
}

QWidget* SettingsViewController::makeArchivesGroup() {
  auto* group = new QGroupBox(tr("Archives"), this);
  auto* form = new QFormLayout(group);
  archiveList_ = new QComboBox(group);
  archiveList_->setObjectName("archiveList");
  form->addRow(tr("Archive"), archiveList_);
  archiveName_ = new QLineEdit(group);
  archiveName_->setObjectName("ArchiveName");
  form->addRow(tr("Name"), archiveName_);
  auto* buttons = new QHBoxLayout;
  auto* addDimse = new QPushButton(tr("Add DIMSE archive"), group);
  addDimse->setObjectName("addDimseArchive");
  auto* addWeb = new QPushButton(tr("Add DICOMweb archive"), group);
  addWeb->setObjectName("addWebArchive");
  removeArchive_ = new QPushButton(tr("Remove"), group);
  removeArchive_->setObjectName("removeArchive");
  makeDefault_ = new QPushButton(tr("Make default"), group);
  makeDefault_->setObjectName("makeDefaultArchive");
  for (auto* b : {addDimse, addWeb, removeArchive_, makeDefault_}) buttons->addWidget(b);
  form->addRow(buttons);
  // activated fires only on a user's choice, so the index changes that showArchive and
  // refreshArchiveList make do not re-enter this handler.
  connect(archiveList_, &QComboBox::activated, this, [this](int index) { showArchive(static_cast<std::size_t>(index)); });
  // Stashes first, so edits to the shown archive survive. archives_.add returns the new archive's
  // index, which then becomes the shown one.
  const auto add = [this](pacs::ArchiveKind kind) {
    stashShownArchive();
    const std::size_t index = archives_.add(kind);
    refreshArchiveList();
    showArchive(index);
  };
  connect(addDimse, &QPushButton::clicked, this, [add] { add(pacs::ArchiveKind::Dimse); });
  connect(addWeb, &QPushButton::clicked, this, [add] { add(pacs::ArchiveKind::DicomWeb); });
  // When archives_.remove refuses, nothing changes. Otherwise the list is rebuilt and the first
  // archive is shown.
  connect(removeArchive_, &QPushButton::clicked, this, [this] {
    if (!archives_.remove(shown_)) return;
    refreshArchiveList();
    showArchive(0);
  });
  // Stashing first means a name that was just edited is the one that becomes the default name.
  connect(makeDefault_, &QPushButton::clicked, this, [this] {
    stashShownArchive();
    archives_.list.defaultName = archives_.list.archives[shown_].name;
    refreshArchiveList();
    showArchive(shown_);
  });
  return group;
}

QWidget* SettingsViewController::makeWebGroup() {
  auto* group = new QGroupBox(tr("DICOMweb"), this);
  webGroup_ = group;
  auto* form = new QFormLayout(group);
  webUrl_ = new QLineEdit(group);
  webUrl_->setObjectName("DicomWebURL");
  webUrl_->setPlaceholderText("https://pacs.example.org/dicom-web");
  form->addRow(tr("Address"), webUrl_);
  webAuthentication_ = new QComboBox(group);
  webAuthentication_->setObjectName("DicomWebAuthentication");
  webAuthentication_->addItem(tr("None"), static_cast<int>(pacs::WebAuthentication::None));
  webAuthentication_->addItem(tr("User name and password"), static_cast<int>(pacs::WebAuthentication::Basic));
  webAuthentication_->addItem(tr("Token"), static_cast<int>(pacs::WebAuthentication::Bearer));
  form->addRow(tr("Sign-in"), webAuthentication_);
  webUserName_ = new QLineEdit(group);
  webUserName_->setObjectName("DicomWebUserName");
  form->addRow(tr("User name"), webUserName_);
  // Secrets are typed, never shown.
  webPassword_ = new QLineEdit(group);
  webPassword_->setObjectName("DicomWebPassword");
  webPassword_->setEchoMode(QLineEdit::Password);
  form->addRow(tr("Password"), webPassword_);
  webToken_ = new QLineEdit(group);
  webToken_->setObjectName("DicomWebToken");
  webToken_->setEchoMode(QLineEdit::Password);
  form->addRow(tr("Token"), webToken_);
  webTrustedCertificates_ = fileField(group, "DicomWebTrustedCertificatesFile", tr("The archive's certificate or its CA"),
                                      form, tr("Trusted certificates"));
  webTimeout_ = spinBox(group, 1, 3600, "DicomWebTimeout");
  webTimeout_->setSuffix(tr(" s"));
  form->addRow(tr("Time limit"), webTimeout_);
  webAllowUnencrypted_ = new QCheckBox(tr("Allow unencrypted (plain http)"), group);
  webAllowUnencrypted_->setObjectName("DicomWebAllowUnencrypted");
  form->addRow(webAllowUnencrypted_);
  webWarning_ = new QLabel(tr("Without encryption, images, names and the password cross the network readable by "
                              "anyone on the way. Use this only inside a network you trust."),
                           group);
  webWarning_->setObjectName("unencryptedWarning");
  webWarning_->setWordWrap(true);
  webWarning_->setStyleSheet("color: #b00020;");
  form->addRow(webWarning_);
  auto* testRow = new QHBoxLayout;
  webTestButton_ = new QPushButton(tr("Test connection"), group);
  webTestButton_->setObjectName("testWebConnection");
  webStatus_ = new QLabel(group);
  webStatus_->setObjectName("webConnectionStatus");
  webStatus_->setWordWrap(true);
  testRow->addWidget(webTestButton_);
  testRow->addWidget(webStatus_, 1);
  form->addRow(testRow);
  // Both signals only refresh which fields are enabled and whether the warning shows. Disabled
  // fields keep their text.
  connect(webAuthentication_, &QComboBox::currentIndexChanged, this, [this] { updateWebFields(); });
  connect(webAllowUnencrypted_, &QCheckBox::toggled, this, [this] { updateWebFields(); });
  connect(webTestButton_, &QPushButton::clicked, this, [this] { testWebConnection(); });
  return group;
}

void SettingsViewController::updateWebFields() {
  // Basic alone enables user name and password, and Bearer alone enables the token. None disables
  // all three fields.
  const auto auth = static_cast<pacs::WebAuthentication>(webAuthentication_->currentData().toInt());
  webUserName_->setEnabled(auth == pacs::WebAuthentication::Basic);
  webPassword_->setEnabled(auth == pacs::WebAuthentication::Basic);
  webToken_->setEnabled(auth == pacs::WebAuthentication::Bearer);
  webWarning_->setVisible(webAllowUnencrypted_->isChecked());
}

// All fields are read whether enabled or not. URL, token and certificate path are trimmed, but
// user name and password are taken exactly as typed.
pacs::WebArchiveConfig SettingsViewController::shownWebArchive() const {
  pacs::WebArchiveConfig web;
  web.baseUrl = webUrl_->text().trimmed().toStdString();
  web.authentication = static_cast<pacs::WebAuthentication>(webAuthentication_->currentData().toInt());
  web.userName = webUserName_->text().toStdString();
  web.password = webPassword_->text().toStdString();
  web.token = webToken_->text().trimmed().toStdString();
  web.trustedCertificatesFile = webTrustedCertificates_->text().trimmed().toStdString();
  web.timeoutSeconds = webTimeout_->value();
  web.allowUnencrypted = webAllowUnencrypted_->isChecked();
  return web;
}

// Does nothing when shown_ is out of range. If the shown archive was the default, the default name
// follows its new name, so renaming keeps it the default. Only the half that matches the archive's
// kind is overwritten; the other half keeps what it held.
void SettingsViewController::stashShownArchive() {
  if (shown_ >= archives_.list.archives.size()) return;
  auto& archive = archives_.list.archives[shown_];
  const std::string name = archiveName_->text().trimmed().toStdString();
  if (archives_.list.defaultName == archive.name) archives_.list.defaultName = name;
  archive.name = name;
  if (archive.kind == pacs::ArchiveKind::DicomWeb) archive.web = shownWebArchive();
  else archive.dimse = ArchivesForm::dimseOf(form());
}

// The blocker keeps the clear-and-refill from emitting index signals. Each label is the name, two
// spaces and the kind in parentheses, with ", default" added for the default archive.
void SettingsViewController::refreshArchiveList() {
  const QSignalBlocker quiet(archiveList_);
  archiveList_->clear();
  for (const auto& archive : archives_.list.archives) {
    QString label = QString::fromStdString(archive.name) + "  (" + pacs::kindName(archive.kind) + ")";
    if (archive.name == archives_.list.defaultName) label += tr(", default");
    archiveList_->addItem(label);
  }
}

// An out-of-range index is ignored. With fill false, only the list, the group visibility, the
// buttons and the status labels change, and the fields keep their text. The constructor relies on
// this for a DIMSE default archive, because the fields already hold the stored settings.
void SettingsViewController::showArchive(std::size_t index, bool fill) {
  if (index >= archives_.list.archives.size()) return;
  // Stashing before the refresh makes a renamed archive appear under its new name in the rebuilt
  // list.
  if (index != shown_) stashShownArchive();
  refreshArchiveList();
  shown_ = index;
  archiveList_->setCurrentIndex(static_cast<int>(index));
  const auto& archive = archives_.list.archives[index];
  archiveName_->setText(QString::fromStdString(archive.name));
  const bool web = archive.kind == pacs::ArchiveKind::DicomWeb;
  pacsGroup_->setVisible(!web);
  securityGroup_->setVisible(!web);
  webGroup_->setVisible(web);
  // The default archive cannot be made default again, and the only remaining archive cannot be
  // removed.
  makeDefault_->setEnabled(archive.name != archives_.list.defaultName);
  removeArchive_->setEnabled(archives_.list.archives.size() > 1);
  webStatus_->clear();
  connectionStatus_->clear();
  if (!fill) return;
  if (web) {
    webUrl_->setText(QString::fromStdString(archive.web.baseUrl));
    webAuthentication_->setCurrentIndex(webAuthentication_->findData(static_cast<int>(archive.web.authentication)));
    webUserName_->setText(QString::fromStdString(archive.web.userName));
    webPassword_->setText(QString::fromStdString(archive.web.password));
    webToken_->setText(QString::fromStdString(archive.web.token));
    webTrustedCertificates_->setText(QString::fromStdString(archive.web.trustedCertificatesFile));
    webTimeout_->setValue(archive.web.timeoutSeconds);
    webAllowUnencrypted_->setChecked(archive.web.allowUnencrypted);
    updateWebFields();
  } else {
    // Starts from the current form, so every value that showDimse does not set keeps what the
    // fields show.
    SettingsForm f = form();
    ArchivesForm::showDimse(archive.dimse, f);
    setForm(f);
  }
}

// Declared const, but it stashes the fields first, so the returned copy includes unsaved edits to
// the shown archive.
ArchivesForm SettingsViewController::archives() const {
  auto* self = const_cast<SettingsViewController*>(this);
  self->stashShownArchive();
  return archives_;
}

// An address fault is shown at once, without any network call.
void SettingsViewController::testWebConnection() {
  const pacs::WebArchiveConfig web = shownWebArchive();
  if (const std::string fault = pacs::webAddressFault(web); !fault.empty()) {
    webStatus_->setStyleSheet("color: #b00020;");
    webStatus_->setText(QString::fromStdString(fault));
    return;
  }
  webTestButton_->setEnabled(false);
  webStatus_->setStyleSheet(QString());
  webStatus_->setText(tr("Testing..."));
  // Each test increments testGeneration_. A result is dropped when its generation is no longer
  // current or when the dialog is gone, which the QPointer shows as null. The counter is shared
  // with the DIMSE test, so starting either test makes the other's pending result stale.
  const int generation = ++testGeneration_;
  const QPointer<SettingsViewController> self(this);
  // The config is captured by value, so the background task never reads widgets. Widgets are
  // touched only in the callback on the main thread.
  platform::runInBackground([self, web, generation] {
    const pacs::Outcome outcome = pacs::DicomWebSearch(web).test();
    platform::runOnMainThread([self, generation, outcome] {
      if (!self || generation != self->testGeneration_) return;
      self->webTestButton_->setEnabled(true);
      self->webStatus_->setStyleSheet(outcome ? "color: #1b7f2a;" : "color: #b00020;");
      self->webStatus_->setText(outcome ? tr("The archive answered.") : QString::fromStdString(outcome.message));
    });
  });
}

SettingsViewController::~SettingsViewController() = default;

// Adds a line edit and a Choose button whose object name is name + "Chooser"; updateTlsFields
// finds the TLS buttons by these names. The file dialog opens at the field's current text, and
// cancelling it returns an empty path, which leaves the field unchanged.
QLineEdit* SettingsViewController::fileField(QWidget* parent, const char* name, const QString& title,
                                             QFormLayout* form, const QString& label) {
  auto* row = new QHBoxLayout;
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  auto* choose = new QPushButton(tr("Choose..."), parent);
  choose->setObjectName(QString(name) + "Chooser");
  row->addWidget(field, 1);
  row->addWidget(choose);
  form->addRow(label, row);
  connect(choose, &QPushButton::clicked, this, [this, field, title] {
    const QString path = QFileDialog::getOpenFileName(this, title, field->text(),
                                                      tr("PEM files (*.pem *.crt *.key);;All files (*)"));
    if (!path.isEmpty()) field->setText(path);
  });
  return field;
}

// Toggling UseTLS enables or disables the TLS fields. setForm also calls updateTlsFields, because
// setChecked with an unchanged value emits no toggled signal.
QWidget* SettingsViewController::makeSecurityGroup() {
  auto* group = new QGroupBox(tr("Encryption (DICOM over TLS)"), this);
  auto* form = new QFormLayout(group);
  useTls_ = new QCheckBox(tr("Use TLS for every connection to the PACS"), group);
  useTls_->setObjectName("UseTLS");
  form->addRow(useTls_);
  tlsPrivateKeyFile_ = fileField(group, "TLSPrivateKeyFile", tr("This viewer's private key"), form, tr("Private key"));
  tlsCertificateFile_ = fileField(group, "TLSCertificateFile", tr("This viewer's certificate"), form, tr("Certificate"));
  tlsTrustedCertificatesFile_ = fileField(group, "TLSTrustedCertificatesFile",
                                          tr("The PACS's certificate or its CA"), form, tr("Trusted certificates"));
  tlsVerifyPeer_ = new QCheckBox(tr("Check the PACS's certificate"), group);
  tlsVerifyPeer_->setObjectName("TLSVerifyPeer");
  form->addRow(tlsVerifyPeer_);
  connect(useTls_, &QCheckBox::toggled, this, [this] { updateTlsFields(); });
  return group;
}

void SettingsViewController::updateTlsFields() {
  const bool on = useTls_->isChecked();
  // Disabling keeps the values, and form() still reads them, but validate checks the files only
  // while TLS is on.
  for (QWidget* w : {static_cast<QWidget*>(tlsPrivateKeyFile_), static_cast<QWidget*>(tlsCertificateFile_),
                     static_cast<QWidget*>(tlsTrustedCertificatesFile_), static_cast<QWidget*>(tlsVerifyPeer_)})
    w->setEnabled(on);
  for (const char* name : {"TLSPrivateKeyFileChooser", "TLSCertificateFileChooser", "TLSTrustedCertificatesFileChooser"})
    if (auto* b = findChild<QPushButton*>(name)) b->setEnabled(on);
}

// Text values are trimmed here, so validation, save and the connection test see them without
// surrounding spaces. Numbers come from spin boxes and are already within their ranges.
SettingsForm SettingsViewController::form() const {
  SettingsForm f;
  f.viewerAETitle = viewerAETitle_->text().trimmed().toStdString();
  f.viewerPort = viewerPort_->value();
  f.serverAETitle = serverAETitle_->text().trimmed().toStdString();
  f.serverAddress = serverAddress_->text().trimmed().toStdString();
  f.serverPort = serverPort_->value();
  f.queryInformationModel = queryModel_->currentData().toInt();
  f.cacheSizeGiB = cacheSize_->value();
  f.cacheMode = cacheMode_->currentData().toInt();
  f.restoreOnNextStart = restoreOnNextStart_->isChecked();
  f.dimseTimeout = dimseTimeout_->value();
  f.retrieveMethod = retrieveMethod_->currentData().toString().toStdString();
  f.useTls = useTls_->isChecked();
  f.tlsPrivateKeyFile = tlsPrivateKeyFile_->text().trimmed().toStdString();
  f.tlsCertificateFile = tlsCertificateFile_->text().trimmed().toStdString();
  f.tlsTrustedCertificatesFile = tlsTrustedCertificatesFile_->text().trimmed().toStdString();
  f.tlsVerifyPeer = tlsVerifyPeer_->isChecked();
  f.showNews = showNews_->isChecked();
  return f;
}

// Values are narrowed to int and then clamped by the spin boxes; a stored port of 0 shows as 1. A
// retrieve method that is not listed shows the first item, C-MOVE.
void SettingsViewController::setForm(const SettingsForm& f) {
  viewerAETitle_->setText(QString::fromStdString(f.viewerAETitle));
  viewerPort_->setValue(static_cast<int>(f.viewerPort));
  serverAETitle_->setText(QString::fromStdString(f.serverAETitle));
  serverAddress_->setText(QString::fromStdString(f.serverAddress));
  serverPort_->setValue(static_cast<int>(f.serverPort));
  selectValue(queryModel_, f.queryInformationModel);
  cacheSize_->setValue(static_cast<int>(f.cacheSizeGiB));
  selectValue(cacheMode_, f.cacheMode);
  restoreOnNextStart_->setChecked(f.restoreOnNextStart);
  dimseTimeout_->setValue(static_cast<int>(f.dimseTimeout));
  const int method = retrieveMethod_->findData(QString::fromStdString(f.retrieveMethod));
  retrieveMethod_->setCurrentIndex(method >= 0 ? method : 0);
  useTls_->setChecked(f.useTls);
  tlsPrivateKeyFile_->setText(QString::fromStdString(f.tlsPrivateKeyFile));
  tlsCertificateFile_->setText(QString::fromStdString(f.tlsCertificateFile));
  tlsTrustedCertificatesFile_->setText(QString::fromStdString(f.tlsTrustedCertificatesFile));
  tlsVerifyPeer_->setChecked(f.tlsVerifyPeer);
  showNews_->setChecked(f.showNews);
  updateTlsFields();
}

// Stashes first, so edits to the shown archive are both validated and written. Each fault message
// goes on its own line in the faults label.
bool SettingsViewController::save() {
  stashShownArchive();
  // The PACS fields show the shown archive; the classic keys take the default one.
  const SettingsForm f = form();
  const auto faults = archives_.faultsOf(f);
  if (!faults.empty()) {
    QStringList lines;
    for (const auto& fault : faults) lines << QString::fromStdString(fault);
    faults_->setText(lines.join('\n'));
    faults_->show();
    return false;
  }
  faults_->hide();
  // A failed write gets its own message. On either failure the dialog stays open with its edits.
  if (!archives_.save(f)) {
    faults_->setText(tr("The settings could not be written."));
    faults_->show();
    return false;
  }
  return true;
}

// Only a successful save closes the dialog. Cancel goes to reject, which writes nothing.
void SettingsViewController::accept() {
  if (save()) QDialog::accept();
}

// Checks only the two AE titles and the address, and reports the first fault found. The echo uses
// a config built from the current fields rather than from the stored settings, so unsaved edits
// are what gets tested.
void SettingsViewController::testConnection() {
  const SettingsForm f = form();
  std::vector<std::string> faults;
  if (!isValidAETitle(f.serverAETitle)) faults.push_back("The PACS AE title is not valid.");
  if (!isValidAETitle(f.viewerAETitle)) faults.push_back("The viewer's AE title is not valid.");
  if (!isValidHostAddress(f.serverAddress)) faults.push_back("The PACS address is not valid.");
  if (!faults.empty()) {
    connectionTested(false, QString::fromStdString(faults.front()));
    return;
  }
  testing_ = true;
  testButton_->setEnabled(false);
  connectionStatus_->setStyleSheet(QString());
  connectionStatus_->setText(tr("Testing..."));
  const int generation = ++testGeneration_;
  const QPointer<SettingsViewController> self(this);
  // The form is copied into the task, so the SCU is built and the echo runs off the main thread.
  platform::runInBackground([self, f, generation] {
    pacs::SCU scu(pacs::pacsConfigFrom(f.pacsValues()));
    const pacs::Outcome outcome = scu.echo();
    platform::runOnMainThread([self, generation, outcome] {
      if (self && generation == self->testGeneration_)
        self->connectionTested(outcome.ok(), QString::fromStdString(outcome.message));
    });
  });
}

// Clears the testing flag and re-enables the button. A failure without a message is shown as "No
// answer.".
void SettingsViewController::connectionTested(bool ok, const QString& message) {
  testing_ = false;
  testButton_->setEnabled(true);
  connectionStatus_->setStyleSheet(ok ? "color: #1b7f2a;" : "color: #b00020;");
  connectionStatus_->setText(ok ? tr("The PACS answered.") : (message.isEmpty() ? tr("No answer.") : message));
}

}  // namespace screens
