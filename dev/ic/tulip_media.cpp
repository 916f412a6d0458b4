// Tulip media for the DEC chips: the SIA of the 21040/21041/2114x, the
// GPIO port of the 21140 family, the media blocks of ISV ROMs with their
// PHY reset and select sequences, and the board reset hooks that replay
// those sequences.
#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "dev/ic/tulip_romvar.h"
#include "dev/ic/tulipvar.h"
#include "dev/mii/miivar.h"
#include "net/if_media.h"
#include "sys/kmem.h"
#include "sys/systm.h"

// Chooses and programs network media for Tulip chips. Each table pairs an init hook, which builds
// the ifmedia list, with the get and set hooks that later report on and program the current entry.
// List entries carry a tlp_media_info in ifm_aux, holding SIA words, GPIO values, opmode bits and
// the offsets of PHY sequences. On ISV ROM boards the get and set hooks go on to function pointers
// in that record, and the reset hooks replay its sequences from the ROM copy in the softc. The
// list must be initialised before media are added, and a current medium chosen only afterwards.
const struct tlp_mediasw tlp_21040_mediasw = {tlp_21040_tmsw_init, tlp_sia_get, tlp_sia_set};
const struct tlp_mediasw tlp_21040_tp_mediasw = {tlp_21040_tp_tmsw_init, tlp_sia_get, tlp_sia_set};
const struct tlp_mediasw tlp_21040_auibnc_mediasw = {tlp_21040_auibnc_tmsw_init, tlp_sia_get, tlp_sia_set};
const struct tlp_mediasw tlp_21041_mediasw = {tlp_21041_tmsw_init, tlp_sia_get, tlp_sia_set};
const struct tlp_mediasw tlp_2114x_isv_mediasw = {tlp_2114x_isv_tmsw_init, tlp_2114x_isv_tmsw_get,
                                                  tlp_2114x_isv_tmsw_set};
const struct tlp_mediasw tlp_sio_mii_mediasw = {tlp_sio_mii_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};

