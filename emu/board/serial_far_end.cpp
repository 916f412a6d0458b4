/*
 * Plays the device at the other end of a guest's serial port: a host console, preset input, a
 * script or a second port linked as by a null modem. Bytes for the guest wait in pending_ or the
 * console's input and feed() hands them over one per character time, while breaks, error steps and
 * linked ports go straight to deliver(). Bytes from the guest arrive in sent(), which records
 * them, wakes the script and passes them to the link or to the console and output file. Modem
 * inputs are worked out afresh by update_lines() whenever something they depend on changes.
 * Feeding and scripting run as clock events that carry a plain pointer to the object.
 */
#include "board/serial_far_end.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/options.h"
#include "console/console.h"

namespace emu {

namespace {

// client is accepted just where client_ok says so, which is for dcd: poll_host refreshes the lines
// for a dcd that follows the client and for no other line. On a bad value, out is left as it was.
bool parse_line(const std::string& opt, const std::string& key, const std::string& v, bool client_ok,
                SerialFarSpec::Line& out, std::string& err) {
    if (v == "on") out = SerialFarSpec::Line::On;
    else if (v == "off") out = SerialFarSpec::Line::Off;
    else if (client_ok && v == "client") out = SerialFarSpec::Line::Client;
    else {
        err = opt + ": bad " + key + "='" + v + "' (on" + std::string(client_ok ? ", off or client)" : " or off)");
        return false;
    }
    return true;
}

}  // namespace

// Appends one step per line to out without clearing it; after an error the steps before the bad
// line are still there. Blank lines and comment lines give no step but are counted, so the number
// in a message matches the line in the script.
bool parse_com_script(const std::string& text, std::vector<ComScriptStep>& out, std::string& err) {
    using Kind = ComScriptStep::Kind;
    std::istringstream in(text);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        const std::string where = "line " + std::to_string(n) + ": ";
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        // A '#' opens a comment only as the first nonblank character; further along it belongs to
        // the argument, as in "send #1".
        if (b == std::string::npos || line[b] == '#') continue;
        line.erase(0, b);
        const size_t sp = line.find(' ');
        const std::string word = line.substr(0, sp);
        // The search past the spaces always finds something: trailing blanks are already stripped,
        // so a space inside the line has text after it. "wait  5" gives "5".
        const std::string arg = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', sp));
        ComScriptStep st{};
        if (word == "wait") {
            char* end = nullptr;
            const unsigned long long ms = std::strtoull(arg.c_str(), &end, 10);
            // An empty argument needs its own test, because strtoull would stop at once on the
            // terminating zero and look successful. A number too large for the type comes back as
            // the maximum and fails the limit.
            if (arg.empty() || *end != 0 || ms > 3'600'000) {
                err = where + "wait needs milliseconds (at most 3600000)";
                return false;
            }
            st.kind = Kind::Wait;
            st.ms = ms;
        } else if (word == "expect" || word == "send") {
            st.kind = word == "expect" ? Kind::Expect : Kind::Send;
            if (arg.empty()) {
                err = where + word + " needs text";
                return false;
            }
            std::string e;
            if (!decode_escapes(arg, st.text, e)) {
                err = where + e;
                return false;
            }
        } else if (word == "break" || word == "overrun") {
            if (!arg.empty()) {
                err = where + word + " takes nothing";
                return false;
            }
            st.kind = word == "break" ? Kind::Break : Kind::Overrun;
        } else if (word == "framing" || word == "parity") {
            st.kind = word == "framing" ? Kind::Framing : Kind::Parity;
            // A single character stands for itself, so "framing 5" sends 0x35; the value 5 is
            // written "framing 0x05", with exactly two digits and a small x. The isxdigit tests
            // mean the strtoul below cannot meet a bad digit.
            if (arg.size() == 1) {
                st.byte = static_cast<uint8_t>(arg[0]);
            } else if (arg.size() == 4 && arg.compare(0, 2, "0x") == 0 &&
                       std::isxdigit(static_cast<unsigned char>(arg[2])) &&
                       std::isxdigit(static_cast<unsigned char>(arg[3]))) {
                st.byte = static_cast<uint8_t>(std::strtoul(arg.c_str() + 2, nullptr, 16));
            } else {
                err = where + word + " needs one character or 0xNN";
                return false;
            }
        } else if (word == "dcd" || word == "cts" || word == "dsr" || word == "ri") {
            st.kind = word == "dcd" ? Kind::Dcd : word == "cts" ? Kind::Cts : word == "dsr" ? Kind::Dsr : Kind::Ri;
            if (arg != "on" && arg != "off") {
                err = where + word + " needs on or off";
                return false;
            }
            st.on = arg == "on";
        } else {
            err = where + "unknown step '" + word + "'";
            return false;
        }
        out.push_back(std::move(st));
    }
    return true;
}


