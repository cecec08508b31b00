// tavrin-cli find / move-series / move-image / echo: the PACS commands for
// scripts and support.
#include <QDateTime>
#include <cstdio>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include "cli/Cli.h"
#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"

namespace cli {
namespace {

// The toolkit's per-object progress dots would mix into our output.
void quietToolkit() { OFLog::getLogger("dcmtk.apps").setLogLevel(OFLogger::WARN_LOG_LEVEL); }

// The commands' archive: "--archive NAME", else the default one. False
// (and a message) when no archive has that name.
bool chooseArchive(const Arguments& args, pacs::PacsCommands& commands, const char* command) {
  // With no "--archive" the lookup gets an empty name.
  const std::string name = args.option("archive").value_or("");
  const auto archive = pacs::PacsCommands::archiveNamed(name);
  if (!archive) {
    std::fprintf(stderr, "%s: no archive is named \"%s\"\n", command, name.c_str());
    return false;
  }
  commands.setArchive(*archive);
  return true;
}

// Gives the DICOM YYYYMMDD form, or an empty field when there is no date.
// QDateTime::fromMSecsSinceEpoch converts to local time, so the printed day follows the machine's
// time zone.
std::string dicomDate(const std::optional<model::Date>& date) {
  if (!date) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString("yyyyMMdd").toStdString();
}

// Exit status 2 means a usage error or an unknown archive, 1 a failed query, and 0 success.
int find(const Arguments& args, Environment&) {
  const auto name = args.option("name");
  if (!name) {
    std::fprintf(stderr, "usage: tavrin-cli find --name PATTERN [--birth-date YYYYMMDD] [--modality CT|MR] [--archive NAME]\n");
    return 2;
  }
  quietToolkit();
  pacs::PacsCommands commands;
  if (!chooseArchive(args, commands, "find")) return 2;
  const std::string birthDate = args.option("birth-date").value_or("");
  const auto modality = args.option("modality");
  // The same name rule as the search screen.
  const std::string key = pacs::PacsCommands::nameKeyFor(*name);
  // The overload that takes a modality is called only when "--modality" was given; otherwise no
  // modality restricts the query.
  const auto found = modality ? commands.findPatientsWithName(key, birthDate, *modality)
                              : commands.findPatientsWithName(key, birthDate);
  // Columns are UID, modality, description, patient, birth date and the axial slice count, with 0
  // when that count is unknown.
  for (const auto& series : found) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%d\n", series->seriesInstanceUID().value_or("").c_str(),
                series->seriesModality().value_or("").c_str(), series->seriesDescription().value_or("").c_str(),
                series->patientName().value_or("").c_str(), dicomDate(series->patientBirthDate()).c_str(),
                series->stack(model::Direction::Axial).sizeZ.value_or(0));
  }
  // The lines are printed before the outcome is checked, so a failed query can still print the
  // series it found before exiting with 1.
  if (!commands.lastOutcome()) {
    std::fprintf(stderr, "find: %s\n", commands.lastOutcome().message.c_str());
    return 1;
  }
  return 0;
}

// The count of received files always goes to stdout, even on failure, so a script sees how many
// files arrived before the error.
int reportRetrieval(const char* command, const pacs::PacsCommands& commands) {
  std::printf("%zu\n", commands.lastReceivedFiles().size());
  if (!commands.lastOutcome()) {
    std::fprintf(stderr, "%s: %s\n", command, commands.lastOutcome().message.c_str());
    return 1;
  }
  return 0;
}

int moveSeries(const Arguments& args, Environment& env) {
  if (args.positional.size() != 2) {
    std::fprintf(stderr, "usage: tavrin-cli move-series UID DIR [--study UID] [--patient-id ID]\n");
    return 2;
  }
  quietToolkit();
  // The target directory is made before the archive is checked, so an unknown archive still leaves
  // the directory behind.
  platform::createDirectory(args.positional[1]);
  pacs::PacsCommands commands;
  if (!chooseArchive(args, commands, "move-series")) return 2;
  // Ctrl+C cancels the retrieval at the PACS instead of cutting it off.
  commands.moveSeries(args.positional[0], args.positional[1], args.option("study").value_or(""),
                      args.option("patient-id").value_or(""), env.stopToken());
  return reportRetrieval("move-series", commands);
}

int moveImage(const Arguments& args, Environment&) {
  if (args.positional.size() != 2) {
    std::fprintf(stderr, "usage: tavrin-cli move-image UID DIR [--study UID] [--series UID] [--patient-id ID]\n");
    return 2;
  }
  quietToolkit();
  platform::createDirectory(args.positional[1]);
  pacs::PacsCommands commands;
  if (!chooseArchive(args, commands, "move-image")) return 2;
  // Unlike move-series, this retrieval gets no stop token, so Ctrl+C cannot ask the archive to
  // cancel it.
  commands.moveImageWith(args.positional[0], args.positional[1], args.option("study").value_or(""),
                         args.option("series").value_or(""), args.option("patient-id").value_or(""));
  return reportRetrieval("move-image", commands);
}

int echo(const Arguments& args, Environment&) {
  quietToolkit();
  pacs::PacsCommands commands;
  if (!chooseArchive(args, commands, "echo")) return 2;
  // The archive's own outcome decides the exit status: "ok" and 0, or its message and 1.
  const auto outcome = commands.echo();
  if (!outcome) {
    std::fprintf(stderr, "echo: %s\n", outcome.message.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

// Each usage line is also the command's list of accepted options, so an option that a command
// reads must appear here, or it will be refused.
void addNetworkCommands(CommandTable& table) {
  table["find"] = {"find --name PATTERN [--birth-date YYYYMMDD] [--modality CT|MR] [--archive NAME]", find};
  table["move-series"] = {"move-series UID DIR [--study UID] [--patient-id ID] [--archive NAME]", moveSeries};
  table["move-image"] = {"move-image UID DIR [--study UID] [--series UID] [--patient-id ID] [--archive NAME]", moveImage};
  table["echo"] = {"echo [--archive NAME]  (C-ECHO, or a DICOMweb query, to the default or named archive)", echo};
}

}  // namespace cli
