/*
 * Registers the RLE, JPEG and JPEG-LS decoders once per process; call_once makes concurrent first
 * callers wait until registration has finished.
 */
#include "pacs/Codecs.h"

#include <mutex>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

namespace pacs {

void registerCodecsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    DcmRLEDecoderRegistration::registerCodecs(OFFalse, OFFalse);
    // YCbCr-to-RGB conversion on decompression is applied only to lossy JPEG images.
    DJDecoderRegistration::registerCodecs(EDC_lossyOnly, EUC_default, EPC_default, OFFalse);
    DJLSDecoderRegistration::registerCodecs();
  });
}

}  // namespace pacs
