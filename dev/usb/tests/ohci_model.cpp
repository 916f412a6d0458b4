/*
 * Builds an emulated OHCI controller and its USB devices from option texts and drives them through
 * plain functions. Creation gives the controller a DMA port that forwards to the caller's callback
 * and puts controller and device tree on one clock. The caller then reads and writes registers,
 * polls the interrupt line and moves the clock on with ohci_model_run_us.
 */
#include "dev/usb/tests/ohci_model.h"

#include <memory>

#include "board/registry.h"
#include "board/usb_models.h"
#include "dev/usb/ohci.h"
#include "dev/usb/usb_tree.h"

namespace {

class CallbackDma : public emu::DmaPort {
public:
    explicit CallbackDma(ohci_model_dma fn) : fn_(std::move(fn)) {}
    bool dma_read(uint32_t a, void* out, size_t n) override { return fn_(a, out, n, false); }
    // One callback serves both directions, so const is cast away; when write is true the callback
    // must only read the buffer.
    bool dma_write(uint32_t a, const void* in, size_t n) override { return fn_(a, const_cast<void*>(in), n, true); }

private:
    ohci_model_dma fn_;
};

}  // namespace

// Members are destroyed in reverse order, so the tree and controller go before the DMA port and
// clock they were built on.
struct ohci_model {
    emu::Clock clock;
    std::unique_ptr<CallbackDma> dma;
    std::unique_ptr<emu::usb::OhciCore> hc;
    std::unique_ptr<emu::usb::UsbTree> tree;
};

ohci_model* ohci_model_create(const std::string& hc, const std::vector<std::string>& devices, ohci_model_dma dma,
                              std::string& err) {
    auto m = std::make_unique<ohci_model>();
    emu::DeviceSpec spec;
    if (!emu::parse_device_spec(hc, spec, err)) return nullptr;
    emu::usb::OhciOptions o;
    unsigned pci_dev = 0;
    std::string pcap;
    if (!emu::usb_controller_options(spec, 0, o, pci_dev, pcap, err)) return nullptr;
    m->dma = std::make_unique<CallbackDma>(std::move(dma));
    m->hc = std::make_unique<emu::usb::OhciCore>(m->clock, *m->dma, o);
    m->hc->power_on();
    m->tree = std::make_unique<emu::usb::UsbTree>(m->clock);
    std::vector<emu::DeviceSpec> specs(devices.size());
    for (size_t i = 0; i < devices.size(); ++i)
        if (!emu::parse_device_spec(devices[i], specs[i], err)) return nullptr;
    if (!emu::plug_usb_devices(m->clock, *m->tree, {m->hc.get()}, specs, err)) return nullptr;
    // Ownership passes to the caller, who ends it with ohci_model_destroy; on the error returns
    // above, the unique_ptr frees the partial model.
    return m.release();
}

void ohci_model_destroy(ohci_model* m) { delete m; }
uint32_t ohci_model_read(ohci_model* m, uint32_t off) { return m->hc->read(off); }
void ohci_model_write(ohci_model* m, uint32_t off, uint32_t v) { m->hc->write(off, v); }
bool ohci_model_irq(ohci_model* m) { return m->hc->irq(); }
void ohci_model_run_us(ohci_model* m, uint64_t us) { m->clock.run_for_us(us); }
uint64_t ohci_model_now_us(ohci_model* m) { return m->clock.now() / (emu::Clock::kCpuHz / 1'000'000); }
uint64_t ohci_model_frames(ohci_model* m) { return m->hc->frames(); }
