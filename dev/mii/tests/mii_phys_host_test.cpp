// The PHY drivers on the host, each over a fake register file behind a fake
// management bus: the status decodes as one table, the matches, and the
// register sequences of resets and media changes.

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dev/mii/brgphy_seam.h"
#include "dev/mii/brgphyreg.h"
#include "dev/mii/tlphyvar.h"
#include "dev/mii/ukphyvar.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

// Runs the PHY drivers' match, attach, status and service entry points against a register file
// held in a map, and compares the media words, console text and register writes with expected
// tables. A Rig plays the controller, and its bus callbacks find it through one static pointer, so
// two Rigs must not be alive together. A typical test fills the registers that attach reads,
// attaches the driver, loads the state under test, selects a media word and calls the driver
// through sc->ops. The last test goes through mii_attach and the configuration tables instead of
// Rig::attach.
extern struct cfattach ukphy_ca, acphy_ca, amhphy_ca, bmtphy_ca, dmphy_ca, glxtphy_ca, gphyter_ca, icsphy_ca,
    inphy_ca, iophy_ca, nsphyter_ca, pnaphy_ca, qsphy_ca, sqphy_ca, tqphy_ca, brgphy_ca, exphy_ca, lxtphy_ca,
    makphy_ca, nsphy_ca, tlphy_ca, urlphy_ca;

namespace {

// A read at another address gives 0xffff, and a write to one fails the test.
constexpr int kAddr = 1;  // the PHY's management address

// The identifier registers that give an OUI, model and revision.
std::pair<int, int> ids_for(uint32_t oui, int model, int rev) {
    // Each byte of the OUI enters the registers with its bits reversed: 0x10 becomes 0x08, while
    // 0x18 stays 0x18.
    auto rev8 = [](uint32_t b) {
        uint32_t r = 0;
        for (int i = 0; i < 8; i++)
            if (b & (1u << i)) r |= 0x80u >> i;
        return r;
    };
    // The reversed bytes keep their places, so OUI 0x001018 gives c = 0x000818.
    const uint32_t c = rev8(oui & 0xff) | (rev8((oui >> 8) & 0xff) << 8) | (rev8((oui >> 16) & 0xff) << 16);
    // Bits 6 to 21 of c make the first register; the low six bits sit above model and revision in
    // the second. OUI 0x001018, model 0x11, revision 0 gives 0x0020 and 0x6110. The top two bits
    // of c are dropped, so an OUI whose first byte has bit 0 or 1 set cannot be recovered from the
    // result. Model and revision are not masked and must fit six and four bits.
    return {static_cast<int>((c >> 6) & 0xffff), static_cast<int>(((c & 0x3f) << 10) | (model << 4) | rev)};
}

// One PHY, its controller and the controller's interface.  Writes land in
// the register file (the reset bit clears itself) unless on_write takes
// them; every access is logged.
struct Rig {
    // The bus callbacks capture nothing and find their rig here. The constructor sets it and the
    // destructor clears it, so a second live Rig would take over the first one's traffic.
    static inline Rig* current;

    struct cfdriver parent_cd{};
    struct cfdriver phy_cd{};
    struct device parent{};
    struct device self{};
    // Holds the driver's private state, zeroed for each Rig. attach() checks ca_devsize against
    // this size, so a driver whose state outgrows 512 bytes needs a larger array.
    alignas(16) unsigned char priv[512]{};
    struct ifnet ifp{};
    struct mii_bus_state mii{};

    // A flat file: a chip register that shows different contents depending on a selector register
    // is still one cell here, so a value written under one selection is read back under the next.
    std::map<int, int> regs;
    // Filled in call order before on_write runs, so a write that the hook takes is logged as well.
    std::vector<std::pair<int, int>> writes;  // (register, value)
    std::vector<int> reads;
    // On true the default store is skipped: the register keeps its old value unless the hook sets
    // it, and BMCR_RESET is not cleared for it.
    std::function<bool(int reg, int val)> on_write;  // true: taken
    // Gets the stored value, or 0 for a register that was not set. Its result goes to the driver
    // and is not stored.
    std::function<int(int reg, int val)> on_read;     // what a read returns instead
    int status_changes = 0;
    // Stays -1 until attach() has run a match.
    int score = -1;
    struct mii_phy_state* sc = nullptr;
    // The configuration test points this at a device of its own; otherwise the callbacks expect
    // the rig's parent.
    device_t controller = &parent;  // the device the callbacks are addressed to

    // The name is test input, not decoration: exphy, urlphy and brgphy behave differently
    // according to the controller they sit under.
    explicit Rig(const char* parent_name = "tlp") {
        current = this;
        prop_test_init();
        parent_cd.cd_name = parent_name;
        parent.dv_cfdriver = &parent_cd;
        std::snprintf(parent.dv_xname, sizeof parent.dv_xname, "%s0", parent_name);
        parent.dv_flags = DEVF_ACTIVE;
        // Drivers take settings from their controller's properties while attaching, so tests add
        // them between the constructor and attach().
        parent.dv_properties = prop_dictionary_create();
        std::snprintf(ifp.if_xname, sizeof ifp.if_xname, "%s0", parent_name);
        ifp.if_flags = IFF_UP;
        mii.ifp = &ifp;
        mii.read_register = [](device_t dev, int phy, int reg) {
            EXPECT_EQ(dev, current->controller);
            // An absent PHY reads as all ones, and such a read is not logged.
            if (phy != kAddr) return 0xffff;
            current->reads.push_back(reg);
            auto it = current->regs.find(reg);
            // A register that was not set reads as 0, and looking it up with find() does not
            // create an entry.
            const int val = it == current->regs.end() ? 0 : it->second;
            return current->on_read ? current->on_read(reg, val) : val;
        };
        mii.write_register = [](device_t dev, int phy, int reg, int val) {
            EXPECT_EQ(dev, current->controller);
            EXPECT_EQ(phy, kAddr);
            current->writes.push_back({reg, val});
            if (current->on_write && current->on_write(reg, val)) return;
            // BMCR_RESET drops out at once, so a driver polling for the end of its reset sees it
            // done at the first read. The other bits, BMCR_ISO among them, stay as written.
            current->regs[reg] = (reg == MII_BMCR) ? (val & ~BMCR_RESET) : val;
        };
        mii.status_changed = [](struct ifnet*) { current->status_changes++; };
        ifmedia_init(&mii.media, 0, nullptr, nullptr);
    }
    ~Rig() {
        // sc is null when a test ran just the match or attached through mii_attach; there is then
        // no callout of the rig's to take down.
        if (sc != nullptr) {
            callout_stop(&sc->autoneg_callout);
            callout_destroy(&sc->autoneg_callout);
        }
        ifmedia_removeall(&mii.media);
        prop_object_release(parent.dv_properties);
        current = nullptr;
    }

    // Runs the driver's match, and its attach as the framework would.
    struct mii_phy_state* attach(struct cfattach& ca, uint32_t oui, int model, int rev, int flags = 0) {
        // The state is built in priv rather than allocated, so its size has to be checked here.
        EXPECT_LE(ca.ca_devsize, sizeof priv);
        auto [id1, id2] = ids_for(oui, model, rev);
        regs[MII_PHYIDR1] = id1;
        regs[MII_PHYIDR2] = id2;
        struct mii_attach_info ma = {&mii, kAddr, id1, id2, -1, flags};
        // The score is recorded and the attach goes ahead whatever it is, so a test that cares
        // about the match has to look at score.
        score = ca.ca_match(&parent, nullptr, &ma);
        phy_cd.cd_name = ca.ca_name;
        self.dv_cfdriver = &phy_cd;
        self.dv_cfattach = &ca;
        std::snprintf(self.dv_xname, sizeof self.dv_xname, "%s0", ca.ca_name);
        self.dv_parent = &parent;
        self.dv_private = priv;
        self.dv_flags = DEVF_ACTIVE | ca.ca_flags;
        ca.ca_attach(&parent, &self, &ma);
        // Reads the start of priv as a mii_phy_state, so a driver's own state structure must begin
        // with one.
        sc = reinterpret_cast<struct mii_phy_state*>(priv);
        // Also done for a PHY that the driver turned away, so that the destructor can stop and
        // destroy the callout in both cases.
        callout_init(&sc->autoneg_callout, 0);
        // The count decides the instance of the PHY being attached: a test that sets it to 1
        // beforehand gets its PHY as instance 1.
        mii.instance_count++;
        return sc;
    }

