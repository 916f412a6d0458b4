/*
 * Connects the VGA adapter to the command line, the monitor and the host. Creation checks the spec
 * into a VgaConfig before any adapter exists; the monitor command, the snapshot and the live view
 * then render an existing adapter through the vga_ helpers. The view keeps the last picture it
 * sent and writes to its Console only when a new one differs, while bytes typed there go to the
 * input callbacks.
 */
#include "board/vga_board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "dev/display/vga.h"

namespace emu {

std::unique_ptr<Device> create_vga(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key(
            {"dev", "vendor", "device", "rev", "class0", "mono", "bar64", "io", "probe", "banner"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    VgaConfig c;
    uint64_t dev, vendor, device, rev;
    // Ranges are tested on the 64-bit values, before the casts below narrow them; otherwise a
    // vendor of 0x10001 would pass as 1.
    if (!spec.get_number("dev", c.dev, dev) || dev >= PciBus::kDevices) {
        err = "dev must be a device number 0-31";
        return nullptr;
    }
    // On PCI a vendor of 0xffff reads as an empty slot, so it is refused, while the device
    // identifier may take the full 16 bits.
    if (!spec.get_number("vendor", c.vendor, vendor) || vendor >= 0xffff ||
        !spec.get_number("device", c.device, device) || device > 0xffff) {
        err = "vendor and device must be 16-bit identifiers (vendor not 0xffff)";
        return nullptr;
    }
    if (!spec.get_number("rev", c.revision, rev) || rev > 0xff) {
        err = "rev must be 0-255";
        return nullptr;
    }
    c.dev = static_cast<unsigned>(dev);
    c.vendor = static_cast<uint16_t>(vendor);
    c.device = static_cast<uint16_t>(device);
    c.revision = static_cast<uint8_t>(rev);
    // These are switched on by being present, so mono=0 is an error rather than a way to turn it
    // off.
    for (const char* flag : {"class0", "mono", "bar64"}) {
        const std::string* v = spec.get(flag);
        if (v && !v->empty()) {
            err = std::string(flag) + " takes no value";
            return nullptr;
        }
    }
    c.class0 = spec.get("class0") != nullptr;
    c.mono = spec.get("mono") != nullptr;
    c.bar64 = spec.get("bar64") != nullptr;
    if (const std::string* io = spec.get("io")) {
        if (*io != "off" && *io != "on") {
            err = "io must be on or off";
            return nullptr;
        }
        c.io_off = *io == "off";
    }
    if (const std::string* p = spec.get("probe")) {
        if (*p == "mem")
            c.probe = VgaConfig::Probe::Mem;
        else if (*p == "atc")
            c.probe = VgaConfig::Probe::Atc;
        else {
            err = "probe must be mem or atc";
            return nullptr;
        }
    }
    if (const std::string* b = spec.get("banner")) {
        for (char ch : *b)
            if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) {
                err = "banner must be printable ASCII";
                return nullptr;
            }
        // One full text screen is the limit: 80 * 25 = 2000 characters pass, 2001 do not.
        if (b->size() > 80 * 25) {
            err = "banner is longer than the screen";
            return nullptr;
        }
        c.banner = *b;
    }
    auto v = std::make_unique<Vga>(ctx, c);
    if (!v->attach(err)) return nullptr;
    return v;
}

std::string vga_monitor(Vga* v, const std::string& args) {
    if (!v) return "no VGA adapter on this board (--device vga)\n";
    std::string cmd = args, rest;
    const size_t sp = args.find(' ');
    if (sp != std::string::npos) {
        cmd = args.substr(0, sp);
        // Skips a run of spaces after the command word, so "font   3" gives rest "3". If only
        // spaces follow, the start becomes args.size() and rest is empty, as if nothing had been
        // typed.
        rest = args.substr(args.find_first_not_of(' ', sp) == std::string::npos ? args.size()
                                                                                  : args.find_first_not_of(' ', sp));
    }
    if (cmd.empty() || cmd == "text") return rest.empty() ? vga_text(*v) : "usage: monitor vga text\n";
    if (cmd == "cells" && rest.empty()) return vga_cells(*v);
    if (cmd == "regs" && rest.empty()) return vga_regs(*v);
    if (cmd == "font") {
        if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '7') return vga_font_dump(*v, rest[0] - '0');
        return "usage: monitor vga font SLOT (0-7)\n";
    }
    if (cmd == "png") {
        // Everything after the command word is the file name, spaces included.
        if (rest.empty()) return "usage: monitor vga png FILE\n";
        std::string err;
        if (!vga_png(*v, rest, err)) return err + "\n";
        return "wrote " + rest + "\n";
    }
    return "usage: monitor vga [text|cells|regs|font SLOT|png FILE]\n";
}

bool write_vga_snapshot(const Vga& v, const std::string& path, std::string& err) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string s = vga_snapshot(v);
    const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
    // fclose writes out what stdio still buffers, so a full disk may show up only here. It stands
    // first in the condition so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        err = path + ": write failed";
        return false;
    }
    return true;
}

std::unique_ptr<VgaView> VgaView::open(const std::string& where, Vga& v, std::string& err) {
    // Console::open would also take stdio, so the choice is narrowed here first.
    if (where != "pty" && where.rfind("unix:", 0) != 0) {
        err = "--vga-view takes pty or unix:PATH";
        return nullptr;
    }
    std::unique_ptr<Console> c = Console::open(where, err, "vga view");
    if (!c) return nullptr;
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<VgaView>(new VgaView(std::move(c), v));
}

VgaView::VgaView(std::unique_ptr<Console> c, Vga& v) : out_(std::move(c)), vga_(v) {}

VgaView::~VgaView() = default;

void VgaView::append_wait_fds(std::vector<int>& fds) const {
    // Without an input callback typed bytes are dropped, so there is nothing worth waking the run
    // loop for.
    if (!input_) return;
    for (int fd : out_->wait_fds()) fds.push_back(fd);
}

bool VgaView::live() const { return input_ && out_->client_attached(); }

// Takes input first, then redraws, so one call serves both directions.
void VgaView::poll_host() {
    // Input from the viewer is typing at the board's keyboard, if any.
    out_->poll_input();
    if (input_ && !out_->input().empty()) {
        for (uint8_t b : out_->input()) input_(b);
        // Runs once after the whole batch, not after each byte.
        if (input_end_) input_end_();
    }
    // Cleared even when no callback is set, or the queue would keep growing with every key typed
    // at the view.
    out_->input().clear();
    std::string pic = vga_ansi(vga_);
    if (pic == last_) return;
    // An empty last_ means that nothing has been sent yet: ESC [ 2 J clears the viewer's terminal
    // once, before the first picture.
    if (last_.empty()) out_->put(0x1b), out_->put('['), out_->put('2'), out_->put('J');
    for (char ch : pic) out_->put(static_cast<uint8_t>(ch));
    // put() flushes by itself only when 4096 bytes have gathered, so the tail of the picture would
    // otherwise stay in the buffer.
    out_->flush();
    last_ = std::move(pic);
}

}  // namespace emu
