// VGA register file: port offsets relative to the adapter's two I/O
// windows, and the indices and bits the text-mode driver touches.
#pragma once

#include <stdint.h>

// The adapter's own ports, relative to 0x3C0.
#define VGA_PORT_BASE 0x3c0
#define VGA_NPORTS 16
#define VGA_ATC_INDEX 0x0  // index and data writes, alternating
#define VGA_ATC_DATAR 0x1
#define VGA_MISC_DATAW 0x2
#define VGA_TS_INDEX 0x4
#define VGA_TS_DATA 0x5
#define VGA_DAC_MASK 0x6
#define VGA_DAC_READ 0x7
#define VGA_DAC_WRITE 0x8
#define VGA_DAC_DATA 0x9
#define VGA_MISC_DATAR 0xc
#define VGA_GDC_INDEX 0xe
#define VGA_GDC_DATA 0xf

// The 6845 window at 0x3D0 (colour) or 0x3B0 (monochrome).
#define MC6845_COLOR_BASE 0x3d0
#define MC6845_MONO_BASE 0x3b0
#define MC6845_NPORTS 16
#define MC6845_INDEX 0x4
#define MC6845_DATA 0x5
#define VGA_INPUT_STATUS1 0xa  // reading it resets the ATC flip-flop

// Memory: the whole 128 KB window and the text window inside it.
#define VGA_MEM_BASE 0xa0000
#define VGA_MEM_SIZE 0x20000
#define VGA_TEXT_COLOR_OFF 0x18000
#define VGA_TEXT_MONO_OFF 0x10000
#define VGA_TEXT_SIZE 0x8000
// Bytes of the text window the display start may move through.
#define VGA_DISPOFFSET_LIMIT 0x4000

// Miscellaneous output: bit 0 set is a colour adapter (CRTC at 0x3D0).
#define VGA_MISC_COLOR 0x01

// Attribute controller.
#define VGA_ATC_PAS 0x20  // palette address source: the display runs
#define VGA_ATC_OVERSCAN 0x11
#define VGA_ATC_PLANE_ENABLE 0x12
#define VGA_ATC_COLOR_SELECT 0x14

// Sequencer.
#define VGA_TS_RESET 0x0
#define VGA_TS_MODE 0x1
#define VGA_TS_MODE_BLANK 0x20
#define VGA_TS_WMASK 0x2
#define VGA_TS_FONTSEL 0x3
#define VGA_TS_MEMMODE 0x4

// Graphics controller.
#define VGA_GDC_RMAP 0x4
#define VGA_GDC_MODE 0x5
#define VGA_GDC_MISC 0x6
#define VGA_GDC_MISC_GRAPHICS 0x01

// CRTC (6845) registers.
#define MC6845_MAXROW 0x09
#define MC6845_CURSTART 0x0a
#define MC6845_CUREND 0x0b
#define MC6845_STARTADRH 0x0c
#define MC6845_STARTADRL 0x0d
#define MC6845_CURSORH 0x0e
#define MC6845_CURSORL 0x0f
#define MC6845_VRETEND 0x11
#define MC6845_VRETEND_PROTECT 0x80
#define MC6845_VDE 0x12
#define MC6845_MODE 0x17
#define MC6845_MODE_HRESET 0x80

// Character generator: a slot is 8 KB of plane 2, a glyph 32 bytes.
#define VGA_FONT_SLOTS 8
#define VGA_FONT_SLOT_SIZE 8192
#define VGA_FONT_GLYPH_SIZE 32
#define VGA_FONT_GLYPHS 256