    // Makes word (and its entry) the selection, as a media request would.
    void select(int word) {
        // ifm_media keeps the whole requested word, while ifmedia_match ignores the bits in
        // ifm_mask when it looks for the entry. The entry must already be in the list, from the
        // driver's attach or from ifmedia_add.
        mii.media.ifm_media = word;
        mii.media.ifm_cur = ifmedia_match(&mii.media, word, mii.media.ifm_mask);
        ASSERT_NE(mii.media.ifm_cur, nullptr) << std::hex << word;
    }
    // Returns the values written to one register, in order. The order between registers is lost,
    // so tests that depend on it compare writes itself.
    std::vector<int> writes_of(int reg) const {
        std::vector<int> v;
        for (auto [r, val] : writes)
            if (r == reg) v.push_back(val);
        return v;
    }
};

constexpr int E = IFM_ETHER;
// Comes to 0x782d. Tests without link or a finished negotiation start from 0x7809 instead.
constexpr int kBmsrUp = 0x7809 | BMSR_LINK | BMSR_ACOMP;  // 10/100 both duplexes, negotiating, up

// ---- One row per driver: the registers a link leaves, and what the
// ---- driver's status routine makes of them.

struct DecodeRow {
    const char* label;
    struct cfattach* ca;
    uint32_t oui;
    int model, rev;
    // The two 5709S rows hold the same registers and differ here: under "tlp" they give 1000baseSX
    // full duplex, under "bnx" 2500baseSX half duplex.
    const char* parent;
    // Handed to the driver in mii_attach_info; the fibre rows use it to pass MII_FLAG_HAS_FIBER.
    int flags;
    // The amhphy, glxtphy, icsphy, nsphyter and makphy rows leave BMSR_LINK out and still expect
    // an active link, so those drivers must take it from their vendor register.
    int bmsr;
    // Loaded before attach. The key can lie beyond the 32 registers of the MII, as urlphy's 0x137
    // does.
    std::vector<std::pair<int, int>> regs;
    // E by itself means autoselect, because IFM_AUTO is 0.
    int select;  // the selected media word (instance 0)
    int active;
    // 3 is IFM_AVALID | IFM_ACTIVE. When the speed cannot be resolved the media is IFM_NONE, but
    // the status differs by driver: 0 in the gphyter and brgphy rows, still 3 in the dmphy, qsphy
    // and makphy rows.
    int status;
};

// In the first row the advertisements 0x01e1 and 0x0081 have 0x0081 in common, whose one media bit
// is 100baseTX half duplex. In the gigabit master row both sides also share 100baseTX full duplex,
// yet 1000baseT wins, and 0x4000 in MII_100T2SR adds the master option.
const std::vector<DecodeRow>& decode_rows() {
    // The two nsphy rows turn on MII_ANER. With ANER_LPAN clear, register 25 gives 10baseT half
    // duplex although both advertisements hold 0x01e1. With it set, the shared 0x0061 gives
    // 10baseT full duplex while register 25 is unchanged.
    static const std::vector<DecodeRow> rows = {
        {"ukphy", &ukphy_ca, 0x00aabb, 1, 0, "tlp", 0, kBmsrUp, {{MII_ANAR, 0x01e1}, {MII_ANLPAR, 0x0081}},
         E, E | IFM_100_TX | IFM_HDX, 3},
        {"ukphy gigabit master", &ukphy_ca, 0x00aabb, 1, 0, "tlp", 0, kBmsrUp | BMSR_EXTSTAT,
         {{MII_EXTSR, 0x3000}, {MII_ANAR, 0x01e1}, {MII_ANLPAR, 0x01e1}, {MII_100T2CR, 0x0300},
          {MII_100T2SR, 0x4800}},
         E, E | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER, 3},
        {"acphy", &acphy_ca, 0x0010a9, 0x21, 0, "tlp", 0, kBmsrUp, {{18, 0x0c00}}, E, E | IFM_100_TX | IFM_FDX, 3},
        {"acphy negotiating", &acphy_ca, 0x0010a9, 0x21, 0, "tlp", 0, kBmsrUp & ~BMSR_ACOMP, {{18, 0x0c00}}, E,
         E | IFM_NONE, 3},
        {"amhphy", &amhphy_ca, 0x000058, 0x37, 0, "tlp", 0, 0x7809 | BMSR_ACOMP, {{24, 0x0009}}, E,
         E | IFM_100_TX | IFM_HDX, 3},
        {"bmtphy", &bmtphy_ca, 0x000818, 0x17, 0, "tlp", 0, kBmsrUp, {{24, 0x0001}}, E, E | IFM_10_T | IFM_FDX, 3},
        {"dmphy", &dmphy_ca, 0x000676, 0x04, 0, "tlp", 0, kBmsrUp, {{17, 0x4000}}, E, E | IFM_100_TX | IFM_HDX, 3},
        {"dmphy nothing resolved", &dmphy_ca, 0x000676, 0x00, 0, "tlp", 0, kBmsrUp, {{17, 0x0000}}, E,
         E | IFM_NONE, 3},
        {"glxtphy", &glxtphy_ca, 0x00207b, 0x03, 0, "tlp", 0, 0x7809 | BMSR_EXTSTAT,
         {{MII_EXTSR, 0x3000}, {17, 0xc000 | 0x0400 | 0x0200 | 0x0080}, {MII_100T2SR, 0x4000}}, E,
         E | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER, 3},
        {"gphyter", &gphyter_ca, 0x1000e8, 0x06, 0, "tlp", 0, kBmsrUp, {{17, 0x0004 | 0x0008 | 0x0002}}, E,
         E | IFM_100_TX | IFM_FDX, 3},
        {"gphyter no speed", &gphyter_ca, 0x1000e8, 0x07, 0, "tlp", 0, kBmsrUp, {{17, 0x0004 | 0x0018}}, E,
         E | IFM_NONE, 0},
        {"icsphy", &icsphy_ca, 0x00a0be, 0x03, 0, "tlp", 0, 0x7809, {{17, 0x8000 | 0x0010 | 0x0001}}, E,
         E | IFM_100_TX | IFM_HDX, 3},
        {"inphy 100baseT4", &inphy_ca, 0x005500, 0x15, 0, "tlp", 0, kBmsrUp | BMSR_100T4, {{16, 0x0004}}, E,
         E | IFM_100_T4 | IFM_HDX, 3},
        {"iophy", &iophy_ca, 0x005500, 0x35, 0, "tlp", 0, kBmsrUp, {{16, 0x0003}}, E, E | IFM_100_TX | IFM_FDX, 3},
        {"nsphyter", &nsphyter_ca, 0x1000e8, 0x02, 0, "tlp", 0, 0x7809 | BMSR_ACOMP, {{16, 0x0007}}, E,
         E | IFM_10_T | IFM_FDX, 3},
        {"pnaphy", &pnaphy_ca, 0x000058, 0x39, 0, "tlp", 0, 0x0800 | BMSR_LINK | BMSR_ACOMP, {},
         E | IFM_HPNA_1, E | IFM_HPNA_1, 3},
        {"qsphy mode 0x0c", &qsphy_ca, 0x00068a, 0x00, 0, "tlp", 0, kBmsrUp, {{31, 0x000c}}, E, E | IFM_NONE, 3},
        {"qsphy", &qsphy_ca, 0x00068a, 0x00, 0, "tlp", 0, kBmsrUp, {{31, 0x0018}}, E, E | IFM_100_TX | IFM_FDX, 3},
        {"sqphy", &sqphy_ca, 0x00a07d, 0x03, 0, "tlp", 0, kBmsrUp, {{18, 0x0080}}, E, E | IFM_100_TX | IFM_HDX, 3},
        {"tqphy", &tqphy_ca, 0x00039c, 0x14, 4, "tlp", 0, kBmsrUp, {{18, 0x0800}}, E, E | IFM_10_T | IFM_FDX, 3},
        {"brgphy copper", &brgphy_ca, 0x001018, 0x0c, 0, "tlp", 0, kBmsrUp | BMSR_EXTSTAT,
         {{MII_EXTSR, 0x3000}, {25, 0x0700}, {MII_100T2SR, 0x4000}}, E,
         E | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER, 3},
        {"brgphy copper unresolved", &brgphy_ca, 0x001018, 0x0c, 0, "tlp", 0, kBmsrUp | BMSR_EXTSTAT,
         {{MII_EXTSR, 0x3000}, {25, 0x0000}}, E, E | IFM_NONE, 0},
        {"brgphy fibre", &brgphy_ca, 0x001018, 0x15, 0, "tlp", MII_FLAG_HAS_FIBER, kBmsrUp,
         {{MII_ANAR, 0x0020}, {MII_ANLPAR, 0x0020}}, E, E | IFM_1000_SX | IFM_FDX, 3},
        // A 5709S under anything but "bnx" decodes as a 5708S.
        {"brgphy 5708S", &brgphy_ca, 0x000af7, 0x15, 0, "tlp", MII_FLAG_HAS_FIBER, kBmsrUp,
         {{20, 0x0014 | 0x0020}, {27, 0x0300}}, E, E | IFM_1000_SX | IFM_FDX | IFM_FLOW | IFM_ETH_TXPAUSE, 3},
        {"brgphy 5709S", &brgphy_ca, 0x000af7, 0x3f, 0, "tlp", MII_FLAG_HAS_FIBER, kBmsrUp,
         {{20, 0x0014}, {27, 0x0300}}, E, E | IFM_1000_SX | IFM_FDX, 3},
        {"brgphy 5709S under bnx", &brgphy_ca, 0x000af7, 0x3f, 0, "bnx", MII_FLAG_HAS_FIBER, kBmsrUp,
         {{20, 0x0014}, {27, 0x0300}}, E, E | IFM_2500_SX | IFM_HDX, 3},
        {"exphy", &exphy_ca, 0, 0, 0, "ex", 0, kBmsrUp, {{MII_ANAR, 0x0061}, {MII_ANLPAR, 0x0041}}, E,
         E | IFM_10_T | IFM_FDX, 3},
        {"lxtphy LXT970", &lxtphy_ca, 0x782000, 0x00, 0, "tlp", 0, kBmsrUp, {{20, 0x2000 | 0x0800}}, E,
         E | IFM_100_TX | IFM_HDX, 3},
        {"lxtphy LXT971", &lxtphy_ca, 0x00207b, 0x0e, 0, "tlp", 0, kBmsrUp,
         {{20, 0x0000}, {MII_ANAR, 0x01e1}, {MII_ANLPAR, 0x0101}}, E, E | IFM_100_TX | IFM_FDX, 3},
        {"makphy", &makphy_ca, 0x000ac2, 0x0c, 0, "tlp", 0, 0x7809, {{17, 0x4000 | 0x2000 | 0x0800 | 0x0400}}, E,
         E | IFM_100_TX | IFM_FDX, 3},
        {"makphy unresolved", &makphy_ca, 0x000ac2, 0x0c, 0, "tlp", 0, 0x7809, {{17, 0x4000 | 0x0400}}, E,
         E | IFM_NONE, 3},
        {"nsphy parallel detection", &nsphy_ca, 0x1000e8, 0x00, 0, "tlp", 0, kBmsrUp,
         {{MII_ANER, 0}, {25, 0x0040}, {MII_ANAR, 0x01e1}, {MII_ANLPAR, 0x01e1}}, E, E | IFM_10_T | IFM_HDX, 3},
        {"nsphy negotiated", &nsphy_ca, 0x1000e8, 0x00, 0, "tlp", 0, kBmsrUp,
         {{MII_ANER, ANER_LPAN}, {25, 0x0040}, {MII_ANAR, 0x0061}, {MII_ANLPAR, 0x0061}}, E,
         E | IFM_10_T | IFM_FDX, 3},
        {"urlphy", &urlphy_ca, 0, 0, 0, "url", 0, kBmsrUp, {{0x137, 0x001c}}, E, E | IFM_100_TX | IFM_FDX, 3},
    };
    return rows;
}

// Calls the status routine directly after attach, so that no service command or tick stands
// between the registers and the decode.
TEST(mii_phys, vendor_status_decodes) {
    for (const DecodeRow& row : decode_rows()) {
        SCOPED_TRACE(row.label);
        Rig rig(row.parent);
        // Has to be there before attach, which takes the PHY's capabilities from it.
        rig.regs[MII_BMSR] = row.bmsr;
        for (auto [reg, val] : row.regs) rig.regs[reg] = val;
        struct mii_phy_state* sc = rig.attach(*row.ca, row.oui, row.model, row.rev, row.flags);
        // The generic driver scores 1 and a dedicated one 10, so the dedicated driver wins where
        // both match.
        EXPECT_EQ(rig.score, row.ca == &ukphy_ca ? 1 : 10);
        // The reset leaves the control register; negotiation is on.
        rig.regs[MII_BMCR] = BMCR_AUTOEN;
        // row.select already contains IFM_ETHER, so the type argument is 0; IFM_MAKEWORD just ORs
        // its parts together.
        rig.select(IFM_MAKEWORD(0, row.select, 0, 0));
        sc->ops->status(sc);
        EXPECT_EQ(rig.mii.active_media, row.active) << std::hex << rig.mii.active_media;
        EXPECT_EQ(rig.mii.media_status, row.status);
    }
}

// Isolation, loopback and fixed media are decoded alike by every frame.
TEST(mii_phys, status_frame_isolation_loopback_fixed) {
    // Full duplex on purpose: register 18 below decodes to half duplex, which tells a word copied
    // from the selection from a decoded one.
    const int fixed = E | IFM_100_TX | IFM_FDX;
    // Isolation gives no valid status even though BMSR shows link. Loopback adds IFM_LOOP to the
    // decoded 100baseTX half duplex. Without BMCR_AUTOEN the selected word comes back as it is,
    // and register 18 has no say.
    struct Case {
        int bmcr;
        int active;
        int status;
    } cases[] = {
        {BMCR_ISO | BMCR_AUTOEN, E | IFM_NONE, 0},
        {BMCR_LOOP | BMCR_AUTOEN, E | IFM_LOOP | IFM_100_TX | IFM_HDX, 3},
        {BMCR_S100 | BMCR_FDX, fixed, 3},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.regs[MII_BMSR] = kBmsrUp;
        rig.regs[18] = 0x0080;
        struct mii_phy_state* sc = rig.attach(sqphy_ca, 0x00a07d, 0x03, 0);
        rig.select(fixed);
        // Set after attach, whose reset writes this register too.
        rig.regs[MII_BMCR] = c.bmcr;
        sc->ops->status(sc);
        EXPECT_EQ(rig.mii.active_media, c.active) << std::hex << c.bmcr;
        EXPECT_EQ(rig.mii.media_status, c.status);
    }
}

// ---- Matches.

TEST(mii_phys, matches) {
    // A score of 0 is a refusal. An OUI, model and revision of 0 make both identifier registers 0,
    // which is the "no identity" that exphy wants under an "ex" controller.
    struct Case {
        const char* label;
        struct cfattach* ca;
        const char* parent;
        uint32_t oui;
        int model, rev;
        int score;
    } cases[] = {
        {"78Q2120 rev 3 goes to the generic driver", &tqphy_ca, "tlp", 0x00039c, 0x14, 3, 0},
        {"78Q2120 rev 4", &tqphy_ca, "tlp", 0x00039c, 0x14, 4, 10},
        {"unknown to acphy", &acphy_ca, "tlp", 0x0010a9, 0x22, 0, 0},
        {"exphy under ex with no identity", &exphy_ca, "ex", 0, 0, 0, 10},
        {"exphy under ex with an identity", &exphy_ca, "ex", 0x00aabb, 1, 0, 0},
        {"exphy under another controller", &exphy_ca, "tlp", 0, 0, 0, 0},
        {"urlphy under url", &urlphy_ca, "url", 0, 0, 0, 10},
        {"urlphy under ex", &urlphy_ca, "ex", 0, 0, 0, 0},
        {"ukphy takes anything", &ukphy_ca, "tlp", 0x123456, 0x3f, 0xf, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(c.parent);
        auto [id1, id2] = ids_for(c.oui, c.model, c.rev);
        struct mii_attach_info ma = {&rig.mii, kAddr, id1, id2, -1, 0};
        // Nothing is attached here, so sc stays null for the destructor.
        EXPECT_EQ(c.ca->ca_match(&rig.parent, nullptr, &ma), c.score);
    }
}

// The AC101 and the Am79C874 share their key: both print the first row.
TEST(mii_phys, acphy_shared_key_and_fibre_entries) {
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809;
    (void)host::console_take();
    // MII_FLAG_HAS_FIBER makes the driver offer the 100baseFX entries, one of which is selected
    // further down.
    struct mii_phy_state* sc = rig.attach(acphy_ca, 0x0010a9, 0x21, 2, MII_FLAG_HAS_FIBER);
    const std::string out = host::console_take();
    EXPECT_NE(out.find(": AC101 10/100 media interface, rev. 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("100baseFX, 100baseFX-FDX, 10baseT, 10baseT-FDX"), std::string::npos) << out;
    // 100baseFX-FDX programs the 100baseTX-FDX row.
    rig.select(IFM_MAKEWORD(E, IFM_100_FX, IFM_FDX, 0));
    // Drops the writes made by attach, leaving those of the media change to be checked.
    rig.writes.clear();
    ASSERT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_MEDIA_CHANGE), 0);
    // 0x0101 is the 100baseTX full duplex bit with the 802.3 selector, and the 0x2100 below is
    // BMCR_S100 | BMCR_FDX.
    EXPECT_EQ(rig.writes_of(MII_ANAR), std::vector<int>{0x0101});
    EXPECT_EQ(rig.writes_of(MII_BMCR), std::vector<int>{0x2100});
}

// Without the 10 Mb/s bits in its status register the PHY still offers
// them when it advertises them.
TEST(mii_phys, gphyter_takes_10_from_the_advertisement) {
    Rig rig;
    // 0x6009 has both 100baseTX bits but lacks 0x1800, the two 10baseT bits. The driver has to add
    // those from 0x0040 and 0x0020 in MII_ANAR.
    rig.regs[MII_BMSR] = 0x6009;
    rig.regs[MII_ANAR] = 0x0061;
    // These bits lead to the strap message that is checked last.
    rig.regs[16] = 0x0080 | 0x0400;
    (void)host::console_take();
    struct mii_phy_state* sc = rig.attach(gphyter_ca, 0x1000e8, 0x06, 0);
    const std::string out = host::console_take();
    EXPECT_EQ(sc->capabilities & 0x1800, 0x1800);
    EXPECT_NE(out.find("10baseT, 10baseT-FDX, 100baseTX"), std::string::npos) << out;
    EXPECT_NE(out.find("gphyter0: strapped to master mode, pre-C5 BCM5400 compat enabled\n"), std::string::npos)
        << out;
}

// ---- The generic driver.

TEST(mii_phys, ukphy_attach_lines) {
    // A known chip is printed by name with its numbers, an unknown one by its numbers alone. The
    // last BMSR, 0x0009, has no media bits, so the media list stays empty.
    struct Case {
        uint32_t oui;
        int model, rev, bmsr;
        const char* line;
        bool media;
    } cases[] = {
        {0x0010a9, 0x21, 1, 0x7809, ": AC101 10/100 media interface (OUI 0x0010a9, model 0x0021), rev. 1\n", true},
        {0x00aabb, 0x01, 0, 0x7809, ": OUI 0x00aabb, model 0x0001, rev. 0\n", true},
        {0x00aabb, 0x01, 0, 0x0009, "ukphy0: no media present\n", false},
    };
    // The descriptions as the module provides them (loading it is the MII
    // layer's business).
    const auto hook = mii_get_descr;
    // The loop below uses EXPECT checks, which carry on after a failure, so the old hook is put
    // back at the end. An ASSERT in the loop could return early and leave this one set for later
    // tests.
    mii_get_descr = mii_get_descr_real;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Rig rig;
        rig.regs[MII_BMSR] = c.bmsr;
        (void)host::console_take();
        struct mii_phy_state* sc = rig.attach(ukphy_ca, c.oui, c.model, c.rev);
        const std::string out = host::console_take();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(rig.mii.media.ifm_list.tqh_first != nullptr, c.media);
        // Attach was given no flags, so this bit is the driver's own doing.
        EXPECT_EQ(sc->flags & MII_FLAG_NO_LOOPBACK, MII_FLAG_NO_LOOPBACK);
    }
    mii_get_descr = hook;
}

// Another instance's media: ticks and polls pass it by, a media change
// isolates it, and it reports nothing.
TEST(mii_phys, ukphy_other_instance) {
    Rig rig;
    rig.regs[MII_BMSR] = kBmsrUp;
    struct mii_phy_state* sc = rig.attach(ukphy_ca, 0x00aabb, 0x01, 0);
    // Attach adds entries for the PHY's own instance 0; one for instance 1 must be added by hand
    // before select() can find it.
    ifmedia_add(&rig.mii.media, IFM_MAKEWORD(E, IFM_10_T, 0, 1), MII_MIDX_10T, nullptr);
    rig.select(IFM_MAKEWORD(E, IFM_10_T, 0, 1));
    rig.regs[MII_BMCR] = BMCR_AUTOEN;
    rig.writes.clear();
    rig.reads.clear();
    EXPECT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_TICK), 0);
    EXPECT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_POLL_STATUS), 0);
    // Checked before the media change, because that command does read the control register.
    EXPECT_TRUE(rig.reads.empty());
    EXPECT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_MEDIA_CHANGE), 0);
    // BMCR_ISO is added to the value read back, so negotiation stays enabled: 0x1000 becomes
    // 0x1400.
    EXPECT_EQ(rig.writes, (std::vector<std::pair<int, int>>{{MII_BMCR, BMCR_AUTOEN | BMCR_ISO}}));
    EXPECT_EQ(rig.status_changes, 0);
}

