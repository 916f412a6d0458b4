// The speaker music device's requests and tone record, as user programs
// see them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct spkr_tone {
    int32_t frequency;  // Hz; 0 rests
    int32_t duration;   // clock ticks
};
static_assert(sizeof(struct spkr_tone) == 8);
static_assert(offsetof(struct spkr_tone, frequency) == 0);
static_assert(offsetof(struct spkr_tone, duration) == 4);
typedef struct spkr_tone tone_t;

constexpr unsigned long SPKRTONE = 0x80085301;  // one tone record in
constexpr unsigned long SPKRTUNE = 0x20005302;  // a user pointer to records ending in duration 0
