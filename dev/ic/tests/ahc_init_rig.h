// An aic7xxx adapter brought up by the driver's own ahc_softc_init and
// ahc_init on the fake chip and DMA tag (the real core under it), for the
// initialisation and negotiation tests; ahc_free takes it down.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/aic7xxx_init_seam.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_fake_chip.h"
#include "dev/ic/tests/ahc_midlayer_doubles.h"
#include "sys/device.h"

namespace ahc_test {

// Features of the PCI setups, with target mode cleared as ahc_init does.
constexpr uint32_t F7870 = 0;
constexpr uint32_t F7880 = AHC_ULTRA;
constexpr uint32_t F7895 = 0x16031;
constexpr uint32_t F7890 = 0x056f2;
constexpr uint32_t F7892 = 0x1def2;

inline uint32_t chip_for(uint32_t features) {
    if ((features & AHC_DT) != 0) return AHC_AIC7892 | AHC_PCI;
    if ((features & AHC_ULTRA2) != 0) return AHC_AIC7890 | AHC_PCI;
    if ((features & AHC_CMD_CHAN) != 0) return AHC_AIC7895 | AHC_PCI;
    return ((features & AHC_ULTRA) != 0 ? AHC_AIC7880 : AHC_AIC7870) | AHC_PCI;
}

struct InitRig {
    FakeChip chip;
    FakeDma dma;
    struct device dev {};
    struct ahc_adapter_state* ahc;
    int init_error = -1;

    // flags: AHC_USEDEFAULTS unless the test gives BIOS bytes itself.
    explicit InitRig(uint32_t features, uint32_t flags = AHC_USEDEFAULTS, unsigned slots = 16, uint32_t chip_word = 0)
        : chip(slots) {
        midlayer.clear();
        ahc = static_cast<struct ahc_adapter_state*>(calloc(1, sizeof *ahc));
        strcpy(dev.dv_xname, "ahc0");
        dev.dv_private = ahc;
        ahc->sc_dev = &dev;
        chip.attach(ahc);
        ahc->chip = chip_word != 0 ? chip_word : chip_for(features);
        ahc->features = features;
        ahc->flags = flags | AHC_PAGESCBS;  // paging allowed, as the PCI front end sets it
        ahc->parent_dmat = dma.tag();
        ahc->our_id = 7;
        ahc->our_id_b = 7;
        ahc->channel = 'A';
        chip.regs[SBLKCTL] = ENAB40;  // an Ultra2-class transceiver has settled (LVD)
        ahc_set_name(ahc, "ahc0");
        EXPECT_EQ(ahc_softc_init(ahc), 0);
    }
    // Runs ahc_init; the fake's logs start after it.
    void init() {
        init_error = ahc_init(ahc);
        ASSERT_EQ(init_error, 0);
        chip.clear_log();
    }
    ~InitRig() {
        ahc_seq_image_set(nullptr);
        ahc_free(ahc);
        free(ahc);
    }
    // Downloads the current image again on a cleared program RAM.
    void reload() {
        chip.program.clear();
        chip.clear_log();
        ahc_loadseq(ahc);
    }
    std::vector<uint32_t> words() const {
        std::vector<uint32_t> w;
        for (size_t i = 0; i + 3 < chip.program.size(); i += 4)
            w.push_back((uint32_t)chip.program[i] | (uint32_t)chip.program[i + 1] << 8 |
                        (uint32_t)chip.program[i + 2] << 16 | (uint32_t)chip.program[i + 3] << 24);
        return w;
    }
};

}  // namespace ahc_test
