/*
 * Emulates a PC keyboard controller with a keyboard and a mouse behind it, along with the parser
 * for its command-line option. Guest writes go to the controller, the keyboard or the mouse,
 * depending on the port and on any command still awaiting its data byte. Answers and input events
 * travel back through two timed wire queues, while the controller's own replies use a separate
 * queue. pump() moves one byte at a time from these into the single output buffer, and a guest
 * read empties it and pumps again. Code that changes the command byte must follow up with
 * update_irqs(), pump() and notify(), since interrupts, waiting bytes and the listener all depend
 * on it.
 */
#include "dev/input/i8042.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace emu {

namespace {

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. Trailing characters are
// refused, and a number too big for strtoull comes back as its maximum, which the max check
// rejects. out is written only on success.
bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end != 0 || s[0] == '-' || v > max) return false;
    out = v;
    return true;
}

const char* mouse_name(I8042Config::Mouse m) {
    switch (m) {
    case I8042Config::Mouse::None: return "none";
    case I8042Config::Mouse::Ps2: return "ps2";
    case I8042Config::Mouse::Wheel: return "wheel";
    case I8042Config::Mouse::Wheel5: return "wheel5";
    }
    return "?";
}

// Clock cycles in one microsecond. Delays are written in microseconds and multiplied by this
// before they meet clock_.now().
constexpr uint64_t kUs = Clock::us_to_cycles(1);

}  // namespace

// Items are applied to c as they are read, so on failure the ones before the bad item have already
// taken effect. When a key is repeated the last value wins.
bool parse_i8042_spec(const std::string& text, I8042Config& c, std::string& err) {
    bool mouse_given = false;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string p = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t eq = p.find('=');
        const std::string key = p.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : p.substr(eq + 1);
        uint64_t n = 0;
        // An empty text, a doubled comma and a trailing comma all end up here, because each yields
        // an item of no characters.
        if (p.empty()) {
            err = "--i8042: empty item in '" + text + "'";
            return false;
        } else if (key == "kbd" && (val == "pc" || val == "none")) {
            c.keyboard = val == "pc";
        } else if (key == "kbd") {
            err = "--i8042: bad kbd='" + val + "' (pc or none)";
            return false;
        } else if (key == "mouse") {
            if (val == "ps2") c.mouse = I8042Config::Mouse::Ps2;
            else if (val == "wheel") c.mouse = I8042Config::Mouse::Wheel;
            else if (val == "wheel5") c.mouse = I8042Config::Mouse::Wheel5;
            else if (val == "none") c.mouse = I8042Config::Mouse::None;
            else {
                err = "--i8042: bad mouse='" + val + "' (ps2, wheel, wheel5 or none)";
                return false;
            }
            mouse_given = true;
        } else if (key == "aux" && (val == "no" || val == "yes")) {
            c.aux_port = val == "yes";
        } else if (key == "aux") {
            err = "--i8042: bad aux='" + val + "' (no or yes)";
            return false;
        } else if (key == "selftest" && (val == "bad" || val == "good")) {
            c.selftest_bad = val == "bad";
        } else if (key == "selftest") {
            err = "--i8042: bad selftest='" + val + "' (bad or good)";
            return false;
        } else if (key == "kbd-reset" && (val == "fail" || val == "ok")) {
            c.kbd_reset_fail = val == "fail";
        } else if (key == "kbd-reset") {
            err = "--i8042: bad kbd-reset='" + val + "' (fail or ok)";
            return false;
        } else if (key == "kbd-resend") {
            if (!parse_number(val, 1000, n)) {
                err = "--i8042: bad kbd-resend='" + val + "' (a count 0-1000)";
                return false;
            }
            c.kbd_resend = static_cast<unsigned>(n);
        } else if (key == "kbd-noack") {
            if (!parse_number(val, 0xff, n)) {
                err = "--i8042: bad kbd-noack='" + val + "' (a command byte, such as 0xed)";
                return false;
            }
            c.kbd_noack = static_cast<int>(n);
        } else if (p.rfind("mouse-gap@", 0) == 0 && eq == std::string::npos) {
            // The prefix is ten characters long, so "mouse-gap@3" parses "3". Zero is refused
            // because mouse_gap_after uses 0 for no gap.
            if (!parse_number(p.substr(10), UINT32_MAX, n) || n == 0) {
                err = "--i8042: bad '" + p + "' (mouse-gap@N, N packets before the gap, at least 1)";
                return false;
            }
            c.mouse_gap_after = n;
        } else {
            err = "--i8042: unknown key '" + key + "'";
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Checked after the loop so that the order of the items does not matter. A mouse that was
    // asked for conflicts with aux=no, while one present only by default is dropped quietly.
    if (!c.aux_port) {
        if (mouse_given && c.mouse != I8042Config::Mouse::None) {
            err = "--i8042: aux=no leaves no port for mouse=" + std::string(mouse_name(c.mouse));
            return false;
        }
        c.mouse = I8042Config::Mouse::None;
    }
    // Must follow the aux check, which may just have removed the mouse.
    if (c.mouse_gap_after && c.mouse == I8042Config::Mouse::None) {
        err = "--i8042: mouse-gap@ needs a mouse";
        return false;
    }
    c.given = true;
    return true;
}

const char* i8042_options_help() {
    return R"(  --i8042 KEY=VALUE[,...]
                        the keyboard controller at 0x60/0x64 (IRQ 1 and 12;
                        always on the board, by default with a PC keyboard
                        and a PS/2 mouse): kbd=pc|none,
                        mouse=ps2|wheel|wheel5|none, aux=no (a controller
                        without the auxiliary port), selftest=bad,
                        kbd-reset=fail, kbd-resend=N (the next N bytes to
                        the keyboard answered 0xfe), kbd-noack=BYTE (that
                        command never acknowledged), mouse-gap@N (a 100 ms
                        gap inside the packet after the N-th)
  --input WHERE         key, mouse and wait lines for the keyboard and
                        mouse: file:SCRIPT, or unix:PATH for live lines
)";
}