namespace {

// Opmode bits a medium owns.
constexpr uint32_t MEDIA_OPMODE_BITS = TLP_OM_PS | TLP_OM_PCS | TLP_OM_SCR | TLP_OM_TTM | TLP_OM_FD;

// ifmedia_init empties the list, so this has to run before the first ifmedia_add of an init hook.
void media_init_list(struct tlp_ctrl_state* sc) {
    sc->mii.ifp = &sc->ec.ec_if;
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
}

// Clears every media-owned bit before setting the new ones, so nothing of the previous medium
// lingers. All other bits keep their value in sc->opmode, and the software copy changes together
// with the register because tlp_2114x_isv_tmsw_set compares against it.
void apply_media_opmode(struct tlp_ctrl_state* sc, const struct tlp_media_info* tm) {
    sc->opmode = (sc->opmode & ~MEDIA_OPMODE_BITS) | tm->media_opmode;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

// link_up counts only together with link_valid. With flags of 0 the status is 0, which tells the
// caller that the link state is unknown rather than down.
void report(struct ifmediareq* ifmr, int flags, int word) {
    ifmr->ifm_status = 0;
    if (flags & tlpf::link_valid) {
        ifmr->ifm_status |= IFM_AVALID;
        if (flags & tlpf::link_up) ifmr->ifm_status |= IFM_ACTIVE;
    }
    ifmr->ifm_active = word;
}

// The link indicator of a command word: a bit number, its polarity, or
// none.
void media_indicator(struct tlp_media_info* tm, unsigned cmd) {
    // Bit 15 means no indicator. The zero mask is what tlp_sia_get and tlp_21140_gpio_get test
    // before they trust a pin.
    if (cmd & 0x8000) {
        tm->act_mask = 0;
        tm->act_data = 0;
        return;
    }
    // Bits 1 to 3 give the pin and bit 7 makes it active low. For 0x008e, (0x8e >> 1) & 7 is 7, so
    // the mask is 0x80, and act_data is 0: the link is up while the pin reads 0.
    tm->act_mask = 1u << ((cmd >> 1) & 7);
    tm->act_data = (cmd & 0x80) ? 0 : tm->act_mask;
}

// Moves bit 0 of the command word to opmode bit 18 and bits 4 to 6 to bits 22 to 24; a command of
// 0x61 gives 0x1840000.
uint32_t command_opmode(unsigned cmd) { return (cmd & 0x71) << 18; }

// Plays a record's PHY reset sequence and then its select sequence: bytes
// to the GPIO port (MII on GPIO) or 16-bit words to the SIA's general
// register (MII on SIA).  Elements outside the ROM copy are not played.
void play_sequences(struct tlp_ctrl_state* sc, const struct tlp_media_info* tm, bool gpio) {
    int csr = gpio ? TLP_CSR_SIASTAT : TLP_CSR_SIAGEN;
    // A record with neither sequence still gets one write of zero to the port.
    if (tm->reset_len == 0 && tm->gp_len == 0) {
        delay(10);
        TULIP_WRITE(sc, csr, 0);
        return;
    }
    // The order matters: reset comes first, then select. The record holds offsets and element
    // counts, not data, so the ROM copy in the softc must stay in place as long as resets can
    // happen.
    const struct {
        int off, len;
    } seqs[2] = {{tm->reset_off, tm->reset_len}, {tm->gp_off, tm->gp_len}};
    for (const auto& s : seqs) {
        tlp_srom_cursor c(sc, static_cast<size_t>(s.off));
        for (int i = 0; i < s.len; i++) {
            // SIA words belong in the upper half of the general register, so a ROM word of 0x0821
            // is written as 0x08210000. GPIO bytes go out unshifted.
            uint32_t v = gpio ? c.u8() : static_cast<uint32_t>(c.u16()) << 16;
            // Leaves only the current sequence. The next one starts with its own cursor and is
            // still tried.
            if (c.bad) break;
            delay(10);
            TULIP_WRITE(sc, csr, v);
        }
    }
}

// Maps the connection word of a 21041 ROM to a default medium. 0x204 selects full-duplex 10baseT,
// and values not listed fall back to plain 10baseT.
int media_default_for_conn(unsigned conn) {
    switch (conn) {
    case 1:
        return IFM_ETHER | IFM_10_2;
    case 2:
        return IFM_ETHER | IFM_10_5;
    case 0x204:
        return IFM_ETHER | IFM_10_T | IFM_FDX;
    default:
        return IFM_ETHER | IFM_10_T;
    }
}

void add_none(struct tlp_ctrl_state* sc) {
    ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
}

// Parses one ISV media block at the cursor and moves the cursor to the
// next; sets *defmedia when a PHY gave the default.
void isv_block(struct tlp_ctrl_state* sc, tlp_srom_cursor& c, int* defmedia) {
    size_t start = c.pos;
    uint8_t b0 = c.u8();
    // d reads the fields of this block while c stays behind. The end of the block comes from its
    // header, so a block that is only partly understood does not upset the walk.
    tlp_srom_cursor d = c;
    int type;
    size_t next;
    // Outside the 21143, a clear top bit marks the short form: four bytes with no length or type,
    // whose first byte is already the media code. That is why d is moved back to the start.
    if (sc->chip != TULIP_CHIP_21143 && (b0 & 0x80) == 0) {
        type = TLP_ROM_MB_21140_GPR;
        d.pos = start;
        next = start + 4;
    } else {
        type = d.u8() & 0x3f;
        // The low seven bits count the bytes after the length byte itself. A first byte of 0x88
        // puts the next block at start + 9.
        next = start + 1 + (b0 & 0x7f);
    }
    if (c.bad || d.bad) {
        // Setting bad on the caller's cursor is what ends the loop in tlp_2114x_isv_tmsw_init.
        c.bad = true;
        return;
    }

    switch (type) {
    case TLP_ROM_MB_21140_GPR:
    case TLP_ROM_MB_21142_SIA:
    case TLP_ROM_MB_21143_SYM: {
        // The first block that is not MII fixes the instance for all SIA, SYM and GPIO media,
        // taking the number after those of the PHYs attached so far. The test must come before
        // media_seen is updated, or it would never hold.
        if ((sc->media_seen & ~((1 << TLP_ROM_MB_21140_MII) | (1 << TLP_ROM_MB_21142_MII))) == 0)
            sc->media_instance = sc->mii.instance_count;
        sc->media_seen |= 1 << type;
        uint8_t code = d.u8();
        const struct tlp_srom_media_map* tsti = tlp_srom_media_lookup(code & 0x3f);
        if (tsti == nullptr) break;
        struct tlp_media_info* tm = tlp_media_info_alloc();
        tm->type = type;
        if (type == TLP_ROM_MB_21140_GPR) {
            tm->get = tlp_21140_gpio_get;
            tm->set = tlp_21140_gpio_set;
        } else {
            tm->get = tlp_sia_get;
            tm->set = tlp_sia_set;
        }
        // Has to run before the ROM fields are read, because the assignments below overwrite
        // whatever values it put in the record.
        tlp_srom_media_info(sc->chip, &sc->sia_cap, tsti, tm);
        if (type == TLP_ROM_MB_21140_GPR) {
            tm->gp_data = d.u8();
            unsigned cmd = d.u16();
            tm->media_opmode = (tsti->tsti_opmode & TLP_OM_FD) | command_opmode(cmd);
            media_indicator(tm, cmd);
        } else if (type == TLP_ROM_MB_21142_SIA) {
            // Bit 6 of the code byte says that the block brings its own three SIA words. Without
            // it the GPIO words follow the code directly.
            if (code & 0x40) {
                for (int i = 0; i < 3; i++) tm->sia[i] = d.u16();
            }
            tm->gp_ctl = static_cast<uint32_t>(d.u16()) << 16;
            tm->gp_data = static_cast<uint32_t>(d.u16()) << 16;
        } else {
            tm->gp_ctl = static_cast<uint32_t>(d.u16()) << 16;
            tm->gp_data = static_cast<uint32_t>(d.u16()) << 16;
            unsigned cmd = d.u16();
            tm->media_opmode = (tsti->tsti_opmode & TLP_OM_FD) | command_opmode(cmd);
            media_indicator(tm, cmd);
        }
        if (d.bad) {
            // Checked before the board was taken on; a record read past
            // the copy is never offered.
            kmem_free(tm, sizeof *tm);
            c.bad = true;
            return;
        }
        // From here on the list entry owns tm. On the failure path above it is not on the list
        // yet, so it can be freed there.
        ifmedia_add(&sc->mii.media, tlp_media_word(tsti->tsti_subtype, tsti->tsti_options, sc->media_instance),
                    0, tm);
        break;
    }

    case TLP_ROM_MB_21140_MII:
    case TLP_ROM_MB_21142_MII: {
        bool gpio = type == TLP_ROM_MB_21140_MII;
        size_t elem = gpio ? 1 : 2;
        sc->media_seen |= 1 << type;
        struct tlp_media_info* tm = tlp_media_info_alloc();
        tm->type = type;
        tm->get = tlp_mii_getmedia;
        tm->set = tlp_mii_setmedia;
        tm->media_opmode = TLP_OM_PS;
        tm->phy = d.u8();
        tm->gp_len = d.u8();
        tm->gp_off = static_cast<int>(d.pos);
        // Lengths count elements, not bytes: on the SIA type a gp_len of 3 skips 6 bytes. The
        // select sequence is stored before the reset sequence, the reverse of the order in which
        // they are played.
        d.skip(elem * static_cast<size_t>(tm->gp_len));
        tm->reset_len = d.u8();
        tm->reset_off = static_cast<int>(d.pos);
        d.skip(elem * static_cast<size_t>(tm->reset_len));
        if (d.bad) {
            kmem_free(tm, sizeof *tm);
            c.bad = true;
            return;
        }
        // Installed only when no reset hook is set, so an existing hook, or the one from an
        // earlier MII block, stays.
        if (sc->reset == nullptr) sc->reset = gpio ? tlp_21140_reset : tlp_21142_reset;
        // The pins need their direction before any data byte is written, since both go through the
        // same register. tlp_21140_reset keeps the same order.
        if (gpio) TULIP_WRITE(sc, TLP_CSR_SIASTAT, sc->gp_dir | TLP_GPIO_DIR_WRITE);
        // Must come before mii_attach, which probes for the PHY over the management bus and can
        // find it only once it is reset and selected.
        play_sequences(sc, tm, gpio);

        mii_attach(sc->dev, &sc->mii, -1, MII_PHY_ANY, tm->phy, 0);
        struct mii_phy_state* phy = nullptr;
        for (struct mii_phy_state* p : ilist<&mii_phy_state::list>(sc->mii.phys))
            if (p->ordinal == tm->phy) phy = p;
        if (phy == nullptr) {
            aprint_error_dev(sc->dev, "unable to configure MII\n");
            break;
        }
        sc->flags |= tlpf::has_mii;
        sc->tick = tlp_mii_tick;
        *defmedia = tlp_media_word(IFM_AUTO, 0, phy->inst);
        // Ties this record to every medium of the PHY's instance, so that choosing one of them
        // leads back to the right opmode bits and sequences. Entries of other instances are left
        // alone.
        for (struct ifmedia_entry* ife : tlp_media_list(sc->mii.media.ifm_list))
            if (static_cast<int>(IFM_INST(ife->ifm_media)) == phy->inst) ife->ifm_aux = tm;
        break;
    }

    case TLP_ROM_MB_21143_RESET:
        aprint_normal_dev(sc->dev, "21143 reset block\n");
        break;

    default:
        aprint_error_dev(sc->dev, "unknown ISV media block type 0x%02x\n", type);
        break;
    }
    // Steps from the block start by the length in its header, however far d has read.
    c.pos = start;
    c.skip(next - start);
}

void fixed_21040(struct tlp_ctrl_state* sc, const uint8_t* codes, int n, int def) {
    media_init_list(sc);
    tlp_add_srom_media(sc, 0, nullptr, nullptr, codes, n);
    ifmedia_set(&sc->mii.media, def);
    tlp_print_media(sc->dev, &sc->mii.media);
}

}  // namespace

// Zeroed memory is part of the contract: null get and set, zero sequence lengths and a zero
// act_mask all mean absent. Code that drops a record before listing it frees it with kmem_free and
// the same size.
struct tlp_media_info* tlp_media_info_alloc(void) {
    return static_cast<struct tlp_media_info*>(kmem_zalloc(sizeof(struct tlp_media_info), KM_SLEEPOK));
}

// Codes without a map entry are skipped silently. get and set may be null when the active
// tlp_mediasw calls the SIA functions directly, as the 21040 and 21041 tables do.
void tlp_add_srom_media(struct tlp_ctrl_state* sc, int type,
                        void (*get)(struct tlp_ctrl_state*, struct ifmediareq*),
                        int (*set)(struct tlp_ctrl_state*), const uint8_t* list, int cnt) {
    for (int i = 0; i < cnt; i++) {
        const struct tlp_srom_media_map* tsti = tlp_srom_media_lookup(list[i]);
        if (tsti == nullptr) continue;
        struct tlp_media_info* tm = tlp_media_info_alloc();
        tlp_srom_media_info(sc->chip, &sc->sia_cap, tsti, tm);
        tm->type = type;
        tm->get = get;
        tm->set = set;
        ifmedia_add(&sc->mii.media, tlp_media_word(tsti->tsti_subtype, tsti->tsti_options, sc->media_instance), 0,
                    tm);
    }
}

void tlp_add_nway_medium(struct tlp_ctrl_state* sc) {
    struct tlp_media_info* tm = tlp_media_info_alloc();
    tm->name = "auto";
    tm->get = tlp_2114x_nway_get;
    tm->set = tlp_2114x_nway_set;
    ifmedia_add(&sc->mii.media, tlp_media_word(IFM_AUTO, 0, 0), 0, tm);
}

void tlp_print_media(device_t dev, struct ifmedia* ifm) {
    aprint_normal_dev(dev, "%s", "");
    const char* sep = "";
    for (struct ifmedia_entry* ife : tlp_media_list(ifm->ifm_list)) {
        auto* tm = static_cast<struct tlp_media_info*>(ife->ifm_aux);
        // Media of MII records are left out of the line. An entry without a record is printed as
        // "auto".
        if (tm != nullptr && (tm->type == TLP_ROM_MB_21140_MII || tm->type == TLP_ROM_MB_21142_MII)) continue;
        aprint_normal("%s%s", sep, tm == nullptr ? "auto" : tm->name);
        sep = ", ";
    }
    aprint_normal("\n");
}

// Trims the SIA words to the bits kept for the listed chips and leaves other chips untouched. It
// edits records already on the list, so it must run after the last medium is added. A first word
// of 0xef01, for instance, becomes 0x0001.
void tlp_sia_fixup(int chip, struct ifmedia* ifm) {
    switch (chip) {
    case TULIP_CHIP_82C115:
    case TULIP_CHIP_MX98713A:
    case TULIP_CHIP_MX98715:
    case TULIP_CHIP_MX98715A:
    case TULIP_CHIP_MX98715AEC_X:
    case TULIP_CHIP_MX98725:
        break;
    default:
        return;
    }
    for (struct ifmedia_entry* ife : tlp_media_list(ifm->ifm_list)) {
        auto* tm = static_cast<struct tlp_media_info*>(ife->ifm_aux);
        if (tm == nullptr) continue;
        tm->sia[0] &= 0x1;
        tm->sia[1] &= 0x711c6;
        tm->sia[2] &= 0x37;
    }
}

// ---- 21040.

void tlp_21040_tmsw_init(struct tlp_ctrl_state* sc) {
    static constexpr uint8_t codes[] = {TLP_ROM_MB_MEDIA_TP, TLP_ROM_MB_MEDIA_TP_FDX, TLP_ROM_MB_MEDIA_AUI};
    media_init_list(sc);
    tlp_add_srom_media(sc, 0, nullptr, nullptr, codes, 3);
    // Built by hand because it has no ROM media code. Its words are programmed as they stand by
    // tlp_sia_media.
    struct tlp_media_info* tm = tlp_media_info_alloc();
    tm->name = "manual";
    tm->media_opmode = 0;
    tm->sia[0] = 0x3041;
    tm->sia[1] = 0;
    tm->sia[2] = 6;
    ifmedia_add(&sc->mii.media, tlp_media_word(IFM_MANUAL, 0, sc->media_instance), 0, tm);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_10_T);
    tlp_print_media(sc->dev, &sc->mii.media);
}

