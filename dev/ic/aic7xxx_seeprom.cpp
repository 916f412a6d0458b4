// aic7xxx board settings: the serial EEPROM (or the copy a BIOS left in
// SCB memory) turned into the scratch bytes ahc_init reads, and SCSI
// termination set from the cables the board logic detects.  The EEPROM is
// only ever read.
#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "dev/ic/aic7xxxreg.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/smc93cx6.h"
#include "dev/pci/pcireg.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// The settings image: 32 words per channel.
constexpr unsigned kImageWords = 32;
// Word numbers here count from the start of one channel's block, not of the EEPROM: channel B's
// checksum sits at EEPROM word 32 + 31 = 63.
constexpr unsigned kWordBiosControl = 16;
constexpr unsigned kWordAdapterControl = 17;
constexpr unsigned kWordScsiId = 18;
constexpr unsigned kWordMaxTargets = 19;
constexpr unsigned kWordSignature = 30;
constexpr unsigned kWordChecksum = 31;

// Per-target words 0-15.
constexpr uint16_t kTargRate = 0x07;
constexpr uint16_t kTargSync = 0x08;
constexpr uint16_t kTargDisc = 0x10;
constexpr uint16_t kTargWide = 0x20;
constexpr uint16_t kTargUltra = 0x40;  // new format
constexpr uint16_t kRateUltraAs10MHz = 0x04;

// Word 16.
constexpr uint16_t kBiosEnabled = 0x04;
constexpr uint16_t kBiosTermPowerLevel = 0x10;
constexpr uint16_t kBiosExtendedTrans = 0x80;

// Word 17.
constexpr uint16_t kAdpAutoTerm = 0x0001;
constexpr uint16_t kAdpUltra = 0x0002;
constexpr uint16_t kAdpLowTerm = 0x0004;
constexpr uint16_t kAdpHighTerm = 0x0008;
constexpr uint16_t kAdpParity = 0x0010;
constexpr uint16_t kAdpResetBus = 0x0040;
// A two-bit number rather than two flags; apply_settings shifts it down by 8 and ORs it into the
// lowest two bits of ahc->flags, so 0x0100 becomes flag value 1.
constexpr uint16_t kAdpPrimary = 0x0300;
constexpr unsigned kAdpPrimaryShift = 8;
constexpr uint16_t kAdpSEAutoTerm = 0x0400;
constexpr uint16_t kAdpSELowTerm = 0x0800;
constexpr uint16_t kAdpSEHighTerm = 0x1000;

// Signatures of the layouts that carry the termination-power level.
constexpr uint16_t kSignatureA = 0x250;
constexpr uint16_t kSignatureB = 0x300;

// Board data bits behind BRDCTL.
constexpr unsigned kBrdEeprom = 0x80;
// The termination bits have the same positions when auto_termination reads the logic's proposal
// and when it writes the final choice. In board_cables the value read back is cable-detect data
// instead, and there 0x40 means something else.
constexpr unsigned kBrdSecHigh = 0x40;
constexpr unsigned kBrdSecLow = 0x20;
constexpr unsigned kBrdPriHigh = 0x10;
constexpr unsigned kBrdPriLow = 0x08;

// The BIOS copy: SCB slot 2, seen through the SCB window.  The window is
// all of SCB memory the host can read, so the 32 words are the slot's 64
// bytes and the "ADPT" that marks them is their first two words.
constexpr uint8_t kBiosCopySlot = 2;

// Device configuration: the termination-power level.
constexpr int kPciDevconfig = 0x40;
constexpr pcireg_t kDevconfigStpwLevel = 0x02;

// 999 polls of 1000 us bound the wait for the EEPROM interface at about one second.
constexpr int kAcquirePolls = 999;
constexpr unsigned kAcquirePollUs = 1000;

bool ultra2(const struct ahc_adapter_state* ahc) { return (ahc->features & AHC_ULTRA2) != 0; }
bool wide(const struct ahc_adapter_state* ahc) { return (ahc->features & AHC_WIDE) != 0; }
// Fills the "%s present" in the messages, giving "is present" or "not present".
const char* is_not(bool present) { return present ? "is" : "not"; }

