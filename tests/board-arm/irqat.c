/* Calls irq_marker three times with IRQs on and host-bridge source 12
   enabled, for --irq-at: prints how many IRQs reported source 12, and
   whether source 13 (never enabled) ever showed in the status. */
#include "board.h"

void irq_marker(void);

__asm__(".text\n"
        ".global irq_marker\n"
        "irq_marker:\n"
        "    mov r0, r0\n"
        "    mov r0, r0\n"
        "    mov pc, lr\n");

static volatile uint32_t irqs, other;

void irq_handler(void) {
    uint32_t s = CSR(0x180);
    if (s & (1u << 12)) irqs++;
    if (s & (1u << 13)) other++;
}

void initarm(const uint32_t* bi) {
    board_map(bi);
    CSR(0x188) = 1u << 12;
    enable_irq();
    for (int i = 0; i < 3; ++i) irq_marker();
    puts_("board-irqat: irqs ");
    put_dec(irqs);
    puts_(" other ");
    put_dec(other);
    puts_("\n");
    board_reset();
}
