#!/usr/bin/python3
"""Damaged seed inputs for the import's fuzz target, made from the valid
seeds in tests/data/fuzz (run with Debian's python3, which has pydicom)."""
import os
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