// On fixed media the active word is the selected word, loopback and all.
TEST(mii_phys, ukphy_fixed_media_with_loopback) {
    Rig rig;
    rig.regs[MII_BMSR] = kBmsrUp;
    struct mii_phy_state* sc = rig.attach(ukphy_ca, 0x00aabb, 0x01, 0);
    const int word = IFM_MAKEWORD(E, IFM_100_TX, IFM_LOOP, 0);
    // ukphy sets MII_FLAG_NO_LOOPBACK and offers no loopback entry itself, so the test supplies
    // one.
    ifmedia_add(&rig.mii.media, word, MII_MIDX_100TX, nullptr);
    rig.select(word);
    rig.writes.clear();
    ASSERT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_MEDIA_CHANGE), 0);
    // The value has no BMCR_AUTOEN, and this is what makes the status routine treat the media as
    // fixed and report the selected word.
    EXPECT_EQ(rig.writes_of(MII_BMCR), std::vector<int>{BMCR_S100 | BMCR_LOOP});
    EXPECT_EQ(rig.mii.active_media, word);
    EXPECT_EQ(rig.mii.media_status, IFM_AVALID | IFM_ACTIVE);
    EXPECT_EQ(rig.status_changes, 1);
}

// Attach-time flags some drivers add or take from their chip.
TEST(mii_phys, attach_flags) {
    struct Case {
        const char* label;
        struct cfattach* ca;
        uint32_t oui;
        int model;
        // The two 88E1011 rows differ in 0x2000 of register 27 alone, and that decides
        // MII_FLAG_HAS_FIBER.
        std::vector<std::pair<int, int>> regs;
        // Bits that must be set and bits that must be clear in sc->flags after attach. The rig
        // passes no flags in, so a bit found set came from the driver.
        int set, clear;
    } cases[] = {
        {"88E1011 with a fibre link", &makphy_ca, 0x000ac2, 0x02, {{27, 0x2000}}, MII_FLAG_HAS_FIBER, 0},
        {"88E1011 copper", &makphy_ca, 0x000ac2, 0x02, {{27, 0x0000}}, 0, MII_FLAG_HAS_FIBER},
        {"78Q2120", &tqphy_ca, 0x00039c, 0x14, {}, MII_FLAG_NO_LOOPBACK, 0},
        {"HomePNA", &pnaphy_ca, 0x000058, 0x39, {}, MII_FLAG_HPNA, 0},
        {"acphy adds nothing", &acphy_ca, 0x0010a9, 0x21, {}, 0, MII_FLAG_NO_LOOPBACK | MII_FLAG_HPNA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        rig.regs[MII_BMSR] = 0x7809;
        for (auto [reg, val] : c.regs) rig.regs[reg] = val;
        // Revision 4 serves the 78Q2120 row, since tqphy refuses revision 3.
        struct mii_phy_state* sc = rig.attach(*c.ca, c.oui, c.model, 4);
        EXPECT_EQ(sc->flags & c.set, c.set);
        EXPECT_EQ(sc->flags & c.clear, 0);
    }
}

// ---- Resets.

// The Seeq 84220 may never leave isolation; its reset must give up
// rather than spin.  The register file lets go after 1000 tries, so an
// unbounded loop shows as a count instead of a hang.
TEST(mii_phys, seeq_84220_isolate_loop_is_bounded) {
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809;
    int clears = 0;
    rig.on_write = [&](int reg, int val) {
        if (reg != MII_BMCR) return false;
        // Puts BMCR_ISO back for the first 999 clears and lets the 1000th through. The order of
        // the tests matters: ++clears is reached just for control writes without BMCR_ISO, so it
        // counts those and nothing else.
        if ((val & BMCR_ISO) == 0 && ++clears < 1000) {
            rig.regs[MII_BMCR] = val | BMCR_ISO;
            return true;
        }
        return false;
    };
    rig.regs[MII_BMCR] = BMCR_ISO;
    (void)host::console_take();
    rig.attach(sqphy_ca, 0x00a07d, 0x04, 0);
    EXPECT_NE(host::console_take().find("sqphy0: using Seeq 84220 isolate/reset hack\n"), std::string::npos);
    // The driver's own limit ends the loop at 100, long before the register file gives way at
    // 1000.
    EXPECT_EQ(clears, 100);
}

// The counterpart of the bounded loop: once a clear takes, the driver must stop trying.
TEST(mii_phys, seeq_84220_leaves_isolation) {
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809;
    int clears = 0;
    rig.on_write = [&](int reg, int val) {
        // The first clear does not take.
        if (reg == MII_BMCR && (val & BMCR_ISO) == 0 && ++clears == 1) {
            // Stored by hand, because returning true skips the default store.
            rig.regs[MII_BMCR] = val | BMCR_ISO;
            return true;
        }
        return false;
    };
    rig.attach(sqphy_ca, 0x00a07d, 0x04, 0);
    // One clear that is undone and one that takes; a third would mean the driver wrote again after
    // isolation had ended.
    EXPECT_EQ(clears, 2);
    EXPECT_EQ(rig.regs[MII_BMCR] & BMCR_ISO, 0);
}

// The DP83840 reads back 0 for a while after a reset: its reset waits for
// a value, and re-isolates a second instance with that value.
TEST(mii_phys, nsphy_reset_waits_for_a_value) {
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809;
    // Makes this PHY instance 1, which the reset has to leave isolated.
    rig.mii.instance_count = 1;
    int zeros = 0;
    rig.on_write = [&](int reg, int val) {
        // Arms three zero reads, then returns false so that the write is still stored in the
        // normal way.
        if (reg == MII_BMCR && (val & BMCR_RESET)) zeros = 3;
        return false;
    };
    rig.on_read = [&](int reg, int val) {
        if (reg != MII_BMCR) return val;
        if (zeros > 0) {
            zeros--;
            return 0;
        }
        return BMCR_AUTOEN;
    };
    rig.attach(nsphy_ca, 0x1000e8, 0x00, 0);
    // A driver that accepted one of the zero reads would finish with BMCR_ISO alone, 0x0400.
    // Waiting for the fourth read gives BMCR_AUTOEN | BMCR_ISO, 0x1400.
    EXPECT_EQ(rig.writes_of(MII_BMCR), (std::vector<int>{BMCR_RESET | BMCR_ISO, BMCR_AUTOEN | BMCR_ISO}));
}

// Kept as the chip wants it: the closing control write of the ICS reset
// connects even a second instance to the data lines.
TEST(mii_phys, icsphy_second_instance_stays_connected) {
    // Model 0x01 gets no write to register 19, while the other three get one each, with a value
    // that depends on the model.
    struct Case {
        int model;
        std::vector<int> ecr2;  // writes of register 19
    } cases[] = {{0x01, {}}, {0x02, {0x0001}}, {0x03, {0x0003}}, {0x04, {0x0001}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Rig rig;
        rig.regs[MII_BMSR] = 0x7809;
        rig.mii.instance_count = 1;
        struct mii_phy_state* sc = rig.attach(icsphy_ca, 0x00a0be, c.model, 0);
        EXPECT_EQ(sc->inst, 1);
        EXPECT_EQ(rig.writes_of(19), c.ecr2);
        // back() on an empty vector is undefined, so the test has to stop here if there were no
        // control writes.
        ASSERT_FALSE(rig.writes_of(MII_BMCR).empty());
        // 0x2300 is BMCR_S100 | BMCR_STARTNEG | BMCR_FDX. BMCR_ISO, 0x0400, is absent even though
        // this is instance 1.
        EXPECT_EQ(rig.writes_of(MII_BMCR).back(), 0x2300);
    }
}

TEST(mii_phys, bmtphy_bcm5221_shadow_sequence) {
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809;
    // A non-zero start shows that 0x0080 is added to the value read, giving 0x0083, and that the
    // old 0x0003 is put back at the end.
    rig.regs[31] = 0x0003;
    rig.attach(bmtphy_ca, 0x000818, 0x1e, 0);
    std::vector<std::pair<int, int>> vendor;
    // Registers from 16 up are the vendor's, so the filter drops the ordinary reset writes. The
    // pairs stay whole because registers 27 and 26 must be written between the two writes of
    // register 31.
    for (auto w : rig.writes)
        if (w.first >= 16) vendor.push_back(w);
    const std::vector<std::pair<int, int>> want = {{31, 0x0083}, {27, 0x0020}, {26, 0x0004}, {31, 0x0003}};
    EXPECT_EQ(vendor, want);
}

// ---- Service routines.

// exphy cannot be isolated: media of another instance leave it alone.
TEST(mii_phys, exphy_other_instance_is_left_alone) {
    Rig rig("ex");
    rig.regs[MII_BMSR] = kBmsrUp;
    struct mii_phy_state* sc = rig.attach(exphy_ca, 0, 0, 0);
    ifmedia_add(&rig.mii.media, IFM_MAKEWORD(E, IFM_10_T, 0, 1), MII_MIDX_10T, nullptr);
    rig.select(IFM_MAKEWORD(E, IFM_10_T, 0, 1));
    // Clears the traffic of attach, so that the empty logs at the end speak for the three commands
    // alone.
    rig.writes.clear();
    rig.reads.clear();
    // ukphy answers a media change for another instance by isolating itself; here even that
    // command must touch no register.
    for (int cmd : {MII_CMD_MEDIA_CHANGE, MII_CMD_TICK, MII_CMD_POLL_STATUS}) {
        EXPECT_EQ(sc->ops->service(sc, &rig.mii, cmd), 0) << cmd;
    }
    EXPECT_TRUE(rig.writes.empty());
    EXPECT_TRUE(rig.reads.empty());
    EXPECT_EQ(rig.status_changes, 0);
}

TEST(mii_phys, exphy_and_urlphy_take_only_the_first_instance) {
    for (auto [ca, parent] : {std::pair{&exphy_ca, "ex"}, std::pair{&urlphy_ca, "url"}}) {
        Rig rig(parent);
        rig.regs[MII_BMSR] = kBmsrUp;
        // Both drivers work as instance 0 alone, so this count makes them turn the PHY away.
        rig.mii.instance_count = 1;
        (void)host::console_take();
        rig.attach(*ca, 0, 0, 0);
        // The text starts at "phy0" so that it fits both exphy0 and urlphy0.
        EXPECT_NE(host::console_take().find("phy0: ignoring this PHY, non-zero instance\n"), std::string::npos);
        // The refusal must come before the reset and before any media entry is added.
        EXPECT_TRUE(rig.writes.empty());
        EXPECT_EQ(rig.mii.media.ifm_list.tqh_first, nullptr);
    }
}

// The fibre port bit of the LXT970 is set before the media is programmed
// and cleared for copper.
TEST(mii_phys, lxtphy_fibre_port_bit) {
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809;
    // Without MII_FLAG_HAS_FIBER there would be no 100baseFX entry to select.
    struct mii_phy_state* sc = rig.attach(lxtphy_ca, 0x782000, 0x00, 0, MII_FLAG_HAS_FIBER);
    // Both cases run on one rig, fibre first: register 19 still holds 0x0004 when copper is
    // selected, so the 0x0000 is a real clear.
    struct Case {
        int word;
        int cfg;
    } cases[] = {{IFM_MAKEWORD(E, IFM_100_FX, 0, 0), 0x0004}, {IFM_MAKEWORD(E, IFM_100_TX, 0, 0), 0x0000}};
    for (const Case& c : cases) {
        rig.select(c.word);
        rig.writes.clear();
        ASSERT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_MEDIA_CHANGE), 0);
        ASSERT_GE(rig.writes.size(), 2u);
        // Index 0 pins the order: the port bit goes out before any other write of the media
        // change.
        EXPECT_EQ(rig.writes[0], (std::pair<int, int>{19, c.cfg}));
        // Both media program the same BMCR_S100, so register 19 is what tells fibre from copper.
        EXPECT_EQ(rig.writes_of(MII_BMCR), std::vector<int>{0x2000});
    }
}

