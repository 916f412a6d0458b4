// Whole-buffer Deflate and gzip for the software crypto driver's
// compression transforms, over zlib.  Both hand back a kern_malloc
// buffer (the caller kern_frees it) and return its data length, 0 on
// failure.
#pragma once

#include <stdint.h>

// Window bits: raw Deflate with a 4096-byte window for compression, the
// largest window for decompression.
extern int window_deflate;
extern int window_inflate;
// The one gzip member header written and accepted.
extern const uint8_t gzip_header[10];

uint32_t deflate_global(uint8_t* data, uint32_t size, int decomp, uint8_t** out, uint32_t size_hint);
uint32_t gzip_global(uint8_t* data, uint32_t size, int decomp, uint8_t** out, uint32_t size_hint);
