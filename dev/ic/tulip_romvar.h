// Tulip serial ROM and media code: what the ROM parser shares with the
// media methods.  Every ROM access here is bounded by the copy's length;
// a leaf, block or sequence that runs past it is treated as absent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/tulipvar.h"

// Bytes the ISV checks and the old forms look at; tlp_read_srom refuses
// ROMs smaller than this.
#define TLP_ROM_MIN_SIZE 128

// Bytes of the ROM copy (0 without one).
inline size_t tlp_srom_len(const struct tlp_ctrl_state* sc) {
    return sc->srom == nullptr ? 0 : static_cast<size_t>(TLP_ROM_SIZE(sc->srom_addrbits));
}

// A reader over the ROM copy.  Reading past the end yields zeros and marks
// the cursor bad; callers check `bad` before using what they read.
struct tlp_srom_cursor {
    const uint8_t* rom;
    size_t len;
    size_t pos;
    bool bad;

    tlp_srom_cursor(const struct tlp_ctrl_state* sc, size_t at)
        : rom(sc->srom), len(tlp_srom_len(sc)), pos(at), bad(at > len) {}
    bool has(size_t n) const { return !bad && pos <= len && n <= len - pos; }
    uint8_t u8() {
        if (!has(1)) {
            bad = true;
            return 0;
        }
        return rom[pos++];
    }
    uint16_t u16() {
        if (!has(2)) {
            bad = true;
            return 0;
        }
        uint16_t v = static_cast<uint16_t>(rom[pos] | rom[pos + 1] << 8);
        pos += 2;
        return v;
    }
    void skip(size_t n) {
        if (!has(n)) {
            bad = true;
            pos = len;
            return;
        }
        pos += n;
    }
};

// The ROM offset of this controller's info leaf (1), or 0 when the ROM is
// not ISV, does not describe this controller or its entry lies outside
// the copy.  The entry index goes to *index when index is not NULL.
int tlp_isv_srom_leaf(struct tlp_ctrl_state* sc, size_t* leaf, int* index);

// Whether the leaf at that offset, with every block and sequence it
// describes, lies within the copy, read the way the chip's media method
// reads it.
bool tlp_isv_leaf_fits(const struct tlp_ctrl_state* sc, size_t leaf);

// The table row of an SROM media code, or NULL.
const struct tlp_srom_media_map* tlp_srom_media_lookup(unsigned code);

// Chips whose 2114x leaf carries a GPIO direction byte.
inline bool tlp_leaf_has_gpdir(int chip) {
    return chip == TULIP_CHIP_21140 || chip == TULIP_CHIP_21140A || chip == TULIP_CHIP_MX98713 ||
           chip == TULIP_CHIP_AX88140 || chip == TULIP_CHIP_AX88141;
}

// A media word of the Ethernet type.
inline int tlp_media_word(int subtype, int options, int instance) {
    return IFM_ETHER | subtype | options | static_cast<int>(static_cast<unsigned>(instance) << IFM_ISHIFT);
}

// The media list as a tail-queue view.
#include "sys/ilist.h"
using tlp_media_list = itailq<&ifmedia_entry::ifm_list>;

// The current medium's record, or NULL.
inline struct tlp_media_info* tlp_cur_media(struct tlp_ctrl_state* sc) {
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    return ife == nullptr ? nullptr : static_cast<struct tlp_media_info*>(ife->ifm_aux);
}

// A zeroed media record (never freed).
struct tlp_media_info* tlp_media_info_alloc(void);

// Adds the software NWay medium (Ethernet + auto, instance 0).
void tlp_add_nway_medium(struct tlp_ctrl_state* sc);

// The interface is up.
inline bool tlp_ifp_up(const struct tlp_ctrl_state* sc) { return (sc->ec.ec_if.if_flags & IFF_UP) != 0; }