// The clock calls back through plain function pointers with this object as context, so the object
// must stay at one address while events are queued.
I8042::I8042(Clock& clock, const I8042Config& cfg) : clock_(clock), cfg_(cfg) {
    pump_ev_.fn = &I8042::pump_event;
    pump_ev_.ctx = this;
    repeat_ev_.fn = &I8042::repeat_event;
    repeat_ev_.ctx = this;
    packet_ev_.fn = &I8042::packet_event;
    packet_ev_.ctx = this;
    reset();
}

// The events are members of this object; one left queued would have the clock call into freed
// memory.
I8042::~I8042() {
    clock_.cancel(pump_ev_);
    clock_.cancel(repeat_ev_);
    clock_.cancel(packet_ev_);
}

bool I8042::attach(IoSpace& io) { return io.claim(kDataPort, 1, this) && io.claim(kCommandPort, 1, this); }

// Back to power-up state for the controller and both devices. The configuration, the listener and
// the statistics are kept.
void I8042::reset() {
    clock_.cancel(pump_ev_);
    clock_.cancel(repeat_ev_);
    clock_.cancel(packet_ev_);
    std::fill(std::begin(ram_), std::end(ram_), 0);
    out_ = 0;
    full_ = false;
    out_src_ = 0;
    timeout_ = false;
    last_was_command_ = false;
    await_ = -1;
    replies_.clear();
    emptied_at_ = 0;
    for (Wire& w : wire_) w = Wire{};
    xlat_.reset();
    kbd_ = Keyboard{};
    // The forced-resend count is loaded again, so it applies afresh after every controller reset.
    // Clearing the mouse state likewise arms the packet gap again.
    kbd_.resend_left = cfg_.kbd_resend;
    mouse_ = MouseState{};
    update_irqs();
    notify();
}

// The keyboard counts as enabled only if its interrupt is on as well; a guest that polls with the
// interrupt off is seen as not listening.
bool I8042::kbd_enabled() const {
    return cfg_.keyboard && kbd_.scanning && kbd_clock_on() && (ram_[0] & kCbKbdIrq) != 0;
}

// Calls the listener only when the enabled state or the LEDs differ from the last report. The new
// values are stored before the call, so a listener that leads back here finds nothing changed.
void I8042::notify() {
    const bool en = kbd_enabled();
    if (en == notified_enabled_ && kbd_.leds == notified_leds_) return;
    notified_enabled_ = en;
    notified_leds_ = kbd_.leds;
    if (listen_fn_) listen_fn_(listen_ctx_);
}

// Both lines are worked out from the buffer state, the byte's source and the enable bits, so this
// must run after a change to any of them. At most one line is up at a time.
void I8042::update_irqs() {
    kbd_irq_.set(full_ && out_src_ == 0 && (ram_[0] & kCbKbdIrq));
    aux_irq_.set(full_ && out_src_ == 1 && (ram_[0] & kCbAuxIrq));
}

