// Tulip serial ROM: reading the 93Cx6 MicroWire EEPROM through CSR9,
// recognising the ISV layout and the older forms, the station address,
// and the table of SROM media codes.
#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "dev/ic/tulip_romvar.h"
#include "dev/ic/tulipvar.h"
#include "lib/libkern/libkern.h"
#include "net/if_ether.h"
#include "sys/malloc.h"
#include "sys/systm.h"

int tlp_srom_debug = 0;

// CSR9 values of the MicroWire protocol.
namespace {

constexpr uint32_t SROM_SEL = TLP_ROM_SR;                    // 0x800
constexpr uint32_t SROM_RD = TLP_ROM_SR | TLP_ROM_RD;        // 0x4800
constexpr uint32_t SROM_CS = SROM_RD | TLP_ROM_CS;           // 0x4801
constexpr uint32_t SROM_CLK = SROM_CS | TLP_ROM_SK;          // 0x4803
constexpr int SROM_MAX_ADDRBITS = 12;
constexpr int SROM_MIN_ADDRBITS = 4;
// A ROM that never answers is read as a 93C46.
constexpr int SROM_BROKEN_ADDRBITS = 6;

void srom_write(struct tlp_ctrl_state* sc, uint32_t v) {
    TULIP_WRITE(sc, TLP_CSR_ROMMII, v);
    delay(2);
}

void srom_bit_in(struct tlp_ctrl_state* sc, int bit) {
    uint32_t v = SROM_CS | (bit ? TLP_ROM_DI : 0);
    srom_write(sc, v);
    srom_write(sc, v | TLP_ROM_SK);
    srom_write(sc, v);
}

int srom_bit_out(struct tlp_ctrl_state* sc) {
    srom_write(sc, SROM_CLK);
    int bit = (TULIP_READ(sc, TLP_CSR_ROMMII) & TLP_ROM_DO) != 0;
    srom_write(sc, SROM_CS);
    return bit;
}

void srom_read_opcode(struct tlp_ctrl_state* sc) {
    srom_bit_in(sc, 1);
    srom_bit_in(sc, 1);
    srom_bit_in(sc, 0);
}

inline unsigned le16(const uint8_t* p) { return p[0] | p[1] << 8; }

// The low 16 bits of the complemented little-endian CRC-32 of the first
// len bytes.
unsigned srom_crc(const uint8_t* rom, size_t len) { return ~ether_crc32_le(rom, len) & 0xffff; }

// Sizes the ROM by the dummy zero it answers after its last address bit.
int srom_probe_addrbits(struct tlp_ctrl_state* sc) {
    srom_write(sc, SROM_SEL);
    srom_write(sc, SROM_RD);
    srom_write(sc, SROM_CS);
    srom_read_opcode(sc);
    int x;
    for (x = 1; x <= SROM_MAX_ADDRBITS; x++) {
        srom_write(sc, SROM_CS);
        srom_write(sc, SROM_CLK);
        if ((TULIP_READ(sc, TLP_CSR_ROMMII) & TLP_ROM_DO) == 0) break;
        srom_write(sc, SROM_CS);
    }
    srom_write(sc, SROM_RD);
    srom_write(sc, 0);
    return x;
}

// The DEC address ROM's checksum of the address as three little-endian
// words.
unsigned dec_address_cksum(const uint8_t* rom) {
    unsigned c = le16(rom) * 2;
    if (c >= 0x10000) c -= 0xffff;
    c += le16(rom + 2);
    if (c >= 0x10000) c -= 0xffff;
    c *= 2;
    if (c >= 0x10000) c -= 0xffff;
    c += le16(rom + 4);
    if (c >= 0xffff) c -= 0xffff;
    return c;
}

constexpr uint8_t testpat[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};

// The chips whose media method reads a 2114x-form leaf, and the 21041.
bool leaf_is_2114x_form(int chip) {
    switch (chip) {
    case TULIP_CHIP_21140:
    case TULIP_CHIP_21140A:
    case TULIP_CHIP_21142:
    case TULIP_CHIP_21143:
    case TULIP_CHIP_MX98713:
        return true;
    default:
        return false;
    }
}

bool leaf_21041_fits(const struct tlp_ctrl_state* sc, size_t leaf) {
    tlp_srom_cursor c(sc, leaf);
    c.skip(2);
    int n = c.u8();
    for (int i = 0; i < n && !c.bad; i++) {
        uint8_t code = c.u8();
        if (code & 0x40) c.skip(6);
    }
    return !c.bad;
}

// One media block of the 2114x form beginning at the cursor; leaves the
// cursor at the next block.
void leaf_2114x_block(const struct tlp_ctrl_state* sc, tlp_srom_cursor& c) {
    size_t start = c.pos;
    uint8_t b0 = c.u8();
    if (sc->chip != TULIP_CHIP_21143 && (b0 & 0x80) == 0) {
        c.skip(3);  // compact: code, GPIO data, command
        return;
    }
    size_t blen = b0 & 0x7f;
    tlp_srom_cursor b = c;
    int type = b.u8() & 0x3f;
    switch (type) {
    case TLP_ROM_MB_21140_GPR:
        b.skip(4);
        break;
    case TLP_ROM_MB_21140_MII:
    case TLP_ROM_MB_21142_MII: {
        size_t elem = type == TLP_ROM_MB_21140_MII ? 1 : 2;
        b.skip(1);  // PHY number
        b.skip(elem * b.u8());
        b.skip(elem * b.u8());
        break;
    }
    case TLP_ROM_MB_21142_SIA:
        if (b.u8() & 0x40) b.skip(6);
        b.skip(4);
        break;
    case TLP_ROM_MB_21143_SYM:
        b.skip(7);
        break;
    default:
        break;
    }
    if (b.bad) c.bad = true;
    c.pos = start;
    c.skip(1 + blen);
}

bool leaf_2114x_fits(const struct tlp_ctrl_state* sc, size_t leaf) {
    tlp_srom_cursor c(sc, leaf);
    c.skip(2);
    if (tlp_leaf_has_gpdir(sc->chip)) c.skip(1);
    int n = c.u8();
    for (int i = 0; i < n && !c.bad; i++) leaf_2114x_block(sc, c);
    return !c.bad;
}

}  // namespace

