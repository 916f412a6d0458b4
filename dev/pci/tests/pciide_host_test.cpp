// The PCI IDE layer and its chip drivers over a fake configuration space,
// fake bus spaces and a fake DMA tag.

#include <gtest/gtest.h>

#include "dev/pci/pciide_acer_reg.h"
#include "dev/pci/pciide_cy693_reg.h"
#include "dev/pci/pciide_opti_reg.h"
#include "dev/pci/pciidereg.h"
#include "dev/pci/pciidevar.h"

namespace {

TEST(PciideLayout, ChannelRecordStartsWithTheGenericOne) {
    struct pciide_softc sc{};
    struct ata_channel* chp = &sc.pciide_channels[1].ata_channel;
    chp->atac = &sc.sc_wdcdev.ata;
    EXPECT_EQ(CHAN_TO_PCHAN(chp), &sc.pciide_channels[1]);
    EXPECT_EQ(CHAN_TO_PCIIDE(chp), &sc);
}

}  // namespace
