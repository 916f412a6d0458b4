/* Timer interrupts through the vector page at VA 0: timer 1 at 100 Hz,
   ten ticks awaited in an idle loop, then a long busy-wait on timer 3 (the
   way the kernel's delay works), timed with the ticks. */
#include "board.h"

static volatile uint32_t ticks;

void irq_handler(void) {
    if (CSR(0x180) & (1u << 4)) {
        CSR(0x30c) = 0;  /* timer 1 clear */
        ticks++;
    }
}

/* Busy-waits `us` microseconds by reading timer 3's down-counter. */
static void delay_us(uint32_t us, uint32_t fclk) {
    uint32_t per_us = (fclk + 999999) / 1000000;
    uint32_t last = CSR(0x344) & 0xffffff, acc = 0, elapsed = 0;
    while (elapsed < us) {
        uint32_t cur = CSR(0x344) & 0xffffff;
        acc += cur > last ? last + 0xffffff - cur : last - cur;
        last = cur;
        elapsed += acc / per_us;
        acc %= per_us;
    }
}

void initarm(const uint32_t* bi) {
    board_map(bi);
    uint32_t fclk = bi[BI_FCLK];
    CSR(0x348) = 0x80;            /* timer 3 free-running, fclk */
    CSR(0x300) = fclk / 100;      /* timer 1 load */
    CSR(0x308) = 0xc0;            /* enable, periodic, fclk */
    CSR(0x30c) = 0;
    CSR(0x188) = 1u << 4;         /* IRQ enable: timer 1 */
    enable_irq();
    while (ticks < 10)
        ;
    puts_("board-timer: ");
    put_dec(ticks);
    puts_(" ticks\n");
    uint32_t t0 = ticks;
    delay_us(30u * 1000000u, fclk);
    uint32_t t = ticks - t0;
    puts_("delay 30 s took ");
    put_dec(t);
    puts_(" ticks\n");
    board_reset();
}
