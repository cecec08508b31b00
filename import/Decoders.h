#pragma once

namespace import {

// Registers every decoder the import needs with DCMTK, once per process and
// safely from any thread: RLE, JPEG (all processes), JPEG-LS and JPEG 2000.
void registerDecoders();

}  // namespace import
