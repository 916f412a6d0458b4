// The EtherLink III Plug-and-Play front end on the host over a register
// fake: which logical devices it takes, the resources and interrupt it
// hands the chip core, and what is left when the core refuses the chip.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"

#include "dev/ic/elink3reg.h"
#include "dev/ic/elink3var.h"
#include "dev/isa/if_ep_isapnpvar.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "dev/mii/miivar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_media.h"
#include "net/pfil.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/rnd.h"
#include "sys/spl.h"

namespace {

// Just enough of the chip for its attach: the bank, the EEPROM (ready at
// once, the address high byte first) and the threshold read-back.
struct FakeCard {
    // Makes f_map return EBUSY without setting a handle, as if the ports were already taken.
    bool map_fails = false;
    bus_addr_t mapped = 0;
    int bank = 0;
    // Served for EP_B5_TX_SPACE_THRESH while bank 5 is selected. With 0x7ff the core accepts the
    // chip; the refusal test puts 0x0123 here instead.
    uint16_t thresh_readback = 0x7ff;
    uint16_t rom_data = 0;
    std::map<int, uint16_t> regs;  // bank << 8 | offset
};
// The bus callbacks ignore their cookie argument, so they reach the current card through this
// pointer. SetUp must point it at the rig's card before the driver touches a register.
FakeCard* card;

// The handle is simply the mapped address, which lets a test compare sc->sh with the recorded
// address.
int f_map(void*, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    if (card->map_fails) return EBUSY;
    card->mapped = a;
    *hp = a;
    return 0;
}
void f_unmap(void*, bus_space_handle_t, bus_size_t) {}
uint8_t f_r1(void*, bus_space_handle_t, bus_size_t) { return 0; }
// The order of the checks matters: the status register answers in any bank, and so does the
// PNP5051 EEPROM data port, while the other two special registers exist only in their own bank.
// What is left comes from regs and reads 0 if absent.
uint16_t f_r2(void*, bus_space_handle_t, bus_size_t o) {
    // The current bank sits in the top three bits, so bank 5 reads back as 0xa000. The other
    // status bits stay 0.
    if (o == EP_STATUS) return static_cast<uint16_t>(card->bank << 13);
    if (o == EP_PNP5051_ROM_DATA || (card->bank == 0 && o == EP_B0_ROM_DATA)) return card->rom_data;
    if (card->bank == 5 && o == EP_B5_TX_SPACE_THRESH) return card->thresh_readback;
    auto it = card->regs.find(card->bank << 8 | static_cast<int>(o));
    return it != card->regs.end() ? it->second : 0;
}
uint32_t f_r4(void*, bus_space_handle_t, bus_size_t) { return 0; }
void f_w1(void*, bus_space_handle_t, bus_size_t, uint8_t) {}
void f_w2(void*, bus_space_handle_t, bus_size_t o, uint16_t v) {
    // The top five bits of a command word are the opcode and the low three bits the bank, so this
    // follows each window switch the driver makes. Other commands have no effect on the fake.
    if (o == EP_COMMAND && (v & 0xf800) == EP_CMD_BANK) card->bank = v & 7;
    if (o == EP_PNP5051_ROM_CMD || (card->bank == 0 && o == EP_B0_ROM_CMD)) {
        // The low six bits select the EEPROM word. Words 0 to 2 are 0x0000, 0x5e00 and 0x5301,
        // which the attach message shows as 00:00:5e:00:53:01; higher words read 0.
        const int w = v & 0x3f;
        static const uint16_t rom[3] = {0x0000, 0x5e00, 0x5301};
        card->rom_data = w < 3 ? rom[w] : 0;
    }
}
void f_w4(void*, bus_space_handle_t, bus_size_t, uint32_t) {}

using host::capture_cons;

struct isapnp_attach_info info_for(const char* logical, const char* compat, uint8_t irq_flags) {
    struct isapnp_attach_info ipa = {};
    strcpy(ipa.ipi_devident, "3Com EtherLink III");
    strcpy(ipa.ipi_devlogic, logical);
    strcpy(ipa.ipi_devcompat, compat);
    strcpy(ipa.ipi_devstring, "Ethernet");
    ipa.ipi_nio = 1;
    ipa.ipi_io[0].minbase = 0x300;
    ipa.ipi_io[0].maxbase = 0x3e0;
    ipa.ipi_io[0].align = 0x20;
    ipa.ipi_io[0].length = 0x20;
    ipa.ipi_nirq = 1;
    // Bits 3, 5, 7, 9, 10, 11, 12 and 15 are set. The tests rely on the lowest free one being
    // chosen: with 0x28 marked busy, 3 and 5 are out and 7 is taken.
    ipa.ipi_irq[0].bits = 0x9ea8;
    ipa.ipi_irq[0].flags = irq_flags;
    ipa.ipi_ic = &host_isa_chipset;
    return ipa;
}

TEST(ep_isapnp_match, takes_the_listed_logical_and_compatible_ids) {
    struct Case {
        const char* logical;
        const char* compat;
        int pri;
    };
    // SVK5090 is taken only through its compatible id PNP80F8, and the same id in the logical
    // field is refused, so the two fields are not interchangeable. TCM5092 shows that the TCM509x
    // names are matched one by one and not by prefix.
    const Case cases[] = {{"TCM5051", "", 1}, {"TCM5090", "", 1}, {"TCM5091", "", 1}, {"TCM5094", "", 1},
                          {"TCM5095", "", 1}, {"TCM5098", "", 1}, {"FAR0002", "", 1}, {"SVK5090", "PNP80F8", 1},
                          {"TCM5092", "", 0}, {"SVK5090", "PNP80F7", 0}, {"PNP80F8", "", 0}};
    for (const Case& c : cases) {
        struct isapnp_attach_info ipa = info_for(c.logical, c.compat, ISAPNP_IRQTYPE_EDGE_PLUS);
        EXPECT_EQ(ep_isapnp_match(nullptr, nullptr, &ipa), c.pri) << c.logical << " " << c.compat;
    }
}

// Builds one fake card, bus tag and device for each test and calls the attach routine directly,
// without the autoconfiguration search.
class ep_isapnp_rig : public ::testing::Test {
protected:
    FakeCard fake;
    struct bus_space tag {};
    device_t dev = nullptr;
    struct ep_ctrl_state* sc = nullptr;
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = cn_tab;
        cn_tab = &capture_cons;
        (void)host::console_take();
        card = &fake;
        tag.bs_map = f_map;
        tag.bs_unmap = f_unmap;
        tag.bs_r_1 = f_r1;
        tag.bs_r_2 = f_r2;
        tag.bs_r_4 = f_r4;
        tag.bs_w_1 = f_w1;
        tag.bs_w_2 = f_w2;
        tag.bs_w_4 = f_w4;
        dev = new_device("ep0", ep_isapnp_ca.ca_devsize);
        sc = static_cast<struct ep_ctrl_state*>(dev->dv_private);
        // Cleared for each rig, so the establish count and the disestablished handle describe one
        // attach alone.
        host::isa_calls = {};
        host::isa_accept = true;
        host_isa_busy_irqs = 0;
    }
    void attach(struct isapnp_attach_info& ipa) {
        ipa.ipi_iot = &tag;
        ipa.ipi_memt = &tag;
        ep_isapnp_attach(nullptr, dev, &ipa);
    }
    void TearDown() override {
        struct ifnet* ifp = &sc->ec.ec_if;
        // The interface has a link-level address only when the core finished its attach. After a
        // refused or failed attach there is nothing registered, and the detach calls below must
        // not run.
        if (ifp->if_sadl != nullptr) {
            pmf_device_deregister(dev);
            rnd_detach_source(&sc->rnd_source);
            ether_ifdetach(ifp);
            if_detach(ifp);
            if (sc->ep_flags & EP_FLAGS_MII) mii_detach(&sc->mii, MII_PHY_ANY, MII_OFFSET_ANY);
            ifmedia_removeall(&sc->mii.media);
            callout_destroy(&sc->mbuf_fill_ch);
            callout_destroy(&sc->tick_ch);
        }
        cn_tab = saved_cn_tab;
        // Comes after the callouts are destroyed and the interface is detached, since both live
        // inside this state.
        free(sc);
        free(dev);
    }
};

