#include "import/LossyCompression.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace import {
namespace {

// The wavelet of a JPEG 2000 code stream: its COD marker segment, after the
// SIZ segment that follows the start of the stream. True for the 9-7
// irreversible transform; nothing when the start does not say.
std::optional<bool> irreversibleWavelet(const unsigned char* p, std::size_t n) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0x4F) return std::nullopt;  // SOC
  std::size_t at = 2;
  while (at + 4 <= n && p[at] == 0xFF) {
    const unsigned marker = p[at + 1];
    const std::size_t length = std::size_t(p[at + 2]) << 8 | p[at + 3];
    if (marker == 0x52) {  // COD: Lcod, Scod, SGcod (4), SPcod: levels, cb w, cb h, cb style, transform
      const std::size_t transform = at + 4 + 1 + 4 + 4;
      if (transform >= n || length < 12) return std::nullopt;
      return p[transform] == 0;
    }
    if (marker == 0x90 || length < 2) return std::nullopt;  // the first tile: no COD in the main header
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<bool> firstFragmentIsIrreversible(DcmDataset& dataset) {
  DcmElement* element = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element) return std::nullopt;
  auto* pixels = static_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  if (pixels->getEncapsulatedRepresentation(dataset.getOriginalXfer(), nullptr, sequence).bad() || !sequence ||
      sequence->card() < 2)
    return std::nullopt;
  DcmPixelItem* fragment = nullptr;
  if (sequence->getItem(fragment, 1).bad() || !fragment) return std::nullopt;
  std::array<unsigned char, 512> head{};
  const Uint32 n = std::min<Uint32>(fragment->getLength(), Uint32(head.size()));
  if (n == 0 || fragment->getPartialValue(head.data(), 0, n).bad()) return std::nullopt;
  return irreversibleWavelet(head.data(), n);
}

}  // namespace

bool isLossyCompressed(DcmDataset& dataset) {
  OFString stated;
  if (dataset.findAndGetOFString(DCM_LossyImageCompression, stated).good() && stated == "01") return true;
  const E_TransferSyntax xfer = dataset.getOriginalXfer();
  if (xfer == EXS_JPEG2000 || xfer == EXS_JPEG2000Multicomponent)
    return firstFragmentIsIrreversible(dataset).value_or(true);
  return DcmXfer(xfer).isLossy();
}

}  // namespace import