// The drivers' own steps around programming a selected media: the
// register writes of one media change, in order (reads left out).
TEST(mii_phys, media_change_sequences) {
    struct Case {
        const char* label;
        struct cfattach* ca;
        uint32_t oui;
        int model;
        // In the negotiated tlphy row, 0x0061 and 0x0041 share the 10baseT full duplex bit 0x0040,
        // which the driver then forces with BMCR 0x0100. In the timed-out row BMSR_ACOMP does not
        // appear, and it falls back to 0x0000, 10 Mb/s half duplex.
        std::vector<std::pair<int, int>> regs;  // before the change
        int word;
        // BMCR 0x1200 is BMCR_AUTOEN | BMCR_STARTNEG. makphy writes its forced value 0x0100 and
        // then repeats it with BMCR_STARTNEG as 0x0300. The tlphy 10base2 row has no MII_ANAR
        // write at all and sets register 17 after the control register.
        std::vector<std::pair<int, int>> writes;
    } cases[] = {
        {"makphy restarts a forced media", &makphy_ca, 0x000ac2, 0x0c, {}, IFM_MAKEWORD(E, IFM_10_T, IFM_FDX, 0),
         {{MII_ANAR, 0x0041}, {MII_BMCR, 0x0100}, {MII_BMCR, 0x0300}}},
        {"nsphy sets its PCS bits first", &nsphy_ca, 0x1000e8, 0x00, {{23, 0x0001}},
         IFM_MAKEWORD(E, IFM_100_TX, 0, 0), {{23, 0x0563}, {MII_ANAR, 0x0081}, {MII_BMCR, 0x2000}}},
        {"tlphy 10base2 selects the port", &tlphy_ca, 0x080028, 0x01, {}, IFM_MAKEWORD(E, IFM_10_2, 0, 0),
         {{MII_BMCR, 0}, {17, 0x2000}}},
        {"tlphy 10baseT leaves it", &tlphy_ca, 0x080028, 0x01, {{17, 0x2000}}, IFM_MAKEWORD(E, IFM_10_T, 0, 0),
         {{17, 0}, {MII_ANAR, 0x0021}, {MII_BMCR, 0x0000}}},
        {"tlphy negotiated 10 full duplex", &tlphy_ca, 0x080028, 0x01,
         {{MII_BMSR, 0x7809 | BMSR_ACOMP}, {MII_ANER, ANER_LPAN}, {MII_ANAR, 0x0061}, {MII_ANLPAR, 0x0041}},
         IFM_MAKEWORD(E, IFM_AUTO, 0, 0), {{MII_ANAR, 0x01e1}, {MII_BMCR, 0x1200}, {MII_BMCR, 0x0100}}},
        {"tlphy negotiation timed out", &tlphy_ca, 0x080028, 0x01, {{MII_ANER, ANER_LPAN}},
         IFM_MAKEWORD(E, IFM_AUTO, 0, 0), {{MII_ANAR, 0x01e1}, {MII_BMCR, 0x1200}, {MII_BMCR, 0x0000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        // Declares the BNC port, which gives tlphy the 10base2 entry that one row selects.
        prop_dictionary_set_uint32(rig.parent.dv_properties, TLPHY_PORTS_PROPERTY, TLPHY_PORT_BNC);
        rig.regs[MII_BMSR] = 0x7809;
        struct mii_phy_state* sc = rig.attach(*c.ca, c.oui, c.model, 0);
        // Loaded after attach so that its reset cannot overwrite them; BMSR was needed earlier,
        // for the capabilities.
        for (auto [reg, val] : c.regs) rig.regs[reg] = val;
        // A negotiation that completes keeps the written advertisement out
        // of the way of the partner's.
        if (c.regs.size() > 2) rig.on_write = [&](int reg, int) { return reg == MII_ANAR; };
        rig.regs[MII_BMCR] = BMCR_AUTOEN;
        rig.select(c.word);
        rig.writes.clear();
        ASSERT_EQ(sc->ops->service(sc, &rig.mii, MII_CMD_MEDIA_CHANGE), 0);
        EXPECT_EQ(rig.writes, c.writes);
    }
}

// Kept as designed: a selected AUI port the controller never declared
// still counts as link, with a console complaint.
TEST(mii_phys, tlphy_aui_ports) {
    // With both ports declared, 10base2 is reported ahead of 10base5. With none declared the
    // active word is bare IFM_ETHER.
    struct Case {
        uint32_t ports;  // the controller's property; ~0: none
        int active;
        const char* message;
    } cases[] = {
        {~0u, E, "tlphy0: AUI selected with no matching media !\n"},
        {TLPHY_PORT_BNC | TLPHY_PORT_AUI, E | IFM_10_2, nullptr},
        {TLPHY_PORT_AUI, E | IFM_10_5, nullptr},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.ports != ~0u) prop_dictionary_set_uint32(rig.parent.dv_properties, TLPHY_PORTS_PROPERTY, c.ports);
        rig.regs[MII_BMSR] = 0x7809;
        (void)host::console_take();
        struct mii_phy_state* sc = rig.attach(tlphy_ca, 0x080028, 0x01, 0);
        // Taken here so that the later take holds the status routine's text alone.
        const std::string attach_out = host::console_take();
        if (c.ports != ~0u && (c.ports & TLPHY_PORT_BNC)) {
            EXPECT_NE(attach_out.find("tlphy0: 10base2, 10baseT,"), std::string::npos) << attach_out;
        }
        // The value the driver itself writes to register 17 when 10base2 is selected, so the PHY
        // now looks switched to that port.
        rig.regs[17] = 0x2000;
        rig.regs[MII_BMCR] = 0;
        sc->ops->status(sc);
        EXPECT_EQ(rig.mii.active_media, c.active);
        EXPECT_EQ(rig.mii.media_status, IFM_AVALID | IFM_ACTIVE);
        const std::string out = host::console_take();
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("AUI selected"), std::string::npos) << out;
        }
    }
}