TEST_F(ep_isapnp_rig, hands_the_core_its_ports_interrupt_type_and_chipset) {
    struct Case {
        const char* logical;
        uint8_t irq_flags;
        int busy_irqs;
        uint16_t chipset;
        int type;
        int irq;
    };
    const Case cases[] = {
        {"TCM5090", ISAPNP_IRQTYPE_EDGE_PLUS, 0, EP_CHIP_ISA, IST_EDGE, 3},
        {"TCM5051", ISAPNP_IRQTYPE_LEVEL_MINUS, 0x8, EP_CHIP_PNP5051, IST_LEVEL, 5},
        {"TCM5098", ISAPNP_IRQTYPE_LEVEL_PLUS, 0x28, EP_CHIP_ISA, IST_LEVEL, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logical);
        // Each case needs an unused device, so the rig is rebuilt by hand. The first pass drops
        // the one the framework set up, and the framework's own TearDown releases the last.
        TearDown();
        fake = FakeCard{};
        SetUp();
        // Must follow SetUp, which clears the busy mask.
        host_isa_busy_irqs = c.busy_irqs;
        struct isapnp_attach_info ipa = info_for(c.logical, "", c.irq_flags);
        attach(ipa);
        const std::string out = host::console_take();
        EXPECT_NE(out.find("ep0: 3Com EtherLink III Ethernet\n"), std::string::npos) << out;
        EXPECT_NE(out.find("ep0: address 00:00:5e:00:53:01"), std::string::npos) << out;
        EXPECT_EQ(host::isa_calls.establishes, 1);
        EXPECT_EQ(host::isa_calls.irq, c.irq);
        EXPECT_EQ(host::isa_calls.type, c.type);
        EXPECT_EQ(host::isa_calls.level, SPL_VM);
        EXPECT_EQ(host::isa_calls.disestablished, nullptr);
        // The host chipset hands out the address of its call record as the interrupt handle, so
        // this proves the driver kept what it was given.
        EXPECT_EQ(sc->ih, &host::isa_calls);
        EXPECT_EQ(sc->st, &tag);
        EXPECT_EQ(sc->sh, fake.mapped);
        EXPECT_EQ(fake.mapped, 0x300u);
        EXPECT_EQ(sc->bustype, EP_BUS_ISA);
        EXPECT_EQ(sc->ep_chipset, c.chipset);
        // Of the three cases only the PNP5051 chip runs with an MII, which also decides whether
        // TearDown detaches PHYs.
        EXPECT_EQ((sc->ep_flags & EP_FLAGS_MII) != 0, c.chipset == EP_CHIP_PNP5051);
        EXPECT_TRUE(sc->enabled);
        EXPECT_NE(sc->ec.ec_if.if_sadl, nullptr);
    }
}