// Has three outcomes: true when the key was taken, false with err set when its value is bad, and
// false with err empty when the key is not one of these. Callers tell the last two apart by err,
// so it is cleared first. A wait with a value is not bare and ends up as an unknown key.
bool parse_far_key(const std::string& opt, const std::string& key, const std::string& val, bool bare,
                   SerialFarSpec& s, std::string& err) {
    err.clear();
    if (key == "wait" && bare) {
        s.wait = true;
    } else if (key == "host") {
        if (val != "stdio" && val != "pty" && val != "none" && val.rfind("unix:", 0) != 0) {
            err = opt + ": bad host '" + val + "' (stdio, pty, unix:PATH or none)";
            return false;
        }
        s.host = val;
    } else if (key == "input") {
        if (!decode_escapes(val, s.input, err)) return false;
    } else if (key == "out") {
        if (val.empty()) {
            err = opt + ": out= needs a file";
            return false;
        }
        s.out = val;
    } else if (key == "record") {
        if (val.empty()) {
            err = opt + ": record= needs a file";
            return false;
        }
        s.record = val;
    } else if (key == "dcd") {
        return parse_line(opt, key, val, true, s.dcd, err);
    } else if (key == "cts") {
        return parse_line(opt, key, val, false, s.cts, err);
    } else if (key == "dsr") {
        return parse_line(opt, key, val, false, s.dsr, err);
    } else if (key == "ri") {
        return parse_line(opt, key, val, false, s.ri, err);
    } else if (key == "script") {
        if (val.empty()) {
            err = opt + ": script= needs a file";
            return false;
        }
        s.script = val;
    } else {
        return false;
    }
    return true;
}

// Rules that span several keys, to be checked once all of them have been read, since keys come in
// any order. A negative link means the port is not linked.
bool check_far_spec(const std::string& opt, const SerialFarSpec& s, std::string& err) {
    if (s.wait && s.host != "pty" && s.host.rfind("unix:", 0) != 0) {
        err = opt + ": wait needs host=pty or host=unix:PATH";
        return false;
    }
    if (s.link >= 0 && s.host != "none") {
        err = opt + ": link= and host= exclude each other";
        return false;
    }
    return true;
}

// Framing must agree exactly, while speeds may differ by up to 2% of the faster one. For 115200
// against 113000 the gap of 2200 times 50 is 110000, which fits; for 112000 it is 3200 times 50,
// or 160000, which does not. A speed of 0 matches nothing, not even another 0.
bool SerialFormat::takes(const SerialFormat& o) const {
    if (baud == 0 || o.baud == 0 || data_bits != o.data_bits || parity != o.parity || stop_bits != o.stop_bits)
        return false;
    const uint64_t hi = std::max(baud, o.baud), lo = std::min(baud, o.baud);
    return (hi - lo) * 50 <= hi;
}

// 9600 baud with 8 data bits, parity N and 1 stop bit reads "9600 8N1".
std::string SerialFormat::text() const {
    if (baud == 0) return "no speed";
    return std::to_string(baud) + " " + std::to_string(data_bits) + parity + std::to_string(stop_bits);
}

// One list for the whole process, created on the first call, so it is ready even for callers that
// run during static initialisation. Callers get the list itself and their changes are seen by the
// others.
std::vector<UsbSerialEnd>& usb_serial_ends() {
    static std::vector<UsbSerialEnd> ends;
    return ends;
}

// The events keep this as their context, so the object must stay at one address. update_lines
// already calls into near, which therefore has to be usable when the far end is constructed.
SerialFarEnd::SerialFarEnd(Clock& clock, SerialNearEnd& near, std::string name)
    : clock_(clock), near_(near), name_(std::move(name)) {
    feed_ev_.fn = &SerialFarEnd::feed_event;
    feed_ev_.ctx = this;
    script_ev_.fn = &SerialFarEnd::script_event;
    script_ev_.ctx = this;
    update_lines();
}

// Queued events would call into a destroyed object, so both are cancelled first. The record closes
// its own file when record_ is destroyed.
SerialFarEnd::~SerialFarEnd() {
    clock_.cancel(feed_ev_);
    clock_.cancel(script_ev_);
    if (out_) std::fclose(out_);
}