void tlp_21040_tp_tmsw_init(struct tlp_ctrl_state* sc) {
    static constexpr uint8_t codes[] = {TLP_ROM_MB_MEDIA_TP, TLP_ROM_MB_MEDIA_TP_FDX};
    fixed_21040(sc, codes, 2, IFM_ETHER | IFM_10_T);
}

void tlp_21040_auibnc_tmsw_init(struct tlp_ctrl_state* sc) {
    static constexpr uint8_t codes[] = {TLP_ROM_MB_MEDIA_AUI};
    fixed_21040(sc, codes, 1, IFM_ETHER | IFM_10_5);
}

// ---- 21041.

void tlp_21041_tmsw_init(struct tlp_ctrl_state* sc) {
    media_init_list(sc);
    size_t leaf;
    // The ROM is used only if its leaf is found and fits in the copy; otherwise the fixed list of
    // four media below applies.
    if (tlp_isv_srom_leaf(sc, &leaf, nullptr) && tlp_isv_leaf_fits(sc, leaf)) {
        tlp_srom_cursor c(sc, leaf);
        unsigned conn = c.u16();
        int n = c.u8();
        for (int i = 0; i < n && !c.bad; i++) {
            uint8_t code = c.u8();
            unsigned mc = code & 0x3f;
            if (mc != TLP_ROM_MB_MEDIA_TP && mc != TLP_ROM_MB_MEDIA_BNC && mc != TLP_ROM_MB_MEDIA_AUI &&
                mc != TLP_ROM_MB_MEDIA_TP_FDX) {
                aprint_error_dev(sc->dev, "unknown media code 0x%02x\n", mc);
                // An unknown entry may still carry three SIA words. Skipping those six bytes keeps
                // the cursor on the next code byte.
                if (code & 0x40) c.skip(6);
                continue;
            }
            const struct tlp_srom_media_map* tsti = tlp_srom_media_lookup(mc);
            struct tlp_media_info* tm = tlp_media_info_alloc();
            tlp_srom_media_info(sc->chip, &sc->sia_cap, tsti, tm);
            if (code & 0x40)
                for (int k = 0; k < 3; k++) tm->sia[k] = c.u16();
            // Tested after the optional words are read, so a truncated entry is dropped whole
            // while the entries before it stay.
            if (c.bad) {
                kmem_free(tm, sizeof *tm);
                break;
            }
            ifmedia_add(&sc->mii.media, tlp_media_word(tsti->tsti_subtype, tsti->tsti_options, sc->media_instance),
                        0, tm);
        }
        ifmedia_set(&sc->mii.media, media_default_for_conn(conn));
    } else {
        static constexpr uint8_t codes[] = {TLP_ROM_MB_MEDIA_TP, TLP_ROM_MB_MEDIA_TP_FDX, TLP_ROM_MB_MEDIA_BNC,
                                            TLP_ROM_MB_MEDIA_AUI};
        tlp_add_srom_media(sc, 0, nullptr, nullptr, codes, 4);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_10_T);
    }
    tlp_print_media(sc->dev, &sc->mii.media);
}

