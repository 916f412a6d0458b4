// FTDI USB-serial chips: the vendor requests, the speed values of both
// chip families, the data-format word and the transmit header of the SIO.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/termios.h"

// Chip families: the SIO (8U100AX) prefixes every output packet with a
// header byte; the 8U232AM and its successors take a baud divisor.
enum uftdi_type { UFTDI_TYPE_SIO = 1, UFTDI_TYPE_8U232AM = 2 };

constexpr int FTDI_SIO_RESET = 0;
constexpr int FTDI_SIO_MODEM_CTRL = 1;
constexpr int FTDI_SIO_SET_FLOW_CTRL = 2;
constexpr int FTDI_SIO_SET_BAUD_RATE = 3;
constexpr int FTDI_SIO_SET_DATA = 4;
constexpr int FTDI_SIO_SET_BITMODE = 11;

constexpr int FTDI_SIO_SET_DTR_HIGH = 0x0101, FTDI_SIO_SET_DTR_LOW = 0x0100;
constexpr int FTDI_SIO_SET_RTS_HIGH = 0x0202, FTDI_SIO_SET_RTS_LOW = 0x0200;
// Flow-control modes, in the index's high byte.
constexpr int FTDI_SIO_DISABLE_FLOW_CTRL = 0x0, FTDI_SIO_RTS_CTS_HS = 0x1, FTDI_SIO_XON_XOFF_HS = 0x4;
constexpr int FTDI_SIO_SET_DATA_PARITY_ODD = 0x100, FTDI_SIO_SET_DATA_PARITY_EVEN = 0x200;
constexpr int FTDI_SIO_SET_DATA_STOP_BITS_2 = 0x1000, FTDI_SIO_SET_BREAK = 0x4000;

// What a received packet's two status bytes mean: the modem status keeps
// its high nibble (16550 layout); of the line status, transmitter-empty
// bits 0x20 and 0x40 change with every byte sent and are not news.
constexpr uint8_t FTDI_MSR_MASK = 0xf0;
constexpr uint8_t FTDI_LSR_MASK = 0x9f;
constexpr size_t FTDI_STATUS_HEADER = 2;

// The speed word for a chip family, or -1 when the family has no such
// speed.
constexpr int uftdi_speed_value(int type, int speed) {
    struct row {
        int speed, sio, am;
    };
    constexpr row rows[] = {
        {300, 0, 0x2710},     {600, 1, 0x1388},     {1200, 2, 0x09c4},    {2400, 3, 0x04e2},  {4800, 4, 0x0271},
        {9600, 5, 0x4138},    {19200, 6, 0x809c},   {38400, 7, 0xc04e},   {57600, 8, 0x0034}, {115200, 9, 0x001a},
        {230400, -1, 0x000d}, {460800, -1, 0x4006}, {921600, -1, 0x8003},
    };
    for (const row& r : rows)
        if (r.speed == speed) return type == UFTDI_TYPE_SIO ? r.sio : r.am;
    return -1;
}

// The data-format word for a termios control-flag word.
constexpr int uftdi_data_format(tcflag_t cflag) {
    int v = cflag & CSTOPB ? FTDI_SIO_SET_DATA_STOP_BITS_2 : 0;
    if (cflag & PARENB) v |= cflag & PARODD ? FTDI_SIO_SET_DATA_PARITY_ODD : FTDI_SIO_SET_DATA_PARITY_EVEN;
    switch (cflag & CSIZE) {
    case CS5: return v | 5;
    case CS6: return v | 6;
    case CS7: return v | 7;
    default: return v | 8;
    }
}

// The SIO's one-byte transmit header: the payload length above the port
// number (1-based).
constexpr uint8_t uftdi_sio_header(uint32_t count, int portno) {
    return static_cast<uint8_t>((count << 2) | static_cast<uint32_t>(portno));
}
