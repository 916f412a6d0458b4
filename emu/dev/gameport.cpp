/*
 * Emulates a joystick port on an ISA Plug and Play card, working out each read from emulated time.
 * create_gameport parses the keys and optional script, then registers the card; the ports are
 * claimed only when pnp_activate supplies a base address. A write to the port starts the axis
 * timers, and later reads compare the clock with that start. Script steps hold complete states in
 * time order, and state() picks the latest one due.
 */
#include "dev/gameport.h"

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "dev/chipset/isapnp_card.h"

namespace emu {

// Serves both the device keys and the script lines. The state changes only on success; on failure
// err says why.
bool apply_gameport_key(const std::string& key, const std::string& value, GamePortState& s, std::string& err) {
    static const char* const kAxes[4] = {"x0", "y0", "x1", "y1"};
    for (int i = 0; i < 4; i++) {
        if (key != kAxes[i]) continue;
        if (value == "none" || value.empty()) {
            // A negative time never runs out, so read8 keeps this axis bit at 1 once the timers
            // have started.
            s.axis_us[i] = -1;
            return true;
        }
        char* end = nullptr;
        const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
        // strtoull accepts a minus sign and wraps the value, so "-18446744073709551615" would pass
        // as 1 without the sign test. Base 0 also means that "010" is 8.
        if (*end != '\0' || value[0] == '-' || v > 10'000'000) {
            err = key + "=" + value + ": microseconds up to 10000000, or none";
            return false;
        }
        s.axis_us[i] = static_cast<int64_t>(v);
        return true;
    }
    if (key == "buttons") {
        char* end = nullptr;
        const unsigned long v = std::strtoul(value.c_str(), &end, 0);
        // An empty string would parse as 0 with nothing left over, so it needs its own test.
        if (value.empty() || *end != '\0' || v > 15) {
            err = "buttons=" + value + ": a mask 0-15 of pressed buttons";
            return false;
        }
        s.pressed = static_cast<uint8_t>(v);
        return true;
    }
    err = "unknown key '" + key + "'";
    return false;
}

GamePort::GamePort(DeviceContext& ctx, const GamePortState& initial, std::vector<Step> script)
    : ctx_(ctx), initial_(initial), script_(std::move(script)) {}

GamePort::~GamePort() {
    ctx_.isapnp.remove_function(this);
    release();
}

// Gives back only the ports whose bit is set in claimed_, so calling it again, or with nothing
// claimed, does nothing.
void GamePort::release() {
    for (unsigned i = 0; i < kPorts; i++)
        if (claimed_ & (1u << i)) (void)ctx_.isa_io.release(static_cast<uint16_t>(base_ + i), this);
    claimed_ = 0;
    base_ = 0;
}

// Only the timers are cleared; claimed ports stay claimed.
void GamePort::reset() {
    started_ = false;
    fired_ = 0;
}

void GamePort::pnp_activate(unsigned, bool active, const uint8_t regs[256]) {
    // Old ports go first, so a card moved to another base does not keep answering at the former
    // one.
    release();
    if (!active) return;
    // The high byte comes first: 0x02 and 0x01 give 0x201. A base of 0 leaves the port unmapped.
    const uint16_t base = static_cast<uint16_t>(regs[0x60] << 8 | regs[0x61]);
    if (base == 0) return;
    // Port by port: the Plug-and-Play read port may sit inside the window
    // (0x203 up), and keeps it.
    base_ = base;
    for (unsigned i = 0; i < kPorts; i++)
        if (ctx_.isa_io.claim(static_cast<uint16_t>(base + i), 1, this)) claimed_ |= 1u << i;
}

const GamePortState& GamePort::state() {
    const uint64_t us = ctx_.clock.now() / (Clock::kCpuHz / 1'000'000);
    const GamePortState* s = &initial_;
    // The last step that is due wins, so of two steps with the same time the later line counts.
    // Before the first step the initial state holds.
    for (const Step& st : script_)
        if (st.us <= us) s = &st.state;
    return *s;
}

uint8_t GamePort::read8(uint16_t) {
    const GamePortState& s = state();
    // Buttons read 0 when pressed: a mask of 5 gives 0xa0 in the upper half. The axis bits stay 0
    // until the first write.
    uint8_t v = static_cast<uint8_t>(~(s.pressed << 4) & 0xf0);
    if (!started_) return v;
    const uint64_t now = ctx_.clock.now();
    for (int i = 0; i < 4; i++) {
        // An axis of 500 reads 1 until 500 microseconds after the write, then 0. The position is
        // looked up on each read, so a script step can lengthen or shorten a timer already
        // running.
        const bool running = s.axis_us[i] < 0 || now < fired_ + Clock::us_to_cycles(static_cast<uint64_t>(s.axis_us[i]));
        if (running) v |= static_cast<uint8_t>(1u << i);
    }
    return v;
}

void GamePort::write8(uint16_t, uint8_t) {
    started_ = true;
    fired_ = ctx_.clock.now();
}

namespace {

std::vector<uint8_t> gameport_resources(const char* logical) {
    std::vector<uint8_t> d = {0x0a, 0x10, 0x10};
    auto ansi = [&](const char* s) {
        const size_t n = std::strlen(s);
        d.push_back(0x82);
        d.push_back(static_cast<uint8_t>(n));
        d.push_back(static_cast<uint8_t>(n >> 8));
        d.insert(d.end(), s, s + n);
    };
    uint8_t b[4];
    ansi("Emulated game port");
    (void)compress_isapnp_id(logical, b);
    d.push_back(0x15);
    d.insert(d.end(), b, b + 4);
    d.push_back(0x00);
    (void)compress_isapnp_id("PNPB02F", b);
    d.push_back(0x1c);
    d.insert(d.end(), b, b + 4);
    ansi("Game");
    // kBase is given as both the lowest and the highest address, so the card offers just one
    // place.
    d.insert(d.end(), {0x47, 0x01, uint8_t(GamePort::kBase), uint8_t(GamePort::kBase >> 8), uint8_t(GamePort::kBase),
                       uint8_t(GamePort::kBase >> 8), GamePort::kPorts, GamePort::kPorts});
    // Starts at 0x79 because that tag is part of the sum but is appended after the loop. The final
    // byte brings the total to 0 modulo 256: a sum of 0xf0 gives 0x10.
    uint8_t sum = 0x79;
    for (uint8_t x : d) sum = static_cast<uint8_t>(sum + x);
    d.push_back(0x79);
    d.push_back(static_cast<uint8_t>(-sum));
    return d;
}

bool parse_script(const std::string& path, const GamePortState& initial, std::vector<GamePort::Step>& out,
                  std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    // Carried from line to line, so a step inherits whatever it does not name: after "0 x0=500",
    // the line "1000 buttons=1" still has x0 at 500.
    GamePortState cur = initial;
    std::string line;
    uint64_t last = 0;
    for (int n = 1; std::getline(in, line); n++) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string at;
        if (!(words >> at)) continue;
        char* end = nullptr;
        const unsigned long long us = std::strtoull(at.c_str(), &end, 10);
        // Equal times are allowed but earlier ones are not, as state() relies on the order.
        if (*end != '\0' || us < last) {
            err = path + ":" + std::to_string(n) + ": bad time '" + at + "' (microseconds, not decreasing)";
            return false;
        }
        last = us;
        std::string kv;
        while (words >> kv) {
            const size_t eq = kv.find('=');
            std::string why;
            if (eq == std::string::npos || !apply_gameport_key(kv.substr(0, eq), kv.substr(eq + 1), cur, why)) {
                err = path + ":" + std::to_string(n) + ": " + (why.empty() ? "KEY=VALUE expected" : why);
                return false;
            }
        }
        out.push_back({us, cur});
    }
    return true;
}

}  // namespace