// ---- 2114x with an ISV ROM.

void tlp_2114x_isv_tmsw_init(struct tlp_ctrl_state* sc) {
    sc->mii.ifp = &sc->ec.ec_if;
    // The register access hooks must be in place before the blocks are parsed, because an MII
    // block attaches its PHY at once.
    sc->mii.read_register = tlp_bitbang_mii_readreg;
    sc->mii.write_register = tlp_bitbang_mii_writereg;
    sc->mii.status_changed = sc->statchg;
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);

    size_t leaf;
    if (!tlp_isv_srom_leaf(sc, &leaf, nullptr) || !tlp_isv_leaf_fits(sc, leaf)) {
        aprint_error_dev(sc->dev, "unable to locate info leaf in SROM\n");
        return;
    }
    tlp_srom_cursor c(sc, leaf);
    c.skip(2);  // selected connection type
    // The direction byte exists only on some chips and sits between the connection word and the
    // block count. Reading it on the wrong chip would shift everything after it by one byte.
    if (tlp_leaf_has_gpdir(sc->chip)) sc->gp_dir = c.u8();
    int n = c.u8();
    // A leaf without blocks hands the board over to the plain MII table. mediasw is replaced too,
    // so later get and set calls go there as well.
    if (n == 0) {
        sc->mediasw = &tlp_sio_mii_mediasw;
        tlp_sio_mii_tmsw_init(sc);
        return;
    }

    // Zero stands for no default from a PHY. If several MII blocks find one, the last wins.
    int defmedia = 0;
    for (int i = 0; i < n && !c.bad; i++) isv_block(sc, c, &defmedia);

    if (sc->mii.media.ifm_list.tqh_first == nullptr) {
        aprint_error_dev(sc->dev, "no media found!\n");
        add_none(sc);
        return;
    }

    // Reached only with a non-empty list, which is why the 21140 case may take the first entry
    // when 10baseT is not offered.
    if (defmedia == 0) {
        switch (sc->chip) {
        case TULIP_CHIP_21142:
        case TULIP_CHIP_21143:
        case TULIP_CHIP_MX98713A:
        case TULIP_CHIP_MX98715:
        case TULIP_CHIP_MX98715A:
        case TULIP_CHIP_MX98715AEC_X:
        case TULIP_CHIP_MX98725:
            tlp_add_nway_medium(sc);
            sc->statchg = tlp_2114x_nway_statchg;
            sc->tick = tlp_2114x_nway_tick;
            defmedia = tlp_media_word(IFM_AUTO, 0, 0);
            break;
        case TULIP_CHIP_21140:
        case TULIP_CHIP_21140A:
            defmedia = tlp_media_word(IFM_10_T, 0, 0);
            if (ifmedia_match(&sc->mii.media, defmedia, sc->mii.media.ifm_mask) == nullptr)
                defmedia = sc->mii.media.ifm_list.tqh_first->ifm_media;
            break;
        default:
            defmedia = tlp_media_word(IFM_10_T, 0, 0);
            break;
        }
    }
    ifmedia_set(&sc->mii.media, defmedia);

    // A board with MII blocks alone would print an empty line, as tlp_print_media leaves those
    // media out.
    if (sc->media_seen & ~((1 << TLP_ROM_MB_21140_MII) | (1 << TLP_ROM_MB_21142_MII)))
        tlp_print_media(sc->dev, &sc->mii.media);
    tlp_sia_fixup(sc->chip, &sc->mii.media);
}

