/*
 * Turns input lines into a queue of key, mouse, raw byte, wait and target steps and plays them in
 * virtual time. A script file, a unix socket or bytes typed at a terminal feed add(), which queues
 * the steps and has kick() schedule the one clock event. That event enters run(), which lets the
 * front step's delay pass, asks satisfied() about its wait, hands it to deliver() and pops it. An
 * unmet wait stays in front until guest output, a listener callback or the screen poll brings
 * run() back. Keys and motion go to the keyboard controller unless a target step picked an
 * InputTarget.
 */
#include "board/input_script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "console/console.h"

namespace emu {

namespace {

// Bounds the guest output kept for wait output, so a long run without such a wait does not grow it
// for ever.
constexpr size_t kMaxOutput = 64 * 1024;
// One day, 86400000 ms: the longest time a single delay or hold may give.
constexpr uint64_t kMaxMs = 24ull * 3600 * 1000;

// Base 0 makes 16, 0x10 and 020 the same value. An empty string is refused first because strtoll
// would read it as 0, and errno catches overflow. `out` is written only on success, so a caller's
// preset default survives a failure.
bool number(const std::string& s, long long lo, long long hi, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (*end != 0 || errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

// number() accepts a sign, so it is refused here; otherwise ++5 would pass as a delay of 5.
bool milliseconds(const std::string& s, uint64_t& out) {
    long long v;
    if (s.empty() || s[0] == '-' || s[0] == '+' || !number(s, 0, static_cast<long long>(kMaxMs), v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

bool unescape(const std::string& in, std::string& out, std::string& err) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // A backslash at the very end gives c = 0, which matches no escape and ends in the error
        // below.
        const char c = ++i < in.size() ? in[i] : 0;
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == '\\') out += '\\';
        else if (c == 'x' && i + 2 < in.size() + 0 && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            // Here i is at the x, so \x41 appends the byte 0x41 and i moves to the last digit; the
            // loop's ++i then steps past it.
            out += static_cast<char>(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            err = "bad escape in '" + in + "' (\\n \\t \\\\ \\xNN)";
            return false;
        }
    }
    return true;
}

InputStep key_step(InputStep::Kind kind, const Ps2Key* k, uint64_t before) {
    InputStep s;
    s.kind = kind;
    s.key = k;
    s.before_ms = before;
    return s;
}

// The steps that type `c` (shift around the key when it needs it).
void type_char(const Ps2Key* key, bool shift, bool ctrl, std::vector<InputStep>& out) {
    // Shift wins when both flags are set; at most one modifier goes around the key.
    const Ps2Key* mod = shift ? find_ps2_key("LShift") : ctrl ? find_ps2_key("LCtrl") : nullptr;
    if (mod) out.push_back(key_step(InputStep::Kind::KeyDown, mod, 0));
    out.push_back(key_step(InputStep::Kind::KeyDown, key, 0));
    out.push_back(key_step(InputStep::Kind::KeyUp, key, InputScript::kTapMs));
    if (mod) out.push_back(key_step(InputStep::Kind::KeyUp, mod, 0));
    // The trailing pause separates this character from the next, so a repeated letter is seen as
    // two presses. With kTapMs = 30 a character takes 60 ms: 30 held and 30 released.
    InputStep gap;
    gap.before_ms = InputScript::kTapMs;
    out.push_back(gap);
}

// Names to devices, built on first use. The map does not own the targets, so a device has to
// unregister before it goes away.
std::map<std::string, InputTarget*>& targets() {
    static std::map<std::string, InputTarget*> t;
    return t;
}

// usb:PORT[.PORT...] with ports 1-15.
bool usb_target_name(const std::string& s) {
    if (s.rfind("usb:", 0) != 0) return false;
    std::istringstream in(s.substr(4));
    std::string part;
    unsigned parts = 0;
    while (std::getline(in, part, '.')) {
        long long p;
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || !number(part, 1, 15, p))
            return false;
        ++parts;
    }
    // getline yields no empty part after a final dot, so usb:1. would pass as one port without the
    // check on the last character. The bare usb: has no parts and fails too.
    return parts > 0 && s.back() != '.';
}

}  // namespace

// A second registration under the same name replaces the first.
void register_input_target(const std::string& name, InputTarget* t) { targets()[name] = t; }

// Searches by pointer, so every name that leads to this target goes, and a name since taken over
// by another target stays.
void unregister_input_target(InputTarget* t) {
    for (auto it = targets().begin(); it != targets().end();)
        it = it->second == t ? targets().erase(it) : std::next(it);
}

InputTarget* find_input_target(const std::string& name) {
    auto it = targets().find(name);
    return it == targets().end() ? nullptr : it->second;
}

// Steps are gathered in a local vector and appended to `out` at the end, so a line that fails
// halfway leaves `out` as it was.
bool parse_input_line(const std::string& raw, std::vector<InputStep>& out, std::string& err) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return true;
    std::istringstream in(line.substr(first));
    std::string word;
    in >> word;
    uint64_t delay = 0;
    if (word[0] == '+') {
        if (!milliseconds(word.substr(1), delay)) {
            err = "bad delay '" + word + "' (+MS)";
            return false;
        }
        if (!(in >> word)) {
            err = "nothing after the delay";
            return false;
        }
    }
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    // The text of type and wait output: the rest of the line after one space.
    auto rest_after = [&line](const std::string& w, size_t skip_words) {
        // Works on the raw line, not on `args`, to keep the spacing of the text. For "type  ab"
        // with two blanks, p stops after type, one blank is dropped and " ab" is typed. For wait
        // output, skip_words = 1 first moves p past output.
        size_t p = line.find(w);
        p += w.size();
        for (size_t i = 0; i < skip_words; ++i) {
            p = line.find_first_not_of(" \t", p);
            p = line.find_first_of(" \t", p);
        }
        return p == std::string::npos || p + 1 > line.size() ? std::string() : line.substr(p + 1);
    };
    std::vector<InputStep> steps;
    if (word == "press" || word == "release" || word == "tap" || word == "hold") {
        if (args.empty() || args.size() > 2) {
            err = word + " takes KEY [MS]";
            return false;
        }
        const Ps2Key* k = find_ps2_key(args[0]);
        if (!k) {
            err = "unknown key '" + args[0] + "'";
            return false;
        }
        // A bare tap gets the default hold time; for press and release, 0 means no pause
        // afterwards.
        uint64_t ms = word == "tap" ? InputScript::kTapMs : 0;
        if (args.size() == 2 && !milliseconds(args[1], ms)) {
            err = "bad time '" + args[1] + "' (milliseconds)";
            return false;
        }
        if (word == "hold" && args.size() != 2) {
            err = "hold takes KEY MS";
            return false;
        }
        if (word == "press" || word == "release") {
            steps.push_back(key_step(word == "press" ? InputStep::Kind::KeyDown : InputStep::Kind::KeyUp, k, 0));
            if (ms) {
                InputStep gap;
                gap.before_ms = ms;
                steps.push_back(gap);
            }
        } else {
            // The hold time is the delay before the key goes up: "+100 tap A 50" becomes a key
            // down after 100 ms and a key up 50 ms later.
            steps.push_back(key_step(InputStep::Kind::KeyDown, k, 0));
            steps.push_back(key_step(InputStep::Kind::KeyUp, k, ms));
        }
    } else if (word == "type") {
        std::string text;
        if (!unescape(rest_after(word, 0), text, err)) return false;
        if (text.empty()) {
            err = "type takes TEXT";
            return false;
        }
        // One character without a key refuses the whole line, so no part of the text is typed.
        for (char c : text) {
            const Ps2Key* k = nullptr;
            bool shift = false;
            if (!ascii_key(c, k, shift)) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                err = std::string("no key types '") + (c >= 0x20 && c < 0x7f ? std::string(1, c) : hex) +
                      "' on a US keyboard";
                return false;
            }
            type_char(k, shift, false, steps);
        }
    } else if (word == "bytes") {
        if (args.size() < 2 || (args[0] != "kbd" && args[0] != "aux")) {
            err = "bytes takes kbd|aux HEX...";
            return false;
        }
        InputStep s;
        s.kind = InputStep::Kind::Bytes;
        s.dev = args[0] == "aux";
        for (size_t i = 1; i < args.size(); ++i) {
            std::string h = args[i];
            // The prefix is optional and is put back for number(), since base 0 would otherwise
            // read 10 as decimal and 010 as octal.
            if (h.rfind("0x", 0) == 0 || h.rfind("0X", 0) == 0) h = h.substr(2);
            long long v;
            if (h.empty() || h.size() > 2 || h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
                !number("0x" + h, 0, 0xff, v)) {
                err = "bad byte '" + args[i] + "' (hex, 00-ff)";
                return false;
            }
            s.bytes.push_back(static_cast<uint8_t>(v));
        }
        steps.push_back(s);
    } else if (word == "mouse") {
        if (args.size() < 2 || args.size() > 4) {
            err = "mouse takes DX DY [DZ] [BUTTONS]";
            return false;
        }
        // Arguments left out stay 0: "mouse 10 -5" has no wheel motion and a button mask of 0.
        long long v[4] = {0, 0, 0, 0};
        const long long lim[4] = {65535, 65535, 127, 31};
        for (size_t i = 0; i < args.size(); ++i)
            if (!number(args[i], i == 3 ? 0 : -lim[i], lim[i], v[i])) {
                static const char* const kWhat[] = {"DX", "DY", "DZ", "BUTTONS"};
                err = std::string("bad ") + kWhat[i] + " '" + args[i] + "' (" +
                      (i == 3 ? "0-31" : i == 2 ? "-127 to 127" : "-65535 to 65535") + ")";
                return false;
            }
        InputStep s;
        s.kind = InputStep::Kind::Mouse;
        s.dx = static_cast<int>(v[0]);
        s.dy = static_cast<int>(v[1]);
        s.dz = static_cast<int>(v[2]);
        s.buttons = static_cast<unsigned>(v[3]);
        steps.push_back(s);
    } else if (word == "wait") {
        InputStep s;
        if (args.size() == 1 && args[0] == "kbd-enabled") {
            s.kind = InputStep::Kind::WaitKbd;
        } else if (args.size() == 1 && args[0].rfind("leds=", 0) == 0) {
            long long n;
            if (!number(args[0].substr(5), 0, 7, n)) {
                err = "bad '" + args[0] + "' (leds=N, N 0-7)";
                return false;
            }
            s.kind = InputStep::Kind::WaitLeds;
            s.leds = static_cast<unsigned>(n);
        } else if (!args.empty() && args[0] == "output") {
            s.kind = InputStep::Kind::WaitOutput;
            // Unescaped after the split, so \x20 can stand for a blank and \n can match a line end
            // in the output.
            if (!unescape(rest_after(word, 1), s.text, err)) return false;
            if (s.text.empty()) {
                err = "wait output takes TEXT";
                return false;
            }
        } else {
            err = "wait takes kbd-enabled, leds=N or output TEXT";
            return false;
        }
        steps.push_back(s);
    } else if (word == "to") {
        // Only the form of the name is checked here; whether a device is there is settled by
        // targets_known() or deliver().
        if (args.size() != 1 || (args[0] != "i8042" && !usb_target_name(args[0]))) {
            err = "to takes i8042 or usb:PORT[.PORT...]";
            return false;
        }
        InputStep s;
        s.kind = InputStep::Kind::Target;
        s.text = args[0];
        steps.push_back(s);
    } else {
        err = "unknown command '" + word + "' (press, release, tap, hold, type, bytes, mouse, wait or to)";
        return false;
    }
    // Each branch that gets here has pushed at least one step, so front() is valid. The delay is
    // added to the first step and the later ones follow from it.
    steps.front().before_ms += delay;
    out.insert(out.end(), steps.begin(), steps.end());
    return true;
}

// On failure `out` still holds the steps of the lines before the bad one, which is why open()
// loads into a vector of its own.
bool load_input_script(const std::string& path, std::vector<InputStep>& out, std::string& err) {
    std::ifstream f(path);
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (unsigned n = 1; std::getline(f, line); ++n)
        if (!parse_input_line(line, out, err)) {
            err = path + ":" + std::to_string(n) + ": " + err;
            return false;
        }
    return true;
}

InputScript::InputScript(Clock& clock, I8042& kbc) : clock_(clock), kbc_(kbc) {
    ev_.fn = &InputScript::step_event;
    ev_.ctx = this;
    kbc_.set_listener(&InputScript::kbc_changed, this);
}

// The clock event, the controller's listener and the target's callback all hold this object's
// address, so they are undone before it goes away.
InputScript::~InputScript() {
    clock_.cancel(ev_);
    kbc_.set_listener(nullptr, nullptr);
    if (target_) target_->changed = nullptr;
}

bool InputScript::targets_known(std::string& err) const {
    for (const InputStep& s : steps_)
        if (s.kind == InputStep::Kind::Target && s.text != "i8042" && !find_input_target(s.text)) {
            err = "no USB keyboard or mouse at " + s.text;
            return false;
        }
    return true;
}

bool InputScript::deliver(const InputStep& s) {
    auto refuse = [&](const std::string& why) {
        // clear() destroys the step that `s` refers to, so neither this lambda after that point
        // nor its callers may touch `s` again.
        std::fprintf(stderr, "sorvik-emu: --input: %s; the script stops\n", why.c_str());
        steps_.clear();
        // Lines added later start at the controller again.
        if (target_) target_->changed = nullptr;
        target_ = nullptr;
        return false;
    };
    switch (s.kind) {
    case InputStep::Kind::Target: {
        InputTarget* t = s.text == "i8042" ? nullptr : find_input_target(s.text);
        if (s.text != "i8042" && !t) return refuse("no USB keyboard or mouse at " + s.text);
        // The old callback is dropped before the new one is set. In the other order, naming the
        // current target a second time would clear the callback just installed and its waits would
        // miss changes.
        if (target_) target_->changed = nullptr;
        target_ = t;
        if (t) t->changed = [this] { kbc_changed(this); };
        return true;
    }
    case InputStep::Kind::KeyDown:
    case InputStep::Kind::KeyUp:
        if (!target_) kbc_.key(*s.key, s.kind == InputStep::Kind::KeyDown);
        else if (target_->takes_keys()) target_->key(*s.key, s.kind == InputStep::Kind::KeyDown);
        else return refuse("the USB device here takes no keys");
        return true;
    case InputStep::Kind::Mouse:
        if (!target_) kbc_.mouse_input(s.dx, s.dy, s.dz, s.buttons);
        else if (target_->takes_mouse()) target_->mouse(s.dx, s.dy, s.dz, s.buttons);
        else return refuse("the USB device here takes no motion");
        return true;
    case InputStep::Kind::Bytes:
        if (target_) return refuse("bytes go to the keyboard controller only");
        kbc_.push_bytes(s.dev, s.bytes);
        return true;
    // Pauses and waits have nothing to send; run() has dealt with their delay and condition
    // already.
    default: return true;
    }
}

bool InputScript::open(const std::string& where, std::string& err) {
    if (where.rfind("file:", 0) == 0 && where.size() > 5) {
        std::vector<InputStep> steps;
        if (!load_input_script(where.substr(5), steps, err)) {
            err = "--input " + err;
            return false;
        }
        // Queued before the check because targets_known() looks through steps_. add() merely
        // schedules the event, so a missing device is reported here rather than in the middle of
        // the run.
        add(steps);
        if (!targets_known(err)) {
            err = "--input " + where.substr(5) + ": " + err;
            return false;
        }
        return true;
    }
    if (where.rfind("unix:", 0) == 0 && where.size() > 5) {
        sock_ = Console::open(where, err, "input");
        if (!sock_) {
            err = "--input: " + err;
            return false;
        }
        return true;
    }
    err = "bad --input '" + where + "' (file:SCRIPT or unix:PATH)";
    return false;
}

void InputScript::add(const std::vector<InputStep>& steps) {
    steps_.insert(steps_.end(), steps.begin(), steps.end());
    kick();
}

// Nothing is scheduled while run() is active, since its loop goes on by itself, nor while the
// event is queued, so a change during a delay does not cut the delay short.
void InputScript::kick() {
    if (!running_ && !ev_.queued && !steps_.empty()) clock_.schedule(ev_, clock_.now());
}

void InputScript::step_event(void* ctx) { static_cast<InputScript*>(ctx)->run(); }

// Called by the controller and by the current target. Before the front step's delay is done there
// is no condition to look at again.
void InputScript::kbc_changed(void* ctx) {
    auto* s = static_cast<InputScript*>(ctx);
    if (!s->steps_.empty() && s->delay_done_) s->kick();
}

// Not a pure test: a match in the serial output uses that output up, so run() must go on to
// deliver the step once this returns true.
bool InputScript::satisfied(const InputStep& s) {
    switch (s.kind) {
    case InputStep::Kind::WaitKbd: return target_ ? target_->enabled() : kbc_.kbd_enabled();
    case InputStep::Kind::WaitLeds: return (target_ ? target_->leds() : kbc_.leds()) == s.leds;
    case InputStep::Kind::WaitOutput: {
        const size_t at = out_.find(s.text);
        if (at != std::string::npos) {
            // Drops everything through the match, so two waits for "login:" need two prompts in
            // the stream.
            out_.erase(0, at + s.text.size());
            return true;
        }
        // Screen text is not used up: a second wait for the same text succeeds at once while it is
        // still shown.
        return screen_ && screen_().find(s.text) != std::string::npos;
    }
    default: return true;
    }
}

void InputScript::run() {
    running_ = true;
    while (!steps_.empty()) {
        const InputStep& s = steps_.front();
        // The first visit marks the delay as done and leaves; the event then comes back to the
        // same step and passes this test. kCpuHz / 1000 is the number of clock units in a
        // millisecond.
        if (!delay_done_ && s.before_ms) {
            delay_done_ = true;
            clock_.schedule(ev_, clock_.now() + s.before_ms * (Clock::kCpuHz / 1000));
            running_ = false;
            return;
        }
        // Set for steps without a delay too, because output() and kbc_changed() wake the script
        // only when it is true.
        delay_done_ = true;
        if (!satisfied(s)) {
            // Output and the controller's changes call kick(); the screen
            // has to be looked at.
            if (s.kind == InputStep::Kind::WaitOutput && screen_)
                clock_.schedule(ev_, clock_.now() + kScreenPollMs * (Clock::kCpuHz / 1000));
            running_ = false;
            return;
        }
        // A refusal has emptied the queue, so there is no front step left to pop.
        if (!deliver(s)) break;
        steps_.pop_front();
        delay_done_ = false;
    }
    running_ = false;
}

void InputScript::output(uint8_t byte) {
    out_.push_back(static_cast<char>(byte));
    // Cuts back to the newest 32 KiB rather than by one byte, so the move of the remaining text
    // happens once in about 32 K bytes and not on each one.
    if (out_.size() > kMaxOutput) out_.erase(0, out_.size() - kMaxOutput / 2);
    if (!steps_.empty() && delay_done_ && steps_.front().kind == InputStep::Kind::WaitOutput && !ev_.queued &&
        !running_)
        kick();
}

// esc_ is 0 outside a sequence, 1 after ESC and 2 after ESC [. It persists between calls because a
// terminal's arrow key arrives as three separate bytes.
void InputScript::typed(uint8_t b) {
    std::vector<InputStep> steps;
    auto tap = [&steps](const char* name, bool shift, bool ctrl) {
        if (const Ps2Key* k = find_ps2_key(name)) type_char(k, shift, ctrl, steps);
    };
    if (esc_ == 2) {
        esc_ = 0;
        static const char* const kArrows[] = {"Up", "Down", "Right", "Left"};
        // The final byte picks the arrow, so ESC [ C taps Right; another byte ends the sequence
        // and is dropped.
        if (b >= 'A' && b <= 'D') tap(kArrows[b - 'A'], false, false);
        add(steps);
        return;
    }
    if (esc_ == 1) {
        esc_ = 0;
        if (b == '[') {
            esc_ = 2;
            return;
        }
        // The ESC was a key of its own: it is tapped first, then the present byte is handled below
        // as usual.
        tap("Escape", false, false);
    }
    const Ps2Key* k = nullptr;
    bool shift = false;
    if (b == 0x1b) {
        esc_ = 1;
    } else if (b != '\t' && b != '\r' && b != '\n' && b != '\b' && b >= 1 && b <= 26) {
        // Ctrl and a letter.
        const char name[2] = {static_cast<char>('A' + b - 1), 0};
        // Control codes count from A = 1, so byte 3 becomes Ctrl and C. Tab, Enter and Backspace
        // share codes with Ctrl+I, J, M and H and are left to ascii_key().
        tap(name, false, true);
    } else if (ascii_key(static_cast<char>(b), k, shift)) {
        type_char(k, shift, false, steps);
    }
    add(steps);
}

// Settles an ESC that no byte followed as the Escape key; without this call it would stay pending
// until the next byte.
void InputScript::typed_end() {
    if (esc_ != 1) return;
    esc_ = 0;
    std::vector<InputStep> steps;
    type_char(find_ps2_key("Escape"), false, false, steps);
    add(steps);
}

void InputScript::append_wait_fds(std::vector<int>& fds) const {
    if (!sock_) return;
    for (int fd : sock_->wait_fds()) fds.push_back(fd);
}

bool InputScript::live() const { return sock_ && sock_->client_attached(); }

// Input may arrive in pieces, so line_ carries an unfinished line over to the next call.
void InputScript::poll_host() {
    if (!sock_) return;
    sock_->poll_input();
    std::deque<uint8_t>& in = sock_->input();
    while (!in.empty()) {
        const char c = static_cast<char>(in.front());
        in.pop_front();
        if (c != '\n') {
            // Characters past 4096 are dropped up to the newline, which bounds the memory a client
            // can use.
            if (line_.size() < 4096) line_ += c;
            continue;
        }
        std::vector<InputStep> steps;
        std::string err;
        if (!parse_input_line(line_, steps, err)) {
            const std::string msg = "error: " + err + "\n";
            for (char m : msg) sock_->put(static_cast<uint8_t>(m));
        }
        // After an error `steps` is empty, so nothing new is queued and reading goes on with the
        // next line.
        add(steps);
        line_.clear();
    }
    sock_->flush();
}

}  // namespace emu
