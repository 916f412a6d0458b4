// The clause-22 PHY model (negotiation against partners, the latched link
// bit, reset timing, isolate and loopback at the port, vendor status
// registers) and the MDIO slave bit by bit, with a pin dump decoded by
// sigrok-cli.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "dev/net/mii_phy.h"
#include "dev/net/vcd_writer.h"

namespace emu {
namespace {

void run_until(Clock& clock, uint64_t t) {
    while (clock.next_deadline() <= t) {
        clock.advance_to(clock.next_deadline());
        clock.run_due();
    }
    clock.advance_to(t);
}

constexpr uint64_t kMs = Clock::kCpuHz / 1000;

LinkPartner partner(const char* text, bool aneg = true) {
    LinkPartner p;
    std::string err;
    EXPECT_TRUE(parse_link_partner(text, p, err)) << err;
    p.aneg = aneg;
    return p;
}

TEST(MiiIds, IdentifierRegistersAndOui) {
    EXPECT_EQ(mii::id1(0x0010a9), 0x0022);
    EXPECT_EQ(mii::id2(0x0010a9, 0x21, 1), 0x5611);
    EXPECT_EQ(mii::oui_of(0x0022, 0x5611), 0x0010a9u);
    std::set<std::string> names;
    for (const PhyIdentity& id : phy_identities()) {
        EXPECT_TRUE(names.insert(id.name).second) << id.name << " twice";
        EXPECT_EQ(mii::oui_of(mii::id1(id.oui), mii::id2(id.oui, id.model, id.rev)), id.oui) << id.name;
        EXPECT_EQ((mii::id2(id.oui, id.model, id.rev) >> 4) & 0x3f, id.model) << id.name;
        // Gigabit chips say they have an extended status register.
        EXPECT_EQ((id.bmsr & mii::kBmsrExtStat) != 0, id.extsr != 0) << id.name;
    }
    EXPECT_EQ(std::string(phy_identities()[0].name), "ukphy");
}

struct Phy {
    Clock clock;
    MiiPhy phy;
    explicit Phy(const char* name, LinkPartner p = LinkPartner{}, uint64_t aneg_ms = 50)
        : phy(clock, *find_phy_identity(name), p, aneg_ms) {}
    void cable_and_wait(uint64_t ms = 60) {
        phy.set_carrier(true);
        run_until(clock, clock.now() + ms * kMs);
    }
    uint16_t bmsr_twice() { return static_cast<uint16_t>(phy.read(1) | phy.read(1)); }
};

TEST(MiiPhy, NegotiatesAgainstPartners) {
    struct Case {
        const char* phy;
        const char* partner;
        bool partner_aneg;
        uint16_t anar;  // written before a restart; 0: the reset default
        bool link;
        unsigned mbps;
        bool fdx;
        uint16_t anlpar, aner;
    };
    const Case cases[] = {
        {"ukphy", "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX", true, 0, true, 100, true, 0x41e1, 0x3},
        {"ukphy", "10baseT", true, 0, true, 10, false, 0x4021, 0x3},
        {"ukphy", "10baseT-FDX+100baseTX", true, 0, true, 100, false, 0x40c1, 0x3},
        {"ukphy", "100baseT4+100baseTX", true, 0, true, 100, false, 0x4281, 0x3},
        {"ukphy", "100baseTX-FDX+pause", true, 0, true, 100, true, 0x4501, 0x3},
        // We offer only 10 Mb/s.
        {"ukphy", "10baseT+10baseT-FDX+100baseTX+100baseTX-FDX", true, 0x0061, true, 10, true, 0x41e1, 0x3},
        // Nothing in common: negotiation ends without a link.
        {"ukphy", "1000baseT-FDX", true, 0, false, 0, false, 0x4001, 0x3},
        {"ukphy", "100baseTX-FDX", true, 0x0021, false, 0, false, 0x4101, 0x3},
        // The partner does not negotiate: its speed, half duplex, and the
        // technology found in the partner's register.
        {"ukphy", "100baseTX-FDX", false, 0, true, 100, false, 0x0080, 0x0},
        {"ukphy", "10baseT-FDX", false, 0, true, 10, false, 0x0020, 0x0},
        {"ukphy", "1000baseT-FDX", false, 0, false, 0, false, 0x0000, 0x0},
        {"am79c901", "100baseTX+10baseT", true, 0, true, 10, false, 0x40a1, 0x3},
        {"am79c901", "100baseTX", false, 0, false, 0, false, 0x0000, 0x0},
        {"bcm5401", "10baseT+100baseTX-FDX+1000baseT+1000baseT-FDX", true, 0, true, 1000, true, 0x4121, 0x3},
        {"bcm5401", "1000baseT", true, 0, true, 1000, false, 0x4001, 0x3},
        {"bcm5401", "100baseTX+1000baseT-FDX", false, 0, true, 100, false, 0x0080, 0x0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.phy) + " against " + c.partner + (c.partner_aneg ? "" : " (not negotiating)"));
        Phy p(c.phy, partner(c.partner, c.partner_aneg));
        if (c.anar) {
            p.phy.write(mii::kAnar, c.anar);
            p.phy.write(mii::kBmcr, mii::kBmcrAutoEn | mii::kBmcrStartNeg);
        }
        p.cable_and_wait();
        EXPECT_EQ(p.phy.link(), c.link);
        if (c.link) {
            EXPECT_EQ(p.phy.speed_mbps(), c.mbps);
            EXPECT_EQ(p.phy.full_duplex(), c.fdx);
        }
        EXPECT_EQ(p.phy.read(mii::kAnlpar), c.anlpar);
        EXPECT_EQ(p.phy.read(mii::kAner), c.aner);
        EXPECT_EQ(p.bmsr_twice() & (mii::kBmsrLink | mii::kBmsrAcomp),
                  mii::kBmsrAcomp | (c.link ? mii::kBmsrLink : 0));
    }
}

TEST(MiiPhy, GigabitStatusAndForcedModes) {
    Phy g("bcm5701", partner("100baseTX-FDX+1000baseT+1000baseT-FDX"));
    g.cable_and_wait();
    EXPECT_EQ(g.phy.read(mii::k100t2sr), mii::kGtsrLpFd | mii::kGtsrLpHd);
    EXPECT_EQ(g.phy.read(mii::kExtsr), mii::kExtsr1000TFdx | mii::kExtsr1000THdx);
    // Manual master.
    g.phy.write(mii::k100t2cr, mii::kGtcrAdvFd | mii::kGtcrManual | mii::kGtcrMaster);
    g.phy.write(mii::kBmcr, mii::kBmcrAutoEn | mii::kBmcrStartNeg);
    EXPECT_FALSE(g.phy.link());  // renegotiating
    run_until(g.clock, g.clock.now() + 60 * kMs);
    EXPECT_EQ(g.phy.read(mii::k100t2sr) & mii::kGtsrMaster, mii::kGtsrMaster);
    // A 10/100 PHY has no gigabit registers.
    Phy u("ukphy");
    u.phy.write(mii::k100t2cr, 0x0300);
    EXPECT_EQ(u.phy.read(mii::k100t2cr), 0);
    EXPECT_EQ(u.phy.read(mii::kExtsr), 0);

    struct Case {
        uint16_t bmcr;
        const char* partner;
        bool partner_aneg;
        bool link;
        unsigned mbps;
        bool fdx;
    };
    const Case cases[] = {
        {mii::kBmcrSpeed100 | mii::kBmcrFdx, "10baseT+100baseTX", true, true, 100, true},
        {mii::kBmcrSpeed100, "100baseTX-FDX", false, true, 100, false},
        {0, "10baseT", false, true, 10, false},
        {mii::kBmcrSpeed100, "10baseT+10baseT-FDX", true, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bmcr);
        Phy p("ukphy", partner(c.partner, c.partner_aneg));
        p.phy.write(mii::kBmcr, c.bmcr);
        p.cable_and_wait(2);  // a forced link needs no negotiation time
        EXPECT_EQ(p.phy.link(), c.link);
        if (c.link) {
            EXPECT_EQ(p.phy.speed_mbps(), c.mbps);
            EXPECT_EQ(p.phy.full_duplex(), c.fdx);
        }
        // No negotiation: no completion bit.
        EXPECT_EQ(p.bmsr_twice() & mii::kBmsrAcomp, 0);
    }
}

TEST(MiiPhy, NegotiationTakesAnegMs) {
    Phy p("ukphy", LinkPartner{}, 120);
    p.phy.set_carrier(true);
    run_until(p.clock, 120 * kMs - 1);
    EXPECT_FALSE(p.phy.link());
    EXPECT_EQ(p.bmsr_twice() & mii::kBmsrAcomp, 0);
    run_until(p.clock, 120 * kMs);
    EXPECT_TRUE(p.phy.link());
    // A restart drops the link for another aneg-ms.
    p.phy.write(mii::kBmcr, mii::kBmcrAutoEn | mii::kBmcrStartNeg);
    EXPECT_FALSE(p.phy.link());
    EXPECT_EQ(p.phy.read(mii::kBmcr) & mii::kBmcrStartNeg, 0);  // self-clearing
    run_until(p.clock, 240 * kMs);
    EXPECT_TRUE(p.phy.link());
}

TEST(MiiPhy, LinkBitIsLatchedLow) {
    Phy p("ukphy");
    // Up for the first time: the first read still shows the power-on low.
    p.cable_and_wait();
    ASSERT_TRUE(p.phy.link());
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, 0);
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, mii::kBmsrLink);
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, mii::kBmsrLink);
    // A drop and a return between two reads: the drop is seen once.
    p.phy.set_carrier(false);
    p.cable_and_wait();
    ASSERT_TRUE(p.phy.link());
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, 0);
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, mii::kBmsrLink);
    // Down and still down: low on every read.
    p.phy.set_carrier(false);
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, 0);
    EXPECT_EQ(p.phy.read(1) & mii::kBmsrLink, 0);
    // peek does not clear the latch.
    p.cable_and_wait();
    EXPECT_EQ(p.phy.peek(1) & mii::kBmsrLink, 0);
    EXPECT_EQ(p.phy.peek(1) & mii::kBmsrLink, 0);
}

