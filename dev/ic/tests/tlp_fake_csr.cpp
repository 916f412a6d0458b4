/*
 * Turns CSR9 writes into serial traffic for two bit-level slaves, a MicroWire ROM and a set of
 * MDIO PHYs, and answers the other 32-bit bus accesses from maps. The tag's cookie holds the
 * FakeCsr, so a bus access comes back through r4 or w4 into read4 or write4. A CSR9 write moves
 * both slaves, which act on rising clock edges only, and the next CSR9 read merges their output
 * bits. Rig ties a controller state to this register file, and the ROM helpers build byte images
 * for it.
 */
#include "dev/ic/tests/tlp_fake_csr.h"

#include <gtest/gtest.h>

#include "net/if_media.h"
#include "sys/kmem.h"

namespace tlp_test {

void Eeprom93cx6::load(const std::vector<uint8_t>& bytes) {
    // Words the input does not fill stay 0xffff, and an odd last byte is dropped: three bytes fill
    // word 0 only.
    words.assign(size_t(1) << addrbits, 0xffff);
    for (size_t w = 0; w < words.size() && 2 * w + 1 < bytes.size(); w++)
        words[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
}

void Eeprom93cx6::pins(uint32_t v) {
    bool cs = (v & TLP_ROM_CS) != 0, sk = (v & TLP_ROM_SK) != 0, di = (v & TLP_ROM_DI) != 0;
    if ((v & TLP_ROM_SR) == 0 || !cs) {
        ph_ = phase::idle;
        dout_ = true;
        // The clock level is tracked even while deselected, so a clock already high when chip
        // select rises is not taken for an edge.
        sk_ = sk;
        return;
    }
    if (sk && !sk_) rising(di);
    sk_ = sk;
}

void Eeprom93cx6::rising(bool di) {
    switch (ph_) {
    case phase::idle:
        if (di) {
            ph_ = phase::opcode;
            nbits_ = 0;
            op_ = 0;
        }
        break;
    case phase::opcode:
        op_ = op_ << 1 | di;
        if (++nbits_ == 2) {
            // Opcode 2 (binary 10) is READ. After another opcode the ROM stays mute until chip
            // select drops.
            ph_ = op_ == 2 ? phase::address : phase::ignore;
            nbits_ = 0;
            addr_ = 0;
        }
        break;
    case phase::address:
        addr_ = addr_ << 1 | di;
        if (++nbits_ == addrbits) {
            ph_ = phase::data;
            dout_ = false;  // the dummy zero
            bitpos_ = 16;
        }
        break;
    case phase::data:
        // Clocking on past bit 0 continues with the next word, without a second dummy zero. With 6
        // address bits, word 63 is followed by word 0.
        if (bitpos_ == 0) {
            addr_ = (addr_ + 1) & ((1u << addrbits) - 1);
            bitpos_ = 16;
        }
        bitpos_--;
        dout_ = (words[addr_ & ((1u << addrbits) - 1)] >> bitpos_) & 1;
        break;
    case phase::ignore:
        break;
    }
}

void MdioSlave::pins(uint32_t v) {
    bool c = (v & TLP_MII_MDC) != 0;
    if (c && !mdc_) rising((v & TLP_MII_MDO) != 0);
    mdc_ = c;
}

void MdioSlave::rising(bool d) {
    // Shifts in one bit and reports true on the last of the field. It resets the bit count but not
    // acc_, which the caller has to save and clear before the next field.
    auto take = [&](int bits) {
        acc_ = acc_ << 1 | d;
        if (++n_ < bits) return false;
        n_ = 0;
        return true;
    };
    switch (ph_) {
    case phase::idle:
        if (d) {
            ones_++;
        } else {
            // A zero counts as the first start bit only after at least 32 ones; an earlier zero
            // restarts the count. Each frame therefore needs its own preamble.
            if (ones_ >= 32) ph_ = phase::start;
            ones_ = 0;
        }
        break;
    case phase::start:
        ph_ = d ? phase::op : phase::idle;
        n_ = 0;
        acc_ = 0;
        break;
    case phase::op:
        if (take(2)) {
            op_ = acc_;
            acc_ = 0;
            ph_ = phase::phy;
        }
        break;
    case phase::phy:
        if (take(5)) {
            phy_ = acc_;
            acc_ = 0;
            ph_ = phase::reg;
        }
        break;
    case phase::reg:
        if (take(5)) {
            reg_ = acc_;
            acc_ = 0;
            ph_ = op_ == 2 ? phase::turnaround : phase::write_ta;
        }
        break;
    case phase::turnaround:
        // The lookup comes before the indexing because operator[] would create the missing PHY.
        // With no PHY the line stays high and the reader sees all ones; an unset register of a
        // known PHY reads 0.
        if (regs.count(static_cast<int>(phy_))) {
            mdi_ = false;
            out_ = regs[static_cast<int>(phy_)][static_cast<int>(reg_)];
            bit_ = 16;
            ph_ = phase::read;
        } else {
            ph_ = phase::idle;
        }
        break;
    case phase::read:
        // The first edge puts out bit 15 and the sixteenth bit 0; the seventeenth releases the
        // line to high.
        if (bit_ == 0) {
            mdi_ = true;
            ph_ = phase::idle;
            ones_ = 0;
        } else {
            bit_--;
            mdi_ = (out_ >> bit_) & 1;
        }
        break;
    case phase::write_ta:
        if (take(2)) {
            acc_ = 0;
            ph_ = phase::write;
        }
        break;
    case phase::write:
        if (take(16)) {
            if (regs.count(static_cast<int>(phy_))) regs[static_cast<int>(phy_)][static_cast<int>(reg_)] = static_cast<uint16_t>(acc_);
            acc_ = 0;
            ph_ = phase::idle;
            ones_ = 0;
        }
        break;
    }
}

namespace {
uint32_t r4(void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeCsr*>(t)->read4(o); }
void w4(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) { static_cast<FakeCsr*>(t)->write4(o, v); }
}  // namespace

FakeCsr::FakeCsr() {
    memset(&tag_, 0, sizeof tag_);
    tag_.bs_cookie = this;
    tag_.bs_r_4 = r4;
    tag_.bs_w_4 = w4;
    csr[TLP_CSR_STATUS] = TLP_ST_TPS | TLP_ST_RPS;
}

void FakeCsr::attach(struct tlp_ctrl_state* sc) {
    sc->st = &tag_;
    sc->sh = 0;
    // Has to match the shift by 3 with which read4 and write4 turn an offset into a CSR number.
    sc->regshift = 3;
    sc->bitbang_ops = &tlp_sio_mii_bitbang_ops;  // as tlp_attach leaves it
}

uint32_t FakeCsr::read4(bus_size_t o) {
    if (o >= 0xa0 && (o & 7) != 0) return off[o];
    // Offsets here that are multiples of 8 are also CSR numbers, such as 0xa8 for CSR 21, so the
    // clone value is used only if the map already has an entry.
    if (o >= 0xa4 && o <= 0xdc && off.count(o)) return off[o];
    int n = static_cast<int>(o >> 3);
    if (n == TLP_CSR_ROMMII && !reader.count(n))
        return (csr[n] & ~(TLP_ROM_DO | TLP_MII_MDI)) | (rom.data_out() ? TLP_ROM_DO : 0) |
               (mdio.data_in() ? TLP_MII_MDI : 0);
    if (reader.count(n)) return reader[n]();
    return csr[n];
}

void FakeCsr::write4(bus_size_t o, uint32_t v) {
    writes.push_back({o, v});
    if (o >= 0xa0 && (o & 7) != 0) {
        off[o] = v;
        return;
    }
    int n = static_cast<int>(o >> 3);
    if (n == TLP_CSR_ROMMII) {
        rom.pins(v);
        mdio.pins(v);
    }
    // A status write is logged but leaves the value alone, so reads keep returning what the
    // constructor or the test put there.
    if (n != TLP_CSR_STATUS) csr[n] = v;
}

std::vector<uint32_t> FakeCsr::written(int n) const {
    std::vector<uint32_t> out;
    for (const auto& w : writes)
        if (w.off == static_cast<bus_size_t>(n) << 3) out.push_back(w.value);
    return out;
}

Rig::Rig(int chip) {
    strcpy(dev.dv_xname, "tlp0");
    dev.dv_flags = DEVF_ACTIVE;
    dev.dv_private = &sc;
    sc.dev = &dev;
    sc.chip = chip;
    sc.ec.ec_if.if_softc = &sc;
    strcpy(sc.ec.ec_if.if_xname, "tlp0");
    sc.ec.ec_mii = &sc.mii;
    csr.attach(&sc);
}

Rig::~Rig() {
    // Media records live as long as the device; here the test ends it.
    ifmedia_removeall(&sc.mii.media);
    // sc.srom points into the vector's storage, so it is cleared before that storage is freed.
    if (rom_copy != nullptr) {
        sc.srom = nullptr;
        delete rom_copy;
    }
}

void Rig::set_rom(const std::vector<uint8_t>& bytes, int addrbits) {
    // Six address bits give 2 << 6 = 128 bytes; shorter input is padded with 0xff and longer input
    // cut. Only the state's copy changes: the ROM behind CSR9 is loaded separately through
    // csr.rom.
    size_t size = size_t(2) << addrbits;
    if (rom_copy != nullptr) delete rom_copy;
    rom_copy = new std::vector<uint8_t>(bytes);
    rom_copy->resize(size, 0xff);
    rom_copy->shrink_to_fit();
    sc.srom = rom_copy->data();
    sc.srom_addrbits = addrbits;
}

std::vector<int> Rig::media_words() {
    std::vector<int> out;
    for (struct ifmedia_entry* e = sc.mii.media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
        out.push_back(e->ifm_media);
    return out;
}

struct tlp_media_info* Rig::record(int word) {
    // The result is null both when no entry matches and when the entry has no record.
    struct ifmedia_entry* e = ifmedia_match(&sc.mii.media, word, 0);
    return e == nullptr ? nullptr : static_cast<struct tlp_media_info*>(e->ifm_aux);
}

void put16(std::vector<uint8_t>& rom, size_t at, unsigned v) {
    rom[at] = static_cast<uint8_t>(v);
    rom[at + 1] = static_cast<uint8_t>(v >> 8);
}

std::vector<uint8_t> isv_rom(const std::vector<std::pair<int, int>>& chips, int leaf_at,
                             const std::vector<uint8_t>& leaf, size_t size) {
    std::vector<uint8_t> rom(size, 0);
    rom[TLP_ROM_VERSION] = 1;
    rom[TLP_ROM_CHIP_COUNT] = static_cast<uint8_t>(chips.size());
    const uint8_t addr[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    memcpy(&rom[TLP_ROM_IEEE_NETWORK_ADDRESS], addr, 6);
    for (size_t i = 0; i < chips.size(); i++) {
        rom[TLP_ROM_CHIPn_DEVICE_NUMBER(i)] = static_cast<uint8_t>(chips[i].first);
        put16(rom, TLP_ROM_CHIPn_INFO_LEAF_OFFSET(i), static_cast<unsigned>(chips[i].second));
    }
    for (size_t i = 0; i < leaf.size() && leaf_at + i < size; i++) rom[leaf_at + i] = leaf[i];
    return rom;
}

}  // namespace tlp_test