// Opens the console, output file, record and script in that order and stops at the first failure;
// what was opened before stays open until the destructor runs.
bool SerialFarEnd::configure(const SerialFarSpec& spec, std::string& err) {
    spec_ = spec;
    if (spec.host != "none") {
        console_ = Console::open(spec.host, err, label_.c_str());
        if (!console_) {
            err = name_ + ": " + err;
            return false;
        }
    }
    if (!spec.out.empty()) {
        out_ = std::fopen(spec.out.c_str(), "wb");
        if (!out_) {
            err = name_ + ": " + spec.out + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!spec.record.empty()) {
        record_ = std::make_unique<SerialRecord>();
        if (!record_->open(spec.record, clock_.now(), err)) {
            err = name_ + ": " + err;
            // Dropped on failure because deliver() and sent() write to whatever record_ holds, and
            // this one has no open file.
            record_.reset();
            return false;
        }
    }
    if (!spec.script.empty()) {
        std::ifstream f(spec.script, std::ios::binary);
        if (!f) {
            err = name_ + ": " + spec.script + ": " + std::strerror(errno);
            return false;
        }
        std::ostringstream text;
        text << f.rdbuf();
        std::string e;
        if (!parse_com_script(text.str(), script_, e)) {
            err = name_ + ": " + spec.script + " " + e;
            return false;
        }
        // update_lines ignores spec_'s line settings while a link is set, so modem steps would do
        // nothing. The test relies on the order of Kind: Dcd and the kinds after it must be the
        // modem-line steps.
        if (spec.link >= 0)
            for (const ComScriptStep& st : script_)
                if (st.kind >= ComScriptStep::Kind::Dcd) {
                    err = name_ + ": " + spec.script +
                          ": the modem inputs of a linked port are the cable's";
                    return false;
                }
        // Started through an event and not by a call: a leading send step appends to pending_, and
        // the assignment below would wipe out its bytes.
        clock_.schedule(script_ev_, clock_.now());
    }
    pending_.assign(spec.input.begin(), spec.input.end());
    pending_pos_ = 0;
    update_lines();
    schedule_feed();
    return true;
}

void SerialFarEnd::script_event(void* ctx) { static_cast<SerialFarEnd*>(ctx)->run_script(); }

// Runs steps until it meets a wait or an expect whose text has not come yet, and picks up again at
// script_pos_ on the next event.
void SerialFarEnd::run_script() {
    using Kind = ComScriptStep::Kind;
    while (script_pos_ < script_.size()) {
        const ComScriptStep& st = script_[script_pos_];
        switch (st.kind) {
        case Kind::Wait:
            // Advanced before returning, so the event at the end of the wait goes on with the next
            // step instead of waiting again.
            ++script_pos_;
            clock_.schedule(script_ev_, clock_.now() + Clock::us_to_cycles(st.ms * 1000));
            return;
        case Kind::Expect: {
            const size_t at = seen_.find(st.text);
            if (at == std::string::npos) return;  // sent() runs the script again
            // Drops everything up to the end of the match, so a later expect sees only newer
            // output: with "login: ab" seen, expecting "login:" leaves " ab".
            seen_.erase(0, at + st.text.size());
            break;
        }
        case Kind::Send:
            // Only queues the text; the script goes on at once. A break right after a send
            // therefore reaches the guest before the queued bytes, as deliver() does not wait for
            // them.
            pending_.insert(pending_.end(), st.text.begin(), st.text.end());
            schedule_feed();
            break;
        case Kind::Break: deliver(0, SerialNearEnd::kLsrBi | SerialNearEnd::kLsrFe); break;
        case Kind::Framing: deliver(st.byte, SerialNearEnd::kLsrFe); break;
        case Kind::Parity: deliver(st.byte, SerialNearEnd::kLsrPe); break;
        case Kind::Overrun:
            while (near_.line_has_room()) deliver('o', 0);
            // The loop above fills the receiver until it has no room, so this extra byte is the
            // one that overruns it.
            deliver('o', 0);
            break;
        // Written into spec_ so that later update_lines calls keep the state. It also replaces a
        // dcd that followed the client, which from then on no longer does.
        case Kind::Dcd: spec_.dcd = st.on ? SerialFarSpec::Line::On : SerialFarSpec::Line::Off; update_lines(); break;
        case Kind::Cts: spec_.cts = st.on ? SerialFarSpec::Line::On : SerialFarSpec::Line::Off; update_lines(); break;
        case Kind::Dsr: spec_.dsr = st.on ? SerialFarSpec::Line::On : SerialFarSpec::Line::Off; update_lines(); break;
        case Kind::Ri: spec_.ri = st.on ? SerialFarSpec::Line::On : SerialFarSpec::Line::Off; update_lines(); break;
        }
        ++script_pos_;
    }
}

// Sets one direction only; for a two-way cable each end has to be linked to the other.
void SerialFarEnd::link_to(SerialFarEnd* other) {
    link_ = other;
    update_lines();
}

// Returns true at once when no waiting was asked for or there is no console. The lines are
// refreshed afterwards because an attached client can raise dcd.
bool SerialFarEnd::wait_for_client(bool (*give_up)()) {
    if (!spec_.wait || !console_) return true;
    const bool ok = console_->wait_for_client(give_up);
    update_lines();
    return ok;
}

// Builds the full set of inputs from zero, so it may be called at any time and needs no memory of
// the previous state. A link takes precedence over the spec's settings, and the ring input then
// stays off.
void SerialFarEnd::update_lines() {
    uint8_t lines = 0;
    if (link_) {
        // Null modem: the far end's RTS is our CTS, its DTR our DSR and DCD.
        const uint8_t m = link_->near_.line_outputs();
        if (m & SerialNearEnd::kMcrRts) lines |= SerialNearEnd::kMsrCts;
        if (m & SerialNearEnd::kMcrDtr) lines |= SerialNearEnd::kMsrDsr | SerialNearEnd::kMsrDcd;
    } else {
        auto on = [this](SerialFarSpec::Line l) {
            return l == SerialFarSpec::Line::On || (l == SerialFarSpec::Line::Client && console_ && console_->client_attached());
        };
        if (on(spec_.cts)) lines |= SerialNearEnd::kMsrCts;
        if (on(spec_.dsr)) lines |= SerialNearEnd::kMsrDsr;
        if (on(spec_.ri)) lines |= SerialNearEnd::kMsrRi;
        if (on(spec_.dcd)) lines |= SerialNearEnd::kMsrDcd;
    }
    near_.line_inputs(lines);
}

void SerialFarEnd::append_wait_fds(std::vector<int>& fds) const {
    if (!console_) return;
    for (int fd : console_->wait_fds()) fds.push_back(fd);
}

bool SerialFarEnd::live() const { return console_ && console_->interactive(); }

bool SerialFarEnd::quit_requested() const { return console_ && console_->quit_requested(); }

// Moves output and input between the console and the host, then restarts feeding if something came
// in. Breaks are delivered right here, ahead of bytes still queued.
void SerialFarEnd::poll_host() {
    if (!console_) return;
    console_->flush();
    console_->poll_input();
    while (console_->take_break()) deliver(0, SerialNearEnd::kLsrBi | SerialNearEnd::kLsrFe);
    if (spec_.dcd == SerialFarSpec::Line::Client) update_lines();
    schedule_feed();
}

// Keeps at most one feed event queued, so callers can invoke it freely without raising the rate
// above one byte per character time.
void SerialFarEnd::schedule_feed() {
    if (feed_ev_.queued) return;
    const bool have = pending_pos_ < pending_.size() || (console_ && !console_->input().empty());
    if (have) clock_.schedule(feed_ev_, clock_.now() + near_.line_char_cycles());
}

void SerialFarEnd::feed_event(void* ctx) { static_cast<SerialFarEnd*>(ctx)->feed(); }

// Hands over at most one byte, with pending_ ahead of the console's input. While RTS is off or
// loopback is on nothing is taken, but the event is queued again as long as data waits, so feeding
// resumes by itself.
void SerialFarEnd::feed() {
    // The guest holds the host back with RTS (in loopback nothing comes in).
    const uint8_t mcr = near_.line_outputs();
    if ((mcr & SerialNearEnd::kMcrRts) != 0 && (mcr & SerialNearEnd::kMcrLoop) == 0) {
        if (pending_pos_ < pending_.size()) {
            deliver(pending_[pending_pos_++], 0);
        } else if (console_ && !console_->input().empty()) {
            deliver(console_->input().front(), 0);
            console_->input().pop_front();
        }
    }
    const bool have = pending_pos_ < pending_.size() || (console_ && !console_->input().empty());
    if (have) clock_.schedule(feed_ev_, clock_.now() + near_.line_char_cycles());
}

// Everything that reaches the guest passes through here, so the record sees bytes from the host,
// script and link alike. The record keeps the byte without its error flags.
void SerialFarEnd::deliver(uint8_t byte, uint8_t errors) {
    if (record_) record_->add(SerialRecord::kReceived, byte, clock_.now());
    near_.line_receive(byte, errors);
}

void SerialFarEnd::sent(uint8_t byte) {
    if (tap_) tap_(byte);
    if (record_) record_->add(SerialRecord::kSent, byte, clock_.now());
    if (script_pos_ < script_.size()) {
        // Kept for the script's expect steps, bounded by the longest.
        seen_.push_back(static_cast<char>(byte));
        // Past 65536 bytes the last 4096 are kept: at 65537 the first 61441 go, and the tail still
        // holds the beginning of a text that is only partly sent.
        if (seen_.size() > 65536) seen_.erase(0, seen_.size() - 4096);
        // After a wait step script_pos_ already points at the next step, so an expect may be
        // current while the wait is still running. The queued test keeps a byte from cutting that
        // wait short.
        if (script_[script_pos_].kind == ComScriptStep::Kind::Expect && !script_ev_.queued)
            clock_.schedule(script_ev_, clock_.now());
    }
    if (link_) {
        // A character in another format arrives garbled, as a framing error.
        const bool match = link_->near_.line_format().takes(near_.line_format());
        // Goes straight to the other port without pending_ or feed(), so its RTS is not looked at.
        // On a format mismatch the byte value is passed unchanged and just flagged. The return
        // means a linked port writes nothing to a console or output file.
        link_->deliver(byte, match ? 0 : SerialNearEnd::kLsrFe);
        return;
    }
    if (console_) console_->put(byte);
    if (out_) std::fputc(byte, out_);
}

// Passes on the start of a break as a single event; its end has no effect, and neither does a
// break on a port without a link.
void SerialFarEnd::line_break(bool on) {
    if (link_ && on) link_->deliver(0, SerialNearEnd::kLsrBi | SerialNearEnd::kLsrFe);
}

// To be called when the guest changes its modem outputs: the linked port's inputs follow from
// them, and waiting input may now be let in.
void SerialFarEnd::outputs_changed() {
    if (link_) link_->update_lines();
    schedule_feed();
}

// Writes the run still held in memory before closing, or the last bytes would be lost. Without an
// open file there is nothing to do.
SerialRecord::~SerialRecord() {
    if (!f_) return;
    flush();
    std::fclose(f_);
}

bool SerialRecord::open(const std::string& path, uint64_t now, std::string& err) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    const uint64_t secs = now / Clock::kCpuHz;
    // The seconds go out high byte first: 300 becomes 0, 0, 1, 44.
    const uint8_t start[5] = {kStartTime, uint8_t(secs >> 24), uint8_t(secs >> 16), uint8_t(secs >> 8), uint8_t(secs)};
    std::fwrite(start, 1, sizeof start, f_);
    std::fflush(f_);
    tenth_ = now / (Clock::kCpuHz / 10);
    return true;
}

