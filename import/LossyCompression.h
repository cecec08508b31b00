#pragma once

class DcmDataset;

namespace import {

// Whether the pixel data went through lossy compression, as a viewer must
// tell: Lossy Image Compression (0028,2110) "01", or a lossy transfer syntax
// (JPEG baseline and extended, JPEG-LS near-lossless, JPEG 2000 coded with
// the irreversible wavelet). For a data set loaded without its pixel data, only the
// start of the first JPEG 2000 fragment is read from the file.
bool isLossyCompressed(DcmDataset& dataset);

}  // namespace import
