/* The board's programs have no C library: the classification of the C
 * locale, for the driver's benchmark build. */
#ifndef SORVIK_FORM_BENCH_CTYPE_H
#define SORVIK_FORM_BENCH_CTYPE_H

static inline int isprint(int c)
{
    return c >= 0x20 && c < 0x7f;
}

#endif