// Collects bytes of one kind into a run and writes it when the time, kind or size calls for it.
// Time is kept in tenths of a second; bytes within the same tenth get no time step between them.
void SerialRecord::add(uint8_t kind, uint8_t byte, uint64_t now) {
    const uint64_t tenth = now / (Clock::kCpuHz / 10);
    if (tenth > tenth_) {
        // The held bytes belong to the earlier time, so they must be written before the time step.
        flush();
        for (uint64_t d = tenth - tenth_; d != 0;) {
            // A step's count is one byte, so a long gap is split: 600 tenths become 255, 255 and
            // 90.
            const uint8_t n = d > 255 ? 255 : uint8_t(d);
            const uint8_t step[2] = {kTimeStep, n};
            std::fwrite(step, 1, sizeof step, f_);
            d -= n;
        }
        tenth_ = tenth;
    }
    // The length field has 16 bits, so a run ends at 0xffff bytes; a change of kind ends it too,
    // since the header names one kind for the whole run.
    if (kind != kind_ || held_.size() == 0xffff) flush();
    kind_ = kind;
    held_.push_back(byte);
}

void SerialRecord::flush() {
    if (held_.empty()) return;
    // A run is its kind, its length high byte first and then the bytes: 300 bytes carry the length
    // 1, 44. An empty run is skipped above.
    const uint8_t head[3] = {kind_, uint8_t(held_.size() >> 8), uint8_t(held_.size())};
    std::fwrite(head, 1, sizeof head, f_);
    std::fwrite(held_.data(), 1, held_.size(), f_);
    // Readers may follow the file while the board runs.
    std::fflush(f_);
    held_.clear();
}

}  // namespace emu
