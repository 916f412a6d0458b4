// Runs the generated instruction cases.  Each case is a code snippet that
// the glue enters with r0-r12 and NZCV taken from g_in and leaves with
// r0-r12, the CPSR and sp stored in g_out.  The driver walks the cross
// product of the case's input value sets and prints one line per run: the
// inputs, then every register that changed, the flags and the memory words
// that changed.  Two correct implementations print the same bytes.
#include "rt/rt.h"

struct valset {
    uint32_t n;
    uint32_t v[];
};

// Rows emitted by gen_cases.py as .word lists; keep the layouts in step.
struct tcase {
    void (*fn)(void);
    const char* text;
    uint32_t flag_mask;  // NZCV bits the architecture defines for this case
    const struct valset* flags;
    uint32_t nin;
    uint32_t reg[4];
    const struct valset* set[4];
    uint32_t opts;
};
enum { OPT_BUF = 1 };

extern const struct tcase cases[];
extern const uint32_t ncases;

// Shared with the glue.
uint32_t g_in[14];   // r0-r12, NZCV
uint32_t g_out[15];  // r0-r12, CPSR, sp
uint32_t g_sp;
uint8_t g_buf[512] __attribute__((aligned(64)));

// Registers a case does not set hold recognisable values.
static uint32_t marker(unsigned r) { return 0xc0de0000u + r * 0x101u; }
// Distinct bytes, both signs, so any wrong lane or rotation shows.
static uint8_t pattern(unsigned i) { return (uint8_t)(i * 0x9d + 0x3b); }

static void put_flags(uint32_t psr, uint32_t mask) {
    static const char names[] = "NZCV";
    for (int i = 0; i < 4; i++) {
        uint32_t bit = 0x80000000u >> i;
        char c = names[i];
        if (!(mask & bit))
            c = '-';
        else if (!(psr & bit))
            c = (char)(c + ('a' - 'A'));
        rt_putc(c);
    }
}

static void run_once(const struct tcase* c, const unsigned* idx, uint32_t flags,
                     uint32_t cpsr_rest) {
    for (unsigned r = 0; r < 13; r++) g_in[r] = marker(r);
    for (unsigned k = 0; k < c->nin; k++) g_in[c->reg[k]] = c->set[k]->v[idx[k]];
    g_in[13] = flags;
    if (c->opts & OPT_BUF)
        for (unsigned i = 0; i < sizeof g_buf; i++) g_buf[i] = pattern(i);

    c->fn();

    rt_printf("%s |", c->text);
    for (unsigned k = 0; k < c->nin; k++) rt_printf(" r%u=%08x", c->reg[k], g_in[c->reg[k]]);
    rt_putc(' ');
    put_flags(flags, 0xf0000000u);
    rt_puts(" ->");
    for (unsigned r = 0; r < 13; r++)
        if (g_out[r] != g_in[r]) rt_printf(" r%u=%08x", r, g_out[r]);
    if (g_out[14] != g_sp) rt_printf(" sp%c%x", g_out[14] < g_sp ? '-' : '+',
                                     g_out[14] < g_sp ? g_sp - g_out[14] : g_out[14] - g_sp);
    rt_putc(' ');
    put_flags(g_out[13], c->flag_mask);
    if ((g_out[13] & 0x0fffffffu) != cpsr_rest) rt_printf(" cpsr=%08x", g_out[13]);
    if (c->opts & OPT_BUF) {
        for (unsigned i = 0; i < sizeof g_buf; i += 4) {
            uint32_t want = 0, got = 0;
            for (unsigned b = 0; b < 4; b++) {
                want |= (uint32_t)pattern(i + b) << (8 * b);
                got |= (uint32_t)g_buf[i + b] << (8 * b);
            }
            if (got != want) rt_printf(" buf[%03x]=%08x", i, got);
        }
    }
    rt_putc('\n');
}

int main(void) {
    uint32_t cpsr;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    const uint32_t cpsr_rest = cpsr & 0x0fffffffu;
    unsigned runs = 0;

    for (unsigned i = 0; i < ncases; i++) {
        const struct tcase* c = &cases[i];
        unsigned idx[4] = {0, 0, 0, 0};
        for (;;) {
            for (unsigned f = 0; f < c->flags->n; f++, runs++)
                run_once(c, idx, c->flags->v[f], cpsr_rest);
            unsigned k = 0;
            for (; k < c->nin; k++) {
                if (++idx[k] < c->set[k]->n) break;
                idx[k] = 0;
            }
            if (k == c->nin) break;
        }
    }
    rt_printf("%u cases, %u runs\n", ncases, runs);
    return 0;
}