TEST(MiiPhy, ResetTakesItsTimeAndRestoresDefaults) {
    Phy p("ukphy");
    p.cable_and_wait();
    const uint16_t bmcr0 = p.phy.read(mii::kBmcr), anar0 = p.phy.read(mii::kAnar);
    EXPECT_EQ(bmcr0, mii::kBmcrAutoEn | mii::kBmcrSpeed100 | mii::kBmcrFdx);
    EXPECT_EQ(anar0, 0x01e1);
    p.phy.write(mii::kAnar, 0x0021);
    p.phy.write(31, 0x1234);
    p.phy.write(mii::kBmcr, mii::kBmcrIsolate | mii::kBmcrLoop);
    const uint64_t t0 = p.clock.now();
    p.phy.write(mii::kBmcr, mii::kBmcrReset);
    EXPECT_FALSE(p.phy.link());
    run_until(p.clock, t0 + Clock::us_to_cycles(MiiPhy::kResetUs) - 1);
    EXPECT_EQ(p.phy.read(mii::kBmcr), mii::kBmcrReset | bmcr0);
    p.phy.write(mii::kAnar, 0x0041);  // ignored while resetting
    run_until(p.clock, t0 + Clock::us_to_cycles(MiiPhy::kResetUs));
    EXPECT_EQ(p.phy.read(mii::kBmcr), bmcr0);
    EXPECT_EQ(p.phy.read(mii::kAnar), anar0);
    EXPECT_EQ(p.phy.read(31), 0);
    // Negotiation starts again from the reset.
    EXPECT_FALSE(p.phy.link());
    run_until(p.clock, p.clock.now() + 50 * kMs);
    EXPECT_TRUE(p.phy.link());
    EXPECT_EQ(p.phy.speed_mbps(), 100u);
}