// The device number decides the interrupt line and the AUX status bit, while the controller flag
// affects only the statistics. timeout_ stays as set here until the next byte is loaded, even
// after the guest has read this one.
void I8042::load(uint8_t byte, unsigned dev, bool timeout, bool controller) {
    out_ = byte;
    out_src_ = static_cast<uint8_t>(dev);
    timeout_ = timeout;
    full_ = true;
    ++(controller ? stats_.to_guest_ctl : dev == 0 ? stats_.to_guest_kbd : stats_.to_guest_aux);
    update_irqs();
}

void I8042::pump_event(void* ctx) { static_cast<I8042*>(ctx)->pump(); }

void I8042::pump() {
    const uint64_t now = clock_.now();
    while (!full_) {
        if (!replies_.empty()) {
            // Controller replies go ahead of device bytes and skip the cable delay, so a reply can
            // reach the guest while keyboard or mouse bytes wait.
            const Reply r = replies_.front();
            replies_.pop_front();
            load(r.byte, r.dev, false, true);
            break;
        }
        // The cable carries the next byte once the buffer is free again.
        int pick = -1;
        // The due byte with the earliest time wins, and the strict comparison gives a tie to the
        // keyboard. Bytes not yet due are remembered only to find the next wake-up time.
        uint64_t pick_at = UINT64_MAX, earliest = UINT64_MAX;
        for (unsigned d = 0; d < 2; ++d) {
            const bool on = d == 0 ? kbd_clock_on() : aux_clock_on();
            if (!on || wire_[d].out.empty()) continue;
            // A byte waits for its own send time and for one byte time after the guest last
            // emptied the buffer, whichever is later.
            const uint64_t at = std::max(wire_[d].out.front().not_before, emptied_at_ + kByteUs * kUs);
            if (at <= now && at < pick_at) {
                pick = static_cast<int>(d);
                pick_at = at;
            } else if (at > now) {
                earliest = std::min(earliest, at);
            }
        }
        if (pick < 0) {
            // With nothing waiting on an enabled wire no event is scheduled; the next send, read
            // or command pumps again.
            if (earliest != UINT64_MAX) clock_.schedule(pump_ev_, earliest);
            break;
        }
        Wire& w = wire_[pick];
        const Pending p = w.out.front();
        w.out.pop_front();
        if (w.out.empty()) w.overrun = false;
        // Kept before translation, so a resend request repeats what the device sent and not what
        // the guest saw. Timeout bytes never came from a device and are not remembered.
        if (!p.timeout) w.last_sent = p.byte;
        uint8_t b = p.byte;
        // When feed returns false the byte has produced nothing for the guest yet; the buffer is
        // still free and the loop looks for another.
        if (pick == 0 && (ram_[0] & kCbTranslate) && !p.timeout && !xlat_.feed(p.byte, b)) continue;
        load(b, static_cast<unsigned>(pick), p.timeout, false);
    }
}

uint8_t I8042::read8(uint16_t port) {
    if (port == kCommandPort) {
        // No input-full bit is reported, because write8 deals with a byte completely before it
        // returns. Reading the status changes nothing.
        uint8_t s = kStUnlocked;
        if (full_) s |= kStOutFull;
        if (full_ && out_src_ == 1) s |= kStAux;
        if (timeout_) s |= kStTimeout;
        if (ram_[0] & kCbSystem) s |= kStSystem;
        if (last_was_command_) s |= kStCommand;
        return s;
    }
    // Copied first, because pump() below may load the next byte into out_ at once. With the buffer
    // empty the guest gets the last byte again.
    const uint8_t v = out_;
    if (full_) {
        full_ = false;
        // pump() measures the byte gap from this time, so it must be set first. Updating the
        // interrupts before pumping also drops the line, so a following byte raises it anew.
        emptied_at_ = clock_.now();
        update_irqs();
        pump();
    }
    return v;
}

void I8042::write8(uint16_t port, uint8_t v) {
    if (port == kCommandPort) {
        last_was_command_ = true;
        ++stats_.commands;
        controller_command(v);
    } else {
        last_was_command_ = false;
        data_write(v);
    }
}

