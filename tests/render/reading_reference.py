"""Reference values for the reading tests, computed with numpy.

region RAW WIDTH HEIGHT SX SY SIGNED SLOPE INTERCEPT KIND AX AY BX BY
    prints "count mean sd min max" of the region's pixels in modality units
    (a pixel counts when its centre is inside; SD divides by the count).
slab RAW WIDTH HEIGHT SLICES FIRST LAST SIGNED MODE OUT
    writes the slab of slices FIRST..LAST (max, min or mean rounded half
    away from zero) as little-endian 16-bit samples to OUT.
"""
import sys

import numpy as np


def load(raw, signed, shape):
    data = np.fromfile(raw, dtype="<u2").reshape(shape)
    return data.view("<i2").astype(np.float64) if signed else data.astype(np.float64)


def region(raw, width, height, sx, sy, signed, slope, intercept, kind, ax, ay, bx, by):
    width, height = int(width), int(height)
    sx, sy, slope, intercept = map(float, (sx, sy, slope, intercept))
    ax, ay, bx, by = map(float, (ax, ay, bx, by))
    values = load(raw, signed == "1", (height, width)) * slope + intercept
    rows, cols = np.mgrid[0:height, 0:width]
    x = (cols + 0.5) * sx
    y = height * sy - (rows + 0.5) * sy
    x0, x1, y0, y1 = min(ax, bx), max(ax, bx), min(ay, by), max(ay, by)
    mask = (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)
    if kind == "ellipse":
        rx, ry = (x1 - x0) / 2, (y1 - y0) / 2
        u, v = (x - (x0 + rx)) / rx, (y - (y0 + ry)) / ry
        mask &= u * u + v * v <= 1
    inside = values[mask]
    print("%d %.17g %.17g %.17g %.17g" % (inside.size, inside.mean(), inside.std(), inside.min(), inside.max()))


def slab(raw, width, height, slices, first, last, signed, mode, out):
    stack = load(raw, signed == "1", (int(slices), int(height), int(width)))[int(first):int(last) + 1]
    if mode == "max":
        result = stack.max(axis=0)
    elif mode == "min":
        result = stack.min(axis=0)
    else:
        mean = stack.mean(axis=0)
        result = np.sign(mean) * np.floor(np.abs(mean) + 0.5)
    result.astype(np.int64).astype("<i2" if signed == "1" else "<u2").tofile(out)


if __name__ == "__main__":
    {"region": region, "slab": slab}[sys.argv[1]](*sys.argv[2:])
