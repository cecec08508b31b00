// tavrin-cli: the viewer's core without a window, for scripts, support and
// measurement.
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppSettings.h"
#include "cli/Cli.h"
#include "pacs/Archives.h"
#include "pacs/Dictionary.h"
#include "pacs/ToolkitLog.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Signals.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"

namespace cli {

OptionNames optionsOfUsage(const std::string& usage) {
  OptionNames names;
  std::size_t at = 0;
  while ((at = usage.find("--", at)) != std::string::npos) {
    std::size_t end = at + 2;
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) ++end;
    const std::string name = usage.substr(at + 2, end - at - 2);
    // "--name VALUE" or "[--name VALUE]" takes a value; "[--name]" or a
    // "--name" at the end of the line is a flag.
    const bool flag = end >= usage.size() || usage[end] != ' ' || end + 1 >= usage.size() ||
                      usage[end + 1] == '[' || usage.compare(end + 1, 2, "--") == 0;
    if (!name.empty()) (flag ? names.flags : names.valued).insert(name);
    at = end;
  }
  return names;
}

std::optional<std::string> Arguments::option(const std::string& name) const {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

namespace {

// TAVRIN_LIBRARY_WAIT: seconds to wait for another process to let go of the
// library; unset, until Ctrl+C.
std::optional<std::chrono::milliseconds> libraryWaitLimit() {
  const char* text = std::getenv("TAVRIN_LIBRARY_WAIT");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || !(seconds >= 0)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 1e6) * 1000));
}

}  // namespace

library::Library& Environment::seriesLibrary() {
  if (!library_) {
    library_ = std::make_unique<library::Library>();
    // A script importing while another import (or the viewer) has the
    // library waits its turn, and says so.
    library_->storeStack()->setLockWait({libraryWaitLimit(), stop_.get_token(), [] {
                                           std::fprintf(stderr, "waiting: the library is in use by another Tavrin process\n");
                                         }});
  }
  return *library_;
}

}  // namespace cli

namespace {

void printUsage(const cli::CommandTable& table) {
  std::fprintf(stderr,
               "usage: tavrin-cli [--documents DIR] [--settings FILE] [--set KEY=VALUE]... [--verbose] COMMAND [ARGS]\n"
               "  --verbose  log every step (the per-image lines too); TAVRIN_LOG_LEVEL=error|warning|info|debug\n"
               "  TAVRIN_LIBRARY_WAIT=SECONDS  how long to wait while another Tavrin process has the library open\n"
               "commands:\n");
  for (const auto& [name, command] : table) std::fprintf(stderr, "  %s\n", command.usage.c_str());
}

// The command line: options anywhere, "--x value" or "--x=value";
// "--set KEY=VALUE" any number of times. Nullopt (and a message with the
// usage line) when it cannot be read: an option the command does not take,
// an option without its value, a value given to a flag.
struct CommandLine {
  cli::Arguments args;
  std::vector<std::pair<std::string, std::string>> sets;
};

cli::OptionNames globalOptions() {
  return {{"documents", "settings", "set"}, {"help", "verbose"}};
}

// The command's name: the first argument that is neither an option nor the
// value of one (any command's valued options count here, as the command is
// not known yet).
std::optional<std::string> commandName(int argc, char** argv, const cli::CommandTable& table) {
  cli::OptionNames all = globalOptions();
  for (const auto& [name, command] : table) {
    const cli::OptionNames own = cli::optionsOfUsage(command.usage);
    all.valued.insert(own.valued.begin(), own.valued.end());
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return a;
    if (a.find('=') == std::string::npos && all.valued.count(a.substr(2))) ++i;
  }
  return std::nullopt;
}

std::optional<CommandLine> parseCommandLine(int argc, char** argv, const cli::CommandTable& table) {
  cli::OptionNames names = globalOptions();
  std::string usage = "tavrin-cli [--documents DIR] [--settings FILE] [--set KEY=VALUE]... [--verbose] COMMAND [ARGS]";
  if (const auto name = commandName(argc, argv, table)) {
    if (const auto it = table.find(*name); it != table.end()) {
      const cli::OptionNames own = cli::optionsOfUsage(it->second.usage);
      names.valued.insert(own.valued.begin(), own.valued.end());
      names.flags.insert(own.flags.begin(), own.flags.end());
      usage = "tavrin-cli " + it->second.usage;
    }
  }
  const auto refuse = [&usage](const std::string& message) -> std::optional<CommandLine> {
    std::fprintf(stderr, "%s\nusage: %s\n", message.c_str(), usage.c_str());
    return std::nullopt;
  };
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      line.args.positional.push_back(a);
      continue;
    }
    // "--x=value" splits at its first "=": "--set=KEY=VALUE" keeps the
    // second in its value.
    const auto eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value;
    if (names.flags.count(name)) {
      if (eq != std::string::npos) return refuse("--" + name + " takes no value");
    } else if (names.valued.count(name)) {
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return refuse("--" + name + " needs a value");
      }
    } else {
      return refuse("unknown option --" + name);
    }
    if (name == "set") {
      const auto kv = value.find('=');
      if (kv == std::string::npos) return refuse("--set needs KEY=VALUE, got \"" + value + "\"");
      line.sets.emplace_back(value.substr(0, kv), value.substr(kv + 1));
    } else {
      line.args.options.emplace(name, value);
    }
  }
  return line;
}

