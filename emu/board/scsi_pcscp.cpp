// --scsi pcscp: the Am53c974 on its bus, with the faults of its DMA engine.
#include "board/scsi_registry.h"
#include "dev/scsi/pcscp.h"

namespace emu {

extern const char* const kPcscpKeys[];
const char* const kPcscpKeys[] = {"dma-error@", nullptr};

// dma-error@cmdN (repeatable): the engine's N-th start fails.
std::unique_ptr<Device> create_pcscp(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild b, std::string& err) {
    Pcscp::Options o;
    for (const auto& [k, v] : spec.args.args) {
        (void)v;
        if (k.rfind("dma-error@cmd", 0) != 0) continue;
        DeviceSpec tmp;
        tmp.args.emplace_back("n", k.substr(13));
        uint64_t n = 0;
        if (!tmp.get_number("n", 0, n) || n == 0) {
            err = k + ": the start number after @cmd must be 1 or more";
            return nullptr;
        }
        o.dma_error_at.push_back(n);
    }
    const unsigned dev = spec.dev.value_or(13 + spec.index);
    auto chip = std::make_unique<Pcscp>(ctx, std::move(b.bus), std::move(b.media), o);
    if (!ctx.pci.add(dev, 0, chip.get())) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return nullptr;
    }
    return chip;
}

}  // namespace emu
