// G.711 mu-law (encoding 1) and A-law (encoding 2) to and from 8- and
// 16-bit linear samples: the play and record filters of the conversion
// tables in dev/auconv.cpp.  Stateless; the fetch routines run in the
// interrupt path.
#pragma once

#include <stdint.h>

#include "dev/auconv.h"

// Decoded values as 16-bit offset binary (signed + 0x8000), high byte first.
extern const uint8_t (&mulawtolin16)[256][2];
extern const uint8_t (&alawtolin16)[256][2];
// Codes of the 16-bit samples (x - 128) * 256, by unsigned 8-bit x.
extern const uint8_t (&lintomulaw)[256];
extern const uint8_t (&lintoalaw)[256];

AUCONV_DECLARE_FILTER(mulaw_to_linear16);
AUCONV_DECLARE_FILTER(mulaw_to_linear8);
AUCONV_DECLARE_FILTER(linear16_to_mulaw);
AUCONV_DECLARE_FILTER(linear8_to_mulaw);
AUCONV_DECLARE_FILTER(alaw_to_linear16);
AUCONV_DECLARE_FILTER(alaw_to_linear8);
AUCONV_DECLARE_FILTER(linear16_to_alaw);
AUCONV_DECLARE_FILTER(linear8_to_alaw);