// Words 0-30 sum to word 31; an image that sums to 0 (all zero, or a part
// that reads nothing) is no image.
bool image_valid(const uint16_t* sc) {
    // 31 words of at most 0xffff add up to about two million, so the sum cannot overflow and one
    // mask at the end is enough. An image of all 0xffff sums to 0xffe1, differs from its checksum
    // word 0xffff and is refused too.
    unsigned sum = 0;
    for (unsigned i = 0; i < kWordChecksum; i++) sum += sc[i];
    sum &= 0xffff;
    return sum != 0 && sum == sc[kWordChecksum];
}

// The strobe, read and select bits of the board-control register.
struct brdctl_bits {
    uint8_t strobe, read, select;
};

// The Ultra2 test comes first because those chips use other bit positions and have no select bit.
// On the AIC7895 the select bit is set for channel B alone; the remaining chips set it for
// whichever channel they serve.
brdctl_bits brdctl_of(const struct ahc_adapter_state* ahc) {
    if (ultra2(ahc)) return {0x01, 0x02, 0};
    if ((ahc->chip & AHC_CHIPID_MASK) == AHC_AIC7895) return {0x10, 0x04, static_cast<uint8_t>(ahc->channel == 'B' ? 0x08 : 0)};
    return {0x10, 0x04, 0x08};
}

// Control, status and data out all name the one SEECTL register, told apart by their bits. Six
// address bits reach 64 words and eight reach 256; the flag only picks the first guess, which
// read_eeprom_settings may raise to 8 in this same structure.
struct seeprom_wiring wiring_of(struct ahc_adapter_state* ahc) {
    struct seeprom_wiring sd = {};
    sd.sw_tag = ahc->tag;
    sd.sw_handle = ahc->bsh;
    sd.sw_regwidth = 1;
    sd.sw_control = SEECTL;
    sd.sw_status = SEECTL;
    sd.sw_dataout = SEECTL;
    sd.sw_addrbits = (ahc->flags & AHC_LARGE_SEEPROM) != 0 ? 8 : 6;
    sd.sw_mode = SEEMS;
    sd.sw_ready = SEERDY;
    sd.sw_cs = SEECS;
    sd.sw_clock = SEECK;
    sd.sw_to_rom = SEEDO;
    sd.sw_from_rom = SEEDI;
    return sd;
}

// Replaces the whole register, so a caller that wants to keep the interface must include SEEMS in
// each write; writing 0 gives it up.
void seectl(const struct seeprom_wiring* sd, uint8_t v) { bus_space_write_1(sd->sw_tag, sd->sw_handle, sd->sw_control, v); }

// The channel's block of the EEPROM: 93C46 addressing first, then once
// more as a 93C56/66 (a board may carry either part).
bool read_eeprom_settings(struct ahc_adapter_state* ahc, struct seeprom_wiring* sd, uint16_t* sc) {
    // A channel letter outside A to D falls back to the first block. Channel B starts at word 32.
    const unsigned channel = ahc->channel >= 'A' && ahc->channel <= 'D' ? static_cast<unsigned>(ahc->channel - 'A') : 0;
    const unsigned start = kImageWords * channel;
    // Runs at most twice: a failed checksum at 6 address bits leads to one retry at 8, and a
    // failure at 8 ends it. After a false return sc holds the rejected words, so the caller must
    // not use them.
    for (;;) {
        read_seeprom(sd, sc, start, kImageWords);
        if (image_valid(sc)) return true;
        if (sd->sw_addrbits == 8) return false;
        sd->sw_addrbits = 8;
    }
}

