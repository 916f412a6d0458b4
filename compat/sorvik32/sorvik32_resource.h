// The limits a sorvik32 process may hold: what a 32-bit process of the
// older convention can address.
#pragma once

#include <stdint.h>

struct proc;
struct rlimit;

#define SORVIK32_MAXDSIZ 0x40000000ULL  // 1 GiB of data
#define SORVIK32_MAXSSIZ 0x2000000ULL   // 32 MiB of stack

extern "C" {
// The data and stack limits above their maximum (but not infinity) come
// down to it; other limits are left alone.
void sorvik32_clamp_rlimit(int which, struct rlimit* rl);
// p's own data and stack limits clamped in place, its record made private
// first when anything is to change.  Nothing calls it in this
// configuration: limits are held down when a program sets them.
void sorvik32_adjust_limits(struct proc* p);
}
