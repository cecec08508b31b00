/*
 * Reads, checks and writes the viewer's archives, kept as a compact JSON array under one settings
 * key and the default's name under another. load parses the array, drops blank and repeated names,
 * and makes sure there is at least one archive and a default that exists. It then replaces the
 * default's values with the live settings: the classic PACS keys for a DIMSE default, the
 * "Archive…" override keys for a DICOMweb default. store writes every archive back and also copies
 * a default DIMSE archive into the classic keys, so both places agree. migrateArchiveSettings
 * writes only names and kinds, once, when no list exists yet.
 */
#include "pacs/Archives.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>
#include <set>

#include "platform/UserDefaults.h"

namespace pacs {

namespace {

constexpr const char* kArchivesKey = "Archives";
constexpr const char* kDefaultArchiveKey = "DefaultArchive";

// The settings of a DIMSE archive, by the classic keys; the viewer's own
// title and port are the same for every archive.
const char* const kDimseKeys[] = {
    "DicomServerAETitle", "DicomServerIPAddress", "DicomServerPort", "DicomServerQueryInformationModel",
    "DimseTimeout", "RetrieveMethod", "UseTLS", "TLSPrivateKeyFile", "TLSCertificateFile",
    "TLSTrustedCertificatesFile", "TLSVerifyPeer",
};

bool isViewerKey(const std::string& key) { return key == "ViewerAETitle" || key == "ViewerPort"; }

// Every enumerator has a case; the return after the switch gives "None" both for None and for any
// value outside the enum.
const char* authenticationName(WebAuthentication a) {
  switch (a) {
    case WebAuthentication::Basic: return "Basic";
    case WebAuthentication::Bearer: return "Bearer";
    case WebAuthentication::None: break;
  }
  return "None";
}

// Exact, case-sensitive match on the stored spelling; anything else, an absent key included, falls
// back to None. authenticationGiven is the lenient reader for typed input.
WebAuthentication authenticationNamed(const QString& name) {
  if (name == "Basic") return WebAuthentication::Basic;
  if (name == "Bearer") return WebAuthentication::Bearer;
  return WebAuthentication::None;
}

// A missing key reads as empty text or false, and the URL is trimmed. The time limit falls back to
// the struct's default of 60 when it is absent, not a number or not positive: "Timeout": 0, -5 or
// "30" each give 60.
WebArchiveConfig webFrom(const QJsonObject& o) {
  WebArchiveConfig web;
  web.baseUrl = o.value("URL").toString().trimmed().toStdString();
  web.authentication = authenticationNamed(o.value("Authentication").toString());
  web.userName = o.value("UserName").toString().toStdString();
  web.password = o.value("Password").toString().toStdString();
  web.token = o.value("Token").toString().toStdString();
  web.trustedCertificatesFile = o.value("TrustedCertificatesFile").toString().toStdString();
  const int timeout = o.value("Timeout").toInt(WebArchiveConfig{}.timeoutSeconds);
  web.timeoutSeconds = timeout > 0 ? timeout : WebArchiveConfig{}.timeoutSeconds;
  web.allowUnencrypted = o.value("AllowUnencrypted").toBool(false);
  return web;
}

// Uses the same keys as webFrom, so withOverrides can round-trip through it; the secrets are
// written too.
QJsonObject jsonOf(const WebArchiveConfig& web) {
  return {
      {"URL", QString::fromStdString(web.baseUrl)},
      {"Authentication", authenticationName(web.authentication)},
      {"UserName", QString::fromStdString(web.userName)},
      {"Password", QString::fromStdString(web.password)},
      {"Token", QString::fromStdString(web.token)},
      {"TrustedCertificatesFile", QString::fromStdString(web.trustedCertificatesFile)},
      {"Timeout", web.timeoutSeconds},
      {"AllowUnencrypted", web.allowUnencrypted},
  };
}

// The values of a web archive that overrides may reach, by their names in
// the list; the override's key is "Archive" and the name.
const char* const kWebFields[] = {"URL",   "Authentication", "UserName", "Password", "Token", "TrustedCertificatesFile",
                                  "Timeout", "AllowUnencrypted"};
constexpr const char* kOverridePrefix = "Archive";

// Ignores surrounding spaces and letter case, so "  bearer " gives Bearer. Any other text gives
// nullopt, so callers can reject it.
std::optional<WebAuthentication> authenticationGiven(const QString& text) {
  const QString t = text.trimmed();
  if (t.compare("None", Qt::CaseInsensitive) == 0) return WebAuthentication::None;
  if (t.compare("Basic", Qt::CaseInsensitive) == 0) return WebAuthentication::Basic;
  if (t.compare("Bearer", Qt::CaseInsensitive) == 0) return WebAuthentication::Bearer;
  return std::nullopt;
}

// Four spellings each way after trimming and lowering: "Yes" gives true, "maybe" gives nullopt.
std::optional<bool> truthGiven(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t == "true" || t == "yes" || t == "1" || t == "on") return true;
  if (t == "false" || t == "no" || t == "0" || t == "off") return false;
  return std::nullopt;
}

// The archive's values with the overrides of this run.
WebArchiveConfig withOverrides(const WebArchiveConfig& web, const platform::UserDefaults& defaults) {
  // Goes through the stored JSON form so that each override is parsed by webFrom's rules, exactly
  // like a stored value.
  QJsonObject o = jsonOf(web);
  for (const char* field : kWebFields) {
    // Each field is looked up as "Archive" plus its name, e.g. "ArchiveURL"; a key not set in this
    // run leaves the stored value.
    const auto value = defaults.objectForKey(std::string(kOverridePrefix) + field);
    if (!value) continue;
    const QString text = value->toString();
    const QString name(field);
    if (name == "Timeout") {
      // Text that is not a number becomes 0 here, which webFrom then turns into the default 60.
      o.insert(name, text.trimmed().toInt());
    } else if (name == "AllowUnencrypted") {
      // An unreadable word counts as false, so plain http stays refused unless permission is
      // clearly given.
      o.insert(name, truthGiven(text).value_or(false));
    } else if (name == "Authentication") {
      // An unknown scheme becomes None; it is stored under the exact name that authenticationNamed
      // reads.
      o.insert(name, authenticationName(authenticationGiven(text).value_or(WebAuthentication::None)));
    } else {
      o.insert(name, text);
    }
  }
  return webFrom(o);
}

// The classic keys' values of a DIMSE archive.
std::map<std::string, QVariant> dimseValues(const PacsConfig& c) {
  // The port is widened to int, so the QVariant holds a plain integer and the JSON holds a number.
  const auto text = [](const std::string& v) { return QVariant(QString::fromStdString(v)); };
  return {
      {"DicomServerAETitle", text(c.serverAETitle)},
      {"DicomServerIPAddress", text(c.serverAddress)},
      {"DicomServerPort", static_cast<int>(c.serverPort)},
      {"DicomServerQueryInformationModel", c.queryInformationModel},
      {"DimseTimeout", c.dimseTimeout},
      {"RetrieveMethod", text(settingNameOf(c.retrieveMethod))},
      {"UseTLS", c.tls.enabled},
      {"TLSPrivateKeyFile", text(c.tls.privateKeyFile)},
      {"TLSCertificateFile", text(c.tls.certificateFile)},
      {"TLSTrustedCertificatesFile", text(c.tls.trustedCertificatesFile)},
      {"TLSVerifyPeer", c.tls.verifyPeer},
  };
}

PacsConfig dimseFrom(const QJsonObject& o, const platform::UserDefaults& defaults) {
  // The lookup pacsConfigFrom calls for each key. The viewer's title and port come from the
  // settings and are shared by all archives; every other key comes from the archive's object, and
  // an absent or null value gives nullopt.
  return pacsConfigFrom([&](const std::string& key) -> std::optional<QVariant> {
    if (isViewerKey(key)) return defaults.objectForKey(key);
    const QJsonValue value = o.value(QString::fromStdString(key));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    return value.toVariant();
  });
}

QJsonObject jsonOf(const Archive& archive) {
  // Name and Kind sit beside the kind's own fields in one flat object, the same shape load reads
  // back.
  QJsonObject o{{"Name", QString::fromStdString(archive.name)}, {"Kind", kindName(archive.kind)}};
  if (archive.kind == ArchiveKind::DicomWeb) {
    const QJsonObject web = jsonOf(archive.web);
    for (auto it = web.begin(); it != web.end(); ++it) o.insert(it.key(), it.value());
  } else {
    for (const auto& [key, value] : dimseValues(archive.dimse))
      o.insert(QString::fromStdString(key), QJsonValue::fromVariant(value));
  }
  return o;
}

std::vector<QJsonObject> storedArchives(const platform::UserDefaults& defaults) {
  // Unreadable JSON, or a value that is not an array, gives an empty array and so an empty list.
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(defaults.stringForKey(kArchivesKey)));
  std::vector<QJsonObject> list;
  // Entries that are not objects, or whose Name is blank after trimming, are dropped, so load only
  // ever sees non-empty names.
  for (const QJsonValue& v : doc.array())
    if (v.isObject() && !v.toObject().value("Name").toString().trimmed().isEmpty()) list.push_back(v.toObject());
  return list;
}

}  // namespace

