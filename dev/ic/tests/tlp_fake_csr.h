// A fake Tulip register file for host tests of the ROM and media code: a
// bus-space tag whose 32-bit accesses reach CSRs at n << 3 (and the fixed
// clone offsets), a log of every write, and a bit-level 93Cx6 MicroWire
// ROM behind CSR9 (start bit, READ opcode, address bits, the dummy zero,
// 16 data bits most significant first; chip select low resets it).
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dev/ic/tulipvar.h"
#include "sys/device.h"

namespace tlp_test {

// The ROM: 2^addrbits 16-bit words.  broken: data out never goes low.
struct Eeprom93cx6 {
    int addrbits = 6;
    std::vector<uint16_t> words;
    bool broken = false;

    void load(const std::vector<uint8_t>& bytes);  // little-endian words
    void pins(uint32_t csr9);                      // a write of CSR9
    bool data_out() const { return broken ? true : dout_; }

private:
    enum class phase { idle, opcode, address, data, ignore } ph_ = phase::idle;
    bool sk_ = false;
    bool dout_ = true;
    int nbits_ = 0;
    unsigned op_ = 0, addr_ = 0;
    int bitpos_ = 0;
    void rising(bool di);
};

// PHYs on the MII management lines of CSR9 (clause 22 frames clocked by
// MDC 0x10000 with data out 0x20000; the PHY answers on 0x80000, which
// floats high where no PHY is).  regs[phy][reg] is what a read returns.
struct MdioSlave {
    std::map<int, std::map<int, uint16_t>> regs;
    void pins(uint32_t csr9);
    bool data_in() const { return mdi_; }

private:
    enum class phase { idle, start, op, phy, reg, turnaround, read, write_ta, write } ph_ = phase::idle;
    bool mdc_ = false, mdi_ = true;
    int ones_ = 0, n_ = 0, bit_ = 0;
    unsigned acc_ = 0, op_ = 0, phy_ = 0, reg_ = 0;
    uint16_t out_ = 0;
    void rising(bool d);
};

struct write_record {
    bus_size_t off;
    uint32_t value;
};

class FakeCsr {
public:
    FakeCsr();
    // The tag and handle for a state; regshift 3.
    void attach(struct tlp_ctrl_state* sc);

    Eeprom93cx6 rom;
    MdioSlave mdio;
    // Values CSR reads return, by CSR number (CSR5 defaults to both
    // processes stopped).  A reader function overrides the value.
    std::map<int, uint32_t> csr;
    std::map<int, std::function<uint32_t()>> reader;
    // Fixed-offset clone registers.
    std::map<bus_size_t, uint32_t> off;
    std::vector<write_record> writes;

    // Values written to CSR n, in order.
    std::vector<uint32_t> written(int n) const;
    void clear() { writes.clear(); }

    uint32_t read4(bus_size_t o);
    void write4(bus_size_t o, uint32_t v);

private:
    struct bus_space tag_;
};

// A controller state with its device, named tlp0, over a fake register
// file.  The ROM copy, when given, is a heap block of exactly its size.
struct Rig {
    struct device dev {};
    struct tlp_ctrl_state sc {};
    FakeCsr csr;
    std::vector<uint8_t>* rom_copy = nullptr;

    explicit Rig(int chip);
    ~Rig();
    // Gives the state a ROM copy of these bytes (2 << addrbits of them).
    void set_rom(const std::vector<uint8_t>& bytes, int addrbits);
    void up() { sc.ec.ec_if.if_flags |= IFF_UP; }
    // The media words of the list, in order.
    std::vector<int> media_words();
    int current_word() { return sc.mii.media.ifm_cur ? sc.mii.media.ifm_cur->ifm_media : -1; }
    struct tlp_media_info* record(int word);
};

// An ISV ROM of 128 bytes: one or more controllers with their device
// numbers and leaf offsets, the address 00:00:5e:00:53:01, the leaf bytes
// at their offset, and no checksum (the caller adds one).
std::vector<uint8_t> isv_rom(const std::vector<std::pair<int, int>>& chips, int leaf_at,
                             const std::vector<uint8_t>& leaf, size_t size = 128);
// Stores a little-endian word.
void put16(std::vector<uint8_t>& rom, size_t at, unsigned v);

}  // namespace tlp_test
