// The font registry: the built-in font and the fonts user programs load,
// found by name and size, locked while a display uses them, and converted
// on the fly to the bit and byte order a display wants.
//
// The registry has no lock; it is used from thread context only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/wscons/wsconsio.h"
#include "sys/conf.h"

struct lwp;

// wsfont_find / wsfont_matches flags.
#define WSFONT_FIND_BITMAP 0x1  // only fonts of one bit per pixel
#define WSFONT_FIND_ALPHA 0x2   // only fonts of one byte per pixel

// Registry entry flags.
#define WSFONT_BUILTIN 0x1  // cannot be removed
#define WSFONT_STATIC 0x2   // record and data not owned by the registry
#define WSFONT_COPY 0x4     // converted copy, removed with its last lock

// A cookie: identity in bits 8-31, bit order in 4-7, byte order in 0-3.
#define WSFONT_IDENT_MASK 0xffffff00
#define WSFONT_BITO_MASK 0x000000f0
#define WSFONT_BITO_SHIFT 4
#define WSFONT_BYTEO_MASK 0x0000000f
#define WSFONT_BYTEO_SHIFT 0
#define WSFONT_NOFONT (-1)

// Orders are kept to their 4 bits, so that no order can reach the identity.
static inline int wsfont_make_cookie(int ident, int bitorder, int byteorder) {
    return static_cast<int>((static_cast<unsigned>(ident) & WSFONT_IDENT_MASK) |
                            ((static_cast<unsigned>(bitorder) << WSFONT_BITO_SHIFT) & WSFONT_BITO_MASK) |
                            ((static_cast<unsigned>(byteorder) << WSFONT_BYTEO_SHIFT) & WSFONT_BYTEO_MASK));
}

void wsfont_init(void);
int wsfont_matches(const struct wsdisplay_font* font, const char* name, int width, int height, int stride,
                   int flags);
int wsfont_find(const char* name, int width, int height, int stride, int bitorder, int byteorder, int flags);
// copy: the registry keeps copies of the record, name and data; without,
// the caller's font must live as long as its entry.  EINVAL for a font
// without name or data, or with a bit or byte order other than those of
// WSDISPLAY_FONTORDER_*.
[[nodiscard]] int wsfont_add(struct wsdisplay_font* font, int copy);
[[nodiscard]] int wsfont_remove(int cookie);
[[nodiscard]] int wsfont_lock(int cookie, struct wsdisplay_font** fontp);
int wsfont_unlock(int cookie);
void wsfont_enum(void (*cb)(const char* name, int width, int height, int stride));
void wsfont_walk(void (*cb)(struct wsdisplay_font* font, void* arg, int cookie), void* arg);
// The glyph of a code point, or -1.
int wsfont_map_unichar(const struct wsdisplay_font* font, int c);

// The glyph data size fontheight x stride x numchars of a load request:
// EINVAL unless every factor is positive and the product, computed
// without overflow, is at most WSFONT_MAXDATA.
[[nodiscard]] int wsfont_datasize(int32_t fontheight, int32_t stride, int32_t numchars, size_t* sizep);
// Brings a user's load request into the kernel: the name (at most
// WSFONT_NAME_SIZE bytes with its NUL; "loaded" when absent) into namebuf,
// the glyph data into a kmem buffer of *sizep bytes, and *font filled to
// point at both.  EINVAL for a bad size (wsfont_datasize) or orders.  The caller frees the data with kmem_free(font->data,
// *sizep).  May sleep.
[[nodiscard]] int wsfont_copyin(const struct wsdisplay_font_user* req, struct wsdisplay_font* font,
                                char namebuf[WSFONT_NAME_SIZE], size_t* sizep);

// The font device (major 86).
extern "C" void wsfontattach(int count);
extern "C" {
extern const struct cdevsw wsfont_cdevsw;
}
