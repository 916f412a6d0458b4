// Realtek RTL8019/RTL8029 media: the chip's ports as media entries, and
// the selected one programmed into its page-3 configuration registers.
#include "dev/ic/rtl80x9var.h"

#include "dev/mii/miivar.h"
#include "net/if_media.h"
#include "sys/systm.h"

namespace {

// Each default that rtl80x9_media_init can choose has its entry here, because ifmedia_set selects
// among the entries added from this table.
constexpr int kMedia[] = {
    IFM_ETHER | IFM_AUTO,
    IFM_ETHER | IFM_10_T,
    IFM_ETHER | IFM_10_T | IFM_FDX,
    IFM_ETHER | IFM_10_2,
};

// The command register holds the start and stop bits beside the page bits, so a page switch has to
// write the run state again. Taking it from IFF_RUNNING keeps a running chip started and a stopped
// one stopped while page 3 is visited.
inline uint8_t base_cr(struct dp8390_core_state* sc) {
    return static_cast<uint8_t>(sc->cr_bits | ((sc->ec.ec_if.if_flags & IFF_RUNNING) ? ED_CR_STA : ED_CR_STP));
}

}  // namespace

void rtl80x9_media_init(struct dp8390_core_state* sc) {
    aprint_normal_dev(sc->dev, "10base2, 10baseT, 10baseT-FDX, auto, default ");
    dp8390_cmd(sc, ED_CR_PAGE_3);
    const uint8_t conf2 = dp8390_rd(sc, RTL3_CONFIG2);
    const uint8_t conf3 = dp8390_rd(sc, RTL3_CONFIG3);
    aprint_normal("[0x%02x 0x%02x] ", conf2, conf3);
    int def;
    // The default follows what the chip is already configured for. With conf2 masked to 0x40 and
    // bit 0x40 set in conf3 it is 10baseT full duplex; 0x80 and 0xc0 both count as coax, and 0x00
    // is automatic.
    switch (conf2 & RTL3_CONFIG2_PL_MASK) {
        case 0x80:
        case 0xc0:
            aprint_normal("10base2\n");
            def = IFM_ETHER | IFM_10_2;
            break;
        case RTL3_CONFIG2_PL_10BASET:
            if (conf3 & RTL3_CONFIG3_FUDUP) {
                aprint_normal("10baseT-FDX\n");
                def = IFM_ETHER | IFM_10_T | IFM_FDX;
            } else {
                aprint_normal("10baseT\n");
                def = IFM_ETHER | IFM_10_T;
            }
            break;
        default:
            aprint_normal("auto\n");
            def = IFM_ETHER | IFM_AUTO;
            break;
    }
    // The same register offsets mean other registers on page 3, so page 0 has to be back before
    // ordinary chip accesses resume.
    dp8390_cmd(sc, ED_CR_PAGE_0);
    ifmedia_init(&sc->media, 0, dp8390_mediachange, dp8390_mediastatus);
    for (int word : kMedia) ifmedia_add(&sc->media, word, 0, nullptr);
    ifmedia_set(&sc->media, def);
}

void rtl80x9_init_card(struct dp8390_core_state* sc) {
    const int media = sc->media.ifm_cur != nullptr ? sc->media.ifm_cur->ifm_media : IFM_ETHER | IFM_AUTO;
    const uint8_t cr = base_cr(sc);
    dp8390_cmd(sc, static_cast<uint8_t>(cr | ED_CR_PAGE_3));
    // CONFIG2 and CONFIG3 take writes only in this mode, so it comes before both and is cleared
    // again once they are written.
    dp8390_wr(sc, RTL3_9346CR, RTL3_9346CR_EEM_CONFIG);
    uint8_t conf2 = static_cast<uint8_t>(dp8390_rd(sc, RTL3_CONFIG2) & ~RTL3_CONFIG2_PL_MASK);
    // Only the coaxial port is forced; twisted pair keeps automatic
    // selection, which finds it by its link beat.
    if (IFM_SUBTYPE(media) == IFM_10_2) conf2 |= RTL3_CONFIG2_PL_10BASE2;
    dp8390_wr(sc, RTL3_CONFIG2, conf2);
    uint8_t conf3 = dp8390_rd(sc, RTL3_CONFIG3);
    conf3 = (media & IFM_FDX) ? static_cast<uint8_t>(conf3 | RTL3_CONFIG3_FUDUP)
                              : static_cast<uint8_t>(conf3 & ~RTL3_CONFIG3_FUDUP);
    dp8390_wr(sc, RTL3_CONFIG3, conf3);
    dp8390_wr(sc, RTL3_9346CR, 0);
    dp8390_cmd(sc, cr);
}

int rtl80x9_mediachange(struct dp8390_core_state* sc) {
    dp8390_reset(sc);
    return 0;
}

void rtl80x9_mediastatus(struct dp8390_core_state* sc, struct ifmediareq* req) {
    const uint8_t cr = base_cr(sc);
    dp8390_cmd(sc, static_cast<uint8_t>(cr | ED_CR_PAGE_3));
    // The answer comes from the chip and not from the selected entry, so under automatic selection
    // the caller learns which port is in use.
    if (dp8390_rd(sc, RTL3_CONFIG0) & RTL3_CONFIG0_BNC)
        req->ifm_active = IFM_ETHER | IFM_10_2;
    else
        req->ifm_active = IFM_ETHER | IFM_10_T |
                          ((dp8390_rd(sc, RTL3_CONFIG3) & RTL3_CONFIG3_FUDUP) ? IFM_FDX : IFM_HDX);
    dp8390_cmd(sc, cr);
}