// The copy a BIOS leaves in SCB slot 2.
bool read_bios_copy(struct ahc_adapter_state* ahc, uint16_t* sc) {
    ahc_outb(ahc, SCBPTR, kBiosCopySlot);
    bool valid = false;
    if (ahc_inb(ahc, SCB_BASE) == 'A' && ahc_inb(ahc, SCB_BASE + 1) == 'D' && ahc_inb(ahc, SCB_BASE + 2) == 'P' &&
        ahc_inb(ahc, SCB_BASE + 3) == 'T') {
        // Each word is stored low byte first, so the marker reads back as 0x4441, 0x5450 and takes
        // part in the checksum like other words. The last byte read is at offset 63, the end of
        // the slot.
        for (unsigned i = 0; i < kImageWords; i++)
            sc[i] = static_cast<uint16_t>(ahc_inb(ahc, SCB_BASE + 2 * i) | ahc_inb(ahc, SCB_BASE + 2 * i + 1) << 8);
        valid = image_valid(sc);
        // The flag is set only once the checksum holds, since the marker alone does not prove that
        // the rest of the slot is intact.
        if (valid) ahc->flags |= AHC_SCB_CONFIG_USED;
    }
    // Reading slots the BIOS never wrote may have raised a parity error.
    ahc_outb(ahc, CLRINT, CLRPARERR);
    // Both clears run on the failure path as well, because looking for the marker already reads
    // the slot.
    ahc_outb(ahc, CLRINT, CLRBRKADRINT);
    return valid;
}

// Per-target rates, disconnection and Ultra masks, our ID and the adapter
// configuration into the scratch bytes ahc_init takes them from.
void apply_settings(struct ahc_adapter_state* ahc, uint16_t* sc) {
    const uint16_t adapter = sc[kWordAdapterControl];
    // Only the low byte counts, and it is capped at the 16 targets the masks and scratch bytes
    // have room for: 8 gives 8, 0xff gives 16. With 0 the loop below writes no rate bytes and
    // disconnection ends up disabled for all targets.
    const unsigned max_targ = (sc[kWordMaxTargets] & 0xff) < AHC_NUM_TARGETS ? (sc[kWordMaxTargets] & 0xff) : AHC_NUM_TARGETS;
    if ((adapter & kAdpUltra) != 0)
        for (unsigned i = 0; i < AHC_NUM_TARGETS; i++)
            if ((sc[i] & kTargUltra) != 0) {
                // A single target with its own Ultra bit marks the image as the new format. This
                // has to be settled before the per-target loop, which then trusts each target's
                // bit; in the old format the adapter-wide bit covers every configured target.
                ahc->flags |= AHC_NEWEEPROM_FMT;
                break;
            }

    unsigned discenable = 0, ultraenb = 0;
    for (unsigned i = 0; i < max_targ; i++) {
        const unsigned mask = 1u << i;
        if ((sc[i] & kTargDisc) != 0) discenable |= mask;
        if ((ahc->flags & AHC_NEWEEPROM_FMT) != 0) {
            if ((sc[i] & kTargUltra) != 0) ultraenb |= mask;
        } else if ((adapter & kAdpUltra) != 0) {
            ultraenb |= mask;
        }
        // Index 4 at Ultra timing is the 10 MHz rate without it.
        if ((sc[i] & kTargRate) == kRateUltraAs10MHz && (ultraenb & mask) != 0) {
            // The image itself is changed, not a copy: 0x5c (Ultra, disconnect, sync, rate 4)
            // becomes 0x58 and the target leaves the Ultra mask. Its checksum no longer matches
            // afterwards, so validation has to come before this function.
            sc[i] &= static_cast<uint16_t>(~kTargRate);
            ultraenb &= ~mask;
        }
        unsigned scsirate;
        if (ultra2(ahc)) {
            // Ultra2 chips keep the offset in a byte of its own, where 0 means asynchronous, and
            // the rate byte has only the rate code, with Ultra as its bit 3: rate 2 with Ultra
            // gives 0x0a.
            ahc_outb(ahc, TARG_OFFSET + i, (sc[i] & kTargSync) != 0 ? MAX_OFFSET_ULTRA2 : 0);
            scsirate = (sc[i] & kTargRate) | ((ultraenb & mask) != 0 ? 0x08 : 0);
        } else {
            // Older chips pack both into one byte, rate in bits 4 to 6 and offset in the low four.
            // A word with wide, sync and rate 2 (0x2a) becomes 0x20 + 0x0f + 0x80 = 0xaf.
            scsirate = (sc[i] & kTargRate) << 4;
            if ((sc[i] & kTargSync) != 0) scsirate |= SOFS;
        }
        if ((sc[i] & kTargWide) != 0) scsirate |= WIDEXFER;
        ahc_outb(ahc, TARG_SCSIRATE + i, static_cast<uint8_t>(scsirate));
    }

    ahc->our_id = static_cast<uint8_t>(sc[kWordScsiId] & 0x0f);
    // SCSICONF has room for three ID bits only, the bits above being option flags; the full
    // four-bit ID survives in our_id.
    unsigned scsi_conf = ahc->our_id & HSCSIID;
    if ((adapter & kAdpParity) != 0) scsi_conf |= ENSPCHK;
    if ((adapter & kAdpResetBus) != 0) scsi_conf |= RESET_SCSI;
    ahc->flags |= (adapter & kAdpPrimary) >> kAdpPrimaryShift;
    if ((sc[kWordBiosControl] & kBiosExtendedTrans) != 0) ahc->flags |= AHC_EXTENDED_TRANS_A;
    if ((sc[kWordBiosControl] & kBiosEnabled) != 0) ahc->flags |= AHC_BIOS_ENABLED;
    if ((ahc->features & AHC_ULTRA) != 0 && (ahc->flags & AHC_NEWEEPROM_FMT) == 0 && (adapter & kAdpUltra) == 0)
        ultraenb = 0;

    if (sc[kWordSignature] == kSignatureA || sc[kWordSignature] == kSignatureB) {
        pcireg_t devconfig = pci_conf_read(ahc->bd.pc, ahc->bd.tag, kPciDevconfig);
        // Clearing the bit before the conditional set makes it follow the setting in both
        // directions, and the other configuration bits are written back as read.
        devconfig &= ~kDevconfigStpwLevel;
        if ((sc[kWordBiosControl] & kBiosTermPowerLevel) != 0) devconfig |= kDevconfigStpwLevel;
        pci_conf_write(ahc->bd.pc, ahc->bd.tag, kPciDevconfig, devconfig);
    }

    ahc_outb(ahc, SCSICONF, static_cast<uint8_t>(scsi_conf));
    // The scratch bytes hold a disable mask, hence the inversion. With 8 targets that all may
    // disconnect, discenable is 0x00ff and the bytes are 0x00 and 0xff, so targets beyond the
    // configured count are disabled.
    ahc_outb(ahc, DISC_DSB, static_cast<uint8_t>(~discenable));
    ahc_outb(ahc, DISC_DSB + 1, static_cast<uint8_t>(~discenable >> 8));
    ahc_outb(ahc, ULTRA_ENB, static_cast<uint8_t>(ultraenb));
    ahc_outb(ahc, ULTRA_ENB + 1, static_cast<uint8_t>(ultraenb >> 8));
}