TEST(MiiPhy, Seeq84220ComesOutOfResetIsolated) {
    Phy p("seeq84220");
    EXPECT_TRUE(p.phy.isolated());
    p.phy.write(mii::kBmcr, mii::kBmcrAutoEn);
    EXPECT_FALSE(p.phy.isolated());
    p.cable_and_wait();
    EXPECT_TRUE(p.phy.passes_frames());
    p.phy.write(mii::kBmcr, mii::kBmcrReset);
    run_until(p.clock, p.clock.now() + Clock::us_to_cycles(MiiPhy::kResetUs));
    EXPECT_TRUE(p.phy.read(mii::kBmcr) & mii::kBmcrIsolate);
    // Its relatives do not.
    Phy q("seeq80220");
    EXPECT_FALSE(q.phy.isolated());
}

// A receiver for the port tests.
struct Sink : NetReceiver {
    unsigned frames = 0;
    void net_receive(const uint8_t*, size_t, uint32_t) override { ++frames; }
};

struct BusOnPort {
    Clock clock;
    NicSpec spec;
    std::unique_ptr<NetPort> port;
    std::unique_ptr<MiiBus> bus;
    Sink sink;
    explicit BusOnPort(const char* text) {
        std::string err;
        EXPECT_TRUE(parse_nic_spec(text, 0, spec, err)) << err;
        port = std::make_unique<NetPort>(spec, open_net_backend(spec.net, err), nullptr);
        port->attach(clock, sink);
        bus = std::make_unique<MiiBus>(clock, *port);
    }
    void wait_ms(uint64_t ms) { run_until(clock, clock.now() + ms * kMs); }
    // A frame out and back through the echo backend.
    unsigned echo_one() {
        const unsigned before = sink.frames;
        const uint8_t f[60] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02};
        port->send(f, sizeof f);
        wait_ms(1);
        return sink.frames - before;
    }
};