void I8042::controller_command(uint8_t c) {
    // A new command abandons one that was still waiting for its data byte.
    await_ = -1;
    // Without the auxiliary port its commands are ignored and set no await_, so a data byte after
    // 0xd4 goes to the keyboard.
    const bool aux = cfg_.aux_port;
    if (c >= 0x20 && c <= 0x3f) {
        // The low five bits pick one of 32 RAM bytes: 0x20 reads byte 0, the command byte, and
        // 0x3f reads byte 31. 0x60-0x7f write the same bytes.
        replies_.push_back({ram_[c & 0x1f], 0});
    } else if (c >= 0x60 && c <= 0x7f) {
        await_ = c;
    } else if (c == 0xa7 && aux) {
        ram_[0] |= kCbAuxOff;
    } else if (c == 0xa8 && aux) {
        ram_[0] &= static_cast<uint8_t>(~kCbAuxOff);
    } else if (c == 0xa9 && aux) {
        replies_.push_back({0x00, 0});
    } else if (c == 0xaa) {
        replies_.push_back({static_cast<uint8_t>(cfg_.selftest_bad ? 0xfc : 0x55), 0});
    } else if (c == 0xab) {
        replies_.push_back({0x00, 0});
    } else if (c == 0xad) {
        ram_[0] |= kCbKbdOff;
    } else if (c == 0xae) {
        ram_[0] &= static_cast<uint8_t>(~kCbKbdOff);
    } else if (c == 0xd2 || ((c == 0xd3 || c == 0xd4) && aux)) {
        await_ = c;
    }
    // Anything else is not a command this controller knows: ignored.
    update_irqs();
    // Turning a clock back on can release bytes that were held on the wire, and a queued reply may
    // be ready to load.
    pump();
    notify();
}

void I8042::data_write(uint8_t v) {
    const int c = await_;
    // The expectation covers one data byte; the next one goes to the keyboard unless another
    // command comes first.
    await_ = -1;
    if (c >= 0x60 && c <= 0x7f) {
        // XOR finds a change of the translate bit. The translator is then reset so that a
        // half-read sequence does not carry over into the new mode.
        if (c == 0x60 && ((ram_[0] ^ v) & kCbTranslate)) xlat_.reset();
        ram_[c & 0x1f] = v;
        update_irqs();
        pump();
        notify();
    } else if (c == 0xd2 || c == 0xd3) {
        // The byte comes back as if from the keyboard (0xd2) or the mouse (0xd3). It takes the
        // reply queue, so it is not translated.
        replies_.push_back({v, static_cast<uint8_t>(c == 0xd2 ? 0 : 1)});
        pump();
    } else if (c == 0xd4) {
        // Sending to the mouse turns its clock on, without which its answer would stay on the
        // wire.
        ram_[0] &= static_cast<uint8_t>(~kCbAuxOff);
        to_mouse(v);
        pump();
    } else {
        to_keyboard(v);
    }
}

// Queues bytes with the earliest time each may be delivered. Timing continues from the last byte
// still queued, so the keyboard's 0xaa after a reset comes kSelfTestUs after its queued 0xfa and
// the identification byte one byte time later.
void I8042::send(unsigned dev, const std::vector<uint8_t>& bytes, uint64_t first_delay_us, bool timeout) {
    Wire& w = wire_[dev];
    uint64_t t = clock_.now();
    if (!w.out.empty()) t = std::max(t, w.out.back().not_before);
    bool first = true;
    for (uint8_t b : bytes) {
        t += (first ? first_delay_us : kByteUs) * kUs;
        first = false;
        if (w.out.size() >= kDeviceBuffer) {
            // A full keyboard buffer ends in the set's overrun code.
            if (!w.overrun && dev == 0) {
                w.out.back().byte = kbd_.set == 1 ? 0xff : 0x00;
                ++stats_.overruns;
            }
            // Set until the queue has drained, so one overflow leaves one overrun code however
            // many bytes are lost. The mouse queue drops the excess without a marker.
            w.overrun = true;
            continue;
        }
        w.out.push_back({b, t, timeout});
    }
    pump();
}

void I8042::to_keyboard(uint8_t v) {
    ++stats_.to_kbd;
    if (!cfg_.keyboard) {
        // With no keyboard the controller itself reports a timeout: 0xfe with the timeout flag
        // after two byte times. Clearing the wire first keeps repeated writes from piling these
        // up.
        wire_[0].out.clear();
        send(0, {0xfe}, 2 * kByteUs, true);
        return;
    }
    kbd_command(v);
}

