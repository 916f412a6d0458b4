/*
 * Models the shared Plug-and-Play bus as one set of latches (address, key detector, read port,
 * isolation phase) plus a state machine per card. Address writes feed the key detector and select
 * a register; data writes are then offered to each card, which acts according to its own state.
 * Reads go either to the isolation logic, where cards compete bit by bit, or to the first card in
 * Config. A host sends the key, wakes the cards with CSN 0, selects a read port, isolates one
 * card, gives it a CSN, then configures and activates its devices.
 */
#include "dev/chipset/isapnp.h"

namespace emu {

namespace {

constexpr uint8_t kKeyStart = 0x6a;
constexpr unsigned kKeyLength = 32;
constexpr unsigned kIdBits = 72;  // 64 identifier bits and the checksum

// The key and checksum shift register: x^8 feedback from bits 0 and 1.
constexpr uint8_t lfsr_next(uint8_t v) {
    // The new top bit is bit 0 xor bit 1 of the old value. For 0x6a (binary 01101010) that is 1,
    // so the next value is 0x35 | 0x80 = 0xb5, and after that 0xda.
    return static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
}

// Per logical device, the registers 0x30-0xff live at their own index.
constexpr unsigned kDevRegs = 256;
constexpr uint8_t kDmaSelect0 = 0x74;
constexpr uint8_t kDmaSelect1 = 0x75;
constexpr uint8_t kNoDma = 4;

}  // namespace

IsaPnp::IsaPnp() = default;

bool IsaPnp::attach(IoSpace& io) {
    io_ = &io;
    if (!io.claim(kAddressPort, 1, this) || !io.claim(kWriteDataPort, 1, this)) return false;
    claim_read_port();
    return true;
}

void IsaPnp::initiation_key(uint8_t key[32]) {
    uint8_t v = kKeyStart;
    for (unsigned i = 0; i < kKeyLength; ++i) {
        key[i] = v;
        v = lfsr_next(v);
    }
}

uint8_t IsaPnp::id_checksum(const uint8_t id[8]) {
    uint8_t sum = kKeyStart;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned b = (id[i / 8] >> (i % 8)) & 1;
        // The identifier bit is mixed into the feedback, taken low bit first as isolation_read()
        // sends it. From 0x6a, a first bit of 0 gives 0xb5 and a first bit of 1 gives 0x35.
        sum = static_cast<uint8_t>(lfsr_next(sum) ^ (b << 7));
    }
    return sum;
}

unsigned IsaPnp::add_card(const CardInfo& info) {
    Card c;
    for (unsigned i = 0; i < 4; ++i) c.id[i] = info.vendor_id[i];
    for (unsigned i = 0; i < 4; ++i) c.id[4 + i] = static_cast<uint8_t>(info.serial >> (8 * i));
    c.id[8] = info.isolation_checksum >= 0 ? static_cast<uint8_t>(info.isolation_checksum) : id_checksum(c.id);
    c.sends_serial = info.sends_serial;
    c.resource_checksum = info.resource_checksum;
    c.stall_after = info.stall_after;
    c.resource_data = info.resource_data;
    // Zero devices becomes one and the count stops at 256, because the selected device number is
    // held in a uint8_t. The register block must be sized before reset_devices() writes into it.
    c.logical_devices = info.logical_devices ? info.logical_devices : 1;
    if (c.logical_devices > 256) c.logical_devices = 256;
    c.dev_regs.assign(size_t(c.logical_devices) * kDevRegs, 0);
    reset_devices(c);
    c.function = info.function;
    cards_.push_back(std::move(c));
    claim_read_port();
    return static_cast<unsigned>(cards_.size() - 1);
}

void IsaPnp::remove_function(const IsaPnpFunction* f) {
    for (Card& c : cards_)
        if (c.function == f) c.function = nullptr;
}

void IsaPnp::set_active(Card& c, unsigned ldn, bool on) {
    uint8_t* r = &c.dev_regs[size_t(ldn) * kDevRegs];
    // The function hears only about real changes, so writing the activate bit twice makes one
    // call. The register is updated first, so the array passed along already shows the new state.
    if (bool(r[kActivate] & 1) == on) return;
    r[kActivate] = on ? 1 : 0;
    if (c.function) c.function->pnp_activate(ldn, on, r);
}

IsaPnp::State IsaPnp::state(unsigned card) const {
    return card < cards_.size() ? cards_[card].state : State::kWaitForKey;
}

uint8_t IsaPnp::csn(unsigned card) const { return card < cards_.size() ? cards_[card].csn : 0; }