TEST(MiiBus, PortFollowsTheCarryingPhy) {
    BusOnPort b("t,net=echo,partner=10baseT+10baseT-FDX");
    EXPECT_FALSE(b.port->link_up());
    b.wait_ms(60);
    ASSERT_TRUE(b.port->link_up());
    EXPECT_EQ(b.port->speed_mbps(), 10u);
    EXPECT_TRUE(b.port->full_duplex());
    EXPECT_EQ(b.echo_one(), 1u);
    // Isolated: the link stays up on the wire, but no frame passes.
    MiiPhy* p = b.bus->phy(1);
    ASSERT_NE(p, nullptr);
    p->write(mii::kBmcr, static_cast<uint16_t>(p->read(mii::kBmcr) | mii::kBmcrIsolate));
    EXPECT_TRUE(p->link());
    EXPECT_FALSE(b.port->link_up());
    EXPECT_EQ(b.echo_one(), 0u);
    EXPECT_EQ(b.port->stats().tx_dropped, 1u);
    p->write(mii::kBmcr, static_cast<uint16_t>(p->read(mii::kBmcr) & ~mii::kBmcrIsolate));
    EXPECT_TRUE(b.port->link_up());
    EXPECT_EQ(b.echo_one(), 1u);
    // Loopback: frames come back from the PHY, none reach the wire.
    const uint64_t sent = b.port->stats().tx_frames;
    p->write(mii::kBmcr, mii::kBmcrLoop | mii::kBmcrFdx);
    EXPECT_FALSE(p->link());
    EXPECT_TRUE(b.port->loopback());
    EXPECT_EQ(b.echo_one(), 1u);
    EXPECT_EQ(b.port->stats().tx_frames, sent);
    // Power-down drops the link.
    p->write(mii::kBmcr, mii::kBmcrAutoEn | mii::kBmcrPowerDown);
    b.wait_ms(60);
    EXPECT_FALSE(p->link());
    EXPECT_FALSE(b.port->link_up());
    // The cable: the PHY hears the port's toggles.
    p->write(mii::kBmcr, mii::kBmcrAutoEn);
    b.wait_ms(60);
    EXPECT_TRUE(b.port->link_up());
}