const char* kindName(ArchiveKind kind) { return kind == ArchiveKind::DicomWeb ? "DICOMweb" : "DIMSE"; }

// A host name other than "localhost" does not parse as an address; the address is then null and
// the host counts as remote.
bool isLoopbackHost(const std::string& host) {
  const QString h = QString::fromStdString(host);
  if (h.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(h);
  return !address.isNull() && address.isLoopback();
}

std::string webAddressFault(const WebArchiveConfig& web) {
  const QUrl url(QString::fromStdString(web.baseUrl), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (web.baseUrl.empty() || !url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https"))
    return "The address must be a web address starting with https://";
  if (!url.userInfo().isEmpty()) return "The address must not hold a user name or password: set them below it";
  if (scheme == "http" && !web.allowUnencrypted && !isLoopbackHost(url.host().toStdString()))
    return "Plain http to another computer sends images and passwords unencrypted: use https or allow it "
           "explicitly";
  return {};
}

const Archive* ArchiveList::find(const std::string& name) const {
  // An empty name means the default. If defaultName is empty too, only an archive with an empty
  // name would match.
  const std::string& wanted = name.empty() ? defaultName : name;
  const auto it = std::find_if(archives.begin(), archives.end(), [&](const Archive& a) { return a.name == wanted; });
  return it == archives.end() ? nullptr : &*it;
}

const Archive* ArchiveList::defaultArchive() const {
  // Falls back to the first archive when the default name matches none; the result is null only
  // for an empty list.
  if (const Archive* named = find({})) return named;
  return archives.empty() ? nullptr : &archives.front();
}

std::vector<Archive> ArchiveList::defaultFirst() const {
  std::vector<Archive> ordered;
  const Archive* first = defaultArchive();
  if (first) ordered.push_back(*first);
  // Compares by address, not by name, so the default appears exactly once even where names repeat.
  for (const auto& a : archives)
    if (&a != first) ordered.push_back(a);
  return ordered;
}

// Collects every fault instead of stopping at the first, so all of them can be shown at once.
// Names are compared exactly, so "PACS" and "PACS " count as different here, although load trims
// names.
std::vector<std::string> ArchiveList::validate() const {
  std::vector<std::string> faults;
  if (archives.empty()) faults.push_back("At least one archive is needed.");
  std::set<std::string> names;
  for (const auto& a : archives) {
    const std::string label = a.name.empty() ? std::string("An archive") : "The archive \"" + a.name + "\"";
    if (QString::fromStdString(a.name).trimmed().isEmpty()) faults.push_back("Every archive needs a name.");
    else if (!names.insert(a.name).second) faults.push_back(label + " is named twice.");
    // The remaining checks apply to web archives only; DIMSE values are not checked here.
    if (a.kind != ArchiveKind::DicomWeb) continue;
    if (const std::string fault = webAddressFault(a.web); !fault.empty()) faults.push_back(label + ": " + fault + ".");
    if (a.web.authentication == WebAuthentication::Basic && a.web.userName.empty())
      faults.push_back(label + " needs a user name.");
    if (a.web.authentication == WebAuthentication::Bearer && a.web.token.empty())
      faults.push_back(label + " needs a token.");
    // The same 1 to 3600 range that defaultWebArchiveValueFault uses for ArchiveTimeout.
    if (a.web.timeoutSeconds < 1 || a.web.timeoutSeconds > 3600)
      faults.push_back(label + ": the time limit must lie between 1 and 3600 seconds.");
  }
  // Skipped for an empty list, which already has its own message.
  if (!archives.empty() && !find(defaultName)) faults.push_back("The default archive must be one of the list.");
  return faults;
}

ArchiveList ArchiveList::load(const platform::UserDefaults& defaults) {
  ArchiveList list;
  list.defaultName = defaults.stringForKey(kDefaultArchiveKey);
  for (const QJsonObject& o : storedArchives(defaults)) {
    Archive archive;
    archive.name = o.value("Name").toString().trimmed().toStdString();
    // Names are non-empty here because storedArchives drops blank ones, so find never falls back
    // to the default. Of two entries named "Lab", the first is kept.
    if (list.find(archive.name)) continue;  // a name given twice by hand: the first counts
    // Any Kind other than exactly "DICOMweb", a missing one included, gives DIMSE.
    archive.kind = o.value("Kind").toString() == "DICOMweb" ? ArchiveKind::DicomWeb : ArchiveKind::Dimse;
    if (archive.kind == ArchiveKind::DicomWeb) archive.web = webFrom(o);
    else archive.dimse = dimseFrom(o, defaults);
    list.archives.push_back(std::move(archive));
  }
  // An empty or absent list yields one DIMSE archive named "PACS"; the loop below then fills its
  // values from the classic keys.
  if (list.archives.empty()) list.archives.push_back({kFirstArchiveName, ArchiveKind::Dimse, {}, {}});
  // A default name that is missing, or that names no archive, falls back to the first archive.
  if (!list.find(list.defaultName)) list.defaultName = list.archives.front().name;
  for (auto& archive : list.archives) {
    // The classic keys hold the default DIMSE archive (and take the
    // command line's overrides).
    if (archive.name == list.defaultName && archive.kind == ArchiveKind::Dimse) archive.dimse = pacsConfigFrom(defaults);
    // A default web archive takes them by its own keys.
    if (archive.name == list.defaultName && archive.kind == ArchiveKind::DicomWeb)
      archive.web = withOverrides(archive.web, defaults);
  }
  return list;
}

// Every archive's full values go into the list, and the default's name is written beside it. The
// classic keys are written only when the default is DIMSE, which matches how load reads them back.
void ArchiveList::store(platform::UserDefaults& defaults) const {
  QJsonArray array;
  for (const auto& archive : archives) array.append(jsonOf(archive));
  defaults.setString(kArchivesKey, QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString());
  defaults.setString(kDefaultArchiveKey, defaultName);
  if (const Archive* first = defaultArchive(); first && first->kind == ArchiveKind::Dimse) {
    for (const auto& [key, value] : dimseValues(first->dimse)) defaults.setObject(key, value);
  }
}

bool migrateArchiveSettings(platform::UserDefaults& defaults) {
  // Any existing list, even an empty or unreadable one, means this step has already run.
  if (defaults.objectForKey(kArchivesKey)) return false;
  // Only the list: the classic keys already hold archive 1 as they are.
  const ArchiveList list = ArchiveList::load(defaults);
  QJsonArray array;
  // For a settings file without a list, this writes the single "PACS" archive of kind DIMSE.
  for (const auto& archive : list.archives) array.append(QJsonObject{{"Name", QString::fromStdString(archive.name)}, {"Kind", kindName(archive.kind)}});
  defaults.setString(kArchivesKey, QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString());
  defaults.setString(kDefaultArchiveKey, list.defaultName);
  // The result reports the write to disk; permissions are tightened afterwards whatever that
  // result was.
  const bool written = defaults.synchronize();
  restrictToOwner(defaults.fileName());
  return written;
}

const std::vector<std::string>& defaultWebArchiveKeys() {
  // Built once, on the first call: "Archive" put before each name in kWebFields, in that order.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const char* field : kWebFields) k.push_back(std::string(kOverridePrefix) + field);
    return k;
  }();
  return keys;
}

bool isSecretArchiveKey(const std::string& key) { return key == "ArchivePassword" || key == "ArchiveToken"; }

// Unknown keys are refused first. UserName, Password, Token and TrustedCertificatesFile accept any
// text. The messages name the key but never repeat the value.
std::string defaultWebArchiveValueFault(const std::string& key, const std::string& value) {
  const auto& keys = defaultWebArchiveKeys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return key + " is not a value of an archive";
  const QString text = QString::fromStdString(value);
  if (key == "ArchiveAuthentication" && !authenticationGiven(text))
    return "ArchiveAuthentication is None, Basic (user name and password) or Bearer (a token)";
  if (key == "ArchiveAllowUnencrypted" && !truthGiven(text)) return "ArchiveAllowUnencrypted is true or false";
  if (key == "ArchiveTimeout") {
    bool ok = false;
    const int seconds = text.trimmed().toInt(&ok);
    if (!ok || seconds < 1 || seconds > 3600) return "ArchiveTimeout is a number of seconds from 1 to 3600";
  }
  if (key == "ArchiveURL") {
    WebArchiveConfig web;
    web.baseUrl = value;
    web.allowUnencrypted = true;  // judged with the archive's own permission when used
    if (const std::string fault = webAddressFault(web); !fault.empty()) return "ArchiveURL: " + fault;
  }
  return {};
}

// Does nothing for an empty path or a missing file. Otherwise the file ends up readable and
// writable by its owner and by no one else.
void restrictToOwner(const std::string& path) {
  if (!path.empty() && QFile::exists(QString::fromStdString(path)))
    QFile::setPermissions(QString::fromStdString(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace pacs
