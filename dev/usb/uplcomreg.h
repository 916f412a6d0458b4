// Prolific PL2303 USB-serial chips: the CDC-style class requests, the
// vendor requests and the initialisation sequence of the PL2303X/HX.
#pragma once

#include <stdint.h>

#include "sys/termios.h"

enum uplcom_type { UPLCOM_TYPE_0 = 0, UPLCOM_TYPE_HX = 1 };

constexpr int UPLCOM_SET_LINE_CODING = 0x20;
constexpr int UPLCOM_SET_CONTROL_LINE_STATE = 0x22;
constexpr int UPLCOM_SEND_BREAK = 0x23;
constexpr int UPLCOM_LINE_DTR = 0x1, UPLCOM_LINE_RTS = 0x2;
constexpr int UPLCOM_BREAK_ON = 0xffff, UPLCOM_BREAK_OFF = 0;
constexpr int UPLCOM_SET_REQUEST = 1;
constexpr int UPLCOM_CRTSCTS_0 = 0x41, UPLCOM_CRTSCTS_HX = 0x61;
constexpr int UPLCOM_SET_CONTROL_0 = 0x24, UPLCOM_SET_CONTROL_HX = 0x44;
// The status report's modem byte and its bits.
constexpr unsigned UPLCOM_STATUS_BYTE = 8;
constexpr uint8_t UPLCOM_DCD = 0x01, UPLCOM_DSR = 0x02, UPLCOM_RI = 0x08, UPLCOM_CTS = 0x80;

// The seven bytes of a line coding, as the wire carries them.
struct uplcom_line_state {
    uint8_t dwDTERate[4];
    uint8_t bCharFormat;  // 0 one stop bit, 2 two
    uint8_t bParityType;  // 0 none, 1 odd, 2 even
    uint8_t bDataBits;
};
static_assert(sizeof(uplcom_line_state) == 7);

constexpr uplcom_line_state uplcom_line_coding(int speed, tcflag_t cflag) {
    uplcom_line_state ls{};
    const uint32_t rate = static_cast<uint32_t>(speed);
    for (int i = 0; i < 4; i++) ls.dwDTERate[i] = static_cast<uint8_t>(rate >> (8 * i));
    ls.bCharFormat = cflag & CSTOPB ? 2 : 0;
    ls.bParityType = cflag & PARENB ? (cflag & PARODD ? 1 : 2) : 0;
    switch (cflag & CSIZE) {
    case CS5: ls.bDataBits = 5; break;
    case CS6: ls.bDataBits = 6; break;
    case CS7: ls.bDataBits = 7; break;
    default: ls.bDataBits = 8; break;
    }
    return ls;
}

// One vendor request of the PL2303X/HX initialisation.
struct uplcom_init_step {
    uint8_t type, request;
    uint16_t value, index, length;
};
constexpr uplcom_init_step pl2303x[] = {
    {0xc0, 1, 0x8484, 0, 0}, {0x40, 1, 0x0404, 0, 0}, {0xc0, 1, 0x8484, 0, 0}, {0xc0, 1, 0x8383, 0, 0},
    {0xc0, 1, 0x8484, 0, 0}, {0x40, 1, 0x0404, 1, 0}, {0xc0, 1, 0x8484, 0, 0}, {0xc0, 1, 0x8383, 0, 0},
    {0x40, 1, 0, 1, 0},      {0x40, 1, 1, 0, 0},      {0x40, 1, 2, 0x44, 0},
};
static_assert(sizeof(pl2303x) / sizeof(pl2303x[0]) == 11);
// The driver reads at most one byte of any of them.
constexpr bool pl2303x_fits() {
    for (const uplcom_init_step& s : pl2303x)
        if (s.length > 1) return false;
    return true;
}
static_assert(pl2303x_fits());