uint8_t IsaPnp::config_register(unsigned card, unsigned ldn, uint8_t reg) const {
    if (card >= cards_.size()) return 0;
    const Card& c = cards_[card];
    if (ldn >= c.logical_devices) return 0;
    // Only 0x20-0x2f are ever stored in card_regs. The CSN and the logical device number live in
    // their own fields, so asking for registers 0x06 or 0x07 here gives 0.
    if (reg < 0x30) return c.card_regs[reg];
    return c.dev_regs[size_t(ldn) * kDevRegs + reg];
}

void IsaPnp::reset() {
    for (Card& c : cards_) {
        c.state = State::kWaitForKey;
        c.csn = 0;
        c.ldn = 0;
        c.data_pos = 0;
        c.iso_bit = 0;
        for (uint8_t& r : c.card_regs) r = 0;
        reset_devices(c);
    }
    address_ = 0;
    lfsr_ = 0x6a;
    key_count_ = 0;
    // claimed_ is deliberately left out of the reset: the I/O claims outlast it, and
    // claim_read_port() must still know which ports it has already asked for.
    read_port_ = 0;
    iso_second_ = false;
    iso_driven_ = false;
}

void IsaPnp::reset_devices(Card& c) {
    // Logical devices return to their power-up configuration: inactive, no
    // resources, no DMA channel.
    for (unsigned d = 0; d < c.logical_devices; ++d) {
        // Deactivation comes before the registers are zeroed, so the function is told while its
        // old I/O base and IRQ settings are still readable.
        set_active(c, d, false);
        uint8_t* r = &c.dev_regs[size_t(d) * kDevRegs];
        for (unsigned i = 0; i < kDevRegs; ++i) r[i] = 0;
        r[kDmaSelect0] = kNoDma;
        r[kDmaSelect1] = kNoDma;
    }
}

