// The 3Com EtherLink III controllers in programmed-I/O mode: a 16-byte
// register window banked by command 0x0800 + n, on-chip transmit and
// receive FIFOs filled and drained through the data register.
//
//   0x0e  command on write; status on read: 0x01 interrupt latch, 0x02
//         adapter failure, 0x04 transmit complete, 0x08 transmit space,
//         0x10 receive complete, 0x1000 command in progress, bits 13-15
//         the selected bank
//   bank 0: 0x04 configuration control (media present), 0x06 address
//         configuration (transceiver in bits 14-15), 0x0a EEPROM command
//         (0x80 | word reads; 0x8000 busy), 0x0c EEPROM data
//   bank 1: 0x00 FIFO data, 0x08 receive status, 0x0a transmit status
//         (status byte in 8-15; writing pops it), 0x0c transmit free bytes
//   bank 2: station address and its mask
//   bank 3: internal configuration (two halves), MAC control, media options
//   bank 4: 0x04 FIFO diagnostic, 0x08 PHY management pins, 0x0a media status
//   bank 5: 0x02 transmit-available threshold as the chip stores it
//
// A frame goes out once its length word, a reserved word, its bytes and the
// padding to 4 bytes have been written.  Receive status counts the bytes of
// the head frame still to be read; discard (0x4000) drops the head frame.
// The transmit-space threshold counts bytes or, on the later parts, 4-byte
// units (it reads back shifted).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace emu {

// What the controller reaches beyond its pins.
class Elink3Wire {
public:
    virtual ~Elink3Wire() = default;
    // A frame leaving the chip (unpadded length as the host gave it).
    virtual void send(const uint8_t* frame, size_t len) = 0;
    // The PHY management pins (bank 4, 0x08) as the host left them; returns
    // the pins as read back.
    virtual uint16_t mii_pins(uint16_t written) { return written; }
    virtual bool link_beat() { return true; }
};

class Elink3 {
public:
    // A fault at the nth frame sent (Tx*) or received by the filter (Rx*).
    struct Fault {
        enum Kind {
            TxUnderrun,       // the frame is cut short: underrun status, transmitter stopped
            TxJabber,         // jabber status, transmitter stopped
            TxOverrun,        // sent, but the FIFO diagnostic shows a transmit overrun
            AdapterFailure,   // sent, then the adapter-failure status
            RxOverrun,        // the frame is lost: receive overrun
            RxStatusOverrun,  // the frame is lost: receive status overrun
            RxUnderrun,       // taken, but the FIFO diagnostic shows a receive underrun
        } kind;
        uint64_t nth;
    };
    struct Options {
        // The threshold registers count 4-byte units (3c59x and later).
        bool dword_thresholds = false;
        uint16_t config_control = 0x0200;  // bank 0, 0x04: media present
        uint16_t media_options = 0x0008;   // bank 3, 0x08
        uint32_t internal_config = 0x0000'0000;  // RAM size code in bits 0-2
        uint64_t ns_per_byte = 800;              // 10 Mb/s
        size_t tx_fifo = 2048, rx_fifo = 2048;
        std::array<uint16_t, 64> eeprom{};
        std::vector<Fault> faults;
    };
    // Status bits.
    static constexpr uint16_t kLatch = 0x0001, kAdapterFailure = 0x0002, kTxComplete = 0x0004,
                              kTxAvail = 0x0008, kRxComplete = 0x0010, kCmdBusy = 0x1000;
    // How long resets and EEPROM reads keep their busy bits; a discard only
    // moves the receive FIFO's head, and is done within a microsecond.
    static constexpr uint64_t kCmdUs = 10, kDiscardUs = 1, kEepromUs = 162;

    Elink3(Clock& clock, Elink3Wire& wire, Options opt, std::function<void(bool)> irq);
    ~Elink3();
    Elink3(const Elink3&) = delete;
    Elink3& operator=(const Elink3&) = delete;

