// USB serial adapters programmed with vendor requests, on the USB serial
// device base (board/usb_serial.h), from the chips' data sheets:
//
//   ftdi[,chip=sio|232am|2232c|4232h,latency-ms=N]
//       FTDI: one port (sio 0x0403:0x8372, 232am 0x6001), two (2232c
//       0x6010, release 0x0500) or four (4232h 0x6011, release 0x0800,
//       full speed here), each on its own interface with bulk IN
//       0x81+2k and bulk OUT 0x02+2k (64 bytes).  Every IN packet starts
//       with the modem and line status; without data a status-only
//       packet goes every latency-ms (default 16).  The SIO's OUT
//       packets carry a length byte, checked.
//   pl2303[,hx,ifaces=1|2]
//       Prolific PL2303 (0x067b:0x2303; hx: a 64-byte default pipe and
//       release 0x0300): interrupt IN 0x81 with the 10-byte serial state,
//       bulk OUT 0x02 and IN 0x83 on interface 0, or on interface 1
//       with ifaces=2; CDC line coding, line state and break to the data
//       interface, vendor register writes (register 0 bit 0x40: RTS/CTS).
//   mct[,product=N]
//       MCT USB-232 (0x0711:0x0210; 0x0230 and Belkin's 0x050d:0x0109 take
//       speed codes, the others a divisor of 115200): data on interrupt
//       IN 0x81, status (modem, line) on the 2-byte interrupt IN 0x83,
//       bulk OUT 0x02 (16 bytes on 0x0230).
//
// Each port's far end takes --com's keys (usb_serial_far_spec).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board/serial_far_end.h"
#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

enum class FtdiChip : uint8_t { Sio, Am232, Dual2232c, Quad4232h };

// The rate an FTDI speed request programs: an SIO code, or a divisor of
// 3 MHz with its fraction in value bits 14-15 (and index bit 8 on the
// later chips).  0: no such speed.
uint32_t ftdi_baud(FtdiChip chip, uint16_t value, uint16_t index);
// The format an FTDI data request sets; false for a value the chip has
// no meaning for.
bool ftdi_format(uint16_t value, SerialFormat& f, bool& brk);
// The rate an MCT speed value programs for a product; 0: none.
uint32_t mct_baud(uint16_t product, uint32_t value);

// The models of this family: null with err empty when `spec.name` is none
// of them.
std::unique_ptr<usb::Device> make_usb_userial_device(Clock& clock, const DeviceSpec& spec,
                                                     const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
