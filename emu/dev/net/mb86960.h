// The Fujitsu MB86960/MB86965 Ethernet controller: sixteen byte ports, the
// upper eight banked by DLCR7 bits 2-3, and on-board buffer memory reached
// only through the data port.
//
//   DLCR0  transmit status (0x80 done, 0x04 collision, 0x02 sixteen
//          collisions), ones written clear; DLCR2 its interrupt mask
//   DLCR1  receive status (0x80 frame ready, 0x08 short, 0x04 alignment,
//          0x02 CRC, 0x01 buffer overflow); DLCR3 its interrupt mask
//   DLCR4  transmit mode; bits 4-7 read the last frame's collisions
//   DLCR5  receive mode: bits 0-1 the address filter (0 none, 1 own and
//          broadcast, 2 also the hashed groups, 3 every frame); bit 0x40
//          reads 1 while the receive buffer is empty
//   DLCR6  0x80 holds the data-link controller off (and empties the
//          buffers); bits 0-1 buffer memory 8/16/32/64 KB, bits 2-3 the
//          transmit bank 2/2/4/8 KB, 0x20 an 8-bit data port
//   DLCR7  bits 2-3 the bank (0 station address, 1 MAR, 2 BMPR), 0x20 up
//   BMPR8  the data port: bytes into the bank being filled, or out of the
//          head of the receive buffer (status, 0, length low, high, frame)
//   BMPR10 write 0x80 | n: send the n frames of the filled bank, which
//          then transmits while the other fills; read: frames left
//   BMPR11 bit 0 halts the batch at a frame with sixteen collisions until
//          a write with bit 1 skips it; BMPR14 bit 2 skips the head frame
//
// A transmit frame in a bank is a 16-bit length, low byte first, and that
// many bytes, one more when odd with the 16-bit port.  Received lengths
// leave out the FCS.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace emu {

class Mb86960Wire {
public:
    virtual ~Mb86960Wire() = default;
    virtual void send(const uint8_t* frame, size_t len) = 0;
};

class Mb86960 {
public:
    struct Fault {
        enum Kind {
            SixteenCollisions,  // the frame is not sent; DLCR0 0x02
            Collisions,         // sent after `count` collisions; DLCR0 0x04
        } kind;
        uint64_t nth;  // the nth frame the transmitter takes up since power-on
        unsigned count = 0;
    };
    struct Options {
        uint64_t ns_per_byte = 800;  // 10 Mb/s
        std::vector<Fault> faults;
    };
    static constexpr uint8_t kTxDone = 0x80, kTxColl = 0x04, kTx16Coll = 0x02;
    static constexpr uint8_t kRxReady = 0x80, kRxShort = 0x08, kRxCrc = 0x02, kRxOverflow = 0x01;

    Mb86960(Clock& clock, Mb86960Wire& wire, Options opt, std::function<void(bool)> irq);
    ~Mb86960();
    Mb86960(const Mb86960&) = delete;
    Mb86960& operator=(const Mb86960&) = delete;

    void reset();
    uint32_t read(unsigned off, unsigned size);
    void write(unsigned off, unsigned size, uint32_t v);
    // A frame from the wire (no FCS); flags as the backends give them.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    bool irq_level() const { return irq_level_; }
    bool dlc_enabled() const { return (dlcr6_ & 0x80) == 0; }
    size_t tx_bank_bytes() const;
    size_t rx_buffer_bytes() const;
    size_t rx_used() const;
    // Writes to any register since power-on.
    uint64_t register_writes() const { return writes_; }
    // Start commands that found no frame to send.
    uint64_t empty_starts() const { return empty_starts_; }
    uint64_t frames_sent() const { return sent_; }
    const std::array<uint8_t, 8>& mar() const { return mar_; }

private:
    static void tx_event(void* p);
    void start(unsigned count);
    void next_frame();
    void end_batch();
    void update_irq();
    void stop_dlc();
    bool accepts(const uint8_t* f, size_t len) const;
    uint8_t read_byte(unsigned off);
    void write_byte(unsigned off, uint8_t v);
    uint8_t data_read();
    void data_write(uint8_t b);
    bool wide() const { return (dlcr6_ & 0x20) == 0; }

    Clock& clock_;
    Mb86960Wire& wire_;
    Options opt_;
    std::function<void(bool)> irq_;
    bool irq_level_ = false;

    uint8_t tx_stat_ = 0, rx_stat_ = 0, tx_mask_ = 0, rx_mask_ = 0;
    uint8_t dlcr4_ = 0, dlcr5_ = 0, dlcr6_ = 0x80, dlcr7_ = 0;
    uint8_t collisions_ = 0;
    std::array<uint8_t, 6> station_{};
    std::array<uint8_t, 8> mar_{};
    uint8_t bmpr11_ = 0, bmpr12_ = 0, bmpr13_ = 0, bmpr14_ = 0, bmpr15_ = 0;

    std::vector<uint8_t> fill_;                   // the bank being filled
    std::deque<std::vector<uint8_t>> batch_;      // the transmitting bank's frames left
    bool busy_ = false, halted_ = false, on_wire_ = false;
    bool sent_in_batch_ = false;
    unsigned pending_start_ = 0;
    Clock::Event tx_ev_{};

    struct RxFrame {
        std::vector<uint8_t> bytes;  // header and frame as the data port gives them
        size_t pos = 0;
    };
    std::deque<RxFrame> rx_;

    uint64_t writes_ = 0, empty_starts_ = 0, sent_ = 0;
};

struct NicModel;
struct DeviceSpec;
// sixteen-collisions@N, collisions@N=K: false, with err, on a bad one.
bool mb86960_parse_faults(const DeviceSpec& args, std::vector<Mb86960::Fault>& out, std::string& err);
// --nic fmv: an FMV-18x board on the ISA Plug-and-Play bus.
const NicModel& fmv_nic_model();

}  // namespace emu