void tlp_2114x_isv_tmsw_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    struct tlp_media_info* tm = tlp_cur_media(sc);
    if (tm == nullptr || tm->get == nullptr) {
        ifmr->ifm_status = 0;
        ifmr->ifm_active = IFM_ETHER | IFM_NONE;
        return;
    }
    tm->get(sc, ifmr);
}

int tlp_2114x_isv_tmsw_set(struct tlp_ctrl_state* sc) {
    struct tlp_media_info* tm = tlp_cur_media(sc);
    if (tm == nullptr || tm->set == nullptr) return 0;
    // A medium on another port or at another duplex needs the chip
    // restarted; the pre-init hook programs its bits.
    if ((tm->media_opmode ^ sc->opmode) & MEDIA_OPMODE_BITS) return tlp_init(&sc->ec.ec_if);
    return tm->set(sc);
}

// ---- SIA.

int tlp_sia_set(struct tlp_ctrl_state* sc) {
    struct tlp_media_info* tm = tlp_cur_media(sc);
    if (tm == nullptr) return 0;
    return tlp_sia_media(sc, tm);
}

// Transmitter and receiver are stopped first, then zero in SIACONN holds the SIA in reset while
// the other registers change. SIACONN is written last among the SIA registers because that brings
// the port up with the new settings.
int tlp_sia_media(struct tlp_ctrl_state* sc, struct tlp_media_info* tm) {
    delay(20000);
    tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);
    TULIP_WRITE(sc, TLP_CSR_SIACONN, 0);
    delay(1000);
    TULIP_WRITE(sc, TLP_CSR_SIATXRX, tm->sia[1]);
    if (sc->chip == TULIP_CHIP_21142 || sc->chip == TULIP_CHIP_21143) {
        // On these chips the register holds GPIO bits in its upper half and SIA bits in the lower.
        // Control goes out before data, and sia[2] is repeated in both writes so that the second
        // does not clear the lower half.
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, tm->gp_ctl | tm->sia[2]);
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, tm->gp_data | tm->sia[2]);
    } else {
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, tm->sia[2]);
    }
    TULIP_WRITE(sc, TLP_CSR_SIACONN, tm->sia[0]);
    apply_media_opmode(sc, tm);
    return 0;
}