void IsaPnp::claim_read_port() {
    // Only a bus with cards drives the read port; otherwise it floats in
    // the unclaimed I/O space.
    if (!io_ || cards_.empty()) return;
    // The port must have its low two bits set and lie in range, which gives 128 slots, one bit
    // each in claimed_. Port 0x20f is slot (0x20f - 0x203) / 4 = 3, and 0x3ff is slot 127, the
    // last bit of the 16 bytes.
    if (read_port_ < kReadPortMin || read_port_ > kReadPortMax || (read_port_ & 3) != 3) return;
    const unsigned slot = (read_port_ - kReadPortMin) / 4;
    if (claimed_[slot / 8] & (1u << (slot % 8))) return;
    claimed_[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
    // A port another device holds stays with it; isolation then fails, as
    // with a conflict on the bus.
    (void)io_->claim(read_port_, 1, this);
}

void IsaPnp::write_address(uint8_t v) {
    // The key detector watches every address write; a write that breaks the
    // sequence restarts it, and may itself begin a new key.
    if (v == lfsr_) {
        lfsr_ = lfsr_next(lfsr_);
        ++key_count_;
    } else if (v == kKeyStart) {
        // The breaking byte counts as the first of a new key. After 6a 6a the count is 1 and 0xb5
        // is expected, so a host that restarts need not send a separate reset byte.
        lfsr_ = lfsr_next(kKeyStart);
        key_count_ = 1;
    } else {
        lfsr_ = kKeyStart;
        key_count_ = 0;
    }
    if (key_count_ == kKeyLength) {
        lfsr_ = kKeyStart;
        key_count_ = 0;
        key_seen_ = true;
        for (Card& c : cards_)
            if (c.state == State::kWaitForKey) c.state = State::kSleep;
    }
    // Key bytes land in the address latch too, so the host has to select a register again after
    // the key before it writes data.
    address_ = v;
}

void IsaPnp::write_data(uint8_t v) {
    bool read_port_set = false;
    for (Card& c : cards_) {
        if (c.state == State::kWaitForKey) continue;  // deaf until the key
        switch (address_) {
        case kSetRdDataPort:
            if (c.state == State::kIsolation || c.state == State::kConfig) read_port_set = true;
            break;
        case kConfigControl:
            if (v & kCtlReset) reset_devices(c);
            if (v & kCtlResetCsn) c.csn = 0;
            if (v & kCtlWaitForKey) c.state = State::kWaitForKey;
            break;
        case kWake:
            // A matching card leaves Sleep and restarts both its resource stream and its
            // identifier; the others fall asleep. Wake[0] therefore puts a card with CSN 1 to
            // sleep and brings the sleeping unnumbered ones into Isolation.
            if (c.csn == v) {
                if (c.state == State::kSleep) c.state = v == 0 ? State::kIsolation : State::kConfig;
                c.data_pos = 0;
                c.iso_bit = 0;
            } else if (c.state == State::kIsolation || c.state == State::kConfig) {
                c.state = State::kSleep;
            }
            break;
        case kCardSelectNumber:
            // Losers of the isolation have dropped to Sleep by now, so the number goes to the card
            // left in Isolation, which moves on to Config.
            if (c.state == State::kIsolation) {
                c.csn = v;
                c.state = State::kConfig;
            }
            break;
        case kLogicalDeviceNumber:
            if (c.state == State::kConfig && v < c.logical_devices) c.ldn = v;
            break;
        // Other registers need Config. Writes above kActivate are stored without a call to the
        // function, so the host sets resources first and activates last.
        default:
            if (c.state != State::kConfig) break;
            if (address_ >= 0x20 && address_ < 0x30)
                c.card_regs[address_] = v;
            else if (address_ == kActivate)
                set_active(c, c.ldn, v & 1);
            else if (address_ > kActivate)
                c.dev_regs[size_t(c.ldn) * kDevRegs + address_] = v;
            break;
        }
    }
    // Restarting the pair here keeps a host that gave up between two isolation reads from having
    // the next identifier start on a second read.
    if (address_ == kWake) iso_second_ = false;
    if (read_port_set) {
        // The byte holds port bits 2-9: 0x80 selects 0x203 and 0x83 selects 0x20f. It is applied
        // once, after the loop, however many cards accepted it.
        read_port_ = static_cast<uint16_t>((v << 2) | 3);
        claim_read_port();
    }
}

uint8_t IsaPnp::isolation_read() {
    // Each identifier bit takes two reads: a card sending 1 drives 0x55 and
    // then 0xaa; a card sending 0 listens, and drops out to Sleep when it
    // sees another card's 1.
    if (!iso_second_) {
        // The first read only records whether some card sent a 1. No card advances yet, because
        // the second read must look at the same bit.
        iso_driven_ = false;
        for (const Card& c : cards_)
            if (c.state == State::kIsolation && c.iso_bit < kIdBits && ((c.id[c.iso_bit / 8] >> (c.iso_bit % 8)) & 1))
                iso_driven_ = true;
        iso_second_ = true;
        return iso_driven_ ? 0x55 : 0xff;
    }
    iso_second_ = false;
    for (Card& c : cards_) {
        if (c.state != State::kIsolation || c.iso_bit >= kIdBits) continue;
        const bool one = (c.id[c.iso_bit / 8] >> (c.iso_bit % 8)) & 1;
        // With one card sending 1 and another 0, the reads give 0x55 then 0xaa, the second card
        // sleeps and the first advances. If both send 0, the reads are 0xff twice and both
        // advance.
        if (iso_driven_ && !one)
            c.state = State::kSleep;
        else
            ++c.iso_bit;
    }
    return iso_driven_ ? 0xaa : 0xff;
}

uint8_t IsaPnp::read_data() {
    if (address_ == kSerialIsolation) return isolation_read();
    for (Card& c : cards_) {
        if (c.state != State::kConfig) continue;
        switch (address_) {
        case kResourceData: {
            // With a serial identifier, positions 0-8 come from id and position 9 is
            // resource_data[0]; without one, position 0 is. Past the end the stream gives 0 and
            // the position still advances.
            const size_t idlen = c.sends_serial ? 9 : 0;
            uint8_t b = 0;
            if (c.data_pos < idlen)
                b = c.data_pos == 8 && c.resource_checksum >= 0 ? static_cast<uint8_t>(c.resource_checksum)
                                                                 : c.id[c.data_pos];
            else if (c.data_pos - idlen < c.resource_data.size())
                b = c.resource_data[c.data_pos - idlen];
            ++c.data_pos;
            return b;
        }
        case kStatus:  // a resource byte is ready unless the card stalls
            // The limit counts identifier bytes as well: stall_after 9 reports ready until the
            // nine identifier bytes are read, then not ready until a Wake rewinds the position.
            return c.stall_after >= 0 && c.data_pos >= size_t(c.stall_after) ? 0x00 : 0x01;
        case kCardSelectNumber: return c.csn;
        case kLogicalDeviceNumber: return c.ldn;
        default:
            if (address_ >= 0x20 && address_ < 0x30) return c.card_regs[address_];
            if (address_ >= 0x30) return c.dev_regs[size_t(c.ldn) * kDevRegs + address_];
            return 0xff;
        }
    }
    return 0xff;  // no card drives the bus
}

uint32_t IsaPnp::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size && i < 4; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        uint8_t b = 0xff;
        if (p == kAddressPort) {
            if (address_reader_) b = static_cast<uint8_t>(address_reader_->io_read(p, 1));
        } else if (p == read_port_ && !cards_.empty()) {
            b = read_data();
        }
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void IsaPnp::io_write(uint16_t port, unsigned size, uint32_t value) {
    // Wide accesses are split into bytes at consecutive ports, so a 16-bit write to 0xa79 delivers
    // its low byte as data and drops the high one.
    for (unsigned i = 0; i < size && i < 4; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (p == kAddressPort)
            write_address(b);
        else if (p == kWriteDataPort)
            write_data(b);
    }
}

}  // namespace emu