TEST(MiiBus, CableTogglesReachThePhy) {
    BusOnPort b("t,net=echo,link=down,link-toggle=100:300,aneg-ms=20");
    b.wait_ms(90);
    EXPECT_FALSE(b.port->link_up());
    b.wait_ms(40);  // 130 ms: up at 100 + 20
    EXPECT_TRUE(b.port->link_up());
    b.wait_ms(171);  // 301 ms: the cable is gone
    EXPECT_FALSE(b.port->link_up());
    MiiPhy* p = b.bus->phy(1);
    EXPECT_EQ(p->read(1) & mii::kBmsrLink, 0);
    EXPECT_EQ(b.port->stats().link_changes, 2u);
}

TEST(MiiBus, SecondPhyCarriesWhenTheFirstIsIsolated) {
    BusOnPort b("t,net=echo,phy=ukphy@1+dm9102@2,partner=100baseTX");
    b.wait_ms(60);
    uint16_t v = 0;
    EXPECT_FALSE(b.bus->read(5, 1, v));
    ASSERT_TRUE(b.bus->read(2, mii::kPhyId1, v));
    EXPECT_EQ(v, mii::id1(0x000676));
    EXPECT_EQ(b.bus->active(), b.bus->phy(1));
    b.bus->write(1, mii::kBmcr, mii::kBmcrIsolate | mii::kBmcrAutoEn);
    EXPECT_EQ(b.bus->active(), b.bus->phy(2));
    EXPECT_TRUE(b.port->link_up());
    EXPECT_EQ(b.echo_one(), 1u);
    b.bus->write(2, mii::kBmcr, mii::kBmcrIsolate | mii::kBmcrAutoEn);
    EXPECT_EQ(b.bus->active(), nullptr);
    EXPECT_FALSE(b.port->link_up());
}

// Another transceiver holding the port (a coaxial port beside the PHY):
// the PHY isolated meanwhile does not take the link away; released, the
// port has the PHY's link again.
TEST(MiiBus, HeldPortIgnoresThePhysUntilReleased) {
    BusOnPort b("t,net=echo,partner=100baseTX-FDX");
    b.wait_ms(60);
    ASSERT_TRUE(b.port->link_up());
    MiiPhy* p = b.bus->phy(1);
    b.bus->hold_port(true);
    b.port->set_link(true, 10, false);
    p->write(mii::kBmcr, static_cast<uint16_t>(p->read(mii::kBmcr) | mii::kBmcrIsolate));
    EXPECT_TRUE(b.port->link_up());
    EXPECT_EQ(b.port->speed_mbps(), 10u);
    EXPECT_EQ(b.echo_one(), 1u);
    b.bus->hold_port(false);
    EXPECT_FALSE(b.port->link_up());
    p->write(mii::kBmcr, static_cast<uint16_t>(p->read(mii::kBmcr) & ~mii::kBmcrIsolate));
    EXPECT_TRUE(b.port->link_up());
    EXPECT_EQ(b.port->speed_mbps(), 100u);
}

