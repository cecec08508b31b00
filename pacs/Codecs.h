#pragma once

namespace pacs {

// Registers the toolkit's decoders (RLE, JPEG, JPEG-LS) for the whole
// process, once. The toolkit's registration is not thread-safe: every
// caller (network, import, previews) goes through here.
void registerCodecsOnce();

}  // namespace pacs
