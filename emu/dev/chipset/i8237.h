// The two cascaded i8237A DMA controllers of the ISA bus and the DMA page
// registers.
//
// Controller 1 (channels 0-3, 8-bit transfers) at ports 0x00-0x0f, one port
// per register; controller 2 (channels 4-7, 16-bit transfers) at 0xc0-0xdf
// with register n at 0xc0 + 2n (address line A0 is not decoded, so the odd
// port aliases the even one below it).  Channel 4 is controller 2's cascade
// input for controller 1: transfers on channels 0-3 only proceed while
// channel 4 is in cascade mode and unmasked.  Page registers sit at 0x80-0x8f:
// 0x87, 0x83, 0x81, 0x82 give address bits 16-23 of channels 0-3 and 0x8f,
// 0x8b, 0x89, 0x8a those of channels 4-7; the other ports of that range are
// plain latches.
//
// Registers that the 8237A only lets the host write (command, request, mode,
// mask, flip-flop clear, master clear) read back as a floating bus (0xff),
// except the all-mask register, which reads back the mask bits in its low
// nibble as PC chipsets provide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev/device.h"

namespace emu {

class I8237Pair : public ByteIoDevice, public Device {
public:
    // Memory side of a transfer, provided by the board: moves `len` (1 or 2)
    // bytes at ISA bus address `addr`, into memory when `to_memory`.
    using MemFn = void (*)(void* ctx, uint32_t addr, uint8_t* data, unsigned len, bool to_memory);

    // Mode register fields.
    static constexpr uint8_t kModeTransferMask = 0x0c;
    static constexpr uint8_t kModeVerify = 0x00;
    static constexpr uint8_t kModeWrite = 0x04;  // device to memory
    static constexpr uint8_t kModeRead = 0x08;   // memory to device
    static constexpr uint8_t kModeAutoInit = 0x10;
    static constexpr uint8_t kModeDecrement = 0x20;
    static constexpr uint8_t kModeSelectMask = 0xc0;
    static constexpr uint8_t kModeDemand = 0x00;
    static constexpr uint8_t kModeSingle = 0x40;
    static constexpr uint8_t kModeBlock = 0x80;
    static constexpr uint8_t kModeCascade = 0xc0;
    // Command register: controller disable.
    static constexpr uint8_t kCmdDisable = 0x04;

    I8237Pair();

    // Claims 0x00-0x0f, 0x80-0x8f and 0xc0-0xdf; false when any is taken.
    [[nodiscard]] bool attach(IoSpace& io);
    // Power-on state: every channel masked, registers and pages clear.  The
    // memory side and the devices' request lines stay as they are.
    void reset() override;

    void set_memory(MemFn fn, void* ctx);

    // A device's DMA request line, shown in the status register's request
    // bits 4-7 whether or not the channel is masked, as on the chip.
    void set_dreq(unsigned channel, bool level);

    // Device side of a transfer on `channel`: moves up to `len` bytes between
    // `buf` and memory in the channel's programmed direction (verify mode
    // moves no data but still counts), advancing the current address and
    // count one unit (byte on 0-3, 16-bit word on 4-7) at a time.  Stops at
    // terminal count, which sets the status TC bit and either reloads the
    // base values (auto-initialise) or masks the channel.  Returns the number
    // of bytes done: 0 when the channel cannot run (masked, controller
    // disabled, cascade mode, or channels 0-3 while channel 4 does not
    // cascade); on a 16-bit channel an odd `len` is rounded down.
    size_t transfer(unsigned channel, uint8_t* buf, size_t len);

    // Whether the last unit moved by transfer() on this channel reached
    // terminal count (the EOP the device sees); cleared by the next transfer.
    bool terminal_count(unsigned channel) const;

    // Inspection for tests and the debugger.
    uint16_t current_address(unsigned channel) const { return ch(channel).cur_addr; }
    uint16_t current_count(unsigned channel) const { return ch(channel).cur_count; }
    uint8_t mode(unsigned channel) const { return ch(channel).mode; }
    bool masked(unsigned channel) const;
    uint8_t page(unsigned channel) const;
    // ISA bus address of the channel's next unit.
    uint32_t bus_address(unsigned channel) const;

private:
    struct Channel {
        uint16_t base_addr = 0;
        uint16_t base_count = 0;
        uint16_t cur_addr = 0;
        uint16_t cur_count = 0;
        uint8_t mode = 0;
        bool dreq = false;
        bool eop = false;
    };
    struct Ctrl {
        Channel ch[4];
        uint8_t command = 0;
        uint8_t request = 0;  // software request bits
        uint8_t mask = 0x0f;
        uint8_t tc = 0;       // status bits 0-3
        bool flip_flop = false;  // false: next byte is the low byte
        uint8_t temp = 0;
    };

    const Channel& ch(unsigned channel) const { return ctrl_[(channel >> 2) & 1].ch[channel & 3]; }
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;
    uint8_t ctrl_read(Ctrl& c, unsigned reg);
    void ctrl_write(Ctrl& c, unsigned reg, uint8_t v);
    void master_clear(Ctrl& c);
    bool can_run(unsigned channel) const;

    Ctrl ctrl_[2];
    uint8_t pages_[16] = {};
    MemFn mem_ = nullptr;
    void* mem_ctx_ = nullptr;
};

}  // namespace emu