struct cables {
    bool internal50, internal68, external, eeprom;
};

// Boards with a serial-port capability register: one 50-pin internal and
// one external connector.
cables spiocap_cables(struct ahc_adapter_state* ahc) {
    // Done before BRDCTL is touched, so that the register drives the external board logic. BRDCTL
    // is then accessed directly rather than through read_brdctl.
    ahc_outb(ahc, SPIOCAP, static_cast<uint8_t>((ahc_inb(ahc, SPIOCAP) & ~SOFT_CMD_EN) | EXT_BRDCTL));
    ahc_outb(ahc, BRDCTL, 0x0c);
    ahc_outb(ahc, BRDCTL, 0);
    const unsigned brdctl = ahc_inb(ahc, BRDCTL);
    cables c{};
    // The cable bits are active low: a clear bit means a cable is plugged in. The EEPROM bit has
    // the opposite sense. internal68 stays false from the initialiser.
    c.internal50 = (brdctl & 0x20) == 0;
    c.external = (brdctl & 0x40) == 0;
    c.eeprom = (ahc_inb(ahc, SPIOCAP) & SPIOCAP_SEEPROM) != 0;
    return c;
}

// Older boards: two banks of cable-detect bits behind the board logic.
cables board_cables(struct ahc_adapter_state* ahc) {
    cables c{};
    write_brdctl(ahc, 0);
    unsigned brdctl = read_brdctl(ahc);
    c.internal50 = (brdctl & 0x40) == 0;
    c.internal68 = (brdctl & 0x80) == 0;
    // The value written selects the bank that the next read returns, so each read must directly
    // follow its write. The same two bits that gave the internal cables now give the external
    // cable and the EEPROM.
    write_brdctl(ahc, kBrdSecLow);
    brdctl = read_brdctl(ahc);
    c.external = (brdctl & 0x40) == 0;
    c.eeprom = (brdctl & 0x80) != 0;
    return c;
}

