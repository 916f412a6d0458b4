#!/usr/bin/env python3
"""The glyphs the display boots load: glyphs 0-255 of a PSF font, 8 x 16,
in their own order (not the code page's, so they differ from the
adapter's firmware font), and the character-generator slot they make.

  display_font.py --font PSF[.gz] OUT    writes the 4096 glyph bytes
"""
import argparse
import importlib.util
import os

SLOT_BYTES = 8192  # 256 glyphs, 32 bytes apart
GLYPH_STRIDE = 32
HEIGHT = 16

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "gen_vga_font", os.path.join(_here, "..", "..", "tools", "gen-vga-font.py"))
_gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_gen)


def glyphs(psf):
    """Glyphs 0-255 of PSF, 16 one-byte rows each."""
    width, height, gl, _ = _gen.read_psf(psf)
    if width != 8 or height != HEIGHT or len(gl) < 256:
        raise SystemExit(f"{psf}: not an 8x16 font of at least 256 glyphs")
    return b"".join(g[:HEIGHT] for g in gl[:256])


def slot(raw, first, num, base=None, invert=False):
    """The slot's bytes once glyphs FIRST..FIRST+NUM-1 of RAW (inverted if
    INVERT) are loaded into one holding BASE (an empty one by default)."""
    s = bytearray(base if base is not None else SLOT_BYTES)
    for ch in range(first, first + num):
        g = raw[ch * HEIGHT:(ch + 1) * HEIGHT]
        s[ch * GLYPH_STRIDE:ch * GLYPH_STRIDE + HEIGHT] = bytes(b ^ 0xFF for b in g) if invert else g
    return bytes(s)


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "fnv1a %08x" % h


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--font", required=True)
    ap.add_argument("out")
    a = ap.parse_args()
    data = glyphs(a.font)
    with open(a.out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
