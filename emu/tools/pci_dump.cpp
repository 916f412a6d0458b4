// Dumps the configuration space of the emulator's PCI functions, as the
// firmware leaves them, in the text form `lspci -xxx` prints and
// `lspci -F` reads back:
//
//   BB:DD.F Class CCSS: VVVV:DDDD
//   00: b9 10 33 15 ...   (16 lines of 16 bytes)
//
// The bus is the board's own (the PCI-ISA bridge), plus the emulator's
// PCI-PCI bridge model with one function behind it, so that both header
// types the models have are covered.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "board/cats_wiring.h"
#include "dev/pci.h"
#include "quv/application.hpp"

namespace {

using emu::PciBridge;
using emu::PciBus;
using emu::PciFunction;

void dump(PciBus& root, unsigned bus, unsigned dev, unsigned fn, FILE* out) {
    uint8_t cfg[256];
    for (unsigned r = 0; r < 256; r += 4) {
        const uint32_t v = root.config_read(bus, dev, fn, r, 4);
        for (unsigned i = 0; i < 4; ++i) cfg[r + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::fprintf(out, "%02x:%02x.%u Class %02x%02x: %02x%02x:%02x%02x\n", bus, dev, fn, cfg[0x0b], cfg[0x0a],
                 cfg[1], cfg[0], cfg[3], cfg[2]);
    for (unsigned line = 0; line < 256; line += 16) {
        std::fprintf(out, "%02x:", line);
        for (unsigned i = 0; i < 16; ++i) std::fprintf(out, " %02x", cfg[line + i]);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n");
}

PciFunction::Ids ids(uint16_t vendor, uint16_t device, uint32_t class_code, uint8_t pin) {
    PciFunction::Ids i;
    i.vendor = vendor;
    i.device = device;
    i.class_code = class_code;
    i.revision = 0x02;
    i.int_pin = pin;
    return i;
}

}  // namespace

namespace {

void dump_board(FILE* out) {
    PciBus bus;
    emu::BoardPciFunctions fns;
    emu::populate_board_pci(bus, fns);

    PciBridge bridge(ids(0x1011, 0x0024, 0x060400, 0));
    PciFunction nic(ids(0x1011, 0x0019, 0x020000, 1));
    nic.define_bar(0, PciFunction::BarKind::Io, 0x80);
    nic.define_bar(1, PciFunction::BarKind::Mem32, 0x400);
    nic.define_bar(2, PciFunction::BarKind::Mem32Prefetch, 0x10000);
    bus.add(8, 0, &bridge);
    bridge.secondary().add(0, 0, &nic);
    bus.firmware_configure();

    for (unsigned d = 0; d < PciBus::kDevices; ++d)
        for (unsigned f = 0; f < PciBus::kFunctions; ++f)
            if (bus.present(0, d, f)) dump(bus, 0, d, f, out);
    const unsigned secondary = bridge.secondary_number();
    dump(bus, secondary, 0, 0, out);
}

std::runtime_error file_error(const std::string& path) {
    return std::runtime_error(path + ": " + std::strerror(errno));
}

class pci_dump : public quv::application::app {
    std::string m_output;  // empty: standard output

public:
    pci_dump() : app("Dumps the configuration space of the emulator's PCI functions", "emu-pci-dump(1)") {}

private:
    quv::application::options_set specific_options() const override {
        return {quv::application::option('o', "file", "write the dump to file instead of standard output")};
    }

    void process_option(int ch, const char* arg) override {
        if (ch == 'o') m_output = arg;
    }

    int program_body() override {
        if (m_argc != 0) throw quv::application::usage_error("No arguments allowed.");
        if (m_output.empty()) {
            dump_board(stdout);
            if (std::fflush(stdout) != 0) throw file_error("standard output");
            return 0;
        }
        FILE* out = std::fopen(m_output.c_str(), "w");
        if (out == nullptr) throw file_error(m_output);
        dump_board(out);
        // A short write (a full disk) shows only here.
        if (std::fclose(out) != 0) throw file_error(m_output);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    pci_dump tool;
    return tool.run(argc, argv);
}