// Each vendor chip's status register as its driver decodes it, for two
// links.
TEST(MiiPhy, VendorStatusRegistersFollowTheLink) {
    struct Case {
        const char* phy;
        unsigned reg;
        uint16_t mask;
        uint16_t at_100_fdx, at_10_hdx;
    };
    const Case cases[] = {
        {"ac101", 18, 0x0c00, 0x0c00, 0x0000},
        {"78q2120", 18, 0x0c00, 0x0c00, 0x0000},
        {"am79c901", 24, 0x000d, 0x0000, 0x0008},  // 10 Mb/s only: against 100 no link
        {"bcm5221", 24, 0x0003, 0x0003, 0x0000},
        {"dm9102", 17, 0xf000, 0x8000, 0x1000},
        {"lxt1000", 17, 0xc680, 0x8680, 0x0480},
        {"dp83865", 17, 0x001e, 0x000e, 0x0004},
        {"ics1890", 17, 0xc011, 0xc011, 0x0011},
        {"i82555", 16, 0x0007, 0x0003, 0x0000},
        {"i82553", 16, 0x0003, 0x0003, 0x0000},
        {"dp83843", 16, 0x0007, 0x0005, 0x0003},
        {"qs6612", 31, 0x001c, 0x0018, 0x0004},
        {"seeq80220", 18, 0x00c0, 0x00c0, 0x0000},
        {"lxt970", 20, 0x3800, 0x3800, 0x2000},
        {"88e1011", 17, 0xec00, 0x6c00, 0x0c00},
        {"dp83840", 25, 0x0040, 0x0000, 0x0040},
        {"bcm5401", 25, 0x0700, 0x0500, 0x0100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phy);
        Phy fast(c.phy, partner("100baseTX-FDX"));
        fast.cable_and_wait();
        EXPECT_EQ(fast.phy.read(c.reg) & c.mask, c.at_100_fdx);
        Phy slow(c.phy, partner("10baseT"));
        slow.cable_and_wait();
        EXPECT_EQ(slow.phy.read(c.reg) & c.mask, c.at_10_hdx);
    }
    // T4 where the chip tells it apart.
    Phy t4("i82555", partner("100baseT4"));
    t4.cable_and_wait();
    EXPECT_FALSE(t4.phy.link());  // the chip has no T4
    // Vendor registers without a status role keep what was written.
    Phy q("qs6612");
    q.phy.write(30, 0xbeef);
    EXPECT_EQ(q.phy.read(30), 0xbeef);
}

TEST(MiiPhy, RandomWritesKeepIdentityAndAbilities) {
    for (const char* name : {"ukphy", "bcm5401", "qs6612"}) {
        SCOPED_TRACE(name);
        Phy p(name);
        p.phy.set_carrier(true);
        const PhyIdentity& id = *find_phy_identity(name);
        uint32_t seed = 12345;
        auto rnd = [&] {
            seed = seed * 1103515245 + 12345;
            return seed >> 8;
        };
        for (int i = 0; i < 5000; ++i) {
            const unsigned reg = rnd() % 32;
            p.phy.write(reg, static_cast<uint16_t>(rnd()));
            if (rnd() % 4 == 0) run_until(p.clock, p.clock.now() + (rnd() % 100) * kMs / 10);
            if (rnd() % 64 == 0) p.phy.set_carrier(rnd() % 2);
            ASSERT_EQ(p.phy.read(mii::kPhyId1), mii::id1(id.oui));
            ASSERT_EQ(p.phy.read(mii::kPhyId2), mii::id2(id.oui, id.model, id.rev));
            ASSERT_EQ(p.phy.read(mii::kBmsr) & ~(mii::kBmsrLink | mii::kBmsrAcomp), id.bmsr);
            ASSERT_EQ(p.phy.read(mii::kExtsr), id.extsr);
            // A link only with the cable, never while powered down.
            if (p.phy.link()) {
                ASSERT_TRUE(p.phy.carrier());
                ASSERT_FALSE(p.phy.peek(mii::kBmcr) & mii::kBmcrPowerDown);
            }
        }
    }
}

// ---- MDIO

// Drives the slave's pins the way a bit-banging host does: data set with
// the clock low, the PHY sampling at the rising edge, 1 us a level.
struct MdioHost {
    Clock clock;
    MiiBus bus{clock, NicSpec{}};
    MdioSlave slave{bus};
    bool drive = true, data = true;

