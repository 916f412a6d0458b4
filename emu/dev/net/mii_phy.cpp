/*
 * Models Ethernet PHYs behind a management bus, from chip identity and option parsing down to the
 * serial wire. MdioSlave decodes clock edges into register accesses, MiiBus routes them by
 * address, and MiiPhy answers from stored registers and live link state. Control writes, cable
 * changes and resets lead to restart_link, which drops the link and schedules resolve on the clock
 * to work out speed and duplex. A change there comes back through the hook to update_port, which
 * hands the port the state of the active PHY. Timers hold raw pointers to their PHY, so each PHY
 * cancels them before it goes away.
 */
#include "dev/net/mii_phy.h"

#include <algorithm>
#include <cctype>

#include "dev/net/vcd_writer.h"

namespace emu {

namespace mii {

namespace {
// Mirrors the bits of one byte: bit i moves to bit 7-i, so 0xa9 (10101001) becomes 0x95
// (10010101).
uint8_t reverse_byte(uint8_t b) {
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}
// The OUI's written form and the identifier registers' bit order differ
// by a reversal within each byte.
uint32_t reverse_bytes(uint32_t v) {
    // The bytes keep their places and only the bits inside each are mirrored: 0x0010a9 becomes
    // 0x000895. Bits 24 and up are dropped. Applying it twice gives the 24-bit value back, which
    // is why oui_of can use the same function.
    return uint32_t(reverse_byte(static_cast<uint8_t>(v))) | uint32_t(reverse_byte(static_cast<uint8_t>(v >> 8))) << 8 |
           uint32_t(reverse_byte(static_cast<uint8_t>(v >> 16))) << 16;
}
}  // namespace

// Takes the mirrored OUI above its low six bits, which id2 carries. For 0x0010a9 that is 0x000895
// >> 6 = 0x0022. The shift leaves 18 bits and the cast keeps 16, so bits 16 and 17 of the written
// OUI do not reach the registers.
uint16_t id1(uint32_t oui) { return static_cast<uint16_t>(reverse_bytes(oui) >> 6); }

uint16_t id2(uint32_t oui, unsigned model, unsigned rev) {
    // Six OUI bits, six model bits, four revision bits. For ac101 (0x0010a9, model 0x21, revision
    // 0): 0x15 << 10 | 0x21 << 4 = 0x5610. The masks keep an oversized model or revision from
    // spilling into its neighbour.
    return static_cast<uint16_t>((reverse_bytes(oui) & 0x3f) << 10 | (model & 0x3f) << 4 | (rev & 0xf));
}

// Joins the 22 OUI bits of the two registers and mirrors them back: 0x0022 and 0x5610 give
// 0x000895, hence 0x0010a9. Bits 16 and 17 of the result are always 0, so an OUI that has them set
// does not survive the round trip.
uint32_t oui_of(uint16_t id1, uint16_t id2) { return reverse_bytes((uint32_t(id2) >> 10) | (uint32_t(id1) << 6)); }

}  // namespace mii

namespace {

using V = PhyVendorStatus;
// Status-register abilities: 10/100 with negotiation, 10 only, and gigabit
// (10/100 plus extended status).
constexpr uint16_t k100 = 0x7809, k10 = 0x1809, kGig = 0x7909;
// Both 1000BASE-T duplex bits of register 15. gigabit() tests these and not the status word, so a
// row with kGig needs kGigExt as well.
constexpr uint16_t kGigExt = 0x3000;

// Rows are found by name alone, so several may share one identity, as ac101 and am79c874 do; a
// repeated name would hide the later row. After the name come OUI, model, default revision, status
// abilities, register 15 and the vendor reporting style.
constexpr PhyIdentity kIdentities[] = {
    // Claimed by no vendor driver: the generic driver's.
    {"ukphy", 0x00005e, 0x01, 0, k100, 0, V::None},
    {"ac101", 0x0010a9, 0x21, 0, k100, 0, V::Reg18Ac},
    {"ac101l", 0x0010a9, 0x12, 0, k100, 0, V::Reg18Ac},
    {"am79c874", 0x0010a9, 0x21, 0, k100, 0, V::Reg18Ac},
    {"am79c875", 0x0010a9, 0x14, 0, k100, 0, V::Reg18Ac},
    {"acxxx", 0x0010a9, 0x01, 0, k100, 0, V::Reg18Ac},
    {"am79c901", 0x000058, 0x37, 0, k10, 0, V::Reg24Amh},
    {"am79c901-hpna", 0x000058, 0x39, 0, k10, 0, V::None},
    {"bcm3c905b", 0x000818, 0x12, 0, k100, 0, V::Reg24Bmt},
    {"bcm3c905c", 0x000818, 0x17, 0, k100, 0, V::Reg24Bmt},
    {"bcm5201", 0x000818, 0x21, 0, k100, 0, V::Reg24Bmt},
    {"bcm5214", 0x000818, 0x28, 0, k100, 0, V::Reg24Bmt},
    {"bcm5221", 0x000818, 0x1e, 0, k100, 0, V::Reg24Bmt},
    {"bcm5222", 0x000818, 0x32, 0, k100, 0, V::Reg24Bmt},
    {"bcm4401", 0x000818, 0x36, 0, k100, 0, V::Reg24Bmt},
    {"dm9101", 0x000676, 0x00, 0, k100, 0, V::Reg17Dm},
    {"dm9101b", 0x00606e, 0x00, 0, k100, 0, V::Reg17Dm},
    {"dm9102", 0x000676, 0x04, 0, k100, 0, V::Reg17Dm},
    {"lxt1000", 0x00207b, 0x03, 0, kGig, kGigExt, V::Reg17Glxt},
    {"dp83861", 0x1000e8, 0x06, 0, kGig, kGigExt, V::Reg17Gphy},
    {"dp83865", 0x1000e8, 0x07, 0, kGig, kGigExt, V::Reg17Gphy},
    {"dp83891", 0x1000e8, 0x05, 0, kGig, kGigExt, V::Reg17Gphy},
    {"ics1889", 0x00a0be, 0x01, 0, k100, 0, V::Reg17Ics},
    {"ics1890", 0x00a0be, 0x02, 0, k100, 0, V::Reg17Ics},
    {"ics1892", 0x00a0be, 0x03, 0, k100, 0, V::Reg17Ics},
    {"ics1893", 0x00a0be, 0x04, 0, k100, 0, V::Reg17Ics},
    {"i82555", 0x005500, 0x15, 0, k100, 0, V::Reg16In},
    {"i82562eh", 0x005500, 0x17, 0, k100, 0, V::Reg16In},
    {"i82562em", 0x005500, 0x32, 0, k100, 0, V::Reg16In},
    {"i82562et", 0x005500, 0x33, 0, k100, 0, V::Reg16In},
    {"i82562g", 0x005500, 0x31, 0, k100, 0, V::Reg16In},
    {"i82553", 0x001f00, 0x00, 0, k100, 0, V::Reg16Io},
    {"i82553c", 0x005500, 0x35, 0, k100, 0, V::Reg16Io},
    {"dp83843", 0x1000e8, 0x01, 0, k100, 0, V::Reg16Nsr},
    {"dp83847", 0x1000e8, 0x03, 0, k100, 0, V::Reg16Nsr},
    {"dp83849", 0x1000e8, 0x0a, 0, k100, 0, V::Reg16Nsr},
    {"dp83815", 0x1000e8, 0x02, 0, k100, 0, V::Reg16Nsr},
    {"qs6612", 0x00068a, 0x00, 0, k100, 0, V::Reg31Qs},
    {"seeq80220", 0x00a07d, 0x03, 0, k100, 0, V::Reg18Sq},
    {"seeq80225", 0x00a07d, 0x08, 0, k100, 0, V::Reg18Sq},
    {"seeq84220", 0x00a07d, 0x04, 0, k100, 0, V::Reg18Sq},
    // Revisions up to 3 are left to the generic driver.
    {"78q2120", 0x00039c, 0x14, 4, k100, 0, V::Reg18Ac},
    {"lxt970", 0x782000, 0x00, 0, k100, 0, V::Reg20Lxt},
    {"lxt971", 0x00207b, 0x0e, 0, k100, 0, V::None},
    {"88e1000", 0x000ac2, 0x05, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1000-3", 0x000ac2, 0x03, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1011", 0x000ac2, 0x02, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1149", 0x000ac2, 0x0b, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1149r", 0x000ac2, 0x25, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1111", 0x000ac2, 0x0c, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1116", 0x000ac2, 0x21, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1145", 0x000ac2, 0x0d, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1116r", 0x000ac2, 0x24, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1116r-29", 0x000ac2, 0x29, 0, kGig, kGigExt, V::Reg17Mak},
    {"88e1543", 0x000ac2, 0x2a, 0, kGig, kGigExt, V::Reg17Mak},
    {"dp83840", 0x1000e8, 0x00, 0, k100, 0, V::Reg25Ns},
    {"thunderlan", 0x080028, 0x01, 0, k10, 0, V::Reg17Tl},
    // Broadcom gigabit copper PHYs.
    {"bcm5400", 0x001018, 0x04, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5401", 0x001018, 0x05, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5411", 0x001018, 0x07, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5421", 0x001018, 0x0e, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5462", 0x001018, 0x0d, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5461", 0x001018, 0x0c, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm54k2", 0x001018, 0x2e, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5464", 0x001018, 0x0b, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5701", 0x001018, 0x11, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5703", 0x001018, 0x16, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5704", 0x001018, 0x19, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5705", 0x001018, 0x1a, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5706", 0x001018, 0x15, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5714", 0x001018, 0x34, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5750", 0x001018, 0x18, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5752", 0x001018, 0x10, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5780", 0x001018, 0x35, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5708c", 0x001018, 0x36, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5481", 0x000af7, 0x0a, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5482", 0x000af7, 0x0b, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5709", 0x000af7, 0x3c, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5709cax", 0x000af7, 0x2c, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5722", 0x000af7, 0x2d, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5754", 0x000af7, 0x0e, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5755", 0x000af7, 0x0c, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5756", 0x000af7, 0x0d, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5761", 0x000af7, 0x3d, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5784", 0x000af7, 0x3a, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5785", 0x000af7, 0x16, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5717c", 0x001be9, 0x20, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5719c", 0x001be9, 0x22, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5720c", 0x001be9, 0x36, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm57765", 0x001be9, 0x24, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm57780", 0x001be9, 0x19, 0, kGig, kGigExt, V::Reg25Brg},
    {"bcm5906", 0x0050ef, 0x04, 0, k100, 0, V::Reg25Brg},
};

// Accepts decimal, or hex after 0x, with no sign, blank or suffix; a leading 0 alone still means
// decimal. On a range failure out has already been written, so callers must go by the result.
bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string d = hex ? s.substr(2) : s;
    // The limit of eight digits and the digit check come before std::stoull, which therefore can
    // neither throw nor overflow.
    if (d.empty() || d.size() > 8 || d.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    out = std::stoull(d, nullptr, hex ? 16 : 10);
    return out <= max;
}

// Keeps empty pieces: "a++b" gives "a", "" and "b", and an empty string gives one empty piece. The
// result thus has at least one element, which lets parse_phy_list read parts[0] unchecked.
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(c, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

}  // namespace

std::span<const PhyIdentity> phy_identities() { return kIdentities; }

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid and must
// not be freed.
const PhyIdentity* find_phy_identity(std::string_view name) {
    for (const PhyIdentity& id : kIdentities)
        if (name == id.name) return &id;
    return nullptr;
}

// Starts from a numeric identity and replaces it when the part of the ID before the slash names a
// table row: "bcm5401/3" finds the bcm5401 row, while a numeric OUI finds none.
PhyIdentity phy_identity_of(const NicPhySpec& spec) {
    PhyIdentity id{"phy", spec.oui, spec.model, spec.rev, k100, 0, V::None};
    const size_t slash = spec.id.find('/');
    if (const PhyIdentity* row = find_phy_identity(spec.id.substr(0, slash))) {
        id = *row;
        // The spec's revision wins even when it is 0, so a spec for 78q2120 has to carry that
        // row's 4 itself. parse_phy_list copies it in when the user gives no revision.
        id.rev = spec.rev;
    }
    return id;
}

// Works item by item from left to right. On failure out keeps the items accepted before the bad
// one, so its contents count only when the result is true.
bool parse_phy_list(const std::string& text, std::vector<NicPhySpec>& out, std::string& err) {
    out.clear();
    if (text == "none") return true;
    unsigned next_addr = 1;
    bool used[32] = {};
    for (const std::string& item : split(text, '+')) {
        NicPhySpec p;
        const size_t at = item.find('@');
        p.id = item.substr(0, at);
        if (at != std::string::npos) {
            uint64_t a;
            if (!parse_number(item.substr(at + 1), 31, a)) {
                err = "phy " + item + ": the address must be 0-31";
                return false;
            }
            p.addr = static_cast<unsigned>(a);
        } else {
            // The default is the address after the previous item's, not the next free one:
            // "ac101+ukphy@5+dm9102" gives 1, 5 and 6. If that address is already taken, the
            // duplicate check below rejects the list.
            p.addr = next_addr;
        }
        const std::vector<std::string> parts = split(p.id, '/');
        uint64_t oui, model, rev = 0;
        // A known name takes at most a revision after it. With more parts it also fails the
        // numeric branch, which requires that no row matched, and ends as an unknown PHY.
        if (const PhyIdentity* row = find_phy_identity(parts[0]); row && parts.size() <= 2) {
            p.oui = row->oui;
            p.model = row->model;
            p.rev = row->rev;
            if (parts.size() == 2) {
                if (!parse_number(parts[1], 15, rev)) {
                    err = "phy " + item + ": the revision must be 0-15";
                    return false;
                }
                p.rev = static_cast<uint8_t>(rev);
            }
        } else if (!row && (parts.size() == 2 || parts.size() == 3) && parse_number(parts[0], 0xffffff, oui) &&
                   parse_number(parts[1], 0x3f, model) && (parts.size() == 2 || parse_number(parts[2], 15, rev))) {
            // The limits checked above (24, 6 and 4 bits) match the identifier register fields, so
            // these casts lose nothing. Without a third part rev keeps its initial 0.
            p.oui = static_cast<uint32_t>(oui);
            p.model = static_cast<uint8_t>(model);
            p.rev = static_cast<uint8_t>(rev);
        } else {
            err = "unknown phy '" + p.id + "' (a chip name such as ukphy, ac101, dm9102, bcm5401, or OUI/MODEL[/REV])";
            return false;
        }
        if (used[p.addr]) {
            err = "phy address " + std::to_string(p.addr) + " given twice";
            return false;
        }
        used[p.addr] = true;
        // After address 31 the default wraps to 0, which keeps the index into used within range.
        next_addr = p.addr + 1 > 31 ? 0 : p.addr + 1;
        out.push_back(p);
    }
    return true;
}

// ---- one PHY

MiiPhy::MiiPhy(Clock& clock, const PhyIdentity& id, const LinkPartner& partner, uint64_t aneg_ms)
    : clock_(clock), id_(id), partner_(partner), aneg_cycles_(aneg_ms * (Clock::kCpuHz / 1000)) {
    // The events carry this object's address, so a MiiPhy must stay where it was built; it is not
    // copyable, and MiiBus holds it by pointer.
    reset_ev_.fn = &MiiPhy::reset_done;
    reset_ev_.ctx = this;
    aneg_ev_.fn = &MiiPhy::aneg_done;
    aneg_ev_.ctx = this;
    // The cable is still absent and no hook is set here, so this fills the registers but starts no
    // negotiation and notifies nobody.
    power_on();
}

MiiPhy::~MiiPhy() {
    // An event left in the clock would later call into a destroyed object.
    clock_.cancel(reset_ev_);
    clock_.cancel(aneg_ev_);
}

namespace {
// Register 15 decides, and with it the 1000 speed default, registers 9 and 10, and whether a
// forced 1000 counts.
bool gigabit(const PhyIdentity& id) { return (id.extsr & (mii::kExtsr1000TFdx | mii::kExtsr1000THdx)) != 0; }
}  // namespace

// Puts registers and negotiation results at their defaults and drops the link. It leaves the
// timers and resetting_ alone: power_on and write deal with those, each in its own way.
void MiiPhy::soft_reset() {
    std::fill(std::begin(regs_), std::end(regs_), uint16_t(0));
    uint16_t bmcr = 0;
    // The control defaults follow the abilities: 0x3100 for a 10/100 chip (negotiation, 100, full
    // duplex), 0x1140 for a gigabit one and 0x1100 for a 10-only one.
    if (id_.bmsr & mii::kBmsrAnAble) bmcr |= mii::kBmcrAutoEn;
    if (gigabit(id_))
        bmcr |= mii::kBmcrSpeed1000;
    else if (id_.bmsr & (mii::kBmsr100TxFdx | mii::kBmsr100TxHdx | mii::kBmsr100T4))
        bmcr |= mii::kBmcrSpeed100;
    if (id_.bmsr & (mii::kBmsr100TxFdx | mii::kBmsr10TFdx)) bmcr |= mii::kBmcrFdx;
    regs_[mii::kBmcr] = bmcr;
    // Status bits 15-11 and advertisement bits 9-5 list the same technologies in the same order,
    // so a shift by 6 converts them: 0x7800 becomes 0x01e0, and the register reads 0x01e1.
    regs_[mii::kAnar] = static_cast<uint16_t>(((id_.bmsr & 0xf800) >> 6) | mii::kAnarCsma);
    if (gigabit(id_)) regs_[mii::k100t2cr] = mii::kGtcrAdvFd | mii::kGtcrAdvHd;
    // The Seeq 84220 comes out of every reset isolated; its driver writes
    // the bit clear until it stays clear.
    if (id_.oui == 0x00a07d && id_.model == 0x04) regs_[mii::kBmcr] |= mii::kBmcrIsolate;
    aneg_complete_ = false;
    t4_ = false;
    master_ = false;
    set_link_state(false, mbps_, fdx_);
}

void MiiPhy::power_on() {
    // A pending reset completion would restart the negotiation a second time, so both timers go
    // first. resetting_ has to be false before restart_link, which otherwise returns without
    // scheduling anything. The carrier is kept, since the cable does not depend on the board's
    // reset.
    clock_.cancel(reset_ev_);
    clock_.cancel(aneg_ev_);
    resetting_ = false;
    soft_reset();
    restart_link();
}

void MiiPhy::reset_done(void* ctx) {
    auto* p = static_cast<MiiPhy*>(ctx);
    p->resetting_ = false;
    p->restart_link();
    // The link was already down, so restart_link reports nothing by itself; this call lets the bus
    // look again now that the reset is over.
    p->changed();
}

bool MiiPhy::isolated() const { return (regs_[mii::kBmcr] & mii::kBmcrIsolate) != 0; }
bool MiiPhy::loopback() const { return (regs_[mii::kBmcr] & mii::kBmcrLoop) != 0 && !resetting_; }

bool MiiPhy::passes_frames() const {
    return link_ && !resetting_ && !(regs_[mii::kBmcr] & (mii::kBmcrIsolate | mii::kBmcrPowerDown | mii::kBmcrLoop));
}

void MiiPhy::set_carrier(bool up) {
    // A repeated report of the same state must not drop a working link or start a running
    // negotiation over.
    if (up == carrier_) return;
    carrier_ = up;
    restart_link();
}

// The one way into a new negotiation: it drops the link, clears what was learned of the partner
// and arms the timer that leads to resolve. Without a cable, or in reset, power-down or loopback,
// it stops after the clearing, and the link stays down until the event that ends that condition
// calls it again.
void MiiPhy::restart_link() {
    clock_.cancel(aneg_ev_);
    aneg_complete_ = false;
    regs_[mii::kAnlpar] = 0;
    regs_[mii::kAner] = 0;
    regs_[mii::k100t2sr] = 0;
    // Passing the present speed and duplex is a formality, as set_link_state ignores both for a
    // link that is down.
    set_link_state(false, mbps_, fdx_);
    const uint16_t bmcr = regs_[mii::kBmcr];
    if (!carrier_ || resetting_ || (bmcr & (mii::kBmcrPowerDown | mii::kBmcrLoop))) return;
    // A forced link needs no exchange of pages; it comes up as soon as the
    // receiver locks.
    const bool aneg = (bmcr & mii::kBmcrAutoEn) != 0;
    // A forced link waits one millisecond, or the negotiation time if that is shorter.
    clock_.schedule(aneg_ev_, clock_.now() + (aneg ? aneg_cycles_ : std::min<uint64_t>(aneg_cycles_, Clock::kCpuHz / 1000)));
}

void MiiPhy::aneg_done(void* ctx) { static_cast<MiiPhy*>(ctx)->resolve(); }

// Runs when the timer expires and settles the link from the registers as they are then, so an
// advertisement written during the wait still counts. Three cases follow: both sides negotiate,
// only this side does, or this side is forced.
void MiiPhy::resolve() {
    const uint16_t bmcr = regs_[mii::kBmcr];
    const uint16_t caps = id_.bmsr;
    // Our technology bits in the advertisement layout.
    const uint16_t able = static_cast<uint16_t>((caps & 0xf800) >> 6);
    const uint16_t p = partner_.ability;
    bool up = false;
    unsigned mbps = 10;
    bool fdx = false;
    t4_ = false;
    if (bmcr & mii::kBmcrAutoEn) {
        aneg_complete_ = true;
        if (partner_.aneg) {
            // The advertisement register can be written with technologies the chip lacks, so it is
            // also masked with able. 0x03e0 keeps the five technology bits and drops pause and
            // selector. A default 0x01e1 against a partner's 0x00a0 leaves 0x00a0, which the chain
            // below resolves to 100 half duplex.
            const uint16_t common = regs_[mii::kAnar] & able & p & 0x03e0;
            uint16_t gig = 0;
            if (gigabit(id_)) {
                const uint16_t gtcr = regs_[mii::k100t2cr];
                // In gig, bit 1 stands for full duplex and bit 0 for half.
                if ((gtcr & mii::kGtcrAdvFd) && (partner_.gig & mii::kGtsrLpFd)) gig |= 2;
                if ((gtcr & mii::kGtcrAdvHd) && (partner_.gig & mii::kGtsrLpHd)) gig |= 1;
            }
            up = true;
            // The order is the priority: the first technology both sides have wins, from 1000 full
            // down to 10 half. The empty branch for 10 half relies on the initial values of mbps
            // and fdx. With nothing in common the link stays down although negotiation counts as
            // complete.
            if (gig & 2) mbps = 1000, fdx = true;
            else if (gig & 1) mbps = 1000;
            else if (common & mii::kAnarTxFd) mbps = 100, fdx = true;
            else if (common & mii::kAnarT4) mbps = 100, t4_ = true;
            else if (common & mii::kAnarTx) mbps = 100;
            else if (common & mii::kAnar10Fd) fdx = true;
            else if (common & mii::kAnar10) {
            } else
                up = false;
            // Shows the partner's page as received: technology and pause bits plus acknowledge and
            // selector, so an ability of 0x01e1 reads 0x41e1.
            regs_[mii::kAnlpar] = static_cast<uint16_t>((p & 0x0fe0) | mii::kAnarAck | mii::kAnarCsma);
            regs_[mii::kAner] = mii::kAnerLpAnAble | mii::kAnerPageRx;
            if (gigabit(id_)) {
                const uint16_t gtcr = regs_[mii::k100t2cr];
                // Master is reported only when the driver enabled manual configuration and chose
                // master; otherwise this side counts as slave.
                master_ = (gtcr & mii::kGtcrManual) && (gtcr & mii::kGtcrMaster);
                regs_[mii::k100t2sr] =
                    static_cast<uint16_t>((partner_.gig & (mii::kGtsrLpFd | mii::kGtsrLpHd)) | (master_ ? mii::kGtsrMaster : 0));
            }
        } else {
            // Parallel detection: the partner's one speed, half duplex; the
            // partner's page register shows the technology found.
            uint16_t tech = 0;
            if ((p & (mii::kAnarTx | mii::kAnarTxFd)) && (able & (mii::kAnarTx | mii::kAnarTxFd)))
                tech = mii::kAnarTx, mbps = 100;
            else if ((p & mii::kAnarT4) && (able & mii::kAnarT4))
                tech = mii::kAnarT4, mbps = 100, t4_ = true;
            else if ((p & (mii::kAnar10 | mii::kAnar10Fd)) && (able & (mii::kAnar10 | mii::kAnar10Fd)))
                tech = mii::kAnar10, mbps = 10;
            // Finding no shared technology leaves the link down. Register 6 keeps the 0 from
            // restart_link, which tells a driver that the partner does not negotiate.
            up = tech != 0;
            regs_[mii::kAnlpar] = tech;
        }
    } else {
        // Forced: the partner hears our speed, negotiating or not.
        mbps = (bmcr & mii::kBmcrSpeed1000) && gigabit(id_) ? 1000 : (bmcr & mii::kBmcrSpeed100) ? 100 : 10;
        // Duplex comes from our own control bit alone; the partner's is not compared, so a
        // mismatch still gives a link.
        fdx = (bmcr & mii::kBmcrFdx) != 0;
        const bool partner_can = mbps == 1000  ? (partner_.gig & (mii::kGtsrLpFd | mii::kGtsrLpHd)) != 0
                                 : mbps == 100 ? (p & (mii::kAnarTx | mii::kAnarTxFd)) != 0
                                               : (p & (mii::kAnar10 | mii::kAnar10Fd)) != 0;
        // A 10-only chip forced to 100 stays down here. 1000 needs no test because the speed
        // choice above already required a gigabit chip.
        const bool we_can = mbps == 1000  ? true
                            : mbps == 100 ? (caps & (mii::kBmsr100TxFdx | mii::kBmsr100TxHdx)) != 0
                                          : (caps & (mii::kBmsr10TFdx | mii::kBmsr10THdx)) != 0;
        up = partner_can && we_can;
    }
    set_link_state(up, mbps, fdx);
}

void MiiPhy::set_link_state(bool up, unsigned mbps, bool fdx) {
    const bool was = link_;
    // Speed and duplex count as a change only while the link is up. A link that goes down keeps
    // its last values, so mbps_ and fdx_ mean something only together with link_.
    const bool differs = up != link_ || (up && (mbps != mbps_ || fdx != fdx_));
    link_ = up;
    if (up) {
        mbps_ = mbps;
        fdx_ = fdx;
    }
    // Only the drop is recorded; coming up leaves the latch alone. It is read() that raises it, so
    // the first status read after link-up still shows the link down and the second shows it up.
    if (was && !up) link_latch_ = false;
    if (differs) changed();
}

void MiiPhy::changed() {
    if (hook_) hook_(hook_ctx_);
}

// Builds the chip's own status register from the live link, so a driver's write to that register
// is stored but never read back. Other vendor registers fall through to their stored value. The
// caller passes only 16-31.
uint16_t MiiPhy::vendor_reg(unsigned reg) const {
    const bool up = link_;
    const bool f = up && fdx_;
    // Speed is 0 while the link is down, so speed tests also test the link. Layouts without a link
    // bit, such as register 18 of Reg18Ac, read 0 both for no link and for 10 half duplex.
    const unsigned s = up ? mbps_ : 0;
    const bool c = aneg_complete_;
    switch (id_.vendor) {
    case V::None:
    case V::Reg17Tl: break;
    case V::Reg18Ac:
        if (reg == 18) return static_cast<uint16_t>((s == 100 ? 0x0400 : 0) | (f ? 0x0800 : 0));
        break;
    case V::Reg24Amh:
        if (reg == 24) return static_cast<uint16_t>((up ? 0x0008 : 0) | (s == 100 ? 0x0001 : 0) | (f ? 0x0004 : 0));
        break;
    case V::Reg24Bmt:
        if (reg == 24) return static_cast<uint16_t>((s == 100 ? 0x0002 : 0) | (f ? 0x0001 : 0));
        break;
    case V::Reg17Dm:
        if (reg == 17)
            return !up ? 0 : s == 100 ? (f ? 0x8000 : 0x4000) : (f ? 0x2000 : 0x1000);
        break;
    case V::Reg17Glxt:
        if (reg == 17)
            return static_cast<uint16_t>((up ? 0x0400 : 0) | (c ? 0x0080 : 0) |
                                         (s == 1000 ? 0xc000 : s == 100 ? 0x8000 : 0) | (f ? 0x0200 : 0));
        break;
    case V::Reg17Gphy:
        if (reg == 17)
            return static_cast<uint16_t>((up ? 0x0004 : 0) | (s == 1000 ? 0x10 : s == 100 ? 0x08 : 0) | (f ? 0x0002 : 0));
        break;
    case V::Reg17Ics:
        if (reg == 17)
            return static_cast<uint16_t>((up ? 0x0001 : 0) | (c ? 0x0010 : 0) | (s == 100 ? 0x8000 : 0) |
                                         (f ? 0x4000 : 0));
        break;
    case V::Reg16In:
        if (reg == 16) return static_cast<uint16_t>((s == 100 ? (t4_ ? 0x0004 : 0x0002) : 0) | (f ? 0x0001 : 0));
        break;
    case V::Reg16Io:
        if (reg == 16) return static_cast<uint16_t>((s == 100 ? 0x0002 : 0) | (f ? 0x0001 : 0));
        break;
    case V::Reg16Nsr:
        if (reg == 16) return static_cast<uint16_t>((up ? 0x0001 : 0) | (s == 10 ? 0x0002 : 0) | (f ? 0x0004 : 0));
        break;
    case V::Reg31Qs:
        if (reg == 31) {
            if (!up) return 0;
            // T4 is tested before plain 100 because a T4 link also has speed 100. 100 full gives
            // mode 6, which reads as 0x18.
            const unsigned mode = t4_ ? 4 : s == 100 ? (f ? 6 : 2) : (f ? 5 : 1);
            return static_cast<uint16_t>(mode << 2);
        }
        break;
    case V::Reg18Sq:
        if (reg == 18) return static_cast<uint16_t>((s == 100 ? 0x0080 : 0) | (f ? 0x0040 : 0));
        break;
    case V::Reg20Lxt:
        if (reg == 20) return static_cast<uint16_t>((up ? 0x2000 : 0) | (s == 100 ? 0x0800 : 0) | (f ? 0x1000 : 0));
        break;
    case V::Reg17Mak:
        if (reg == 17)
            return static_cast<uint16_t>((up ? 0x0c00 : 0) | (s == 1000 ? 0x8000 : s == 100 ? 0x4000 : 0) |
                                         (f ? 0x2000 : 0));
        break;
    case V::Reg25Ns:
        if (reg == 25) return s == 10 ? 0x0040 : 0;
        break;
    case V::Reg25Brg:
        if (reg == 25) {
            if (!up) return 0;
            // Same order as above for T4. 1000 full gives code 7, read as 0x0700, and 10 half
            // gives code 1, read as 0x0100.
            const unsigned code = s == 1000 ? (f ? 7 : 6) : t4_ ? 4 : s == 100 ? (f ? 5 : 3) : (f ? 2 : 1);
            return static_cast<uint16_t>(code << 8);
        }
        break;
    }
    return regs_[reg];
}

// Assembles each value on demand; the reset, completion and link bits live in members and not in
// regs_. The register number is taken modulo 32, and registers below 16 that are not modelled read
// 0.
uint16_t MiiPhy::peek(unsigned reg) const {
    reg &= 31;
    switch (reg) {
    case mii::kBmcr: return static_cast<uint16_t>(regs_[mii::kBmcr] | (resetting_ ? mii::kBmcrReset : 0));
    case mii::kBmsr: {
        uint16_t v = id_.bmsr;
        // Completion disappears as soon as the driver turns negotiation off, even if an earlier
        // one had finished.
        if (aneg_complete_ && (regs_[mii::kBmcr] & mii::kBmcrAutoEn)) v |= mii::kBmsrAcomp;
        if (link_latch_) v |= mii::kBmsrLink;
        return v;
    }
    case mii::kPhyId1: return mii::id1(id_.oui);
    case mii::kPhyId2: return mii::id2(id_.oui, id_.model, id_.rev);
    case mii::kAnar:
    case mii::kAnlpar:
    case mii::kAner: return regs_[reg];
    case mii::k100t2cr:
    case mii::k100t2sr: return gigabit(id_) ? regs_[reg] : 0;
    case mii::kExtsr: return id_.extsr;
    default: return reg >= 16 ? vendor_reg(reg) : 0;
    }
}

uint16_t MiiPhy::read(unsigned reg) {
    const uint16_t v = peek(reg);
    // Latched low: a drop shows once, then the current state.
    if ((reg & 31) == mii::kBmsr) link_latch_ = link_;
    return v;
}

// Handles control, advertisement, gigabit control and vendor registers; writes to the other
// standard registers are ignored.
void MiiPhy::write(unsigned reg, uint16_t value) {
    reg &= 31;
    if (resetting_) return;  // busy until the reset is done
    switch (reg) {
    case mii::kBmcr: {
        if (value & mii::kBmcrReset) {
            // The other bits written along with the reset bit are lost, since soft_reset loads the
            // defaults. A negotiation timer still running must be cancelled below, or resolve
            // would bring the link up in mid-reset.
            soft_reset();
            resetting_ = true;
            clock_.cancel(aneg_ev_);
            clock_.schedule(reset_ev_, clock_.now() + Clock::us_to_cycles(kResetUs));
            changed();
            return;
        }
        const uint16_t old = regs_[mii::kBmcr];
        // Reset and restart clear themselves, so they are never stored and never read back from
        // here. The store comes before restart_link and changed, both of which look at the new
        // value.
        regs_[mii::kBmcr] = static_cast<uint16_t>(value & ~(mii::kBmcrReset | mii::kBmcrStartNeg));
        const uint16_t relink = mii::kBmcrLoop | mii::kBmcrSpeed100 | mii::kBmcrAutoEn | mii::kBmcrPowerDown |
                                mii::kBmcrFdx | mii::kBmcrSpeed1000;
        // Isolate is not among the relink bits, because it detaches the PHY without touching the
        // link. The restart bit drops and renews a forced link too.
        if ((value & mii::kBmcrStartNeg) || ((old ^ value) & relink))
            restart_link();
        // Needed besides restart_link, which notifies only when a link goes down: entering
        // loopback with no link would otherwise not reach the port.
        if ((old ^ value) & (mii::kBmcrIsolate | mii::kBmcrLoop | mii::kBmcrPowerDown)) changed();
        return;
    }
    // Bits 15, 14 and 12 cannot be set by the driver. A new advertisement does not restart
    // anything; it takes effect when a negotiation next resolves.
    case mii::kAnar: regs_[reg] = static_cast<uint16_t>(value & 0x2fff); return;
    case mii::k100t2cr:
        if (gigabit(id_)) regs_[reg] = value;
        return;
    default:
        if (reg >= 16) regs_[reg] = value;
        return;
    }
}

// ---- the bus

MiiBus::MiiBus(Clock& clock, const NicSpec& spec) : clock_(clock) {
    // add refuses an address that is taken or out of range, so of two entries with one address the
    // first stays.
    for (const NicPhySpec& p : spec.phys) add(p.addr, phy_identity_of(p), spec.partner, spec.aneg_ms);
}

// The PHYs are built before port_ is set, so their construction does not touch the port. The
// carrier may have been up before the listener was registered, so it is read once by hand, and the
// last call gives the port its initial state even though no PHY has changed.
MiiBus::MiiBus(Clock& clock, NetPort& port) : MiiBus(clock, port.spec()) {
    port_ = &port;
    port.add_carrier_listener(&MiiBus::carrier_event, this);
    set_carrier(port.carrier());
    update_port();
}

MiiBus::~MiiBus() = default;

bool MiiBus::add(unsigned addr, const PhyIdentity& id, const LinkPartner& partner, uint64_t aneg_ms) {
    if (addr >= 32 || phys_[addr]) return false;
    // A new PHY starts without a carrier and does not negotiate until set_carrier reports one.
    phys_[addr] = std::make_unique<MiiPhy>(clock_, id, partner, aneg_ms);
    phys_[addr]->set_change_hook(&MiiBus::phy_changed, this);
    return true;
}

bool MiiBus::move(unsigned from, unsigned to) {
    if (from >= 32 || to >= 32 || !phys_[from] || phys_[to]) return false;
    // Only the owning pointer moves. The PHY itself stays in place, so its pending timers,
    // registers and link carry on under the new address. Moving to the same address fails, as it
    // is occupied.
    phys_[to] = std::move(phys_[from]);
    return true;
}

// A successful read has the PHY's side effects, including the link latch. On false, value is left
// as it was.
bool MiiBus::read(unsigned addr, unsigned reg, uint16_t& value) {
    MiiPhy* p = phy(addr);
    if (!p) return false;
    value = p->read(reg);
    return true;
}

void MiiBus::write(unsigned addr, unsigned reg, uint16_t value) {
    if (MiiPhy* p = phy(addr)) p->write(reg, value);
}

void MiiBus::power_on() {
    for (auto& p : phys_)
        if (p) p->power_on();
    // A PHY whose link was already down reports nothing, yet its loopback or isolate bit may have
    // been cleared, so the port is refreshed here.
    update_port();
}

void MiiBus::set_carrier(bool up) {
    for (auto& p : phys_)
        if (p) p->set_carrier(up);
}

// The link state is not considered: a PHY at address 1 without a link still comes before one at
// address 2 that has it. Software chooses between them by isolating or powering down the others.
MiiPhy* MiiBus::active() const {
    for (const auto& p : phys_)
        if (p && !p->isolated() && !(p->peek(mii::kBmcr) & mii::kBmcrPowerDown)) return p.get();
    return nullptr;
}

void MiiBus::phy_changed(void* ctx) { static_cast<MiiBus*>(ctx)->update_port(); }

void MiiBus::carrier_event(void* ctx, bool up) { static_cast<MiiBus*>(ctx)->set_carrier(up); }

// Pushes the whole state again on each change of any PHY, active or not. With every PHY isolated
// or powered down the port gets no loopback and a link that is down, at a nominal 10.
void MiiBus::update_port() {
    if (!port_ || held_) return;
    bool any = false;
    for (const auto& p : phys_) any |= p != nullptr;
    // A card without PHYs drives the port itself.
    if (!any) return;
    const MiiPhy* a = active();
    port_->set_loopback(a && a->loopback());
    port_->set_link(a && a->passes_frames(), a ? a->speed_mbps() : 10, a && a->full_duplex());
}

// ---- MDIO

bool MdioSlave::mdio() const {
    // The host's level wins if both sides drive. With neither driving the line is high, which is
    // why a read without an answering PHY yields ones.
    if (host_drives_) return host_data_;
    if (phy_drives_) return phy_data_;
    return true;
}

// Leaves the pin levels alone, so the next set_pins compares with the real clock level and sees no
// false edge.
void MdioSlave::reset() {
    state_ = State::Preamble;
    ones_ = 0;
    bits_ = 0;
    phy_drives_ = false;
    phy_data_ = true;
    note_vcd();
}

void MdioSlave::set_pins(bool mdc, bool host_drives, bool host_data) {
    // The old clock level has to be compared before it is overwritten. Data is updated before the
    // sampling, so a level set in the same call as the rising clock is the one sampled.
    const bool rising = mdc && !mdc_;
    mdc_ = mdc;
    host_drives_ = host_drives;
    host_data_ = host_data;
    // The line is sampled before the PHY moves its output on this edge; the dump follows
    // afterwards so that it shows the new output.
    if (rising) rising_edge(mdio());
    note_vcd();
}

void MdioSlave::note_vcd() {
    if (!vcd_ || !clock_) return;
    vcd_->set(VcdWriter::kMdc, mdc_, clock_->now());
    // The PHY's output follows the clock edge that moves it by its
    // clock-to-output delay; in the dump it must come after the edge, or a
    // decoder samples the next bit at that edge.
    const bool phy_moved = !host_drives_ && mdc_;
    vcd_->set(VcdWriter::kMdio, mdio(), clock_->now() + (phy_moved ? Clock::ns_to_cycles(kPhyDelayNs) : 0));
}

// Advances the frame decoder by one clock. Each state counts its bits in bits_ and resets the
// counter for the next; any frame that ends or breaks off goes back to needing a full preamble.
void MdioSlave::rising_edge(bool bit) {
    auto restart = [&] {
        state_ = State::Preamble;
        ones_ = 0;
        phy_drives_ = false;
    };
    switch (state_) {
    case State::Preamble:
        // More than 32 ones are fine, and a released line counts as ones too. A 0 that comes early
        // starts the count over.
        if (bit) {
            ++ones_;
        } else if (ones_ >= 32) {
            state_ = State::Start;  // the start bits' 0
        } else {
            ones_ = 0;
        }
        return;
    case State::Start:
        if (!bit) return restart();
        state_ = State::Op;
        bits_ = 0;
        op_ = 0;
        return;
    case State::Op:
        op_ = (op_ << 1) | bit;
        if (++bits_ < 2) return;
        // 00 and 11 are no clause-22 operations.
        if (op_ != 1 && op_ != 2) return restart();
        state_ = State::Phy;
        bits_ = 0;
        phy_ = 0;
        return;
    case State::Phy:
        phy_ = (phy_ << 1) | bit;
        if (++bits_ < 5) return;
        state_ = State::Reg;
        bits_ = 0;
        reg_ = 0;
        return;
    case State::Reg:
        reg_ = (reg_ << 1) | bit;
        if (++bits_ < 5) return;
        // Operation 2 (binary 10) is a read, 1 (binary 01) a write. The address and register
        // fields are five bits each, so both are within 0-31.
        state_ = op_ == 2 ? State::TurnRead : State::TurnWrite;
        bits_ = 0;
        data_ = 0;
        return;
    case State::TurnRead: {
        // First turnaround bit: the host let go; an answering PHY drives
        // the second as 0 and then its data.
        uint16_t v = 0;
        // The register is read once, here, so all 16 bits come from one moment. If no PHY answers,
        // the frame is still clocked through with the line floating, which keeps the decoder in
        // step with the host.
        phy_drives_ = bus_.read(phy_, reg_, v);
        data_ = v;
        phy_data_ = false;
        state_ = State::Read;
        bits_ = 0;
        return;
    }
    case State::Read:
        // The edge after the turnaround bit puts out bit 15 and the fifteen after it bits 14 to 0.
        // One more edge lets the host sample bit 0 before the PHY releases the line, 18 edges in
        // all from the first turnaround bit.
        if (bits_ == 16) return restart();  // the host took the last bit
        phy_data_ = (data_ >> (15 - bits_)) & 1;
        ++bits_;
        return;
    case State::TurnWrite:
        // The two turnaround bits are skipped whatever their level.
        if (++bits_ < 2) return;
        state_ = State::Write;
        bits_ = 0;
        return;
    case State::Write:
        data_ = static_cast<uint16_t>((data_ << 1) | bit);
        if (++bits_ < 16) return;
        // The register changes only once all 16 bits have arrived, so a write broken off by reset
        // has no effect.
        bus_.write(phy_, reg_, data_);
        return restart();
    }
}

}  // namespace emu