void I8042::to_mouse(uint8_t v) {
    ++stats_.to_aux;
    if (cfg_.mouse == I8042Config::Mouse::None) {
        wire_[1].out.clear();
        send(1, {0xfe}, 2 * kByteUs, true);
        return;
    }
    mouse_command(v);
}

void I8042::kbd_defaults() {
    kbd_.typematic = 0x2b;
    kbd_.set = 2;
}

void I8042::kbd_command(uint8_t v) {
    Keyboard& k = kbd_;
    // A forced resend drops the byte but keeps k.await, so an argument sent again still reaches
    // its command. 0xfe is exempt, since it asks for a repeat itself.
    if (k.resend_left > 0 && v != 0xfe) {
        --k.resend_left;
        send(0, {0xfe});
        return;
    }
    // An argument with bit 7 set is a new command instead.
    if (k.await >= 0 && (v & 0x80) == 0) {
        const int cmd = k.await;
        if (cmd == 0xed) {
            k.leds = v & 7;
            send(0, {0xfa});
        } else if (cmd == 0xf3) {
            k.typematic = v & 0x7f;
            send(0, {0xfa});
        } else if (v == 0) {
            // Argument 0 to 0xf0 is a query: after the default set-up the answer is 0xfa, 0x02.
            send(0, {0xfa, static_cast<uint8_t>(k.set)});
        } else if (v == 1 || v == 2) {
            k.set = v;
            send(0, {0xfa});
        } else {
            // This keyboard has sets 1 and 2 only; the host may try again.
            send(0, {0xfe});
            // Returning here leaves k.await set, so the next byte is again taken as the set
            // number.
            return;
        }
        k.await = -1;
        notify();
        return;
    }
    k.await = -1;
    // The command is swallowed with no answer and no effect. Argument bytes have returned above,
    // so they are not compared with it.
    if (cfg_.kbd_noack >= 0 && v == cfg_.kbd_noack) return;
    // Other commands throw away output the guest has not received, so that the acknowledgement
    // comes next. The translator is reset too, as the rest of a sequence may be among the bytes
    // dropped.
    if (v != 0xfe && v != 0xee) {
        wire_[0].out.clear();
        wire_[0].overrun = false;
        xlat_.reset();
    }
    switch (v) {
    case 0xff:
        kbd_defaults();
        k.scanning = true;
        k.leds = 0;
        // Stops the repeat but leaves the list of held keys alone, so a key held across the reset
        // still sends its release.
        k.repeating = nullptr;
        clock_.cancel(repeat_ev_);
        send(0, {0xfa});
        // A passed self-test is followed by an identification byte.
        if (cfg_.kbd_reset_fail)
            send(0, {0xfc}, kSelfTestUs);
        else
            send(0, {0xaa, kKbdResetId}, kSelfTestUs);
        break;
    case 0xfe: send(0, {wire_[0].last_sent}); break;
    case 0xf6:
        // Restores rate and scan set without touching scanning, unlike 0xf5 below, which also
        // stops it.
        kbd_defaults();
        send(0, {0xfa});
        break;
    case 0xf5:
        kbd_defaults();
        k.scanning = false;
        k.repeating = nullptr;
        clock_.cancel(repeat_ev_);
        send(0, {0xfa});
        break;
    case 0xf4:
        k.scanning = true;
        send(0, {0xfa});
        break;
    case 0xf3:
    case 0xf0:
    case 0xed:
        k.await = v;
        send(0, {0xfa});
        break;
    case 0xf2: send(0, {0xfa, 0xab, 0x83}); break;
    case 0xee: send(0, {0xee}); break;
    case 0xf7: case 0xf8: case 0xf9: case 0xfa: case 0xfb: case 0xfc: case 0xfd:
        // Set-3 key types: accepted, nothing to change in sets 1 and 2.
        send(0, {0xfa});
        break;
    default: send(0, {0xfe}); break;
    }
    notify();
}

