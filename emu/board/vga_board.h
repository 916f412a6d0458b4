// The VGA adapter on the board: its --device row, the monitor's "vga"
// command, snapshots (--vga-snapshot, --vga-snapshot-at) and the live view
// (--vga-view).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board/registry.h"
#include "dev/net/net_backend.h"

namespace emu {

class Console;
class Vga;

// --device vga[,dev=N][,vendor=N,device=N,rev=N][,class0][,mono][,bar64]
// [,io=off][,probe=mem|atc][,banner=TEXT].
std::unique_ptr<Device> create_vga(DeviceContext& ctx, const DeviceSpec& spec, HostBacking& host, std::string& err);

// "vga [text|cells|regs|font SLOT|png FILE]" (`args` is what follows "vga");
// the reply, one or more lines.
std::string vga_monitor(Vga* v, const std::string& args);

// Writes vga_snapshot() to `path`; false with a reason.
bool write_vga_snapshot(const Vga& v, const std::string& path, std::string& err);

// A live ANSI picture of the screen on a pty or Unix socket: redrawn when
// the picture changes, between the run loop's slices.  It only reads the
// adapter, so the guest runs the same with or without it, until someone
// types at it for the board's keyboard (set_input).
class VgaView final : public HostIo {
public:
    // `where` is "pty" or "unix:PATH"; null with a reason.
    static std::unique_ptr<VgaView> open(const std::string& where, Vga& v, std::string& err);
    ~VgaView() override;
    // Live (an idle guest waits at real time) only while someone may type
    // at it for the keyboard.
    void append_wait_fds(std::vector<int>& fds) const override;
    bool live() const override;
    void poll_host() override;
    // Bytes typed at the view go to `fn` (then `end` after each batch)
    // instead of being dropped.
    void set_input(std::function<void(uint8_t)> fn, std::function<void()> end) {
        input_ = std::move(fn);
        input_end_ = std::move(end);
    }

private:
    VgaView(std::unique_ptr<Console> c, Vga& v);
    std::unique_ptr<Console> out_;
    Vga& vga_;
    std::string last_;
    std::function<void(uint8_t)> input_;
    std::function<void()> input_end_;
};

}  // namespace emu