// Termination from the detected cables (or the manual settings of newer
// boards); the EEPROM interface must be held, with chip select raised so
// the board logic latches.
void auto_termination(struct ahc_adapter_state* ahc, const uint16_t* sc, unsigned* sxfrctl1) {
    const uint16_t adapter = sc[kWordAdapterControl];
    const char* name = ahc->name;
    bool sec_low = false, sec_high = false, pri_low = false, pri_high = false;
    cables c{};
    // Three sources of information: chips with the new control logic report the termination to
    // use, the other two kinds report cables from which it is worked out below.
    if ((ahc->features & AHC_NEW_TERMCTL) != 0) {
        const unsigned brddat = read_brdctl(ahc);
        c.eeprom = (brddat & kBrdEeprom) != 0;
        sec_high = (brddat & kBrdSecHigh) != 0;
        sec_low = (brddat & kBrdSecLow) != 0;
        pri_high = (brddat & kBrdPriHigh) != 0;
        pri_low = (brddat & kBrdPriLow) != 0;
        // The two manual switches are independent: one replaces the secondary pair, the other the
        // primary pair, and whichever is left automatic keeps what the logic reported.
        if ((adapter & kAdpSEAutoTerm) == 0) {
            aprint_verbose("%s: Manual SE Termination\n", name);
            sec_low = (adapter & kAdpSELowTerm) != 0;
            sec_high = (adapter & kAdpSEHighTerm) != 0;
        }
        if ((adapter & kAdpAutoTerm) == 0) {
            aprint_verbose("%s: Manual LVD Termination\n", name);
            pri_low = (adapter & kAdpLowTerm) != 0;
            pri_high = (adapter & kAdpHighTerm) != 0;
        }
        // Fixed values that keep the cable rules below quiet. On a wide chip two connectors count
        // as used, so only sec_high and sec_low can turn the secondary terminators on.
        c.internal50 = false;
        c.internal68 = true;
        c.external = true;
    } else if ((ahc->features & AHC_SPIOCAP) != 0) {
        c = spiocap_cables(ahc);
    } else {
        c = board_cables(ahc);
    }
    if (!wide(ahc)) c.internal68 = false;

    if (!ultra2(ahc)) {
        aprint_verbose("%s: internal 50 cable %s present", name, is_not(c.internal50));
        if (wide(ahc)) aprint_verbose(", internal 68 cable %s present", is_not(c.internal68));
        aprint_verbose("\n%s: external cable %s present\n", name, is_not(c.external));
    }
    aprint_verbose("%s: BIOS eeprom %s present\n", name, is_not(c.eeprom));

    const bool speedflex = (ahc->flags & AHC_INT50_SPEEDFLEX) != 0;
    // Done after the messages, so the log still shows what was detected while the 50-pin connector
    // no longer counts towards the total.
    if (speedflex) c.internal50 = false;
    if (!ultra2(ahc) && c.internal50 && c.internal68 && c.external) {
        kern::printf("%s: Illegal cable configuration!!. Only two connectors on the adapter may be used at a time!\n",
               name);
        // With all three cleared the count becomes 0, and the rules below terminate the low byte
        // and, on wide chips, the high byte.
        c.internal50 = c.internal68 = c.external = false;
    }

    unsigned brddat = 0;
    // Only the 68-pin and external connectors carry the high byte, so it needs terminating unless
    // both are in use. With the 50-pin and 68-pin internal cables fitted, the high byte is
    // terminated here but the low byte is not.
    if (wide(ahc) && (!c.external || !c.internal68 || sec_high)) {
        brddat |= kBrdSecHigh;
        if (speedflex)
            aprint_verbose("%s: 68 pin termination Enabled\n", name);
        else
            aprint_verbose("%s: %sHigh byte termination Enabled\n", name, sec_high ? "Secondary " : "");
    }
    // With two connectors in use the adapter sits in the middle of the bus and must not terminate
    // the low byte; with one or none it is at an end and must.
    const int present = c.internal50 + c.internal68 + c.external;
    if (present < 2 || sec_low) {
        // On Ultra2 chips the secondary low byte is switched through the board data, leaving
        // STPWEN to the primary low byte; older chips have just the one low byte, on STPWEN.
        if (ultra2(ahc))
            brddat |= kBrdSecLow;
        else
            *sxfrctl1 |= STPWEN;
        if (speedflex)
            aprint_verbose("%s: 50 pin termination Enabled\n", name);
        else
            aprint_verbose("%s: %sLow byte termination Enabled\n", name, sec_low ? "Secondary " : "");
    }
    if (pri_low) {
        *sxfrctl1 |= STPWEN;
        aprint_verbose("%s: Primary Low Byte termination Enabled\n", name);
    }
    // Termination power first: the board data below may switch the high
    // byte on a powered bus.
    ahc_outb(ahc, SXFRCTL1, static_cast<uint8_t>(*sxfrctl1));
    if (pri_high) {
        brddat |= kBrdPriHigh;
        aprint_verbose("%s: Primary High Byte termination Enabled\n", name);
    }
    // Written even when no bit is set, because the cable probe may have left its bank-select value
    // in the board logic.
    write_brdctl(ahc, brddat);
}