void tlp_sia_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    // Cleared before the early return, so a missing medium does not leave an old link state
    // behind.
    sc->flags &= ~(tlpf::link_up | tlpf::link_valid);
    if (ife == nullptr) {
        report(ifmr, 0, IFM_ETHER | IFM_NONE);
        return;
    }
    auto* tm = static_cast<struct tlp_media_info*>(ife->ifm_aux);
    uint32_t siastat = TULIP_READ(sc, TLP_CSR_SIASTAT);
    int sub = IFM_SUBTYPE(ife->ifm_media);
    int fl = 0;
    switch (sub) {
    case IFM_100_TX:
    case IFM_100_T4:
        // The link status bits are active low: a set bit means no link.
        fl = tlpf::link_valid | ((siastat & TLP_SIA_LS100) ? 0 : tlpf::link_up);
        break;
    case IFM_10_T:
        fl = tlpf::link_valid | ((siastat & TLP_SIA_LS10) ? 0 : tlpf::link_up);
        break;
    default:
        break;
    }
    if (sc->chip == TULIP_CHIP_21142 || sc->chip == TULIP_CHIP_21143) {
        if (sub == IFM_10_2 || sub == IFM_10_5) {
            fl = tlpf::link_valid;
            // Coax and AUI have no link signal, so received activity stands in for it. Writing the
            // bit back clears it, and the next call then sees only newer activity.
            if (siastat & TLP_SIA_RA) {
                TULIP_WRITE(sc, TLP_CSR_SIASTAT, TLP_SIA_RA);
                fl |= tlpf::link_up;
            }
        } else if (tm != nullptr && tm->type == TLP_ROM_MB_21143_SYM && tm->act_mask != 0) {
            fl = tlpf::link_valid;
            if ((TULIP_READ(sc, TLP_CSR_SIAGEN) & tm->act_mask) == tm->act_data) fl |= tlpf::link_up;
        }
    }
    sc->flags |= fl;
    report(ifmr, fl, ife->ifm_media);
}

