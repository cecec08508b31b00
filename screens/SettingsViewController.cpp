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

#include "pacs/PacsConfig.h"
#include "pacs/Retrieval.h"
#include "pacs/SCU.h"
#include "platform/Threads.h"

namespace screens {

namespace {

QSpinBox* spinBox(QWidget* parent, int minimum, int maximum, const char* name) {
  auto* box = new QSpinBox(parent);
  box->setRange(minimum, maximum);
  box->setObjectName(name);
  return box;
}

QComboBox* choiceBox(QWidget* parent, const std::vector<Choice>& choices, const char* name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  for (const auto& choice : choices) box->addItem(QObject::tr(choice.label), choice.value);
  return box;
}

void selectValue(QComboBox* box, int value) {
  const int index = box->findData(value);
  box->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace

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

  auto* pacsGroup = new QGroupBox(tr("PACS"), this);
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
  layout->addWidget(makeSecurityGroup());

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

  setForm(SettingsForm::load());
}

SettingsViewController::~SettingsViewController() = default;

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
  for (QWidget* w : {static_cast<QWidget*>(tlsPrivateKeyFile_), static_cast<QWidget*>(tlsCertificateFile_),
                     static_cast<QWidget*>(tlsTrustedCertificatesFile_), static_cast<QWidget*>(tlsVerifyPeer_)})
    w->setEnabled(on);
  for (const char* name : {"TLSPrivateKeyFileChooser", "TLSCertificateFileChooser", "TLSTrustedCertificatesFileChooser"})
    if (auto* b = findChild<QPushButton*>(name)) b->setEnabled(on);
}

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

bool SettingsViewController::save() {
  const SettingsForm f = form();
  const auto faults = f.validate();
  if (!faults.empty()) {
    QStringList lines;
    for (const auto& fault : faults) lines << QString::fromStdString(fault);
    faults_->setText(lines.join('\n'));
    faults_->show();
    return false;
  }
  faults_->hide();
  if (!f.save()) {
    faults_->setText(tr("The settings could not be written."));
    faults_->show();
    return false;
  }
  return true;
}

void SettingsViewController::accept() {
  if (save()) QDialog::accept();
}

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
  platform::runInBackground([self, f, generation] {
    pacs::SCU scu(pacs::pacsConfigFrom(f.pacsValues()));
    const pacs::Outcome outcome = scu.echo();
    platform::runOnMainThread([self, generation, outcome] {
      if (self && generation == self->testGeneration_)
        self->connectionTested(outcome.ok(), QString::fromStdString(outcome.message));
    });
  });
}

void SettingsViewController::connectionTested(bool ok, const QString& message) {
  testing_ = false;
  testButton_->setEnabled(true);
  connectionStatus_->setStyleSheet(ok ? "color: #1b7f2a;" : "color: #b00020;");
  connectionStatus_->setText(ok ? tr("The PACS answered.") : (message.isEmpty() ? tr("No answer.") : message));
}

}  // namespace screens