// Keys are told apart by address, so press and release must pass the same Ps2Key object, and it
// must live on while held or repeating.
void I8042::key(const Ps2Key& key, bool down) {
    if (key.special == Ps2Key::kFn) return;  // a PC keyboard has none
    Keyboard& k = kbd_;
    auto it = std::find(k.down.begin(), k.down.end(), &key);
    // A press of a key already down and a release of one that is up are both ignored.
    if (down == (it != k.down.end())) return;
    if (down) k.down.push_back(&key);
    else k.down.erase(it);
    // Comes after the list update, so the held keys stay correct while nothing is being sent.
    if (!cfg_.keyboard || !k.scanning) return;
    send(0, key_bytes(key, k.set == 1 ? 1 : 2, down));
    // The latest key pressed takes over the repeat, and releasing an older one does not stop it.
    // Pause does not repeat.
    if (down && key.special != Ps2Key::kPause) {
        k.repeating = &key;
        schedule_repeat(true);
    } else if (!down && k.repeating == &key) {
        k.repeating = nullptr;
        clock_.cancel(repeat_ev_);
    }
}

void I8042::schedule_repeat(bool first) {
    const uint8_t t = kbd_.typematic;
    // Delay 250-1000 ms; period (8 + A) * 2^B * 4.167 ms, 30 to 2 per second.
    const uint64_t delay_us = (((t >> 5) & 3) + 1) * 250000ull;
    // The default 0x2b has A = 3 and B = 1: a period of 11 * 2 * 4167 = 91674 us, about 11 per
    // second, after a delay of 500 ms.
    const uint64_t period_us = (8ull + (t & 7)) * (1ull << ((t >> 3) & 3)) * 4167ull;
    clock_.schedule(repeat_ev_, clock_.now() + (first ? delay_us : period_us) * kUs);
}

void I8042::repeat_event(void* ctx) {
    auto* c = static_cast<I8042*>(ctx);
    // Ends the chain if the key or scanning has gone in the meantime; otherwise each repeat
    // schedules the next.
    if (!c->kbd_.repeating || !c->kbd_.scanning) return;
    c->send(0, key_bytes(*c->kbd_.repeating, c->kbd_.set == 1 ? 1 : 2, true));
    c->schedule_repeat(false);
}

void I8042::push_bytes(unsigned dev, const std::vector<uint8_t>& bytes) { send(dev & 1, bytes); }

// Covers what both 0xf6 and 0xff restore. The id, remote and wrap modes and the collected motion
// are left for 0xff to clear itself.
void I8042::mouse_defaults() {
    mouse_.rate = 100;
    mouse_.resolution = 2;
    mouse_.scaling2 = false;
    mouse_.reporting = false;
    clock_.cancel(packet_ev_);
}