// Takes both bytes from the settings without looking at cables. Like auto_termination it needs the
// interface held with chip select raised, and it writes SXFRCTL1 before the board data.
void fixed_termination(struct ahc_adapter_state* ahc, const uint16_t* sc, unsigned* sxfrctl1) {
    const uint16_t adapter = sc[kWordAdapterControl];
    unsigned brddat = 0;
    if ((adapter & kAdpLowTerm) != 0) {
        *sxfrctl1 |= STPWEN;
        aprint_verbose("%s: %sLow byte termination Enabled\n", ahc->name, ultra2(ahc) ? "Primary " : "");
    }
    if ((adapter & kAdpHighTerm) != 0 && wide(ahc)) {
        brddat |= kBrdSecHigh;
        aprint_verbose("%s: %sHigh byte termination Enabled\n", ahc->name, ultra2(ahc) ? "Secondary " : "");
    }
    ahc_outb(ahc, SXFRCTL1, static_cast<uint8_t>(*sxfrctl1));
    if (wide(ahc)) write_brdctl(ahc, brddat);
}

// The caller's value is reset only after the interface is obtained, so a failure leaves it as it
// was; the chosen routine then ORs in STPWEN. Chips with the new control logic go to
// auto_termination even when the automatic bit is clear, as the manual settings are handled there.
void configure_termination(struct ahc_adapter_state* ahc, struct seeprom_wiring* sd, const uint16_t* sc,
                           unsigned* sxfrctl1) {
    if (!ahc_acquire_seeprom(ahc, sd)) return;
    *sxfrctl1 = 0;
    seectl(sd, SEEMS | SEECS);
    if ((sc[kWordAdapterControl] & kAdpAutoTerm) != 0 || (ahc->features & AHC_NEW_TERMCTL) != 0)
        auto_termination(ahc, sc, sxfrctl1);
    else
        fixed_termination(ahc, sc, sxfrctl1);
    // Drops chip select while still holding the interface, ending the board access before the
    // release writes 0.
    seectl(sd, SEEMS);
    ahc_release_seeprom(sd);
}

}  // namespace

