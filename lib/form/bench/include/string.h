/* The board programs' runtime (tests/cpu-arm/rt) has these two. */
#ifndef SORVIK_FORM_BENCH_STRING_H
#define SORVIK_FORM_BENCH_STRING_H

void *memcpy(void *d, const void *s, unsigned n);
void *memset(void *d, int c, unsigned n);

#endif
