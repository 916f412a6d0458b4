// Stand-ins for pciide_host_tests only: the task-file core, the Cypress
// south bridge and the board's compatibility-interrupt hook, recording
// their calls (see pciide_host_doubles.h).  The program is built without
// the real cores, so these are the only definitions it links.

#include "dev/pci/tests/pciide_host_doubles.h"

#include <memory>

#include <machine/bus_funcs.h>

#include "arch/cats/cy82c693.h"
#include "sys/early_cons.h"

namespace pciide_test {

namespace {
std::unique_ptr<doubles> current;
// Register records live until the next reset, as the kernel's live until
// detach.
std::vector<std::unique_ptr<struct wdc_channel_regs[]>> regs_storage;
struct cy82c693_handle cy_handle;
}  // namespace

doubles& dbl() {
    if (!current) current = std::make_unique<doubles>();
    return *current;
}

void reset_doubles() {
    current = std::make_unique<doubles>();
    regs_storage.clear();
}


struct arm32_bus_dma_tag dma_tag() {
    return {.dt_ranges = nullptr,
            .dt_nranges = 0,
            .dt_cookie = nullptr,
            _BUS_DMAMAP_FUNCS,
            _BUS_DMAMEM_FUNCS,
            _BUS_DMATAG_FUNCS,
            .dt_refs = 0,
            .dt_may_bounce = nullptr};
}

namespace {
int cons_getc(dev_t) { return -1; }
void cons_putc(dev_t, int c) {
    if (c != '\r') early_putchar(c);
}
}  // namespace

struct consdev capture_cons = {
    nullptr, nullptr, cons_getc, cons_putc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};

}  // namespace pciide_test

using pciide_test::dbl;

void wdc_allocate_regs(struct wdc_controller* wdc) {
    auto regs = std::make_unique<struct wdc_channel_regs[]>(wdc->ata.nchannels);
    wdc->regs = regs.get();
    pciide_test::regs_storage.push_back(std::move(regs));
}

void wdc_init_shadow_regs(struct ata_channel* chp) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    wdr->cmd_iohs[wd_status] = wdr->cmd_iohs[wd_command];
    wdr->cmd_iohs[wd_features] = wdr->cmd_iohs[wd_error];
}

int wdcprobe(struct ata_channel* chp) {
    dbl().probed.push_back(chp);
    return dbl().probe(chp);
}

void wdcattach(struct ata_channel* chp) { dbl().attached.push_back(chp); }

int wdcdetach(device_t, int) { return dbl().detach_error; }

int wdcintr(void* arg) {
    auto* chp = static_cast<struct ata_channel*>(arg);
    dbl().interrupted.push_back(chp);
    return dbl().intr(chp);
}

void wdc_do_reset(struct ata_channel* chp, int poll) { dbl().resets.push_back({chp, poll}); }

const struct cy82c693_handle* cy82c693_init(bus_space_tag_t) {
    return dbl().cy_handle_present ? &pciide_test::cy_handle : nullptr;
}

void cy82c693_write(const struct cy82c693_handle*, int reg, uint8_t val) { dbl().cy_writes.push_back({reg, val}); }

// The SATA and drive probes and the delay belong to the task-file core and
// the ATA layer, which these programs leave out.
void wdc_sataprobe(struct ata_channel*) {}
void wdc_drvprobe(struct ata_channel*) {}
extern "C" void ata_delay(int, const char*, int) {}
extern "C" const char* sata_speed(uint32_t) { return "1.5Gb/s"; }
int atabus_alloc_drives(struct ata_channel* chp, int ndrives) {
    chp->drives = new struct ata_drive[ndrives]();
    chp->ndrives = ndrives;
    return 0;
}
