// The host i8255x: see fxp_rig.h.

#include "dev/ic/tests/fxp_rig.h"

#include <string.h>

namespace fxp_test {

namespace {

// Assembling from single bytes makes the result independent of the host's byte order and of p's
// alignment.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The top byte is widened before its shift because a promoted int would run into the sign bit.
// Bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

fake_fxp* chip_of(void* t) { return static_cast<fake_fxp*>(t); }

// The status byte packs both units: a suspended command unit and a ready receive unit read as 1 <<
// 6 | 4 << 2 = 0x50.
uint8_t r1(void* t, bus_space_handle_t, bus_size_t o) {
    fake_fxp* c = chip_of(t);
    switch (o) {
        case FXP_CSR_SCB_RUSCUS: return (uint8_t)(c->cus << 6 | c->rus << 2);
        case FXP_CSR_SCB_STATACK: return c->statack;
        case FXP_CSR_SCB_COMMAND:
            if (c->stuck) return FXP_SCB_COMMAND_CU_START;
            // Each read uses up one count, so busy_reads = 2 shows a pending command twice and
            // zero on the third read.
            if (c->busy_reads > 0) {
                c->busy_reads--;
                return 0x70;
            }
            return 0;
        default: return 0;
    }
}

uint16_t r2(void* t, bus_space_handle_t, bus_size_t o) {
    fake_fxp* c = chip_of(t);
    if (o == FXP_CSR_EEPROMCONTROL) return c->rom.data_out() ? FXP_EEPROM_EEDO : 0;
    return 0;
}

uint32_t r4(void* t, bus_space_handle_t, bus_size_t o) {
    fake_fxp* c = chip_of(t);
    if (o == FXP_CSR_MDICONTROL) return c->mdi;
    if (o == FXP_CSR_SCB_GENERAL) return c->general;
    return 0;
}

void w1(void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
    fake_fxp* c = chip_of(t);
    switch (o) {
        // Acknowledging is write-one-to-clear: bits written as 0 stay pending.
        case FXP_CSR_SCB_STATACK: c->statack &= (uint8_t)~v; break;
        // The command runs inside this register write, so completed blocks and their status bits
        // are already visible when the driver's write returns.
        case FXP_CSR_SCB_COMMAND: c->command(v); break;
        case FXP_CSR_SCB_INTRCNTL:
            if (v & FXP_SCB_INTRCNTL_REQUEST_SWI) c->statack |= FXP_SCB_STATACK_SWI;
            break;
        default: break;
    }
}

void w2(void* t, bus_space_handle_t, bus_size_t o, uint16_t v) {
    fake_fxp* c = chip_of(t);
    if (o != FXP_CSR_EEPROMCONTROL) return;
    // The ROM model takes its lines in the Tulip register's bit positions, so the select, clock
    // and data bits are translated one by one.
    uint32_t pins = TLP_ROM_SR;
    if (v & FXP_EEPROM_EECS) pins |= TLP_ROM_CS;
    if (v & FXP_EEPROM_EESK) pins |= TLP_ROM_SK;
    if (v & FXP_EEPROM_EEDI) pins |= TLP_ROM_DI;
    c->rom.pins(pins);
}

void w4(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
    fake_fxp* c = chip_of(t);
    switch (o) {
        case FXP_CSR_SCB_GENERAL: c->general = v; break;
        case FXP_CSR_PORT:
            // Any port value acts as a reset here: both units go idle, pending status is dropped
            // and a stuck chip recovers. The general register, the dump address and the counters
            // survive.
            c->ports.push_back(v);
            c->cus = CU_IDLE;
            c->rus = RU_IDLE;
            c->statack = 0;
            c->stuck = false;
            break;
        // No PHY answers: reads give all ones, and the register is ready at once.
        case FXP_CSR_MDICONTROL: c->mdi = FXP_MDI_READY | 0xffff; break;
        default: break;
    }
}

}  // namespace

// One byte can carry a command for each unit: the high nibble goes to the command unit first, then
// the low nibble to the receive unit. The byte is recorded before the stuck test, so a test also
// sees commands the chip did not take.
void fake_fxp::command(uint8_t v) {
    commands.push_back(v);
    if (stuck) return;
    switch (v & 0xf0) {
        case 0: break;
        case FXP_SCB_COMMAND_CU_START:
            // Held, the unit reports active and remembers the address, but no block is touched or
            // completed.
            if (hold_cu) {
                cu_ptr = general;
                cus = CU_ACTIVE;
            } else {
                run_cu(general);
            }
            break;
        case FXP_SCB_COMMAND_CU_RESUME:
            if (!hold_cu) resume();
            break;
        case FXP_SCB_COMMAND_CU_DUMP_ADR: dump_addr = general; break;
        case FXP_SCB_COMMAND_CU_BASE:
            // Addresses are used as absolute bus addresses throughout, so a non-zero base would
            // make each lookup wrong.
            if (general != 0) faults += "command-unit base not 0; ";
            break;
        case FXP_SCB_COMMAND_CU_DUMPRESET: {
            uint8_t* d = dev(dump_addr, FXP_STATS_BYTES);
            if (d == nullptr) {
                faults += "dump to an unmapped address; ";
                break;
            }
            // The 18 counters fill bytes 0 to 71 and the completion word follows at 72. Clearing
            // them afterwards makes the next dump report only what was added since.
            for (int i = 0; i < 18; i++) put32(d + 4 * i, counters[i]);
            put32(d + 72, 0xa007);
            memset(counters, 0, sizeof counters);
            break;
        }
        default: faults += "unknown command-unit command; "; break;
    }
    switch (v & 0x0f) {
        case 0: break;
        case FXP_SCB_COMMAND_RU_START:
            ru_ptr = general;
            rus = RU_READY;
            break;
        case FXP_SCB_COMMAND_RU_ABORT: rus = RU_IDLE; break;
        case FXP_SCB_COMMAND_RU_BASE: break;
        default: faults += "unknown receive-unit command; "; break;
    }
}

// cu_ptr still names the suspended block, whose own work is done. Its link is read afresh, so
// blocks appended after the suspension are found, provided the link reached the device copy.
void fake_fxp::resume() {
    if (cus != CU_SUSPENDED) return;
    const uint8_t* h = dev(cu_ptr, 8);
    if (h == nullptr) return;
    run_cu(le32(h + 4));
}

// Walks the chain in one go until a block ends or suspends it, a block is marked as never
// completing, or an address is unmapped. The 2048-block bound turns a ring without a stop bit into
// a recorded fault instead of a hang.
void fake_fxp::run_cu(uint32_t addr) {
    cus = CU_ACTIVE;
    cu_ptr = addr;
    for (int guard = 0; guard < 2048; guard++) {
        uint8_t* h = dev(cu_ptr, 8);
        if (h == nullptr) {
            faults += "command unit at an unmapped address; ";
            cus = CU_IDLE;
            return;
        }
        const uint16_t cmd = le16(h + 2);
        // Three bits are compared, against four in the switch, so the value 4 matches a transmit
        // with or without its 8 bit. The default -1 matches nothing. The block gets no completion
        // status and the unit stays active.
        if ((cmd & 7) == never_complete) return;  // busy on it for ever
        switch (cmd & 0xf) {
            case FXP_CB_COMMAND_NOP: break;
            case FXP_CB_COMMAND_IAS: {
                std::array<uint8_t, 6> a;
                memcpy(a.data(), h + 8, 6);
                ias.push_back(a);
                break;
            }
            case FXP_CB_COMMAND_CONFIG: configs.emplace_back(h + 8, h + 8 + FXP_CONFIG_BYTES); break;
            case FXP_CB_COMMAND_MCAS: {
                // The block gives a byte count, not an entry count: 18 means three addresses, at
                // offsets 10, 16 and 22.
                const int n = le16(h + 8) / 6;
                std::vector<std::array<uint8_t, 6>> l;
                for (int i = 0; i < n; i++) {
                    std::array<uint8_t, 6> a;
                    memcpy(a.data(), h + 10 + 6 * i, 6);
                    l.push_back(a);
                }
                mcs.push_back(l);
                break;
            }
            case FXP_CB_COMMAND_UCODE: {
                std::vector<uint32_t> w;
                for (int i = 0; i < FXP_UCODE_WORDS; i++) w.push_back(le32(h + 8 + 4 * i));
                ucodes.push_back(w);
                break;
            }
            case FXP_CB_COMMAND_XMIT | FXP_CB_COMMAND_SF:
            case FXP_CB_COMMAND_IPCBXMIT: {
                const bool ipcb = (cmd & 0xf) == FXP_CB_COMMAND_IPCBXMIT;
                sent_frame f;
                f.command = cmd;
                f.threshold = h[14];
                f.slot = slot_of(cu_ptr);
                // Copied for both transmit forms; it is an offload block only with the IPCB
                // command. With inline descriptors these bytes are the first descriptor.
                memcpy(f.ipcb.data(), h + 16, 8);
                const uint32_t array = le32(h + 8);
                const int n = h[15];
                // With the extended block the chip takes the first
                // descriptors from the block itself (one behind the offload
                // block, else two), the rest from the array.
                const int inl = ipcb ? 1 : (inline_tbd ? 2 : 0);
                // Array indexing restarts after the inline entries. With an offload block and n =
                // 3, entry 0 is at h + 24, and entries 1 and 2 are at array + 0 and array + 8.
                for (int i = 0; i < n; i++) {
                    const uint8_t* tb = i < inl ? h + (ipcb ? 24 : 16) + 8 * i
                                                : dev(array + 8u * (uint32_t)(i - inl), 8);
                    if (tb == nullptr) {
                        faults += "buffer descriptor at an unmapped address; ";
                        break;
                    }
                    const uint32_t a = le32(tb), len = le32(tb + 4) & 0x7fff;
                    // Recorded before the buffer lookup, so a descriptor with a bad address still
                    // shows in the frame.
                    f.tbds.push_back({a, len});
                    const uint8_t* p = dev(a, len);
                    if (p == nullptr) {
                        faults += "buffer at an unmapped address; ";
                        break;
                    }
                    f.bytes.insert(f.bytes.end(), p, p + len);
                }
                sent.push_back(f);
                break;
            }
            default: faults += "unknown command block; "; break;
        }
        // Completion is written after the block's effects, and also for blocks that raised a
        // fault, so the driver's ring keeps moving.
        put16(h, (uint16_t)(FXP_CB_STATUS_C | 0x2000));
        if (cmd & FXP_CB_COMMAND_I) statack |= FXP_SCB_STATACK_CX;
        // End-of-list is tested before suspend: a block with both bits leaves the unit idle, where
        // resume() does nothing.
        if (cmd & FXP_CB_COMMAND_EL) {
            cus = CU_IDLE;
            statack |= FXP_SCB_STATACK_CNA;
            return;
        }
        if (cmd & FXP_CB_COMMAND_S) {
            cus = CU_SUSPENDED;
            statack |= FXP_SCB_STATACK_CNA;
            return;
        }
        cu_ptr = le32(h + 4);
    }
    faults += "command unit never suspended; ";
}

// Fills the descriptor at ru_ptr and the buffer right behind it, then moves on or stops as the
// control bits say. Faults about sync, mode or size are recorded but the frame is still delivered.
bool fake_fxp::receive(const std::vector<uint8_t>& f, const rx_extra& x) {
    if (rus != RU_READY) {
        missed++;
        return false;
    }
    tlp_test::dma_region* r = dma->find(ru_ptr, (size_t)rfa_size);
    uint8_t* d = dev(ru_ptr, (size_t)rfa_size + f.size());
    if (r == nullptr || d == nullptr) {
        faults += "receive unit at an unmapped address; ";
        return false;
    }
    if (!r->device_may_write) faults += "receive into a buffer without a pre-read sync; ";
    const uint16_t control = le16(d + 2);
    const uint32_t link = le32(d + 4);
    if (le32(d + 8) != 0xffffffffu) faults += "receive descriptor not in simplified mode; ";
    if (f.size() > le16(d + 14)) faults += "frame longer than the buffer; ";
    memcpy(d + rfa_size, f.data(), f.size());
    // The count shares its word with two flag bits: a 60-byte frame stores 0xc03c. x.actual can
    // report a size that differs from the bytes copied.
    put16(d + 12, (uint16_t)((x.actual >= 0 ? (uint16_t)x.actual : (uint16_t)f.size()) | 0xc000));
    if (rfa_size == FXP_RFD_SIZE_EXT) {
        // The tag is stored high byte first, unlike the little-endian descriptor fields: 0x0123
        // becomes 01 23.
        d[16] = (uint8_t)(x.vlan >> 8);
        d[17] = (uint8_t)x.vlan;
        d[22] = x.csum;
    }
    // Status goes in last, once data and count are in place, because its C bit tells the driver
    // that the rest is valid.
    put16(d, (uint16_t)(FXP_RFA_STATUS_C | 0x2000 | x.status));
    statack |= FXP_SCB_STATACK_FR;
    // After either stop bit ru_ptr stays on the used descriptor and later frames count as missed
    // until the driver starts the unit again.
    if (control & FXP_RFA_CONTROL_EL) {
        rus = RU_NORES;
        statack |= FXP_SCB_STATACK_RNR;
    } else if (control & FXP_RFA_CONTROL_S) {
        rus = RU_SUSPENDED;
        statack |= FXP_SCB_STATACK_RNR;
    } else {
        ru_ptr = link;
    }
    return true;
}

// The tag keeps a pointer to the chip as its cookie, which chip_of() recovers in each accessor, so
// the chip must outlive the tag.
struct bus_space* space_tag(fake_fxp* chip) {
    auto* t = new bus_space{};
    t->bs_cookie = chip;
    t->bs_r_1 = r1;
    t->bs_r_2 = r2;
    t->bs_r_4 = r4;
    t->bs_w_1 = w1;
    t->bs_w_2 = w2;
    t->bs_w_4 = w4;
    return t;
}

}  // namespace fxp_test