extern "C" {

// Returns 1 with the interface held, which the caller must pair with ahc_release_seeprom, or 0
// with nothing to release. A chip whose capability register reports no EEPROM is turned away
// before anything is requested.
int ahc_acquire_seeprom(struct ahc_adapter_state* ahc, struct seeprom_wiring* sd) {
    if ((ahc->features & AHC_SPIOCAP) != 0 && (ahc_inb(ahc, SPIOCAP) & SPIOCAP_EEPROM) == 0) return 0;
    seectl(sd, static_cast<uint8_t>(sd->sw_mode));
    for (int n = 0; n < kAcquirePolls; n++) {
        if ((bus_space_read_1(sd->sw_tag, sd->sw_handle, sd->sw_status) & sd->sw_ready) != 0) return 1;
        delay(kAcquirePollUs);
    }
    // Withdraws the request after the timeout, so that it does not stay pending.
    seectl(sd, 0);
    return 0;
}

void ahc_release_seeprom(struct seeprom_wiring* sd) { seectl(sd, 0); }

// Raises the read and select bits, samples the board data and returns the register to 0. The value
// includes the control bits as read back, so callers test single bits.
unsigned read_brdctl(struct ahc_adapter_state* ahc) {
    const brdctl_bits b = brdctl_of(ahc);
    ahc_outb(ahc, BRDCTL, static_cast<uint8_t>(b.read | b.select));
    (void)ahc_inb(ahc, INTSTAT);
    const unsigned value = ahc_inb(ahc, BRDCTL);
    ahc_outb(ahc, BRDCTL, 0);
    return value;
}

// Strobe first, then data, then the latching step; the INTSTAT reads between them push each write
// out to the chip in order. Writing 0x40 on an older chip with the select bit gives 0x18, 0x58,
// 0x48, 0x40, the data staying put while strobe and then select fall. On Ultra2 it gives 0x01,
// 0x41, 0x41, 0x00.
void write_brdctl(struct ahc_adapter_state* ahc, unsigned value) {
    const brdctl_bits b = brdctl_of(ahc);
    unsigned v = b.strobe | b.select;
    ahc_outb(ahc, BRDCTL, static_cast<uint8_t>(v));
    (void)ahc_inb(ahc, INTSTAT);
    v |= value;
    ahc_outb(ahc, BRDCTL, static_cast<uint8_t>(v));
    (void)ahc_inb(ahc, INTSTAT);
    if (ultra2(ahc))
        v = value | b.strobe;
    else
        v &= ~static_cast<unsigned>(b.strobe);
    ahc_outb(ahc, BRDCTL, static_cast<uint8_t>(v));
    (void)ahc_inb(ahc, INTSTAT);
    ahc_outb(ahc, BRDCTL, static_cast<uint8_t>(ultra2(ahc) ? 0 : v & ~0x08u));
}

// The EEPROM is tried first, the BIOS copy second, and defaults are flagged if neither validates,
// leaving *sxfrctl1 untouched. Settings must be applied before termination, which reads the same
// image. The interface is released after the read and acquired afresh by configure_termination.
void ahc_check_extport(struct ahc_adapter_state* ahc, unsigned* sxfrctl1) {
    struct seeprom_wiring sd = wiring_of(ahc);
    uint16_t* sc = ahc->seep_config;
    bool have = false;

    if (sc != nullptr && ahc_acquire_seeprom(ahc, &sd)) {
        aprint_verbose("%s: Reading SEEPROM...", ahc->name);
        have = read_eeprom_settings(ahc, &sd, sc);
        aprint_verbose(have ? "done.\n" : "checksum error\n");
        ahc_release_seeprom(&sd);
    }
    if (sc != nullptr && !have) have = read_bios_copy(ahc, sc);
    if (!have) {
        aprint_verbose("%s: No SEEPROM available.\n", ahc->name);
        ahc->flags |= AHC_USEDEFAULTS;
        kern_free(ahc->seep_config);
        // Clearing the pointer along with the free keeps later code from using the rejected image.
        ahc->seep_config = nullptr;
        return;
    }

    apply_settings(ahc, sc);

    // Termination follows the settings alone where the board has no
    // termination logic.
    if ((ahc->features & AHC_SPIOCAP) != 0 && (ahc_inb(ahc, SPIOCAP) & SSPIOCPS) == 0) {
        // This path only computes the value for the caller; unlike the termination routines it
        // does not write SXFRCTL1 itself.
        const bool low = (sc[kWordAdapterControl] & kAdpLowTerm) != 0;
        *sxfrctl1 = low ? STPWEN : 0;
        aprint_verbose("%s: Low byte termination %sabled\n", ahc->name, low ? "en" : "dis");
        return;
    }
    configure_termination(ahc, &sd, sc, sxfrctl1);
}

}  // extern "C"
