// The three firmware segments the Kawasaki LSI adapters take at a cold
// boot, each sent unchanged in one download request, in this order.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t KUE_CODE_SEG_LEN = 3838;
constexpr size_t KUE_FIX_SEG_LEN = 720;
constexpr size_t KUE_TRIG_SEG_LEN = 8;

extern const uint8_t* const kue_code_seg;
extern const uint8_t* const kue_fix_seg;
extern const uint8_t* const kue_trig_seg;
