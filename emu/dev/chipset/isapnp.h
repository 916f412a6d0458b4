// The ISA Plug-and-Play bus: the address port 0x279 and write-data port
// 0xa79 (both write-only), the programmable read-data port, and the
// protocol state of every card on the bus.
//
// The board itself has no Plug-and-Play card, so by default the read-data
// port is never driven and floats (0xff): isolation reads fail their
// checksum and the host finds nothing.  Cards can be added from a
// description (serial identifier, resource data, number of logical devices)
// and then run the protocol: the initiation key (in Wait for Key, 32 address
// port writes following the key sequence from 0x6a take the cards to Sleep;
// any other write restarts the detector), Wake[CSN], Set RD_DATA Port,
// serial isolation with the 0x55/0xaa bit pairs and the drop-out of cards
// that lose a bit, card select numbers, configuration control (reset,
// return to Wait for Key, reset CSN), resource data with its status, the
// logical device number and the per-device configuration registers.
//
// The read-data port lies among other devices' ports, so the bus does not
// claim the whole candidate range: once a card exists, each port the host
// selects is claimed (one port at a time, when first selected).  A port some
// other device already claimed stays that device's, which makes isolation
// there fail as a bus conflict would.  Port 0x279 is also the printer status
// port of a printer at 0x278; reads of it go to the reader set with
// set_address_port_reader() (floating without one).  Port 0x534, which the
// host reads once before resetting the cards (a wake-up for some sound
// chips), has no chip behind it on this board and floats too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dev/device.h"

namespace emu {

// The function behind a card's logical devices: told when the host
// activates or deactivates one (the activate register, or a reset of the
// card's devices), with that device's configuration registers (0x60 the
// first I/O base high byte, 0x70 the first IRQ, 0x71 its type, ...).
class IsaPnpFunction {
public:
    virtual ~IsaPnpFunction() = default;
    virtual void pnp_activate(unsigned ldn, bool active, const uint8_t regs[256]) = 0;
};

class IsaPnp : public IoDevice, public Device {
public:
    static constexpr uint16_t kAddressPort = 0x279;
    static constexpr uint16_t kWriteDataPort = 0xa79;
    static constexpr uint16_t kReadPortMin = 0x203;
    static constexpr uint16_t kReadPortMax = 0x3ff;

    // Card-level registers.
    enum Reg : uint8_t {
        kSetRdDataPort = 0x00,
        kSerialIsolation = 0x01,
        kConfigControl = 0x02,
        kWake = 0x03,
        kResourceData = 0x04,
        kStatus = 0x05,
        kCardSelectNumber = 0x06,
        kLogicalDeviceNumber = 0x07,
        kActivate = 0x30,
        kIoRangeCheck = 0x31,
    };
    static constexpr uint8_t kCtlReset = 0x01;
    static constexpr uint8_t kCtlWaitForKey = 0x02;
    static constexpr uint8_t kCtlResetCsn = 0x04;

    enum class State { kWaitForKey, kSleep, kIsolation, kConfig };

    struct CardInfo {
        uint8_t vendor_id[4] = {};  // compressed EISA id, as sent
        uint32_t serial = 0;        // sent little-endian after the vendor id
        // Resource data items that follow the serial identifier in the
        // resource-data stream (ending with an end tag, as the card sends it).
        std::vector<uint8_t> resource_data;
        unsigned logical_devices = 1;
        // Faults, for the host's error paths: a card that starts its
        // resource data with the first item (no serial identifier), one
        // whose isolation checksum is wrong, one whose resource-data copy
        // of the checksum differs, and one whose status stops reporting
        // ready after `stall_after` resource bytes (-1: never).
        bool sends_serial = true;
        int isolation_checksum = -1;
        int resource_checksum = -1;
        int stall_after = -1;
        // What answers once a logical device is active (none: the card
        // only runs the protocol).  It must outlive the card or leave with
        // remove_function().
        IsaPnpFunction* function = nullptr;
    };

    IsaPnp();

    // Claims the address and write-data ports; false when they are taken.
    [[nodiscard]] bool attach(IoSpace& io);
    // The bus's reset: every card back to Wait for Key with no CSN, the
    // read port forgotten.  Cards stay inserted.
    void reset() override;
    void set_address_port_reader(IoDevice* reader) { address_reader_ = reader; }

    // Adds a card in Wait for Key with CSN 0; returns its index.
    unsigned add_card(const CardInfo& info);
    unsigned card_count() const { return static_cast<unsigned>(cards_.size()); }
    // The card keeps running the protocol with nothing behind it.
    void remove_function(const IsaPnpFunction* f);

    // The 32 bytes of the initiation key.
    static void initiation_key(uint8_t key[32]);
    // The serial identifier checksum of the 8 identifier bytes.
    static uint8_t id_checksum(const uint8_t id[8]);

    // Inspection for tests and the debugger.
    uint16_t read_port() const { return read_port_; }
    State state(unsigned card) const;
    uint8_t csn(unsigned card) const;
    uint8_t config_register(unsigned card, unsigned ldn, uint8_t reg) const;
    bool key_detected() const { return key_seen_; }  // at least once

    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;

private:
    struct Card {
        uint8_t id[9] = {};
        bool sends_serial = true;
        int resource_checksum = -1;
        int stall_after = -1;
        std::vector<uint8_t> resource_data;
        unsigned logical_devices = 1;
        IsaPnpFunction* function = nullptr;
        State state = State::kWaitForKey;
        uint8_t csn = 0;
        uint8_t ldn = 0;
        size_t data_pos = 0;        // resource stream position (id first)
        unsigned iso_bit = 0;       // next serial identifier bit
        uint8_t card_regs[0x30] = {};  // 0x20-0x2f used
        std::vector<uint8_t> dev_regs;  // 256 per logical device
    };

    void write_address(uint8_t v);
    void write_data(uint8_t v);
    uint8_t read_data();
    uint8_t isolation_read();
    void reset_devices(Card& c);
    void set_active(Card& c, unsigned ldn, bool on);
    void claim_read_port();

    IoSpace* io_ = nullptr;
    IoDevice* address_reader_ = nullptr;
    std::vector<Card> cards_;
    uint8_t address_ = 0;
    uint8_t lfsr_ = 0x6a;      // next expected key byte
    unsigned key_count_ = 0;
    bool key_seen_ = false;
    uint16_t read_port_ = 0;
    bool iso_second_ = false;  // next isolation read is the second of a pair
    bool iso_driven_ = false;  // some card sent a 1 in the current pair
    uint8_t claimed_[128 / 8] = {};  // read ports already claimed
};

}  // namespace emu
