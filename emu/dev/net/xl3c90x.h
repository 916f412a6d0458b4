// The 3Com EtherLink XL bus-master controllers (3c900/3c905 families and
// their MiniPCI kin).
//
// One PCI function: I/O BAR 0x10 onto 128 bytes of registers; 0x00-0x0d is
// a window onto the bank the last 0x0800 + n command chose, 0x0e is the
// command register on writes and the interrupt status on reads (bank number
// in bits 13-15, 0x1000 command in progress).  MiniPCI parts add a memory
// BAR 0x18 (function-status window) and every part a power capability
// whose control/status register is at 0xe0 (D3 keeps the registers away;
// leaving it loses the configuration).
//
//   bank 0  0x0a EEPROM command (0x80 + word, or 0x200 + word on the
//           8-bit-address parts; 0x8000 busy), 0x0c EEPROM data
//   bank 2  0x00-0x05 station address, 0x06-0x0b its mask, 0x0c options
//   bank 3  0x00 internal configuration (transceiver in bits 20-23),
//           0x06 MAC control (0x20 full duplex), 0x08 media options
//   bank 4  0x08 management pins (0x1 clock, 0x2 data, 0x4 host drives),
//           0x0a media status (0x0800 link beat), 0x0c bad-SSD counter
//   bank 6  counters, each cleared when read
//   0x1a transmit status stack (status byte in bits 8-15; writing pops)
//   0x20 DMA control (0x80 download in progress), 0x24 download list
//   0x2f transmit threshold, 0x30 upload status (0x2000 stalled),
//   0x38 upload list
//
// The download engine walks 264-byte descriptors (next, frame header with
// checksum requests in bits 25-27 and download-complete in bit 31, then
// up to 32 address/length fragments with 0x80000000 on the last); the
// upload engine fills 16-byte descriptors and stops at a null link, its
// list pointer 0 until the driver writes it again.  Lengths are without FCS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;

struct XlProduct {
    uint16_t device;
    uint32_t flags;   // as the driver's table has them: 0x1 MII, 0x4 newer, 0x100 function window...
    uint16_t media;   // bank-3 media options
    const char* name;
};
const std::vector<XlProduct>& xl_products();
const XlProduct* find_xl_product(uint16_t device);

// What the controller reaches beyond its pins.
class XlWire {
public:
    virtual ~XlWire() = default;
    // A frame leaving the chip (without FCS); the virtual time its last bit
    // has left.
    virtual uint64_t send(const uint8_t* frame, size_t len) = 0;
    // Management lines; returns the data line.
    virtual bool mdio(bool mdc, bool mdo, bool host_drives) { return true; }
    virtual bool carrier() { return true; }
};

class Xl3c90x : public PciFunction {
public:
    static constexpr uint64_t kCommandUs = 1;     // global and unit resets
    static constexpr uint64_t kEepromUs = 162;    // one EEPROM word

    struct Fault {
        enum Kind : uint8_t { TxUnderrun, Jabber, AdapterFailure } kind;
        uint64_t nth;  // 1-based count of frames the download engine takes
    };
    struct Options {
        uint8_t revision = 0;
        bool d3 = false;   // found in power state D3
        std::vector<Fault> faults;
    };

    Xl3c90x(DeviceContext& ctx, const XlProduct& product, const Options& opt, std::vector<uint16_t>& eeprom,
            XlWire& wire);
    ~Xl3c90x() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire without FCS; `flags` 1: CRC error.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    bool accepts(const uint8_t* dst) const;
    uint64_t frames_sent() const { return tx_frames_; }
    uint16_t function_acks() const { return fn_acks_; }

    // The IPv4, TCP and UDP checksum work the chip does (exposed for tests).
    static uint16_t inet_sum(const uint8_t* p, size_t n, uint32_t seed = 0);

protected:
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    void global_reset();
    void run_command(uint16_t v);
    void raise(uint16_t bits);
    void update_irq();
    uint16_t status_word() const;
    bool busy() const;
    uint32_t read_window(uint32_t off, unsigned size);
    void write_window(uint32_t off, unsigned size, uint32_t v);

    bool dma_get(uint32_t a, void* p, size_t n);
    bool dma_put(uint32_t a, const void* p, size_t n);
    uint32_t get32(uint32_t a, bool& ok);

    static void dn_event(void* p) { static_cast<Xl3c90x*>(p)->dn_run(); }
    void dn_kick();
    void dn_run();
    void tx_error(uint8_t status);
    void offload(std::vector<uint8_t>& f, uint32_t header) const;
    uint32_t rx_checks(const uint8_t* f, size_t n) const;
    void bump(unsigned counter, unsigned by = 1);
    bool medium_live() const;

    DeviceContext& ctx_;
    const XlProduct product_;
    Options opt_;
    std::vector<uint16_t>& eeprom_;
    XlWire& wire_;

    uint16_t raw_ = 0, int_enable_ = 0, indicate_ = 0;
    unsigned bank_ = 0;
    uint64_t busy_until_ = 0, eeprom_until_ = 0;
    uint16_t eeprom_cmd_ = 0, eeprom_data_ = 0, bank0_reg0_ = 0;
    uint8_t station_[6] = {}, mask_[6] = {};
    uint16_t options_ = 0, mac_control_ = 0, media_status_ = 0, mgmt_ = 0;
    uint32_t internal_config_ = 0;
    uint8_t stats_[16] = {};
    uint8_t bad_ssd_ = 0;
    std::vector<uint8_t> tx_status_;  // the stack of status bytes, top last
    uint32_t dma_control_ = 0, dn_list_ = 0, up_list_ = 0, up_status_ = 0;
    uint8_t tx_threshold_ = 0;
    uint16_t tx_start_ = 0, tx_reclaim_ = 0, rx_filter_ = 0, rx_early_ = 0;
    uint8_t hash_[32] = {};
    bool rx_on_ = false, tx_on_ = false, stats_on_ = false, coax_ = false;
    bool dn_stalled_ = false, up_stalled_ = false, failed_ = false;
    bool mdi_ = true;
    uint16_t fn_acks_ = 0;
    uint32_t fn_event_ = 0;
    Clock::Event dn_ev_{};
    bool dn_busy_ = false;
    uint64_t dn_count_ = 0, tx_frames_ = 0;
};

// The EEPROM a board carries when none is given: the address at words
// 0-2 and 10-12 (big-endian words), 3Com's id at word 7, at the word
// offset the product reads from.
std::vector<uint16_t> xl_default_eeprom(const XlProduct& p, const uint8_t mac[6]);
const NicModel& xl_nic_model();

}  // namespace emu