    void level(bool mdc) {
        slave.set_pins(mdc, drive, data);
        clock.advance(Clock::us_to_cycles(1));
        clock.run_due();
    }
    void pulse() {
        level(true);
        level(false);
    }
    // One bit as the host drives it.
    void bit(bool b) {
        drive = true;
        data = b;
        level(false);
        pulse();
    }
    void bits(uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    }
    void preamble(unsigned ones = 32) {
        for (unsigned i = 0; i < ones; ++i) bit(true);
    }
    // The read as the bit-bang routine does it: 0 when no PHY drove the
    // turnaround bit low.
    uint16_t read(unsigned phy, unsigned reg, bool* answered = nullptr) {
        preamble();
        bits(1, 2);
        bits(2, 2);
        bits(phy, 5);
        bits(reg, 5);
        drive = false;
        level(false);
        pulse();
        const bool fail = slave.mdio();
        pulse();
        uint16_t v = 0;
        for (unsigned i = 0; i < 16; ++i) {
            v = static_cast<uint16_t>(v << 1);
            if (!fail && slave.mdio()) v |= 1;
            pulse();
        }
        drive = true;
        level(false);
        if (answered) *answered = !fail;
        return fail ? 0 : v;
    }
    void write(unsigned phy, unsigned reg, uint16_t v, unsigned ones = 32) {
        preamble(ones);
        bits(1, 2);
        bits(1, 2);
        bits(phy, 5);
        bits(reg, 5);
        bits(2, 2);
        bits(v, 16);
        level(false);
    }
};

TEST(Mdio, ReadsAndWritesRegisters) {
    MdioHost h;
    ASSERT_TRUE(h.bus.add(1, *find_phy_identity("dm9102"), LinkPartner{}, 50));
    bool answered = false;
    EXPECT_EQ(h.read(1, mii::kPhyId1, &answered), mii::id1(0x000676));
    EXPECT_TRUE(answered);
    EXPECT_EQ(h.read(1, mii::kPhyId2), mii::id2(0x000676, 0x04, 0));
    h.write(1, mii::kAnar, 0x0061);
    EXPECT_EQ(h.bus.phy(1)->peek(mii::kAnar), 0x0061);
    EXPECT_EQ(h.read(1, mii::kAnar), 0x0061);
    // Back to back frames, and another address nobody answers.
    EXPECT_EQ(h.read(7, mii::kPhyId1, &answered), 0);
    EXPECT_FALSE(answered);
    h.drive = false;
    h.level(false);
    EXPECT_TRUE(h.slave.mdio());  // floats high
    EXPECT_EQ(h.read(1, mii::kAnar), 0x0061);
}

TEST(Mdio, BitStreamOfAWriteAndARead) {
    MdioHost h;
    ASSERT_TRUE(h.bus.add(1, *find_phy_identity("ukphy"), LinkPartner{}, 50));
    // Writing 0x1200 to register 0 of PHY 1, bit by bit: preamble, start
    // 01, write 01, address 00001, register 00000, turnaround 10, data.
    const char* stream = "11111111111111111111111111111111" "01" "01" "00001" "00000" "10" "0001001000000000";
    h.bus.phy(1)->write(mii::kBmcr, 0);  // negotiation off, so the write shows
    for (const char* c = stream; *c; ++c) h.bit(*c == '1');
    EXPECT_EQ(h.bus.phy(1)->peek(mii::kBmcr), mii::kBmcrAutoEn);  // restart self-clears

    // A read of register 2: the line after each clock from the turnaround
    // on is the PHY's 0 and then id1 from bit 15 down, then released.
    for (const char* c = "11111111111111111111111111111111" "01" "10" "00001" "00010"; *c; ++c) h.bit(*c == '1');
    h.drive = false;
    std::string line;
    for (unsigned i = 0; i < 18; ++i) {
        h.level(false);
        line += h.slave.mdio() ? '1' : '0';
        h.level(true);
    }
    h.level(false);
    line += h.slave.mdio() ? '1' : '0';
    // Before the first turnaround clock the line floats; then 0, the 16 bits
    // (id1 of ukphy is 0x0000... in bits), released after the last.
    std::string id1_bits;
    for (int b = 15; b >= 0; --b) id1_bits += ((mii::id1(0x00005e) >> b) & 1) ? '1' : '0';
    EXPECT_EQ(line, "1" "0" + id1_bits + "1");
}

