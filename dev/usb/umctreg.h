// MCT USB-232 chips: the vendor requests, the speed value and the
// 16550-style line and modem control bytes.
#pragma once

#include <stdint.h>

#include "sys/termios.h"

constexpr int UMCT_SET_BAUD = 5, UMCT_SET_BAUD_SIZE = 4;
constexpr int UMCT_SET_LCR = 7, UMCT_SET_LCR_SIZE = 1;
constexpr int UMCT_SET_MCR = 10, UMCT_SET_MCR_SIZE = 1;
constexpr int UMCT_INTR_BUFSIZE = 2;

constexpr uint8_t LCR_DATA_BITS_5 = 0x00, LCR_DATA_BITS_6 = 0x01, LCR_DATA_BITS_7 = 0x02, LCR_DATA_BITS_8 = 0x03;
constexpr uint8_t LCR_STOP_BITS_2 = 0x04, LCR_PARITY_ODD = 0x08, LCR_PARITY_EVEN = 0x18, LCR_SET_BREAK = 0x40;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT2 = 0x08;
// The status report's byte 0.
constexpr uint8_t UMCT_MSR_DSR = 0x20, UMCT_MSR_DCD = 0x08;

constexpr int MCT_PRODUCT_SITECOM_USB232 = 0x0230, MCT_PRODUCT_BELKIN_F5U109 = 0x0109;

// Whether the product takes a speed code; the others take a divisor of
// 115200.
constexpr bool umct_speed_coded(int product) {
    return product == MCT_PRODUCT_SITECOM_USB232 || product == MCT_PRODUCT_BELKIN_F5U109;
}

// The 32-bit speed value for a product.  Speed 0 (a hang-up) has no
// divisor: false, and nothing is to be sent.
constexpr bool umct_speed_value(int product, int speed, uint32_t& value) {
    if (!umct_speed_coded(product)) {
        if (speed <= 0) return false;
        value = 115200u / static_cast<uint32_t>(speed);
        return true;
    }
    struct row {
        int speed;
        uint32_t code;
    };
    constexpr row rows[] = {{300, 1},   {600, 2},    {1200, 3},   {2400, 4},   {4800, 6},
                            {9600, 8},  {19200, 9},  {38400, 10}, {57600, 11}, {115200, 12}};
    value = 0xffffffffu;
    for (const row& r : rows)
        if (r.speed == speed) value = r.code;
    return true;
}

constexpr uint8_t umct_line_control(tcflag_t cflag) {
    uint8_t v = cflag & CSTOPB ? LCR_STOP_BITS_2 : 0;
    if (cflag & PARENB) v |= cflag & PARODD ? LCR_PARITY_ODD : LCR_PARITY_EVEN;
    switch (cflag & CSIZE) {
    case CS5: return v | LCR_DATA_BITS_5;
    case CS6: return v | LCR_DATA_BITS_6;
    case CS7: return v | LCR_DATA_BITS_7;
    default: return v | LCR_DATA_BITS_8;
    }
}

constexpr uint8_t umct_modem_control(bool dtr, bool rts) {
    uint8_t v = 0;
    if (dtr) v |= MCR_DTR | MCR_OUT2;
    if (rts) v |= MCR_RTS | MCR_OUT2;
    return v;
}