// A controller whose only medium is its BNC port: the PHY offers that
// entry alone, keeps its resume hook and reports no missing media.
TEST(mii_phys, tlphy_port_without_mii_media) {
    Rig rig;
    prop_dictionary_set_uint32(rig.parent.dv_properties, TLPHY_PORTS_PROPERTY,
                               TLPHY_PORT_BNC | TLPHY_PORT_NOMEDIA);
    // The PHY claims 10 and 100 Mb/s here, yet TLPHY_PORT_NOMEDIA must bring the capabilities down
    // to 0.
    rig.regs[MII_BMSR] = 0x7809;
    (void)host::console_take();
    struct mii_phy_state* sc = rig.attach(tlphy_ca, 0x080028, 0x01, 0);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("tlphy0: 10base2\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("no media present"), std::string::npos) << out;
    EXPECT_EQ(sc->capabilities, 0);
    struct ifmedia_entry* e = rig.mii.media.ifm_list.tqh_first;
    // Has to be an ASSERT, since e is dereferenced next.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ifm_media, E | IFM_10_2);
    EXPECT_EQ(e->ifm_list.tqe_next, nullptr);
    EXPECT_NE(rig.self.dv_flags & DEVF_POWER_HANDLERS, 0);
}

// ---- The Broadcom gigabit driver.

// A BCM5701 attached with gigabit copper and selected for 1000baseT-FDX.
struct Bcm5701 {
    Rig rig;
    struct mii_phy_state* sc;
    // Stops after attach; the tests select their own media.
    Bcm5701() {
        // BMSR_EXTSTAT sends the driver on to MII_EXTSR, where 0x3000 offers 1000baseT in both
        // duplexes.
        rig.regs[MII_BMSR] = 0x7809 | BMSR_EXTSTAT;
        rig.regs[MII_EXTSR] = 0x3000;
        sc = rig.attach(brgphy_ca, 0x001018, 0x11, 0);
    }
};

TEST(mii_phys, brgphy_forced_media_writes) {
    struct Case {
        const char* label;
        int word;  // the requested word
        // BMCR 0x8400 is BMCR_RESET | BMCR_ISO, 0x4000 is loopback, 0x0140 is 1000 Mb/s full
        // duplex, and 0x1340 adds BMCR_AUTOEN | BMCR_STARTNEG, because 1000baseT negotiates even
        // when forced. In gtcr, 0x0200 advertises full duplex, and 0x1a00 adds manual master/slave
        // configuration, 0x1000, with the master role, 0x0800.
        std::vector<int> gtcr, anar, bmcr;
    } cases[] = {
        {"1000baseT-FDX master", IFM_MAKEWORD(E, IFM_1000_T, IFM_FDX | IFM_ETH_MASTER, 0), {0, 0x0200, 0x1a00},
         {0x0001}, {0x8400, 0x4000, 0x0140, 0x1340}},
        {"1000baseT-FDX", IFM_MAKEWORD(E, IFM_1000_T, IFM_FDX, 0), {0, 0x0200}, {0x0001},
         {0x8400, 0x4000, 0x0140, 0x1340}},
        {"100baseTX-FDX", IFM_MAKEWORD(E, IFM_100_TX, IFM_FDX, 0), {0}, {0x0001}, {0x8400, 0x4000, 0x2100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bcm5701 b;
        b.rig.select(c.word);
        b.rig.writes.clear();
        ASSERT_EQ(b.sc->ops->service(b.sc, &b.rig.mii, MII_CMD_MEDIA_CHANGE), 0);
        // Compared one register at a time, so the order between the three registers is not checked
        // here.
        EXPECT_EQ(b.rig.writes_of(MII_100T2CR), c.gtcr);
        EXPECT_EQ(b.rig.writes_of(MII_ANAR), c.anar);
        EXPECT_EQ(b.rig.writes_of(MII_BMCR), c.bmcr);
    }
}

TEST(mii_phys, brgphy_unforceable_media_is_einval_after_reset) {
    Bcm5701 b;
    // BMSR 0x7809 has no 100baseT4 bit, so the driver does not offer this entry itself.
    ifmedia_add(&b.rig.mii.media, IFM_MAKEWORD(E, IFM_100_T4, 0, 0), MII_MIDX_100T4, nullptr);
    b.rig.select(IFM_MAKEWORD(E, IFM_100_T4, 0, 0));
    b.rig.writes.clear();
    EXPECT_EQ(b.sc->ops->service(b.sc, &b.rig.mii, MII_CMD_MEDIA_CHANGE), EINVAL);
    // The reset has already gone out when the media is refused, and no other control write follows
    // it.
    EXPECT_EQ(b.rig.writes_of(MII_BMCR), std::vector<int>{0x8400});
}

// With the link down on auto media the driver reports every tick and
// renegotiates once the ticks pass aneg_ticks.
TEST(mii_phys, brgphy_tick_renegotiates) {
    Bcm5701 b;
    b.rig.select(IFM_MAKEWORD(E, IFM_AUTO, 0, 0));
    b.rig.regs[MII_BMSR] = 0x7809 | BMSR_EXTSTAT;  // no link
    // The ticks expected below follow from this value: 1 to 10 do not pass it, 11 does and starts
    // the count again, so the next restart is at 22.
    ASSERT_EQ(b.sc->aneg_ticks, 10);
    std::vector<int> restarts;
    for (int tick = 1; tick <= 24; tick++) {
        b.rig.writes.clear();
        const int before = b.rig.status_changes;
        b.sc->last_active = 0;  // so that every report is a change
        ASSERT_EQ(b.sc->ops->service(b.sc, &b.rig.mii, MII_CMD_TICK), 0);
        EXPECT_EQ(b.rig.status_changes, before + 1) << tick;
        // This write is taken as the mark of a renegotiation.
        for (auto [reg, val] : b.rig.writes)
            if (reg == BRGPHY_MII_IMR && val == 0xff00) restarts.push_back(tick);
    }
    EXPECT_EQ(restarts, (std::vector<int>{11, 22}));
}

// The DSP lists ship empty: a test list stands in for each to show which
// one a reset picks.
struct DspTags {
    // Static because hook is a plain function without an object; the constructor empties it.
    static inline std::vector<std::string> loaded;
    static const struct brgphy_dsp* hook(const struct brgphy_dsp* list) {
        // The same one-write list is returned whichever list was asked for. The register writes
        // therefore show how many lists were loaded, and the pointer comparison shows which.
        static const struct brgphy_dsp tagged[] = {{30, 0x7a6}, {0, 0}};
        static const std::pair<const struct brgphy_dsp*, const char*> names[] = {
            {brgphy_dsp_5401, "5401"}, {brgphy_dsp_5411, "5411"}, {brgphy_dsp_54k2, "54k2"},
            {brgphy_dsp_flag4, "flag4"}, {brgphy_dsp_flag8, "flag8"}, {brgphy_dsp_ber, "ber"},
            {brgphy_dsp_flag2, "flag2"}};
        // A list missing from names would add no tag but still send the tagged write, so the
        // test's second count would give it away.
        for (auto [l, n] : names)
            if (l == list) loaded.push_back(n);
        return tagged;
    }
    DspTags() {
        loaded.clear();
        brgphy_dsp_test_hook = hook;
    }
    // Takes the hook out again, so that later tests run with the drivers' own lists.
    ~DspTags() { brgphy_dsp_test_hook = nullptr; }
};

TEST(mii_phys, brgphy_dsp_list_selection) {
    struct Case {
        const char* label;
        uint32_t oui;
        int model, rev;
        const char* parent;
        uint32_t phyflags;
        // Order counts: flags 0x2, 0x4 and 0x8 together load flag4, flag8 and then flag2. Revision
        // 1 of the BCM5401 gets a list and revision 2 does not.
        std::vector<std::string> lists;
    } cases[] = {
        {"BCM5401 rev 1", 0x001018, 0x05, 1, "tlp", 0, {"5401"}},
        {"BCM5401 rev 2", 0x001018, 0x05, 2, "tlp", 0, {}},
        {"BCM5400", 0x001018, 0x04, 0, "tlp", 0, {"5401"}},
        {"BCM5411", 0x001018, 0x07, 0, "tlp", 0, {"5411"}},
        {"BCM54K2", 0x001018, 0x2e, 0, "tlp", 0, {"54k2"}},
        {"bge flags 2, 4, 8", 0x001018, 0x16, 0, "bge", 0x2 | 0x4 | 0x8, {"flag4", "flag8", "flag2"}},
        {"bge BER bug over the trim", 0x001018, 0x16, 0, "bge", 0x20 | 0x10, {"ber"}},
        {"bge BCM5717C stops early", 0x001be9, 0x20, 0, "bge", 0x2 | 0x4, {}},
        {"bnx other chip", 0x000af7, 0x3c, 0, "bnx", 0, {"ber"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Built before the rig, because the reset during attach already loads a list.
        DspTags tags;
        Rig rig(c.parent);
        // The driver reads these four properties while attaching, so they must be in place by
        // then.
        prop_dictionary_set_uint32(rig.parent.dv_properties, "phyflags", c.phyflags);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "chipid", 0x57060000);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "shared_hwcfg", 0);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "port_hwcfg", 0);
        rig.regs[MII_BMSR] = 0x7809;
        rig.attach(brgphy_ca, c.oui, c.model, c.rev);
        EXPECT_EQ(DspTags::loaded, c.lists);
        // The test list's write went out once per list.
        int tagged = 0;
        for (auto [reg, val] : rig.writes) tagged += (reg == 30 && val == 0x7a6);
        EXPECT_EQ(tagged, static_cast<int>(c.lists.size()));
    }
}

// A BCM5401 of revision 1 gets its list again whenever the reported status
// changes, and on every media change.
TEST(mii_phys, brgphy_5401_reloads_on_status_change) {
    DspTags tags;
    Rig rig;
    rig.regs[MII_BMSR] = 0x7809 | BMSR_EXTSTAT;
    rig.regs[MII_EXTSR] = 0x3000;
    struct mii_phy_state* sc = rig.attach(brgphy_ca, 0x001018, 0x05, 1);
    rig.select(IFM_MAKEWORD(E, IFM_AUTO, 0, 0));
    rig.regs[MII_BMCR] = BMCR_AUTOEN;
    // Forgets the list loaded during attach, leaving those that the polls cause.
    DspTags::loaded.clear();
    sc->ops->service(sc, &rig.mii, MII_CMD_POLL_STATUS);  // first report: a change
    sc->ops->service(sc, &rig.mii, MII_CMD_POLL_STATUS);  // nothing changed
    rig.regs[MII_BMSR] |= BMSR_LINK | BMSR_ACOMP;
    rig.regs[25] = 0x0500;
    sc->ops->service(sc, &rig.mii, MII_CMD_POLL_STATUS);  // link came up
    EXPECT_EQ(DspTags::loaded, (std::vector<std::string>{"5401", "5401"}));
}

// The vendor-register sequences a "bge" parent's flags ask of a reset.
TEST(mii_phys, brgphy_bge_reset_sequences) {
    using W = std::vector<std::pair<int, int>>;
    // Appended to a row's expected writes unless its flags contain 0x80, which turns wire speed
    // off.
    const W wirespeed = {{24, 0x7007}, {24, 0xf017}};
    struct Case {
        const char* label;
        int model;
        uint32_t phyflags;
        W writes;
    } cases[] = {
        {"trim", 0x16, 0x10, {{24, 0x0c00}, {23, 0x000a}, {21, 0x010b}, {24, 0x0400}}},
        {"adjusted trim", 0x16, 0x10 | 0x40, {{24, 0x0c00}, {23, 0x000a}, {21, 0x110b}, {30, 0x0014}, {24, 0x0400}}},
        {"jumbo", 0x16, 0x10000, {{24, 0x0007}, {24, 0x0000}, {16, 0x0002}}},
        {"jumbo on a BCM5401", 0x05, 0x10000, {{24, 0x4c20}, {16, 0x0002}}},
        {"no wire speed", 0x16, 0x80, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig("bge");
        prop_dictionary_set_uint32(rig.parent.dv_properties, "phyflags", c.phyflags);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "chipid", 0);
        rig.regs[MII_BMSR] = 0x7809;
        // Starting at 0x0003 makes the 0x0002 of the jumbo rows show bit 0 cleared and bit 1 kept.
        rig.regs[16] = 0x0003;
        // Revision 2 keeps the BCM5401 row away from the DSP list that revision 1 loads.
        rig.attach(brgphy_ca, 0x001018, c.model, 2);
        W vendor;
        for (auto w : rig.writes)
            if (w.first >= 16) vendor.push_back(w);
        W want = c.writes;
        if ((c.phyflags & 0x80) == 0) want.insert(want.end(), wirespeed.begin(), wirespeed.end());
        EXPECT_EQ(vendor, want);
    }
}

TEST(mii_phys, brgphy_missing_properties_are_reported) {
    Rig rig("bnx");
    rig.regs[MII_BMSR] = 0x7809;
    // The one property provided. Each of the other three must be reported, and the attach still
    // goes through.
    prop_dictionary_set_uint32(rig.parent.dv_properties, "chipid", 0x57090000);
    (void)host::console_take();
    rig.attach(brgphy_ca, 0x000af7, 0x3c, 0);
    const std::string out = host::console_take();
    for (const char* name : {"phyflags", "shared_hwcfg", "port_hwcfg"})
        EXPECT_NE(out.find(std::string("brgphy0: failed to get ") + name + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to get chipid"), std::string::npos) << out;
    // The same bytes that Rig::attach returns as a mii_phy_state, seen here with the Broadcom
    // fields that follow it.
    auto* bsc = reinterpret_cast<struct brgphy_state*>(rig.priv);
    EXPECT_EQ(bsc->parent_is_bnx, 1);
    EXPECT_EQ(bsc->chipid, 0x57090000u);
    // A property that could not be read leaves its field at 0.
    EXPECT_EQ(bsc->phyflags, 0u);
}

// Under "bnx" a 5708S runs the SerDes set-up, with the port configuration
// when the shared configuration asks for it.
TEST(mii_phys, brgphy_5708s_bnx_reset) {
    Rig rig("bnx");
    rig.regs[MII_BMSR] = BMSR_ANEG;  // SerDes: no copper media
    prop_dictionary_set_uint32(rig.parent.dv_properties, "phyflags", 0x8);
    prop_dictionary_set_uint32(rig.parent.dv_properties, "chipid", 0x57081000);
    prop_dictionary_set_uint32(rig.parent.dv_properties, "shared_hwcfg", 0x40);
    // Just the low 16 bits reach the chip: register 23 gets 0x1234.
    prop_dictionary_set_uint32(rig.parent.dv_properties, "port_hwcfg", 0xabcd1234);
    (void)host::console_take();
    rig.attach(brgphy_ca, 0x000af7, 0x15, 0, MII_FLAG_HAS_FIBER);
    std::vector<std::pair<int, int>> vendor;
    // The lower bound is 11 rather than 16 because this set-up also writes register 11; MII_EXTSR
    // falls in the widened range and is left out.
    for (auto w : rig.writes)
        if (w.first >= 11 && w.first != MII_EXTSR) vendor.push_back(w);
    // Register 31 is set ahead of a group of writes and put back to 0 after it, so the order is
    // part of what is checked.
    const std::vector<std::pair<int, int>> want = {{31, 2},      {16, 1}, {31, 0}, {16, 0x0011}, {17, 0x0001},
                                                   {11, 0x0001}, {31, 5}, {21, 0}, {31, 0},      {31, 5},
                                                   {23, 0x1234}, {31, 0}};
    EXPECT_EQ(vendor, want);
    EXPECT_NE(host::console_take().find("2500baseSX-FDX, 1000baseSX-FDX, auto"), std::string::npos);
}

// Under "bnx": the 5709S SerDes blocks, and a 5709's copper trim before
// the jumbo and wire-speed settings.
TEST(mii_phys, brgphy_bnx_5709_resets) {
    using W = std::vector<std::pair<int, int>>;
    // The copper rows differ in chipid alone: 0x57090000 gets writes to registers 23 and 21 first,
    // while 0x5709e000 starts with the jumbo setting.
    struct Case {
        const char* label;
        int model;
        int flags;
        uint32_t phyflags, chipid;
        W writes;
    } cases[] = {
        {"5709S", 0x3f, MII_FLAG_HAS_FIBER, 0x8, 0x57090000,
         {{31, 0x8300}, {16, 0x0001}, {31, 0x8320}, {25, 0x0001}, {31, 0x8350}, {16, 0x0003}, {31, 0x8370},
          {18, 0xe000}, {31, 0xffe0}}},
        {"5709 copper, early revision", 0x3c, 0, 0, 0x57090000,
         {{23, 0x0f08}, {21, 0x0000}, {24, 0x0007}, {24, 0x0000}, {16, 0x0010}, {24, 0x7007}, {24, 0xf017}}},
        {"5709 copper, later revision", 0x3c, 0, 0, 0x5709e000,
         {{24, 0x0007}, {24, 0x0000}, {16, 0x0010}, {24, 0x7007}, {24, 0xf017}}},
        {"other fibre chip", 0x3c, MII_FLAG_HAS_FIBER, 0, 0x57060000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig("bnx");
        prop_dictionary_set_uint32(rig.parent.dv_properties, "phyflags", c.phyflags);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "chipid", c.chipid);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "shared_hwcfg", 0);
        prop_dictionary_set_uint32(rig.parent.dv_properties, "port_hwcfg", 0);
        rig.regs[MII_BMSR] = BMSR_ANEG;
        // The non-zero starts here and in register 21 make the clearing visible: on copper,
        // register 16 goes from 0x0011 to 0x0010, and on the early revision register 21 goes from
        // 0x0100 to 0.
        rig.regs[16] = 0x0011;
        rig.regs[21] = 0x0100;
        rig.attach(brgphy_ca, 0x000af7, c.model, 0, c.flags);
        W vendor;
        for (auto w : rig.writes)
            if (w.first >= 16) vendor.push_back(w);
        EXPECT_EQ(vendor, c.writes);
    }
}

// ---- The RTL8150L's PHY: ticks on auto media.

TEST(mii_phys, urlphy_tick_schedule) {
    Rig rig("url");
    rig.regs[MII_BMSR] = 0x7809;
    struct mii_phy_state* sc = rig.attach(urlphy_ca, 0, 0, 0);
    rig.select(IFM_MAKEWORD(E, IFM_AUTO, 0, 0));
    rig.regs[0x137] = 0;  // no link
    // Kept apart because the two fall on different ticks: the restart on 11, the next report on
    // 12.
    std::vector<int> reported, restarted;
    for (int tick = 1; tick <= 12; tick++) {
        rig.writes.clear();
        const int before = rig.status_changes;
        // Makes a report count as a change even when the media stays the same.
        sc->last_active = 0;
        sc->ops->service(sc, &rig.mii, MII_CMD_TICK);
        if (rig.status_changes != before) reported.push_back(tick);
        // A control write during a tick is taken as a restart of negotiation.
        if (!rig.writes_of(MII_BMCR).empty()) restarted.push_back(tick);
    }
    // Reported at once, then quiet until the eleventh tick restarts
    // negotiation, which counts the ticks from 0 again.
    EXPECT_EQ(reported, (std::vector<int>{1, 12}));
    EXPECT_EQ(restarted, std::vector<int>{11});
    // With link every tick reports.
    rig.regs[0x137] = 0x0004;
    const int before = rig.status_changes;
    for (int tick = 0; tick < 3; tick++) {
        sc->last_active = 0;
        sc->ops->service(sc, &rig.mii, MII_CMD_TICK);
    }
    EXPECT_EQ(rig.status_changes, before + 3);
}

// ---- Through the compiled configuration: the rows "<name>* at mii" hold
// ---- the real drivers, and the best match attaches.

const struct cfiattrdata tnic_mii_iattr = {"mii", 1, {{"phy", "-1", -1}}};
// The null pointer ends the list.
const struct cfiattrdata* const tnic_attrs[] = {&tnic_mii_iattr, nullptr};
// Carries the "mii" attribute, so that rows attached "at mii" accept a tnic device as their
// parent.
struct cfdriver tnic_cd = {{}, {}, nullptr, "tnic", DEVCLASS_IFNET, 0, tnic_attrs};
// The stub just has to exist as a device: the test calls mii_attach itself, so the attach routine
// is empty.
int tnic_match(device_t, struct cfdata*, void*) { return 1; }
void tnic_attach(device_t, device_t, void*) {}
int tnic_detach(device_t, int) { return 0; }
struct cfattach tnic_ca = {"tnic", {}, 0, DEVF_PRIV_ALLOC, tnic_match, tnic_attach, tnic_detach, nullptr, nullptr, nullptr};
// One row serves all the cases, which is why the test sets its state back before each attach.
struct cfdata tnic_row = {"tnic", "tnic", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// The 78Q2120 cases show the competition: revision 3 is refused by tqphy and goes to ukphy at
// score 1, while revision 4 goes to tqphy at 10.
TEST(mii_phys, configuration_attaches_the_best_driver) {
    struct Case {
        uint32_t oui;
        int model, rev;
        const char* driver;
    } cases[] = {
        {0x00039c, 0x14, 3, "ukphy"},   {0x00039c, 0x14, 4, "tqphy"},  {0x0010a9, 0x21, 1, "acphy"},
        {0x00aabb, 0x01, 0, "ukphy"},   {0x001018, 0x11, 0, "brgphy"}, {0x1000e8, 0x00, 0, "nsphy"},
        {0x1000e8, 0x02, 0, "nsphyter"}, {0x1000e8, 0x06, 0, "gphyter"}, {0x080028, 0x01, 0, "tlphy"},
        {0x000ac2, 0x0c, 0, "makphy"},  {0x782000, 0x00, 0, "lxtphy"}, {0x00a07d, 0x04, 0, "sqphy"},
    };
    config_init();
    ASSERT_EQ(config_cfdriver_attach(&tnic_cd), 0);
    ASSERT_EQ(config_cfattach_attach("tnic", &tnic_ca), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        Rig rig;
        tnic_row.cf_fstate = CFSTATE_NOTFOUND;
        device_t nic = config_attach_pseudo(&tnic_row);
        ASSERT_NE(nic, nullptr);
        // The MII layer passes nic to the bus callbacks, and they check the device they are given.
        rig.controller = nic;
        auto [id1, id2] = ids_for(c.oui, c.model, c.rev);
        rig.regs[MII_PHYIDR1] = id1;
        rig.regs[MII_PHYIDR2] = id2;
        rig.regs[MII_BMSR] = 0x7809;
        mii_attach(nic, &rig.mii, -1, kAddr, MII_OFFSET_ANY, 0);
        struct mii_phy_state* sc = rig.mii.phys.lh_first;
        ASSERT_NE(sc, nullptr);
        EXPECT_STREQ(device_cfdriver(sc->dev)->cd_name, c.driver);
        EXPECT_EQ(sc->phy, kAddr);
        // The PHY is detached before its parent nic. Rig::sc was not set on this path, so the
        // destructor leaves the PHY's state alone.
        mii_detach(&rig.mii, MII_PHY_ANY, MII_OFFSET_ANY);
        EXPECT_EQ(rig.mii.phys.lh_first, nullptr);
        EXPECT_EQ(config_detach(nic, CFDETACH_FORCE), 0);
    }
    // Undone in reverse: the attachment was registered under the driver, so it goes first.
    EXPECT_EQ(config_cfattach_detach("tnic", &tnic_ca), 0);
    EXPECT_EQ(config_cfdriver_detach(&tnic_cd), 0);
}

}  // namespace