TEST(Mdio, FramesNeedTheWholePreamble) {
    MdioHost h;
    ASSERT_TRUE(h.bus.add(1, *find_phy_identity("ukphy"), LinkPartner{}, 50));
    h.write(1, mii::kAnar, 0x0021, 31);
    EXPECT_EQ(h.bus.phy(1)->peek(mii::kAnar), 0x01e1);
    h.write(1, mii::kAnar, 0x0021, 40);  // more is fine
    EXPECT_EQ(h.bus.phy(1)->peek(mii::kAnar), 0x0021);
    // Operation codes 00 and 11 are not frames.
    h.preamble();
    h.bits(1, 2);
    h.bits(3, 2);
    h.bits(1, 5);
    h.bits(mii::kAnar, 5);
    h.bits(2, 2);
    h.bits(0x01e1, 16);
    EXPECT_EQ(h.bus.phy(1)->peek(mii::kAnar), 0x0021);
    // A controller reset mid-frame starts over.
    h.preamble();
    h.bits(1, 2);
    h.slave.reset();
    h.bits(1, 2);
    h.bits(1, 5);
    h.bits(mii::kAnar, 5);
    h.bits(2, 2);
    h.bits(0x0041, 16);
    EXPECT_EQ(h.bus.phy(1)->peek(mii::kAnar), 0x0021);
}

TEST(Mdio, RandomPinsThenAFrameAfterALongPreamble) {
    MdioHost h;
    ASSERT_TRUE(h.bus.add(1, *find_phy_identity("dm9102"), LinkPartner{}, 50));
    uint32_t seed = 99;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245 + 12345;
        h.drive = (seed >> 10) & 1;
        h.data = (seed >> 11) & 1;
        h.level((seed >> 12) & 1);
    }
    // Whatever frame the noise left open ends within 32 clocks.
    h.preamble(40);
    EXPECT_EQ(h.read(1, mii::kPhyId1), mii::id1(0x000676));
}

TEST(Mdio, PinDumpDecodedBySigrok) {
    bool have = std::system("command -v sigrok-cli >/dev/null 2>&1") == 0;
    ASSERT_TRUE(have) << "sigrok-cli is needed (tools/setup.sh installs it)";
    const std::string path = ::testing::TempDir() + "emunet-mdio-" + std::to_string(::getpid()) + ".vcd";
    {
        MdioHost h;
        std::string err;
        auto vcd = VcdWriter::open(path, err);
        ASSERT_TRUE(vcd) << err;
        h.slave.set_vcd(vcd.get(), &h.clock);
        ASSERT_TRUE(h.bus.add(1, *find_phy_identity("ac101"), LinkPartner{}, 50));
        h.level(false);
        EXPECT_EQ(h.read(1, mii::kPhyId2), 0x5610);
        h.write(1, mii::kAnar, 0x01e1);
        h.clock.advance(2 * Clock::kCpuHz);  // seconds of nothing between accesses
        h.read(3, mii::kBmsr);
        for (int i = 0; i < 4; ++i) h.level(false);
    }
    FILE* p = ::popen(("sigrok-cli -I vcd:compress=2000 -i " + path + " -P mdio:mdc=MDC:mdio=MDIO -A mdio=decode 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    EXPECT_NE(out.find("READ:  5610 PHYAD: 01 REGAD: 03\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WRITE: 01E1 PHYAD: 01 REGAD: 04\n"), std::string::npos) << out;
    // Nobody at 3: the line stayed high through the turnaround.
    EXPECT_NE(out.find("READ:  FFFF PHYAD: 03 REGAD: 01 ERROR"), std::string::npos) << out;
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace emu