void tlp_srom_idle(struct tlp_ctrl_state* sc) {
    srom_write(sc, SROM_SEL);
    srom_write(sc, SROM_RD);
    srom_write(sc, SROM_CS);
    srom_write(sc, SROM_CLK);
    for (int i = 0; i < 32; i++) {
        srom_write(sc, SROM_CS);
        srom_write(sc, SROM_CLK);
    }
    srom_write(sc, SROM_CS);
    srom_write(sc, SROM_RD);
    srom_write(sc, 0);
}

// Returns 0, with no copy, when the ROM is too small to hold what the
// parsers read (4 or 5 address bits) or its copy cannot be allocated; the
// front end then gives the board up.
int tlp_read_srom(struct tlp_ctrl_state* sc) {
    sc->srom = nullptr;
    tlp_srom_idle(sc);
    int x = srom_probe_addrbits(sc);
    if (x > SROM_MAX_ADDRBITS || x < SROM_MIN_ADDRBITS) {
        aprint_debug_dev(sc->dev, "broken MicroWire interface detected; setting SROM size to 1Kb\n");
        x = SROM_BROKEN_ADDRBITS;
    } else if (tlp_srom_debug) {
        kern::printf("%s: SROM size is 2^%d*16 bits (%d bytes)\n", device_xname(sc->dev), x, 2 << x);
    }
    size_t size = static_cast<size_t>(TLP_ROM_SIZE(x));
    if (size < TLP_ROM_MIN_SIZE) {
        aprint_debug_dev(sc->dev, "SROM of %zu bytes is too small\n", size);
        tlp_srom_idle(sc);
        return 0;
    }
    auto* rom = static_cast<uint8_t*>(kern_malloc(size, M_NONBLOCK));
    if (rom == nullptr) {
        aprint_error_dev(sc->dev, "unable to allocate SROM copy\n");
        tlp_srom_idle(sc);
        return 0;
    }

    srom_write(sc, SROM_SEL);
    srom_write(sc, SROM_RD);
    for (unsigned w = 0; w < (1u << x); w++) {
        srom_write(sc, SROM_CS);
        srom_read_opcode(sc);
        for (int b = x - 1; b >= 0; b--) srom_bit_in(sc, (w >> b) & 1);
        unsigned data = 0;
        for (int b = 0; b < 16; b++) data = data << 1 | static_cast<unsigned>(srom_bit_out(sc));
        rom[2 * w] = static_cast<uint8_t>(data);
        rom[2 * w + 1] = static_cast<uint8_t>(data >> 8);
        srom_write(sc, SROM_RD);
    }
    srom_write(sc, 0);
    tlp_srom_idle(sc);

    sc->srom = rom;
    sc->srom_addrbits = x;
    if (tlp_srom_debug) {
        kern::printf("SROM CONTENTS:");
        for (size_t i = 0; i < size; i++) {
            if ((i % 8) == 0) kern::printf("\n\t");
            kern::printf("0x%02x ", rom[i]);
        }
        kern::printf("\n");
    }
    return 1;
}