void I8042::mouse_command(uint8_t v) {
    MouseState& m = mouse_;
    // In wrap mode bytes are echoed and not obeyed, apart from the two that can end the mode.
    if (m.wrap && v != 0xec && v != 0xff) {
        send(1, {v});
        return;
    }
    if (m.await >= 0) {
        const int cmd = m.await;
        static const unsigned kRates[] = {10, 20, 40, 60, 80, 100, 200};
        if (cmd == 0xf3 && std::find(std::begin(kRates), std::end(kRates), v) != std::end(kRates)) {
            m.rate = v;
            // The last three accepted rates are kept, oldest first, because a driver unlocks the
            // wheel by a sequence of rates.
            m.rates[0] = m.rates[1];
            m.rates[1] = m.rates[2];
            m.rates[2] = v;
            const bool wheel = cfg_.mouse == I8042Config::Mouse::Wheel || cfg_.mouse == I8042Config::Mouse::Wheel5;
            // Rates 200, 100, 80 turn a wheel mouse from id 0 to 3, which adds a fourth packet
            // byte. The sequence 200, 200, 80 below gives id 4 on a five-button mouse, whether or
            // not id 3 was reached first.
            if (wheel && m.id == 0 && m.rates[0] == 200 && m.rates[1] == 100 && m.rates[2] == 80) m.id = 3;
            if (cfg_.mouse == I8042Config::Mouse::Wheel5 && m.id != 4 && m.rates[0] == 200 && m.rates[1] == 200 &&
                m.rates[2] == 80)
                m.id = 4;
        } else if (cmd == 0xe8 && v <= 3) {
            m.resolution = v;
        } else if (!m.bad_arg) {
            // The first bad argument gets 0xfe and the command keeps waiting; a second one gets
            // 0xfc and ends it.
            m.bad_arg = true;
            send(1, {0xfe});
            return;
        } else {
            m.await = -1;
            m.bad_arg = false;
            send(1, {0xfc});
            return;
        }
        m.await = -1;
        m.bad_arg = false;
        send(1, {0xfa});
        return;
    }
    if (v != 0xfe) wire_[1].out.clear();
    switch (v) {
    case 0xff:
        mouse_defaults();
        m.id = 0;
        m.remote = m.wrap = false;
        // Forgets the rate history, so a half-finished unlock sequence does not survive a reset.
        std::fill(std::begin(m.rates), std::end(m.rates), 0u);
        m.dx = m.dy = m.dz = 0;
        m.dirty = false;
        send(1, {0xfa});
        send(1, {0xaa, 0x00}, kSelfTestUs);
        break;
    case 0xfe: send(1, {wire_[1].last_sent}); break;
    case 0xf6:
        mouse_defaults();
        send(1, {0xfa});
        break;
    case 0xf5:
        m.reporting = false;
        clock_.cancel(packet_ev_);
        send(1, {0xfa});
        break;
    case 0xf4:
        m.reporting = true;
        send(1, {0xfa});
        // Motion collected while reporting was off is still pending and can go out now.
        schedule_packet();
        break;
    case 0xf3:
    case 0xe8:
        m.await = v;
        send(1, {0xfa});
        break;
    case 0xf2: send(1, {0xfa, m.id}); break;
    case 0xf0:
        m.remote = true;
        send(1, {0xfa});
        break;
    case 0xea:
        m.remote = false;
        send(1, {0xfa});
        schedule_packet();
        break;
    case 0xeb: {
        // Answers a poll even with reporting off or nothing changed. It takes the collected
        // motion, which a later packet will not repeat.
        std::vector<uint8_t> b = make_packet();
        b.insert(b.begin(), 0xfa);
        send(1, b);
        break;
    }
    case 0xee:
        m.wrap = true;
        send(1, {0xfa});
        break;
    case 0xec:
        m.wrap = false;
        send(1, {0xfa});
        break;
    case 0xe9: {
        uint8_t s = 0;
        if (m.remote) s |= 0x40;
        if (m.reporting) s |= 0x20;
        if (m.scaling2) s |= 0x10;
        // The button order differs from the stored one: bit 0 moves to 0x04, bit 2 to 0x02 and bit
        // 1 to 0x01. With reporting on and button bit 0 held the byte is 0x24.
        if (m.buttons & 1) s |= 0x04;
        if (m.buttons & 4) s |= 0x02;
        if (m.buttons & 2) s |= 0x01;
        send(1, {0xfa, s, static_cast<uint8_t>(m.resolution), static_cast<uint8_t>(m.rate)});
        break;
    }
    case 0xe6:
    case 0xe7:
        m.scaling2 = v == 0xe7;
        send(1, {0xfa});
        break;
    default: send(1, {0xfe}); break;
    }
}

void I8042::mouse_input(int dx, int dy, int dz, unsigned buttons) {
    if (cfg_.mouse == I8042Config::Mouse::None) return;
    MouseState& m = mouse_;
    m.dx += dx;
    m.dy += dy;
    m.dz += dz;
    m.buttons = buttons & 0x1f;
    // Worked out afresh, so motion that cancels out before a packet is made, with the buttons as
    // last sent, leaves nothing to report.
    m.dirty = m.dx || m.dy || m.dz || m.buttons != m.sent_buttons;
    schedule_packet();
}

void I8042::schedule_packet() {
    const MouseState& m = mouse_;
    // An event already queued is left in place; later motion adds to the totals and goes out with
    // it, no sooner than next_packet.
    if (!m.reporting || m.remote || m.wrap || !m.dirty || packet_ev_.queued) return;
    clock_.schedule(packet_ev_, std::max(clock_.now(), m.next_packet));
}

