// An analog game port on an ISA Plug-and-Play card: a write starts four
// one-shots, one per axis of two sticks, each lasting its axis's time in
// virtual microseconds (an unplugged axis never ends); a read shows bits
// 0-3 set while the one-shots run and bits 4-7 the buttons, 0 pressed.
// The logical device takes eight ports at 0x200; each that no other
// device holds answers.
//
// A script (script=FILE) changes the sticks over time, one line each:
//   US KEY=VALUE...     from virtual microsecond US on; keys as below
// '#' starts a comment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/device_spec.h"
#include "dev/chipset/isapnp.h"
#include "dev/context.h"
#include "dev/device.h"

namespace emu {

struct GamePortState {
    // Axis times in microseconds: x0, y0, x1, y1; negative when unplugged.
    int64_t axis_us[4] = {-1, -1, -1, -1};
    uint8_t pressed = 0;  // bit i: button i (stick 0 buttons 1, 2, stick 1 buttons 1, 2)
};

// Applies KEY=VALUE (x0, y0, x1, y1: microseconds or "none"; buttons: a
// 4-bit mask of pressed buttons); false with a reason.
bool apply_gameport_key(const std::string& key, const std::string& value, GamePortState& s, std::string& err);

class GamePort : public ByteIoDevice, public Device, public IsaPnpFunction {
public:
    static constexpr uint16_t kBase = 0x200;
    static constexpr unsigned kPorts = 8;

    struct Step {
        uint64_t us;
        GamePortState state;
    };

    GamePort(DeviceContext& ctx, const GamePortState& initial, std::vector<Step> script);
    ~GamePort() override;

    void reset() override;
    void pnp_activate(unsigned ldn, bool active, const uint8_t regs[256]) override;
    uint16_t base() const { return base_; }

    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;

private:
    const GamePortState& state();
    void release();
    DeviceContext& ctx_;
    GamePortState initial_;
    std::vector<Step> script_;
    uint64_t fired_ = 0;  // virtual cycles of the last write; 0 none yet
    bool started_ = false;
    uint16_t base_ = 0;
    uint8_t claimed_ = 0;  // bit i: base + i is ours
};

// --device gameport,id=PNPB02F,x0=US,y0=US,x1=US,y1=US,buttons=MASK[,script=FILE]
std::unique_ptr<Device> create_gameport(DeviceContext& ctx, const DeviceSpec& spec, std::string& err);

}  // namespace emu
