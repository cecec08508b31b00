#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "library/Library.h"
#include "library/StoreStack.h"

namespace cli {

// The parsed command line of one command: positional arguments and options
// ("--name value"; flags have the value "").
struct Arguments {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> options;
  std::optional<std::string> option(const std::string& name) const;
  bool has(const std::string& name) const { return options.count(name) > 0; }
};

// What every command can use: the one library of the run (its store opened
// on demand) and the stop that Ctrl+C (or SIGTERM) asks for; long commands
// end cleanly at it.
class Environment {
 public:
  library::Library& seriesLibrary();
  library::StoreStack& store() { return *seriesLibrary().storeStack(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  void requestStop() { stop_.request_stop(); }

 private:
  std::unique_ptr<library::Library> library_;
  std::stop_source stop_;
};

struct Command {
  std::string usage;  // one line, shown by "help"
  std::function<int(const Arguments&, Environment&)> run;  // exit status
  // Draws pictures with text: needs the GUI half of Qt (fonts, a platform).
  // Other commands start without it, which is quicker to start and to end.
  bool drawsPictures = false;
};

using CommandTable = std::map<std::string, Command>;

// The options a command takes, read off its usage line: "--name VALUE" (or
// "[--name VALUE]") takes a value, "[--name]" is a flag. The usage line is
// the one list of a command's options: what it does not name is refused.
struct OptionNames {
  std::set<std::string> valued;
  std::set<std::string> flags;
};
OptionNames optionsOfUsage(const std::string& usage);

// Each group of commands lives in its own file and adds itself here. A group
// that is not linked in is simply absent.
void addNetworkCommands(CommandTable& table) __attribute__((weak));
void addImportCommands(CommandTable& table) __attribute__((weak));
void addRenderCommands(CommandTable& table) __attribute__((weak));
void addLibraryCommands(CommandTable& table) __attribute__((weak));
void addMeasurementCommands(CommandTable& table) __attribute__((weak));

}  // namespace cli