int tlp_srom_crcok(const uint8_t* romdata) {
    if (srom_crc(romdata, TLP_ROM_CRC32_CHECKSUM) == le16(romdata + TLP_ROM_CRC32_CHECKSUM)) return 1;
    return srom_crc(romdata, TLP_ROM_CRC32_CHECKSUM2) == le16(romdata + TLP_ROM_CRC32_CHECKSUM2);
}

int tlp_isv_srom(const uint8_t* romdata) {
    if (tlp_srom_crcok(romdata)) return 1;
    unsigned w = le16(romdata + TLP_ROM_CRC32_CHECKSUM);
    if (w != 0 && w != 0xffff) return 0;
    for (int i = 0; i < TLP_ROM_VERSION; i++)
        if (romdata[i] != 0) return 0;
    return romdata[TLP_ROM_VERSION] == 1 && romdata[TLP_ROM_CHIP_COUNT] != 0;
}

int tlp_isv_srom_leaf(struct tlp_ctrl_state* sc, size_t* leaf, int* index) {
    size_t len = tlp_srom_len(sc);
    if (len < TLP_ROM_MIN_SIZE || !tlp_isv_srom(sc->srom)) return 0;
    const uint8_t* rom = sc->srom;
    int count = rom[TLP_ROM_CHIP_COUNT];
    int i;
    if (count == 0) return 0;
    if (count == 1) {
        i = 0;
    } else {
        for (i = 0; i < count; i++) {
            // An entry that would lie past the copy ends the search.
            if (static_cast<size_t>(TLP_ROM_CHIPn_INFO_LEAF_OFFSET(i)) + 2 > len) return 0;
            if (rom[TLP_ROM_CHIPn_DEVICE_NUMBER(i)] == sc->devno) break;
        }
        if (i == count) return 0;
    }
    *leaf = le16(rom + TLP_ROM_CHIPn_INFO_LEAF_OFFSET(i));
    if (index != nullptr) *index = i;
    return 1;
}

bool tlp_isv_leaf_fits(const struct tlp_ctrl_state* sc, size_t leaf) {
    if (sc->chip == TULIP_CHIP_21041) return leaf_21041_fits(sc, leaf);
    return leaf_2114x_fits(sc, leaf);
}

// The media methods that read this controller's leaf find it whole, or
// the controller is not described at all.
int tlp_isv_srom_enaddr(struct tlp_ctrl_state* sc, uint8_t* enaddr) {
    size_t leaf;
    int i;
    if (!tlp_isv_srom_leaf(sc, &leaf, &i)) return 0;
    if ((sc->chip == TULIP_CHIP_21041 || leaf_is_2114x_form(sc->chip)) && !tlp_isv_leaf_fits(sc, leaf)) return 0;
    libkern::memcpy(enaddr, sc->srom + TLP_ROM_IEEE_NETWORK_ADDRESS, ETHER_ADDR_LEN);
    enaddr[5] = static_cast<uint8_t>(enaddr[5] + i);
    return 1;
}

int tlp_parse_old_srom(struct tlp_ctrl_state* sc, uint8_t* enaddr) {
    if (tlp_srom_len(sc) < TLP_ROM_MIN_SIZE) return 0;
    const uint8_t* rom = sc->srom;

    // The DEC address ROM: the address block twice, then the test pattern.
    if (libkern::memcmp(rom, rom + 16, 8) == 0) {
        if (libkern::memcmp(rom + 24, testpat, 8) != 0) return 0;
        for (int i = 0; i < 8; i++)
            if (rom[8 + i] != rom[7 - i]) return 0;
        libkern::memcpy(enaddr, rom, ETHER_ADDR_LEN);
        return dec_address_cksum(rom) == le16(rom + 6);
    }

    // Byte-swapped copies of an 00:60:F5 address.
    if (sc->srom_addrbits == 6) {
        if (rom[1] == 0x00 && rom[0] == 0x60 && rom[3] == 0xf5 && libkern::memcmp(rom, rom + 20, 6) == 0) {
            const uint8_t a[6] = {rom[1], rom[0], rom[3], rom[2], rom[5], rom[4]};
            libkern::memcpy(enaddr, a, 6);
            return 1;
        }
        if (rom[21] == 0x00 && rom[20] == 0x60 && rom[23] == 0xf5 && libkern::memcmp(rom + 20, rom + 84, 6) == 0) {
            const uint8_t a[6] = {rom[21], rom[20], rom[23], rom[22], rom[25], rom[24]};
            libkern::memcpy(enaddr, a, 6);
            return 1;
        }
    }

    if (rom[0] == 0x00 && rom[1] == 0x10 && rom[2] == 0xe0) {
        libkern::memcpy(enaddr, rom, ETHER_ADDR_LEN);
        return 1;
    }

    // An address alone at the start, the rest blank.
    for (int i = 8; i < 32; i++)
        if (rom[i] != 0x00 && rom[i] != 0xff) return 0;
    if (rom[0] & 0x3) return 0;
    if (rom[0] == 0 && rom[1] == 0 && rom[2] == 0) return 0;
    libkern::memcpy(enaddr, rom, ETHER_ADDR_LEN);
    return 1;
}

