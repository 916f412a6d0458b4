// PPP Deflate compressor (CCP options 26 and 24), over the system's zlib.
#pragma once

#include <stdint.h>

#include "net/ppp-comp.h"

struct mbuf;

extern "C" {
void* z_comp_alloc(uint8_t* options, int opt_len);
void z_comp_free(void* state);
int z_comp_init(void* state, uint8_t* options, int opt_len, int unit, int hdrlen, int debug);
void z_comp_reset(void* state);
int z_compress(void* state, struct mbuf** out, struct mbuf* m, int orig_len, int maxolen);
void z_comp_stats(void* state, struct compstat* stats);
void* z_decomp_alloc(uint8_t* options, int opt_len);
void z_decomp_free(void* state);
int z_decomp_init(void* state, uint8_t* options, int opt_len, int unit, int hdrlen, int mru, int debug);
void z_decomp_reset(void* state);
int z_decompress(void* state, struct mbuf* m, struct mbuf** out);
void z_incomp(void* state, struct mbuf* m);
}

// Options 26 and 24, for the registry.
extern struct compressor ppp_deflate[2];
