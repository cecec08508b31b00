/*
 * Sends the toolkit's log4cplus output to the viewer's own log. On the first call, the root
 * logger's appenders are replaced by one that forwards each event with a "toolkit: " prefix. Every
 * call sets the root's level from the viewer's current level.
 */
#include "pacs/ToolkitLog.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include <mutex>

#include "platform/Log.h"

namespace pacs {
namespace {

namespace l4c = dcmtk::log4cplus;

platform::LogLevel ourLevel(l4c::LogLevel level) {
  // FATAL is above ERROR and lands here too; anything below WARN, the toolkit's INFO included,
  // becomes Debug.
  if (level >= l4c::ERROR_LOG_LEVEL) return platform::LogLevel::Error;
  if (level >= l4c::WARN_LOG_LEVEL) return platform::LogLevel::Warning;
  return platform::LogLevel::Debug;
}

l4c::LogLevel toolkitLevel(platform::LogLevel level) {
  switch (level) {
    case platform::LogLevel::Error: return l4c::ERROR_LOG_LEVEL;
    case platform::LogLevel::Warning:
    case platform::LogLevel::Info: return l4c::WARN_LOG_LEVEL;
    case platform::LogLevel::Debug: return l4c::INFO_LOG_LEVEL;
  }
  // Reached only by a value outside the listed enumerators.
  return l4c::WARN_LOG_LEVEL;
}

class OurLog : public l4c::Appender {
 public:
  // log4cplus expects each appender to call destructorImpl from its own destructor.
  ~OurLog() override { destructorImpl(); }
  void close() override {}

 protected:
  void append(const l4c::spi::InternalLoggingEvent& event) override {
    platform::log(ourLevel(event.getLogLevel()), std::string("toolkit: ") + event.getMessage().c_str());
  }
};

}  // namespace

void routeToolkitLog() {
  static std::once_flag once;
  // Only the appender swap runs once; the level lines after it run on every call.
  std::call_once(once, [] {
    // The toolkit sets up its console output on first use: take its place.
    (void)OFLog::getLogger("dcmtk");
    l4c::Logger root = l4c::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(l4c::SharedAppenderPtr(new OurLog()));
  });
  l4c::Logger::getRoot().setLogLevel(toolkitLevel(platform::logLevel()));
  // Loggers the toolkit set a level of their own on follow the root again.
  l4c::Logger::getInstance("dcmtk").setLogLevel(l4c::NOT_SET_LOG_LEVEL);
}

}  // namespace pacs