// ---- 21140 GPIO.

void tlp_21140_gpio_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    sc->flags &= ~(tlpf::link_up | tlpf::link_valid);
    if (ife == nullptr) {
        report(ifmr, 0, IFM_ETHER | IFM_NONE);
        return;
    }
    auto* tm = static_cast<struct tlp_media_info*>(ife->ifm_aux);
    int fl = 0;
    // A medium without an indicator is reported with unknown link state. With a mask of 0x80 and
    // act_data of 0, the link is up while pin 7 reads 0.
    if (tm != nullptr && tm->act_mask != 0) {
        fl = tlpf::link_valid;
        if ((TULIP_READ(sc, TLP_CSR_SIASTAT) & tm->act_mask) == tm->act_data) fl |= tlpf::link_up;
    }
    sc->flags |= fl;
    report(ifmr, fl, ife->ifm_media);
}

int tlp_21140_gpio_set(struct tlp_ctrl_state* sc) {
    struct tlp_media_info* tm = tlp_cur_media(sc);
    if (tm == nullptr) return 0;
    tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);
    // The same register takes direction and data, told apart by TLP_GPIO_DIR_WRITE. Direction goes
    // first so that the data byte drives pins already set as outputs.
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, sc->gp_dir | TLP_GPIO_DIR_WRITE);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, tm->gp_data);
    apply_media_opmode(sc, tm);
    return 0;
}

// ---- Board resets: the current medium's PHY sequences after every chip
// ---- reset.

void tlp_21140_reset(struct tlp_ctrl_state* sc) {
    // The sequences come from the medium selected now, which may belong to a different block than
    // the one that installed this hook.
    struct tlp_media_info* tm = tlp_cur_media(sc);
    if (tm == nullptr) return;
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, sc->gp_dir | TLP_GPIO_DIR_WRITE);
    play_sequences(sc, tm, true);
}

// Unlike the GPIO variant, it makes no separate direction write; the 16-bit words from the ROM are
// all that is sent to the general register.
void tlp_21142_reset(struct tlp_ctrl_state* sc) {
    struct tlp_media_info* tm = tlp_cur_media(sc);
    if (tm == nullptr) return;
    play_sequences(sc, tm, false);
}