std::unique_ptr<Device> create_gameport(DeviceContext& ctx, const DeviceSpec& spec, std::string& err) {
    if (const std::string* k = spec.unknown_key({"id", "x0", "y0", "x1", "y1", "buttons", "script"})) {
        err = "unknown key '" + *k + "' (id, x0, y0, x1, y1, buttons, script)";
        return nullptr;
    }
    const std::string* id = spec.get("id");
    const std::string logical = id ? *id : "PNPB02F";
    uint8_t probe[4];
    // Checked once here, so the later conversions of the same string can ignore their result.
    if (!compress_isapnp_id(logical, probe)) {
        err = "id=" + logical + ": three letters and four hex digits";
        return nullptr;
    }
    GamePortState s;
    // Must come before the script is parsed, which takes these values as its starting state.
    for (const char* k : {"x0", "y0", "x1", "y1", "buttons"})
        if (const std::string* v = spec.get(k))
            if (!apply_gameport_key(k, *v, s, err)) return nullptr;
    std::vector<GamePort::Step> script;
    if (const std::string* path = spec.get("script"))
        if (!parse_script(*path, s, script, err)) return nullptr;
    auto port = std::make_unique<GamePort>(ctx, s, std::move(script));
    IsaPnp::CardInfo info;
    (void)compress_isapnp_id(logical, info.vendor_id);
    // Adding the number of cards already present gives game ports added one after another
    // different serials, which isolation needs to tell cards with the same ID apart.
    info.serial = 0x8254'0001u + ctx.isapnp.card_count();
    info.resource_data = gameport_resources(logical.c_str());
    // A plain pointer; the caller owns the object, and its destructor takes the function off the
    // card again.
    info.function = port.get();
    ctx.isapnp.add_card(info);
    return port;
}

}  // namespace emu
