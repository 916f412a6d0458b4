// Runs one generated random instruction sequence (gen_random.py) and prints
// its register dumps and final memory.
#include "rt/rt.h"

extern const char rand_seed_text[];
void rand_body(void);
void rand_dump(const uint32_t* saved, uint32_t id);

// The sequence's private memory; r11 points at its middle.
uint8_t rand_buf[1024] __attribute__((aligned(8)));

static uint32_t checksum(void) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned i = 0; i < sizeof rand_buf; i++) h = (h ^ rand_buf[i]) * 16777619u;
    return h;
}

// saved: cpsr, padding, r0-r12, lr.
void rand_dump(const uint32_t* saved, uint32_t id) {
    rt_printf("#%u", id);
    for (unsigned r = 0; r < 13; r++) rt_printf(" r%u=%08x", r, saved[2 + r]);
    rt_printf(" lr=%08x cpsr=%08x mem=%08x\n", saved[15], saved[0], checksum());
}

int main(void) {
    for (unsigned i = 0; i < sizeof rand_buf; i++) rand_buf[i] = (uint8_t)(i * 0x9d + 0x3b);
    rt_printf("%s\n", rand_seed_text);
    rand_body();
    for (unsigned i = 0; i < sizeof rand_buf; i += 32) {
        rt_printf("mem[%03x]", i);
        for (unsigned j = 0; j < 32; j += 4) {
            const uint8_t* p = rand_buf + i + j;
            rt_printf(" %08x", p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
        }
        rt_putc('\n');
    }
    return 0;
}
