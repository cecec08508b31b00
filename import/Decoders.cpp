#include "import/Decoders.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <mutex>

#include "import/OpenJpegCodec.h"
#include "pacs/Codecs.h"

namespace import {

void registerDecoders() {
  // DCMTK's registration functions are not thread-safe, and the first
  // callers (import worker, search previews, demonstration data) may race.
  static std::once_flag once;
  std::call_once(once, [] {
    pacs::registerCodecsOnce();
    registerOpenJpegDecoder();
  });
}

}  // namespace import
