#pragma once
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>

namespace import {

// Decoder-only DCMTK codec for JPEG 2000 pixel data (lossless only and
// lossy, 1.2.840.10008.1.2.4.90 and .91) over OpenJPEG. DCMTK ships no
// JPEG 2000 codec, and our storage listener accepts JPEG 2000 first.
class OpenJpegDecoder : public DcmCodec {
 public:
  OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                     DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp, const DcmStack& objStack,
                     OFBool& removeOldRep) const override;
  OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                          const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                          void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;
  OFCondition encode(const Uint16* pixelData, const Uint32 length, const DcmRepresentationParameter* toRepParam,
                     DcmPixelSequence*& pixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                     OFBool& removeOldRep) const override;
  OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter* fromRepParam,
                     DcmPixelSequence* fromPixSeq, const DcmRepresentationParameter* toRepParam,
                     DcmPixelSequence*& toPixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                     OFBool& removeOldRep) const override;
  OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;
  OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                              DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                              DcmItem* dataset, OFString& decompressedColorModel) const override;
};

// Registers the JPEG 2000 decoder with DCMTK (once; not thread-safe on its
// own, see registerDecoders()).
void registerOpenJpegDecoder();

}  // namespace import
