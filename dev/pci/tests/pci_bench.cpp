// The cost of one configuration read as drivers make it, through the
// chipset handle, profiled by tools/bench-kernel.sh (target: under 30
// emulated instructions).

#include <machine/intr.h>

#include "arch/cats/footbridge_pci.h"
#include "sys/ktest.h"

extern "C" __attribute__((noinline)) uint32_t bench_pci_conf_read(pcitag_t tag) {
    return pci_conf_read(&footbridge_pci_chipset, tag, PCI_ID_REG);
}

KTEST(bench, pci_conf_read) {
    const pcitag_t tag = pci_make_tag(&footbridge_pci_chipset, 0, 7, 0);
    for (int i = 0; i < 100; i++) KT_ASSERT_EQ(bench_pci_conf_read(tag), 0x153310b9u);
}