// A key meant for the default archive ("ArchiveURL", ...; a misspelt one
// too, to be refused rather than silently ignored).
bool isDefaultArchiveKey(const std::string& key) { return key.rfind("Archive", 0) == 0 && key != "Archives"; }

// The "--set" values of the default web archive: a password or token given
// as "-" is read from standard input (a command line is visible to every
// user of the computer); values are checked, secrets never quoted.
bool readArchiveSettings(std::vector<std::pair<std::string, std::string>>& sets) {
  for (auto& [key, value] : sets) {
    if (!isDefaultArchiveKey(key)) continue;
    if (pacs::isSecretArchiveKey(key) && value == "-") {
      std::getline(std::cin, value);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    }
    if (const std::string fault = pacs::defaultWebArchiveValueFault(key, value); !fault.empty()) {
      std::fprintf(stderr, "--set: %s\n", fault.c_str());
      return false;
    }
  }
  return true;
}

// Values of a web archive reach the default archive only, and only when it
// is one.
bool defaultArchiveTakes(const std::vector<std::pair<std::string, std::string>>& sets, const cli::Arguments& args) {
  const auto given = std::find_if(sets.begin(), sets.end(), [](const auto& kv) { return isDefaultArchiveKey(kv.first); });
  if (given == sets.end()) return true;
  const pacs::ArchiveList list = pacs::ArchiveList::load(platform::UserDefaults::standard());
  const pacs::Archive* first = list.defaultArchive();
  if (const auto named = args.option("archive"); named && !named->empty() && first && *named != first->name) {
    std::fprintf(stderr, "--set %s reaches the default archive \"%s\" only, not \"%s\"\n", given->first.c_str(),
                 first->name.c_str(), named->c_str());
    return false;
  }
  if (first && first->kind == pacs::ArchiveKind::DicomWeb) return true;
  std::fprintf(stderr,
               "--set %s: the default archive \"%s\" is reached by DIMSE; its values are set by DicomServerAETitle, "
               "DicomServerIPAddress, DicomServerPort and the other PACS settings\n",
               given->first.c_str(), first ? first->name.c_str() : "");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the re-slicing keeps a file open per row and
  // column, and growing the table later would stall a threaded process.
  platform::reserveOpenFiles(4096);
  // A file-size limit fails the write that crosses it (EFBIG, reported like
  // any write error) instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  pacs::useStandardDictionaries();
  setenv("TCP_NODELAY", "1", 0);  // DCMTK stalls on delayed ACKs without it
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  cli::CommandTable table;
  for (auto add : {cli::addNetworkCommands, cli::addImportCommands, cli::addRenderCommands, cli::addLibraryCommands,
                   cli::addMeasurementCommands}) {
    if (add) add(table);
  }
  std::optional<CommandLine> line = parseCommandLine(argc, argv, table);
  if (!line || !readArchiveSettings(line->sets)) return 2;
  cli::Arguments& args = line->args;
  if (args.positional.empty() || args.has("help")) {
    printUsage(table);
    return args.positional.empty() ? 2 : 0;
  }
  const std::string name = args.positional.front();
  args.positional.erase(args.positional.begin());
  const auto it = table.find(name);
  if (it == table.end()) {
    std::fprintf(stderr, "unknown command \"%s\"\n", name.c_str());
    printUsage(table);
    return 2;
  }
  const std::unique_ptr<QCoreApplication> qapp = it->second.drawsPictures
                                                      ? std::make_unique<QGuiApplication>(argc, argv)
                                                      : std::make_unique<QCoreApplication>(argc, argv);

  if (args.has("verbose")) platform::setLogLevel(platform::LogLevel::Debug);
  pacs::routeToolkitLog();
  if (auto d = args.option("documents")) platform::setDocumentsDirectory(*d);
  if (auto s = args.option("settings")) platform::UserDefaults::setStandardFile(*s);
  app::registerDefaultSettings();
  for (const auto& [k, v] : line->sets)
    platform::UserDefaults::standard().setVolatileOverride(k, QString::fromStdString(v));
  if (!defaultArchiveTakes(line->sets, args)) return 2;

  cli::Environment env;
  // Ctrl+C asks the command to stop at its next step (a transfer removes
  // what it had started); a second Ctrl+C ends the process at once.
  const platform::TerminationSignals stopOnSignal([&env](int) {
    platform::log(platform::LogLevel::Warning, "stopping (Ctrl+C again to quit at once)");
    env.requestStop();
  });
  int status = it->second.run(args, env);
  platform::Workers::shared().stopAndJoin();
  if (env.stopToken().stop_requested() && status == 0) status = 130;
  if (!env.store().saveContext()) return status ? status : 1;
  return status;
}
