// A test card for ISA DMA: it moves a block through one i8237 channel when
// told to and raises its interrupt when done.  Added with
// --device isadma-test[,port=0x300][,irq=5]; nothing on a real board.
//
// Ports (byte-wide, from `port`):
//   +0 CHAN    channel 0-7 (3 bits)
//   +1 LEN0    transfer length in bytes, bits 0-7; reads back the bytes the
//   +2 LEN1      last command moved
//   +3 LEN2    bits 16-23
//   +4 SEED    the pattern: byte i of a block is SEED + i
//   +5 CMD     write 1: the card writes the pattern to memory (device to
//                memory); 2: it reads LEN bytes from memory and checks
//                them against the pattern (memory to device); 0: clears
//                STATUS and the interrupt
//   +6 STATUS  bit 0 done, bit 1 terminal count reached, bit 2 the bytes
//                read matched the pattern (command 2 only)
//   +7 SUM     the low byte of the sum of the bytes command 2 read
// A command runs at once, as far as the channel lets it (nothing moves
// while it is masked or programmed for the other direction), and raises
// the interrupt line until command 0.
#pragma once

#include <cstdint>
#include <vector>

#include "dev/context.h"
#include "dev/device.h"

namespace emu {

class IsaDmaTester : public ByteIoDevice, public Device {
public:
    static constexpr uint16_t kDefaultPort = 0x300;
    static constexpr unsigned kDefaultIrq = 5;
    static constexpr unsigned kPorts = 8;
    enum Reg : uint8_t { kChan = 0, kLen0 = 1, kLen1 = 2, kLen2 = 3, kSeed = 4, kCmd = 5, kStatus = 6, kSum = 7 };
    static constexpr uint8_t kCmdClear = 0, kCmdToMemory = 1, kCmdFromMemory = 2;
    static constexpr uint8_t kStDone = 0x01, kStTerminal = 0x02, kStMatch = 0x04;

    IsaDmaTester(DeviceContext& ctx, uint16_t port, unsigned irq);
    // Claims its ports and wires its interrupt; false when a port is taken.
    [[nodiscard]] bool attach();
    void reset() override;

    IrqLine& irq() { return irq_; }

private:
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;
    void run(uint8_t cmd);

    DeviceContext& ctx_;
    uint16_t port_;
    unsigned irq_no_;
    IrqLine irq_;
    uint8_t chan_ = 0;
    uint32_t len_ = 0;
    uint32_t moved_ = 0;
    uint8_t seed_ = 0;
    uint8_t status_ = 0;
    uint8_t sum_ = 0;
    std::vector<uint8_t> buf_;
};

}  // namespace emu
