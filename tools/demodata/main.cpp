// tavrin-demodata DIR: writes the demonstration series resources.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdio>
#include <exception>

#include "tools/demodata/Phantoms.h"

// Takes exactly one argument, the output directory, and writes both demonstration series there
// with DCMTK logging limited to warnings. It returns 2 on wrong usage, 1 when writing throws, and
// 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-demodata DIR\n");
    return 2;
  }
  OFLog::configure(OFLogger::WARN_LOG_LEVEL);
  try {
    tools::writeDemoData(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-demodata: %s\n", e.what());
    return 1;
  }
  return 0;
}
