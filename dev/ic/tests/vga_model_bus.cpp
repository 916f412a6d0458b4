/*
 * Builds a board with the display device a test names and turns the test's plain calls into
 * accesses on that board. Port and memory calls add the base of their PCI window and go through
 * the board's read and write, while text, snapshot and glyph queries ask the VGA model directly.
 * All of them need a handle that vga_model_create returned, and it stays valid until
 * vga_model_destroy.
 */
#include "dev/ic/tests/vga_model_bus.h"

#include <memory>

#include "board/cats.h"
#include "board/registry.h"
#include "dev/display/vga.h"

// The clock is declared ahead of the board that is built on it, so it is destroyed after it. vga
// is only borrowed from the board.
struct vga_model {
    emu::Clock clock;
    std::unique_ptr<emu::CatsBoard> board;
    emu::DeviceRegistry models = emu::DeviceRegistry::builtin();
    emu::HostBacking host;
    emu::Vga* vga = nullptr;
};

vga_model* vga_model_create(const char* device, std::string& err) {
    auto m = std::make_unique<vga_model>();
    emu::BoardConfig c;
    c.ram_bytes = 16u << 20;
    m->board = std::make_unique<emu::CatsBoard>(m->clock, c);
    emu::DeviceSpec ds;
    // The device is created only if its description parsed; on either failure the unique_ptr frees
    // the half-built model.
    if (!emu::parse_device_spec(device, ds, err) || !m->models.create(*m->board, ds, m->host, err)) return nullptr;
    m->board->firmware_configure();
    m->vga = m->board->find_device<emu::Vga>();
    // A description can be valid and still name some other kind of device.
    if (m->vga == nullptr) {
        err = "no VGA on the board";
        return nullptr;
    }
    return m.release();
}

void vga_model_destroy(vga_model* m) { delete m; }

uint8_t vga_model_in(vga_model* m, uint16_t port) {
    // The result of the read is dropped, so a cycle that leaves v alone reads as 0xff.
    uint32_t v = 0xff;
    (void)m->board->read(emu::Dc21285::kIoBase + port, 1, v, emu::Access::Read);
    return static_cast<uint8_t>(v);
}

void vga_model_out(vga_model* m, uint16_t port, uint8_t v) {
    (void)m->board->write(emu::Dc21285::kIoBase + port, 1, v);
}

bool vga_model_read(vga_model* m, uint32_t addr, unsigned size, uint32_t& v) {
    return m->board->read(emu::Dc21285::kMemBase + addr, size, v, emu::Access::Read);
}

bool vga_model_write(vga_model* m, uint32_t addr, unsigned size, uint32_t v) {
    return m->board->write(emu::Dc21285::kMemBase + addr, size, v);
}

std::string vga_model_text(vga_model* m) { return emu::vga_text(*m->vga); }
std::string vga_model_snapshot(vga_model* m) { return emu::vga_snapshot(*m->vga); }

uint8_t vga_model_glyph_line(vga_model* m, unsigned slot, unsigned ch, unsigned line) {
    return m->vga->glyph_line(slot, ch, line);
}
