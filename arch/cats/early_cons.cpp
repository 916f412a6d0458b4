// Early console on the host bridge's serial port: polled, no
// interrupts, no locks, the line set up as the loader left it.  The
// console driver replaces this path once it attaches.
//
// Both the early printf (early_putchar) and kernel printing (through
// early_consdev while it is cn_tab) end up here.

#include "arch/cats/early_cons.h"

#include <stdint.h>

#include "arch/cats/dc21285reg.h"
#include "sys/early_cons.h"

namespace {

vaddr_t uart_regs;  // 0 until attached

inline uint32_t uart_read(unsigned off) {
    return *reinterpret_cast<volatile uint32_t*>(uart_regs + off);
}
inline void uart_write(unsigned off, uint32_t v) {
    *reinterpret_cast<volatile uint32_t*>(uart_regs + off) = v;
}

// Bounded, as the console driver's waits are: a transmitter that never
// goes idle costs characters, not the boot.
void wait_tx_idle(unsigned polls) {
    while (polls-- > 0 && (uart_read(UART_FLAGS) & UART_TX_BUSY) != 0) {
    }
}

void put_raw(unsigned char c) {
    wait_tx_idle(50000);
    uart_write(UART_DATA, c);
    // Wait for it to leave, so that nothing is lost when a reset follows.
    wait_tx_idle(1500000);
}

// Polled, as the console layer wants: a character or -1, never waiting
// (the halt prompt reads through here when a panic comes this early).
int early_cngetc(dev_t) {
    if (uart_regs == 0 || (uart_read(UART_FLAGS) & UART_RX_FIFO_EMPTY) != 0) return -1;
    const int c = static_cast<int>(uart_read(UART_DATA) & 0xff);
    (void)uart_read(UART_RX_STAT);
    return c;
}

void early_cnputc(dev_t, int c) {
    if (uart_regs != 0) put_raw(static_cast<unsigned char>(c));
}

}  // namespace

struct consdev early_consdev = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = early_cngetc,
    .cn_putc = early_cnputc,
    .cn_pollc = nullptr,
    .cn_bell = nullptr,
    .cn_halt = nullptr,
    .cn_flush = nullptr,
    .cn_dev = NODEV,
    .cn_pri = CN_NORMAL,
};

void early_cons_attach(vaddr_t regs) {
    uart_regs = regs;
    if (cn_tab == nullptr) cn_tab = &early_consdev;
}

void early_putchar(int c) {
    if (uart_regs == 0) return;
    if (c == '\n') put_raw('\r');
    put_raw(static_cast<unsigned char>(c));
}
