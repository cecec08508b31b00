#!/usr/bin/python3
"""Damaged seed inputs for the import's fuzz target, made from the valid
seeds in tests/data/fuzz (run with Debian's python3, which has pydicom)."""
import os
import struct
import sys

import pydicom

corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "fuzz")


def damaged(name, source, change):
    ds = pydicom.dcmread(os.path.join(corpus, source))
    change(ds)
    ds.save_as(os.path.join(corpus, "damaged-" + name + ".dcm"), write_like_original=True)


def huge(ds):
    ds.Rows = 65535
    ds.Columns = 65535


def colour(ds):
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "RGB"


def frames(ds):
    ds.NumberOfFrames = 2000000000


damaged("huge", "valid-plain.dcm", huge)
damaged("huge-jpeg", "valid-jpeg.dcm", huge)
damaged("bits12", "valid-plain.dcm", lambda ds: setattr(ds, "BitsAllocated", 12))
damaged("bits32", "valid-plain.dcm", lambda ds: setattr(ds, "BitsAllocated", 32))
damaged("colour", "valid-plain.dcm", colour)
damaged("spacing", "valid-plain.dcm", lambda ds: setattr(ds, "PixelSpacing", ["inf", "0"]))
# Finite as doubles, not as the single-precision values the library stores.
damaged("spacing-1e300", "valid-plain.dcm", lambda ds: setattr(ds, "PixelSpacing", ["1e300", "1e300"]))
damaged("spacing-1e-46", "valid-plain.dcm", lambda ds: setattr(ds, "PixelSpacing", ["1", "1e-46"]))
damaged("position-1e308", "valid-plain.dcm", lambda ds: setattr(ds, "ImagePositionPatient", ["0", "0", "1e308"]))
damaged("orientation-1e300", "valid-plain.dcm",
        lambda ds: setattr(ds, "ImageOrientationPatient", ["1e300", "0", "0", "0", "1", "0"]))
damaged("frames", "valid-mf.dcm", frames)
damaged("frames-jpeg", "valid-jpeg.dcm", frames)

with open(os.path.join(corpus, "valid-plain.dcm"), "rb") as f:
    plain = f.read()
with open(os.path.join(corpus, "damaged-truncated.dcm"), "wb") as f:
    f.write(plain[: len(plain) - 40])
with open(os.path.join(corpus, "damaged-header-only.dcm"), "wb") as f:
    f.write(plain[:200])
with open(os.path.join(corpus, "damaged-not-dicom.txt"), "wb") as f:
    f.write(b"DICM? no: a text file\n")


# RLE frames that lie about their own layout: the toolkit's RLE decoder
# trusts the header and reads past the fragment (found crashing the preview).
def rle_frame(source):
    from pydicom.encaps import generate_pixel_data_frame
    return next(generate_pixel_data_frame(pydicom.dcmread(os.path.join(corpus, source)).PixelData))


def item(data):
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(data)) + data


def rle_damaged(name, fragments, frames=1):
    ds = pydicom.dcmread(os.path.join(corpus, "valid-rle.dcm"))
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.PixelData = item(b"") + b"".join(item(f) for f in fragments)
    ds["PixelData"].is_undefined_length = True
    ds.save_as(os.path.join(corpus, "damaged-rle-" + name + ".dcm"), write_like_original=True)


def with_word(frame, at, value):
    changed = bytearray(frame)
    struct.pack_into("<I", changed, at, value)
    return bytes(changed)


rle = rle_frame("valid-rle.dcm")
rle_damaged("empty-fragment", [b""])
rle_damaged("short-header", [rle[:10]])
rle_damaged("header-only", [rle[:64]])
rle_damaged("offset-past-end", [with_word(rle, 8, 0xFFFFFF00)])
rle_damaged("offset-beyond-fragment", [with_word(rle, 8, len(rle) + 10)])
rle_damaged("offset-into-header", [with_word(rle, 4, 8)])
rle_damaged("segments-15", [with_word(rle, 0, 15)])
rle_damaged("many-fragments", [rle[i:i + 2] for i in range(0, len(rle), 2)])
rle_damaged("header-split", [rle[:30], rle[30:]])
rle_damaged("cut-in-half", [rle[:len(rle) // 2 + (len(rle) // 2) % 2]])
rle_damaged("mf-offset-past-end", [rle, with_word(rle, 8, 0xFFFFFF00)], frames=2)
rle_damaged("mf-empty-fragment", [rle, b""], frames=2)
