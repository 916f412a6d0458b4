// Input scripts: the line language, refused lines, and a script driving
// the keyboard controller's devices in virtual time (waits on the LEDs,
// the keyboard's enable and the guest's output, typing, terminal keys).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "board/cats.h"
#include "board/cats_wiring.h"
#include "board/input_script.h"

namespace emu {
namespace {

using Kind = InputStep::Kind;
using Bytes = std::vector<uint8_t>;

// A refused line is recorded as a failure with the parser's message, but the test goes on with
// whatever steps came back.
std::vector<InputStep> parse_ok(const std::string& line) {
    std::vector<InputStep> s;
    std::string err;
    EXPECT_TRUE(parse_input_line(line, s, err)) << line << ": " << err;
    return s;
}

// Kinds and delays of a line's steps, as "kind@ms" words.
std::string shape(const std::vector<InputStep>& steps) {
    // Indexed by the numeric value of InputStep::Kind, so the order here has to follow the enum; a
    // kind added in the middle shifts the later names.
    static const char* const kNames[] = {"down", "up", "bytes", "mouse", "wait-kbd", "wait-leds", "wait-out", "pause", "to"};
    std::string s;
    for (const InputStep& st : steps) {
        if (!s.empty()) s += ' ';
        s += kNames[static_cast<int>(st.kind)];
        // A zero delay is left out: "tap Enter" gives "down up@30", a press due at once and a
        // release 30 ms later.
        if (st.before_ms) s += "@" + std::to_string(st.before_ms);
    }
    return s;
}

TEST(InputScript, LinesAccepted) {
    struct Case {
        const char* line;
        const char* shape;
    } const cases[] = {
        {"", ""},
        {"   # a comment", ""},
        {"press LShift", "down"},
        {"+250 release lshift 40", "up@250 pause@40"},
        {"tap Enter", "down up@30"},
        {"tap kp5 5", "down up@5"},
        {"+10 hold A 600", "down@10 up@600"},
        {"type a", "down up@30 pause@30"},
        {"type A", "down down up@30 up pause@30"},
        {"bytes kbd e0 0x75", "bytes"},
        {"bytes aux 08 01 ff", "bytes"},
        {"mouse 5 -5", "mouse"},
        {"mouse 0 0 -1 9", "mouse"},
        {"wait kbd-enabled", "wait-kbd"},
        {"+5 wait leds=4", "wait-leds@5"},
        {"wait output login: ", "wait-out"},
        {"to usb:1", "to"},
        {"+7 to usb:2.3", "to@7"},
        {"to i8042", "to"},
    };
    // The table pins the default times as well as the kinds. "type A" is Shift down, A down, A up
    // after 30 ms, Shift up, then a 30 ms gap before the next character. Key names match in either
    // case, as LShift and lshift show.
    for (const Case& c : cases) EXPECT_EQ(shape(parse_ok(c.line)), c.shape) << c.line;

    // Hex bytes may come with or without 0x, and device 1 is the aux side.
    const std::vector<InputStep> b = parse_ok("bytes aux 08 01 ff");
    EXPECT_EQ(b[0].dev, 1u);
    EXPECT_EQ(b[0].bytes, (Bytes{0x08, 0x01, 0xff}));
    const std::vector<InputStep> m = parse_ok("mouse -3 7 1 24");
    EXPECT_EQ(m[0].dx, -3);
    EXPECT_EQ(m[0].dy, 7);
    EXPECT_EQ(m[0].dz, 1);
    EXPECT_EQ(m[0].buttons, 24u);
    // The doubled backslash reaches the parser as the two characters of a script escape. Both
    // spaces after the colon have to survive, so the text cannot be split into words.
    EXPECT_EQ(parse_ok("wait output login:  x\\n")[0].text, "login:  x\n") << "the rest of the line, escapes done";
    EXPECT_EQ(parse_ok("wait leds=6")[0].leds, 6u);
    // Nine characters: seven plain ones at 3 steps (down, up, pause) and two shifted ones at 5,
    // which makes 31.
    EXPECT_EQ(parse_ok("type Hi there!").size(), 7u * 3 + 2 * 5) << "H and ! shifted";
}

TEST(InputScript, LinesRefused) {
    struct Case {
        const char* line;
        const char* why;
    } const cases[] = {
        {"jump A", "unknown command 'jump'"},
        {"press", "press takes KEY [MS]"},
        {"press Hyper", "unknown key 'Hyper'"},
        {"tap A soon", "bad time 'soon'"},
        {"tap A -5", "bad time '-5'"},
        {"hold A", "hold takes KEY MS"},
        {"+x tap A", "bad delay '+x'"},
        {"+5", "nothing after the delay"},
        {"type", "type takes TEXT"},
        {"type caf\\xe9", "no key types '\\xe9'"},
        {"type a\\q", "bad escape"},
        {"bytes kbd", "bytes takes kbd|aux HEX"},
        {"bytes mouse 00", "bytes takes kbd|aux HEX"},
        {"bytes kbd 100", "bad byte '100'"},
        {"bytes kbd zz", "bad byte 'zz'"},
        {"mouse 1", "mouse takes DX DY"},
        {"mouse 1 2 300", "bad DZ '300'"},
        {"mouse 1 2 0 32", "bad BUTTONS '32'"},
        {"mouse 1 y", "bad DY 'y'"},
        {"wait", "wait takes kbd-enabled"},
        {"wait leds=8", "bad 'leds=8'"},
        {"wait output", "wait output takes TEXT"},
        {"wait forever", "wait takes"},
        {"to", "to takes i8042 or usb:PORT"},
        {"to usb:", "to takes"},
        {"to usb:0", "to takes"},
        {"to usb:16", "to takes"},
        {"to usb:1.", "to takes"},
        {"to usb:1..2", "to takes"},
        {"to serial", "to takes"},
        {"to usb:1 usb:2", "to takes"},
    };
    // Only a part of the message is compared, so its wording may grow around the quoted text.
    for (const Case& c : cases) {
        std::vector<InputStep> s;
        std::string err;
        EXPECT_FALSE(parse_input_line(c.line, s, err)) << c.line;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.line << ": " << err;
        // Messages stay on one line because a socket client gets them as a line of their own, as
        // SocketLines checks.
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(InputScript, ScriptErrorsNameTheLine) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/input-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Comments and empty lines count: the bad key is the fourth line of the file, though only the
    // second command.
    std::ofstream(path) << "# keys\ntap A\n\npress Nokey\n";
    std::vector<InputStep> steps;
    std::string err;
    EXPECT_FALSE(load_input_script(path, steps, err));
    EXPECT_EQ(err, std::string(path) + ":4: unknown key 'Nokey'");
    // A file that cannot be opened has no line to name, so the path is followed directly by the
    // reason.
    EXPECT_FALSE(load_input_script("/nonexistent/script", steps, err));
    EXPECT_NE(err.find("/nonexistent/script: "), std::string::npos) << err;
    std::remove(path);
}

// A script against the controller, read as a guest with the keyboard on
// and no translation would read it.
struct Rig {
    // Declaration order matters: the controller is built on the clock, and the script on both, so
    // each has to exist before its users and outlive them.
    Clock clock;
    IoSpace io;
    I8042 kbc{clock, I8042Config{}};
    InputScript script{clock, kbc};
    // A byte as the guest read it, with the virtual time of the read in whole milliseconds,
    // rounded down.
    struct Got {
        uint8_t byte;
        uint64_t ms;
    };
    std::vector<Got> got;
    Rig() { EXPECT_TRUE(kbc.attach(io)); }
    // Command 0x60 on port 0x64 announces a new command byte, which then goes to port 0x60. The
    // tests use 0x04, keyboard on with no interrupts and no translation, so scan code set 2
    // arrives unchanged; 0x05 adds the keyboard interrupt.
    void guest_command_byte(uint8_t v) {
        io.write(0x64, 1, 0x60);
        io.write(0x60, 1, v);
    }
    // Runs `ms` of virtual time reading every byte as it comes.
    void run_ms(uint64_t ms) {
        // Ten steps to a millisecond, so a byte is read at most about 0.1 ms after it becomes
        // ready.
        const uint64_t step = Clock::us_to_cycles(100);
        const uint64_t end = clock.now() + ms * Clock::us_to_cycles(1000);
        while (clock.now() < end) {
            while (clock.next_deadline() <= clock.now()) clock.run_due();
            // Status bit 0 says that the output buffer holds a byte. After a read the loop goes
            // round without advancing time, so events due at this instant run and a following byte
            // is taken before the clock moves.
            if (io.read(0x64, 1) & 1) {
                got.push_back({static_cast<uint8_t>(io.read(0x60, 1)), clock.now() / Clock::us_to_cycles(1000)});
                continue;
            }
            clock.advance(step);
        }
    }
    // Hands over what was read and empties the record, so each check sees just the bytes since the
    // last one. Times in `got` have to be looked at before this call.
    Bytes bytes() {
        Bytes b;
        for (const Got& g : got) b.push_back(g.byte);
        got.clear();
        return b;
    }
    // Queues a whole script at once: the steps of all lines are collected first and added
    // together.
    void add(const std::string& text) {
        std::vector<InputStep> s;
        size_t start = 0;
        // The `<=` lets the last line do without a newline. For "a\nb" the pieces start at 0 and
        // 2, and the next start, 4, ends the loop. Text ending in a newline gives one more empty
        // line, which parses to no steps.
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string err;
            EXPECT_TRUE(parse_input_line(text.substr(start, nl - start), s, err)) << err;
            start = nl + 1;
        }
        script.add(s);
    }
};

TEST(InputScript, TypesWithShiftAndKeepsTime) {
    Rig r;
    r.guest_command_byte(0x04);
    r.add("+100 type Hi");
    // The delay applies to the first step, the Shift press. The rest follows from the 30 ms holds
    // and gaps and is over about 220 ms in, well within the 299 ms run here.
    r.run_ms(99);
    EXPECT_EQ(r.bytes(), Bytes{});
    r.run_ms(200);
    ASSERT_EQ(r.got.size(), 9u);
    EXPECT_EQ(r.got[0].ms, 101u) << "after the delay and one byte time";
    // Set 2 codes, with f0 before a release: Shift (12) goes down, H (33) down and up, Shift up,
    // and then I (43) without Shift.
    EXPECT_EQ(r.bytes(), (Bytes{0x12, 0x33, 0xf0, 0x33, 0xf0, 0x12, 0x43, 0xf0, 0x43}));
    EXPECT_TRUE(r.script.idle());
}

// Waits hold the script until the guest has acted.
TEST(InputScript, WaitsForTheGuest) {
    Rig r;
    // Each tap sits behind a wait, so the bytes read after each guest action show which wait has
    // been passed.
    r.add("wait kbd-enabled\ntap A\nwait leds=4\ntap B\nwait output login: \ntap C\nwait output login: \ntap D");
    r.run_ms(200);
    EXPECT_EQ(r.bytes(), Bytes{}) << "keyboard interrupt still off";
    r.guest_command_byte(0x05);
    r.run_ms(100);
    EXPECT_EQ(r.bytes(), (Bytes{0x1c, 0xf0, 0x1c}));
    // 0xed sets the LEDs and takes the mask as a second byte. The keyboard answers each of the two
    // with 0xfa, which is why acknowledgements come before any scan codes.
    r.io.write(0x60, 1, 0xed);
    r.io.write(0x60, 1, 0x02);
    r.run_ms(100);
    EXPECT_EQ(r.bytes(), (Bytes{0xfa, 0xfa})) << "LEDs 2 are not 4";
    r.io.write(0x60, 1, 0xed);
    r.io.write(0x60, 1, 0x04);
    r.run_ms(100);
    EXPECT_EQ(r.bytes(), (Bytes{0xfa, 0xfa, 0x32, 0xf0, 0x32}));
    // Guest output arrives a byte at a time, so the text has to be matched across calls and in the
    // middle of a line.
    for (char c : std::string("\r\nhost login: ")) r.script.output(static_cast<uint8_t>(c));
    r.run_ms(100);
    EXPECT_EQ(r.bytes(), (Bytes{0x21, 0xf0, 0x21}));
    // The three steps are the wait itself and D's press and release. Output that satisfied one
    // wait is used up and does not satisfy the next.
    EXPECT_EQ(r.script.steps_left(), 3u) << "the same prompt again needs new output";
    std::string screen = "no prompt";
    // The callback reads the local string by reference, so assigning to `screen` below changes
    // what the script sees next. Nothing tells the script of the change; it has to look again
    // while time runs.
    r.script.set_screen([&screen] { return screen; });
    r.run_ms(50);
    EXPECT_EQ(r.bytes(), Bytes{});
    screen = "sorvik login: ";
    r.run_ms(50);
    EXPECT_EQ(r.bytes(), (Bytes{0x23, 0xf0, 0x23})) << "found on the screen";
}

// A USB device the script can be pointed at: what reached it.
struct FakeTarget final : InputTarget {
    // Registered under usb:2 for exactly as long as the object lives. The destructor takes the
    // pointer back out, so a test can unplug the device by ending a scope.
    explicit FakeTarget(bool keys) : keys_(keys) { register_input_target("usb:2", this); }
    ~FakeTarget() override { unregister_input_target(this); }
    // The constructor's flag makes this either a keyboard or a mouse, never both, so a step of the
    // wrong sort can be tried.
    bool takes_keys() const override { return keys_; }
    bool takes_mouse() const override { return !keys_; }
    void key(const Ps2Key& k, bool down) override { log += std::string(down ? "+" : "-") + k.name + " "; }
    void mouse(int dx, int dy, int dz, unsigned b) override {
        log += "m" + std::to_string(dx) + "," + std::to_string(dy) + "," + std::to_string(dz) + "," +
               std::to_string(b) + " ";
    }
    bool enabled() const override { return on; }
    unsigned leds() const override { return led; }
    // The new state is stored before the callback runs, so a script woken by it reads the new
    // values. The callback may be unset and is tested first.
    void set(bool e, unsigned l) {
        on = e;
        led = l;
        if (changed) changed();
    }
    bool keys_;
    bool on = false;
    unsigned led = 0;
    std::string log;
};

// "to" moves keys, motion and waits between the controller and a USB device.
TEST(InputScript, ToPicksTheDevice) {
    Rig r;
    r.guest_command_byte(0x04);
    FakeTarget usb(true);
    // The selected device stays in force until the next "to". The LED wait in the middle therefore
    // looks at the USB keyboard's LEDs, while C goes to the controller.
    r.add("tap A\nto usb:2\nwait kbd-enabled\ntap B\nwait leds=4\nto i8042\ntap C\nto usb:2\ntap D");
    r.run_ms(200);
    EXPECT_EQ(r.bytes(), (Bytes{0x1c, 0xf0, 0x1c}));
    EXPECT_EQ(usb.log, "") << "waits for the USB keyboard, not the controller's";
    usb.set(true, 0);
    r.run_ms(100);
    EXPECT_EQ(usb.log, "+B -B ");
    // One change releases the rest: C appears at the controller and D at the USB device, with no
    // further wait between them.
    usb.set(true, 4);
    r.run_ms(200);
    EXPECT_EQ(r.bytes(), (Bytes{0x21, 0xf0, 0x21}));
    EXPECT_EQ(usb.log, "+B -B +D -D ");
    EXPECT_TRUE(r.script.idle());
}

// A step the device cannot take, or a device that is not there, stops the
// script instead of going nowhere.
TEST(InputScript, ToRefusesWhatCannotArrive) {
    Rig r;
    r.guest_command_byte(0x04);
    {
        // The scope ends the device's registration, so the same "to usb:2" below finds nothing
        // there.
        FakeTarget mouse(false);
        r.add("to usb:2\nmouse 3 -4 1 5\ntap A\ntap B");
        r.run_ms(200);
        EXPECT_EQ(mouse.log, "m3,-4,1,5 ");
        EXPECT_TRUE(r.script.idle()) << "a key for a mouse ends the script";
    }
    // Neither A nor B fell through to the controller: the refused step drops the steps behind it
    // too.
    EXPECT_EQ(r.bytes(), Bytes{});
    r.add("to usb:2\ntap A");
    r.run_ms(100);
    EXPECT_TRUE(r.script.idle());
    EXPECT_EQ(r.bytes(), Bytes{});

    char path[] = "/tmp/input-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "tap A\nto usb:2\n";
    InputScript other{r.clock, r.kbc};
    std::string err;
    // With a file the missing device is reported by open() itself, before any step runs; lines
    // added directly, as above, fail only when their turn comes.
    EXPECT_FALSE(other.open(std::string("file:") + path, err));
    EXPECT_NE(err.find("no USB keyboard or mouse at usb:2"), std::string::npos) << err;
    // The same file is accepted once a device is registered under that name.
    FakeTarget kbd(true);
    InputScript third{r.clock, r.kbc};
    EXPECT_TRUE(third.open(std::string("file:") + path, err)) << err;
    std::remove(path);
}

// hold: the key's repeats at the keyboard's rate, then its release.
TEST(InputScript, HoldRepeats) {
    Rig r;
    r.guest_command_byte(0x04);
    r.add("hold Space 700");
    // The next repeat would fall near 775 ms, inside this run, so a release that did not stop the
    // repeats would show up as a fifth 0x29.
    r.run_ms(800);
    // Default typematic: 500 ms, then every 91.7 ms (500, 592, 683).
    EXPECT_EQ(r.bytes(), (Bytes{0x29, 0x29, 0x29, 0x29, 0xf0, 0x29}));
}

TEST(InputScript, MouseAndRawBytes) {
    Rig r;
    r.guest_command_byte(0x04);
    // 0xd4 sends the next data byte to the mouse, and 0xf4 turns its reporting on, since a PS/2
    // mouse starts with reporting off. The 0xfa at the head of the expected bytes is its answer.
    r.io.write(0x64, 1, 0xd4);
    r.io.write(0x60, 1, 0xf4);
    r.add("+5 mouse 5 -5 0 1\n+20 bytes aux 08 00\n+20 bytes kbd e0 75");
    r.run_ms(50);
    // The packet's first byte is 0x29: left button 0x01, the fixed bit 0x08 and the Y sign 0x20.
    // Then come 5 and -5 as 0xfb. The raw bytes follow as written, 20 ms apart and with no packet
    // made of them.
    EXPECT_EQ(r.bytes(), (Bytes{0xfa, 0x29, 0x05, 0xfb, 0x08, 0x00, 0xe0, 0x75}));
}

// Bytes typed at a terminal: letters, shifted characters, an arrow's
// escape sequence and Ctrl-C.
TEST(InputScript, TerminalKeys) {
    Rig r;
    r.guest_command_byte(0x04);
    for (uint8_t b : {uint8_t('a'), uint8_t('?'), uint8_t(0x1b), uint8_t('['), uint8_t('A'), uint8_t(0x03)})
        r.script.typed(b);
    // A lone Escape looks like the start of an arrow's sequence until typed_end() says that
    // nothing follows.
    r.script.typed(0x1b);
    r.script.typed_end();
    r.run_ms(600);
    EXPECT_EQ(r.bytes(), (Bytes{0x1c, 0xf0, 0x1c,                        // a
                                0x12, 0x4a, 0xf0, 0x4a, 0xf0, 0x12,      // ?
                                0xe0, 0x75, 0xe0, 0xf0, 0x75,            // up
                                0x14, 0x21, 0xf0, 0x21, 0xf0, 0x14,      // Ctrl-C
                                0x76, 0xf0, 0x76}));                     // a lone Escape
}

// Live lines from a socket client: each complete line runs, a bad one is
// answered with its error, and the end is live only while a client is on.
TEST(InputScript, SocketLines) {
    // The process id keeps test runs side by side from sharing a socket path.
    const std::string path = "/tmp/input-sock-" + std::to_string(getpid());
    Rig r;
    r.guest_command_byte(0x04);
    std::string err;
    ASSERT_TRUE(r.script.open("unix:" + path, err)) << err;
    EXPECT_FALSE(r.script.live());
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    timeval limit{2, 0};  // a missing reply fails instead of hanging
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // A local stream connect completes once the listener has queued it, so the client can connect
    // and write before the script has polled.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // One good line, one bad line, and a third without its newline that has to be kept for later.
    const std::string lines = "tap A\nfly away\ntap";
    ASSERT_EQ(write(c, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Real time is bounded at 50 tries of 2 ms. Virtual time stands still here, so the steps stay
    // queued until run_ms().
    for (int i = 0; i < 50 && r.script.steps_left() == 0 && r.got.empty(); ++i) {
        usleep(2000);
        r.script.poll_host();
    }
    EXPECT_TRUE(r.script.live());
    r.run_ms(100);
    EXPECT_EQ(r.bytes(), (Bytes{0x1c, 0xf0, 0x1c})) << "the unfinished line waits";
    char reply[200] = {};
    usleep(2000);
    const ssize_t n = read(c, reply, sizeof reply - 1);
    ASSERT_GT(n, 0);
    // The whole reply is compared, so the good line must not have been answered. The buffer is
    // zeroed and one byte longer than the read, which keeps it terminated.
    EXPECT_EQ(std::string(reply), "error: unknown command 'fly' (press, release, tap, hold, type, bytes, mouse, wait or to)\n");
    // Completes the kept "tap" into "tap B", so the part line has to survive between polls.
    ASSERT_EQ(write(c, " B\n", 3), 3);
    for (int i = 0; i < 50 && r.script.steps_left() == 0; ++i) {
        usleep(2000);
        r.script.poll_host();
    }
    r.run_ms(100);
    EXPECT_EQ(r.bytes(), (Bytes{0x32, 0xf0, 0x32}));
    close(c);
    std::remove(path.c_str());
}

// On the board: the ports in the ISA space, IRQ 1 and IRQ 12 (slave input
// 4) raised by a byte of each source; a second controller is refused.
TEST(I8042Board, WiredToIsaPortsAndInterrupts) {
    Clock clock;
    BoardConfig cfg;
    cfg.ram_bytes = 16u << 20;
    cfg.rtc_time = 0;
    CatsBoard board(clock, cfg);
    std::string err;
    std::unique_ptr<I8042> kbc = make_board_i8042(board.context(), I8042Config{}, err);
    ASSERT_TRUE(kbc) << err;
    IoSpace& io = board.isa_io();
    io.write(0x64, 1, 0x60);
    // 0x07 turns on both interrupts, bit 0 for the keyboard and bit 1 for the mouse.
    io.write(0x60, 1, 0x07);
    // 0xd2 puts the next byte in the output buffer as if the keyboard had sent it, and 0xd3
    // further down does so for the mouse, so no device is needed.
    io.write(0x64, 1, 0xd2);
    io.write(0x60, 1, 0x42);
    EXPECT_TRUE(board.pic().irr(0) & 0x02) << "IRQ 1";
    // This read also empties the buffer for the mouse byte that follows.
    EXPECT_EQ(io.read(0x60, 1), 0x42u);
    io.write(0x64, 1, 0xd3);
    io.write(0x60, 1, 0x43);
    // Bit 0 is a full buffer and bit 5 marks the byte as the mouse's.
    EXPECT_EQ(io.read(0x64, 1) & 0x21, 0x21u);
    EXPECT_TRUE(board.pic().irr(1) & 0x10) << "IRQ 12";
    EXPECT_EQ(io.read(0x60, 1), 0x43u);
    // The first controller is still alive and holds the ports, so this one is refused with a
    // message and a null pointer.
    EXPECT_FALSE(make_board_i8042(board.context(), I8042Config{}, err));
    EXPECT_NE(err.find("0x60 and 0x64 are taken"), std::string::npos) << err;
}

}  // namespace
}  // namespace emu