// Rows: code, subtype, options, name, opmode, capability, then the SIA
// triplets of the 21040, the 21041 and the 2114x families.
const struct tlp_srom_media_map tulip_srom_to_ifmedia_table[] = {
    {TLP_ROM_MB_MEDIA_TP, IFM_10_T, 0, "10baseT", 0x400000, 0x0800,
     {0xef01, 0xffff, 0}, {0xef01, 0xff3f, 0}, {0x1, 0x7f3f, 0x8}},
    {TLP_ROM_MB_MEDIA_BNC, IFM_10_2, 0, "10base2", 0, 0,
     {0, 0, 0}, {0xef09, 0xf73d, 0x6}, {0x9, 0x4705, 0x6}},
    {TLP_ROM_MB_MEDIA_AUI, IFM_10_5, 0, "10base5", 0, 0,
     {0xef09, 0x705, 0x6}, {0xef09, 0xf73d, 0xe}, {0x9, 0x4705, 0xe}},
    {TLP_ROM_MB_MEDIA_100TX, IFM_100_TX, 0, "100baseTX", 0x18c0000, 0x2000,
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0x8}},
    {TLP_ROM_MB_MEDIA_TP_FDX, IFM_10_T, IFM_FDX, "10baseT-FDX", 0x480200, 0x1000,
     {0xef01, 0xfffd, 0}, {0xef01, 0xff3d, 0}, {0x1, 0x7f3d, 0x8}},
    {TLP_ROM_MB_MEDIA_100TX_FDX, IFM_100_TX, IFM_FDX, "100baseTX-FDX", 0x18c0200, 0x4000,
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0x8}},
    {TLP_ROM_MB_MEDIA_100T4, IFM_100_T4, 0, "100baseT4", 0x18c0000, 0x8000,
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0x8}},
    {TLP_ROM_MB_MEDIA_100FX, IFM_100_FX, 0, "100baseFX", 0x8c0000, 0,
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0x8}},
    {TLP_ROM_MB_MEDIA_100FX_FDX, IFM_100_FX, IFM_FDX, "100baseFX-FDX", 0x8c0200, 0,
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0x8}},
    {0, 0, 0, nullptr, 0, 0, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
};

const struct tlp_srom_media_map* tlp_srom_media_lookup(unsigned code) {
    for (const struct tlp_srom_media_map* t = tulip_srom_to_ifmedia_table; t->tsti_name != nullptr; t++)
        if (t->tsti_srom == code) return t;
    return nullptr;
}

void tlp_srom_media_info(int chip, int* sia_cap, const struct tlp_srom_media_map* tsti,
                         struct tlp_media_info* tm) {
    tm->name = tsti->tsti_name;
    tm->media_opmode = tsti->tsti_opmode;
    *sia_cap |= tsti->tsti_sia_cap;
    const uint32_t* sia = nullptr;
    switch (chip) {
    case TULIP_CHIP_DE425:
    case TULIP_CHIP_21040:
        sia = tsti->tsti_21040_sia;
        break;
    case TULIP_CHIP_21041:
        sia = tsti->tsti_21041_sia;
        break;
    case TULIP_CHIP_21142:
    case TULIP_CHIP_21143:
    case TULIP_CHIP_82C115:
    case TULIP_CHIP_MX98715:
    case TULIP_CHIP_MX98715A:
    case TULIP_CHIP_MX98715AEC_X:
    case TULIP_CHIP_MX98725:
        sia = tsti->tsti_21142_sia;
        break;
    default:
        break;
    }
    if (sia != nullptr)
        for (int i = 0; i < 3; i++) tm->sia[i] = sia[i];
}