std::vector<uint8_t> I8042::make_packet() {
    MouseState& m = mouse_;
    // Takes what fits in the packet and leaves the rest in the total: a move of 600 goes out as
    // 255, 255 and 90.
    auto take = [](int& acc, int lo, int hi) {
        const int v = std::clamp(acc, lo, hi);
        acc -= v;
        return v;
    };
    int x = take(m.dx, -255, 255), y = take(m.dy, -255, 255);
    const int z = m.id == 4 ? take(m.dz, -8, 7) : m.id == 3 ? take(m.dz, -128, 127) : 0;
    // A packet for id 0 has no room for the wheel. If dz were kept, dirty would stay set and
    // packets would follow without end.
    if (m.id == 0) m.dz = 0;
    uint8_t b0 = static_cast<uint8_t>(0x08 | (m.buttons & 7));
    if (m.scaling2) {
        // 2:1 scaling: small moves by the standard table, larger doubled.
        static const int kSmall[] = {0, 1, 1, 3, 6, 9};
        // The table is used up to 5, so -4 becomes -6 while 200 becomes 400.
        auto scale = [](int v) { const int a = std::abs(v); return (a <= 5 ? kSmall[a] : 2 * a) * (v < 0 ? -1 : 1); };
        x = scale(x);
        y = scale(y);
        // The doubled value may not fit in nine bits: 400 is sent as 255 with the overflow bit
        // 0x40 set.
        if (x > 255 || x < -256) b0 |= 0x40, x = std::clamp(x, -256, 255);
        if (y > 255 || y < -256) b0 |= 0x80, y = std::clamp(y, -256, 255);
    }
    // The sign is the ninth bit and lives in the first byte: -3 is 0xfd with 0x10 set.
    if (x < 0) b0 |= 0x10;
    if (y < 0) b0 |= 0x20;
    std::vector<uint8_t> p = {b0, static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(y & 0xff)};
    if (m.id == 3) p.push_back(static_cast<uint8_t>(z & 0xff));
    // The wheel shares its byte with the two extra buttons, so it keeps four bits: z = -1 with
    // button bit 3 held gives 0x1f.
    if (m.id == 4)
        p.push_back(static_cast<uint8_t>((z & 0x0f) | (m.buttons & 0x08 ? 0x10 : 0) | (m.buttons & 0x10 ? 0x20 : 0)));
    m.sent_buttons = m.buttons;
    // Motion that did not fit keeps the mouse dirty, so another packet follows.
    m.dirty = m.dx || m.dy || m.dz;
    return p;
}

void I8042::packet_event(void* ctx) {
    auto* c = static_cast<I8042*>(ctx);
    MouseState& m = c->mouse_;
    // The guest may have changed the mode, or a poll taken the motion, after this event was
    // scheduled.
    if (!m.reporting || m.remote || m.wrap || !m.dirty) return;
    const uint64_t now = c->clock_.now();
    if (!c->wire_[1].out.empty()) {
        // The last packet is still on its way: sample again later.
        c->clock_.schedule(c->packet_ev_, now + kByteUs * kUs);
        return;
    }
    const std::vector<uint8_t> p = c->make_packet();
    // packets counts those already sent, so mouse-gap@3 splits the fourth: its first byte goes out
    // normally and the rest kGapUs later. gap_done limits this to once per controller reset.
    if (c->cfg_.mouse_gap_after && !m.gap_done && m.packets == c->cfg_.mouse_gap_after) {
        m.gap_done = true;
        c->send(1, {p[0]});
        c->send(1, std::vector<uint8_t>(p.begin() + 1, p.end()), kGapUs);
    } else {
        c->send(1, p);
    }
    ++m.packets;
    // Must be set before scheduling again, since schedule_packet() uses it to hold the sample
    // rate: 100 per second is 10000 us between packets.
    m.next_packet = now + 1000000ull / m.rate * kUs;
    c->schedule_packet();
}

std::string I8042::stats_line() const {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "i8042: kbd=%s mouse=%s%s, %llu bytes to the guest (keyboard %llu, aux %llu, controller %llu), "
                  "%llu from it (keyboard %llu, aux %llu), %llu controller commands, LEDs 0x%x, command byte 0x%02x, "
                  "scan set %u, mouse id %u, %llu keyboard overruns",
                  cfg_.keyboard ? "pc" : "none", mouse_name(cfg_.mouse), cfg_.aux_port ? "" : " aux=no",
                  static_cast<unsigned long long>(stats_.to_guest_kbd + stats_.to_guest_aux + stats_.to_guest_ctl),
                  static_cast<unsigned long long>(stats_.to_guest_kbd),
                  static_cast<unsigned long long>(stats_.to_guest_aux),
                  static_cast<unsigned long long>(stats_.to_guest_ctl),
                  static_cast<unsigned long long>(stats_.to_kbd + stats_.to_aux),
                  static_cast<unsigned long long>(stats_.to_kbd), static_cast<unsigned long long>(stats_.to_aux),
                  static_cast<unsigned long long>(stats_.commands), kbd_.leds, ram_[0], kbd_.set, mouse_.id,
                  static_cast<unsigned long long>(stats_.overruns));
    return buf;
}

}  // namespace emu