TEST_F(ep_isapnp_rig, a_refused_chip_gives_its_interrupt_back) {
    // A threshold that does not read back as expected makes the core give up, after the interrupt
    // has already been established.
    fake.thresh_readback = 0x0123;
    struct isapnp_attach_info ipa = info_for("TCM5090", "", ISAPNP_IRQTYPE_EDGE_PLUS);
    attach(ipa);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("Interface disabled"), std::string::npos) << out;
    EXPECT_EQ(host::isa_calls.establishes, 1);
    // The handle released has to be the very one that was established, and the driver's copy is
    // cleared so that it cannot be released twice.
    EXPECT_EQ(host::isa_calls.disestablished, &host::isa_calls);
    EXPECT_EQ(sc->ih, nullptr);
    EXPECT_FALSE(sc->enabled);
    EXPECT_EQ(sc->ec.ec_if.if_sadl, nullptr);
}

TEST_F(ep_isapnp_rig, stops_when_its_ports_or_interrupt_cannot_be_had) {
    fake.map_fails = true;
    struct isapnp_attach_info ipa = info_for("TCM5090", "", ISAPNP_IRQTYPE_EDGE_PLUS);
    attach(ipa);
    std::string out = host::console_take();
    EXPECT_NE(out.find("ep0: error in region allocation\n"), std::string::npos) << out;
    // The ports are mapped before the interrupt is asked for, so a failed mapping leaves no
    // interrupt to give back.
    EXPECT_EQ(host::isa_calls.establishes, 0);
    EXPECT_FALSE(sc->enabled);

    // The second attempt reuses the same device and state. The ports now map, which carries the
    // attach on to the interrupt step, where the chipset refuses.
    fake.map_fails = false;
    host::isa_accept = false;
    ipa = info_for("TCM5090", "", ISAPNP_IRQTYPE_EDGE_PLUS);
    attach(ipa);
    out = host::console_take();
    EXPECT_NE(out.find("ep0: couldn't establish interrupt\n"), std::string::npos) << out;
    EXPECT_FALSE(sc->enabled);
    EXPECT_EQ(sc->ec.ec_if.if_sadl, nullptr) << "no attach without an interrupt";
}

}  // namespace