    void reset();  // global reset
    uint32_t read(unsigned off, unsigned size);
    void write(unsigned off, unsigned size, uint32_t v);
    // A frame arriving from the wire (without FCS); filtered, queued when
    // the receiver is on and the FIFO has room, else lost (receive overrun).
    // `flags` as the backends give them: 1 CRC error, 2 dribble, 4 runt.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);
    // Pushes a transmit status byte as the chip does after a failed frame
    // (0x20 jabber, 0x10 underrun, 0x08 maximum collisions; 0x80 is added).
    void tx_error(uint8_t kind);

    unsigned bank() const { return bank_; }
    uint16_t rx_filter() const { return filter_; }
    uint16_t tx_start_threshold() const { return start_thresh_; }
    uint16_t fifo_diag() const { return diag_; }
    uint16_t media_status() const { return media_status_; }
    bool coax_on() const { return coax_; }
    uint64_t frames_sent() const { return sent_; }

private:
    struct RxFrame {
        std::vector<uint8_t> data;
        size_t pos = 0;
        uint16_t err = 0;  // receive status bits 0x4000 | kind, or 0x1000
    };
    static void tx_done(void* p);
    void tx_kick();
    void tx_avail_check();
    void command(uint16_t c);
    uint16_t status();
    void update_irq();
    void tx_byte(uint8_t b);
    uint8_t rx_byte();
    size_t tx_free() const;
    size_t rx_used() const;
    bool accepts(const uint8_t* frame, size_t len) const;
    void tx_reset();
    void rx_reset();

    Clock& clock_;
    Elink3Wire& wire_;
    Options opt_;
    std::function<void(bool)> irq_;
    bool irq_level_ = false;

    unsigned bank_ = 0;
    uint16_t raw_ = 0;           // status bits 0x02-0x40 as the chip raised them
    uint16_t indicate_ = 0;      // 0x7800 mask
    uint16_t int_mask_ = 0;      // 0x7000 mask
    bool latch_ = false;
    uint64_t busy_until_ = 0;
    uint64_t eeprom_busy_until_ = 0;
    uint16_t eeprom_data_ = 0;

    bool rx_on_ = false, tx_on_ = false, coax_ = false;
    uint16_t filter_ = 0;
    uint16_t avail_thresh_ = 0x7ff;  // as written (bytes or 4-byte units)
    uint16_t start_thresh_ = 0x7ff;
    uint16_t diag_ = 0;
    uint16_t media_status_ = 0;
    uint16_t addr_config_ = 0;
    uint16_t mac_control_ = 0;
    uint16_t mii_pins_ = 0;
    uint32_t internal_config_ = 0;
    std::array<uint8_t, 6> station_{};
    std::array<uint8_t, 6> mask_{};

    std::vector<uint8_t> tx_;   // the frame being written, header included
    std::deque<std::vector<uint8_t>> tx_queue_;  // complete, awaiting the wire
    size_t tx_queued_ = 0;      // their bytes in the FIFO
    bool tx_busy_ = false;
    bool avail_armed_ = false;
    Clock::Event tx_ev_{};
    std::deque<uint8_t> tx_status_;
    std::deque<RxFrame> rx_;
    // Frames through the MAC since power-on, for the faults.
    uint64_t sent_ = 0, received_ = 0;
    bool fault_at(Fault::Kind a, Fault::Kind b, uint64_t n, Fault::Kind& which) const;
};

}  // namespace emu

namespace emu {
struct NicModel;
struct DeviceSpec;
// The chip's faults by frame number (tx-underrun@N, ...), from a --nic
// option list: false, with err, on a bad or unknown one.
bool elink3_parse_faults(const DeviceSpec& args, std::vector<Elink3::Fault>& out, std::string& err);
// --nic 3c59x: the PCI parts (3c590, 3c595, 3c900) on a NIC port; --nic
// elink3 is the same model under its first name.
const NicModel& elink3_nic_model();
const NicModel& elink3_3c59x_nic_model();
}  // namespace emu
