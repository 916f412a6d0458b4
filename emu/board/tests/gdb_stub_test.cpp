#include "gdb/gdb_stub.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "board/machine.h"

namespace emu {
namespace {

// r0 counts to 3 through the add at 0x8004, then the guest resets.
const uint32_t kLoopProg[] = {
    0xe3a00000,  // 0x8000: mov r0, #0
    0xe2800001,  // 0x8004: add r0, r0, #1
    0xe3500003,  // 0x8008: cmp r0, #3
    0x1afffffc,  // 0x800c: bne 0x8004
    0xe3a0f441,  // 0x8010: mov pc, #0x41000000
};
const uint32_t kSpinProg[] = {0xe2800001, 0xeafffffd};

// The debugger's end of the connection, driven from its own thread.
class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(fd_); }

    void send_packet(const std::string& body) {
        uint8_t sum = 0;
        for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum);
        send_raw("$" + body + tail);
    }
    void send_raw(const std::string& s) {
        ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }

    // Next packet from the stub (acknowledged), skipping its own '+'.
    std::string recv_packet() {
        std::string body;
        char c;
        do {
            if (!get(c)) return "<timeout>";
        } while (c != '$');
        while (get(c) && c != '#') body += c;
        char s1, s2;
        get(s1);
        get(s2);
        uint8_t sum = 0;
        for (char b : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
        char want[3];
        std::snprintf(want, sizeof want, "%02x", sum);
        EXPECT_EQ(std::string() + s1 + s2, want) << body;
        send_raw("+");
        return body;
    }
    std::string cmd(const std::string& body) {
        send_packet(body);
        return recv_packet();
    }
    bool closed_by_peer() {
        char c;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        return read(fd_, &c, 1) == 0;
    }

private:
    bool get(char& c) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        return read(fd_, &c, 1) == 1;
    }
    int fd_;
};

struct Session {
    template <size_t N>
    explicit Session(const uint32_t (&prog)[N]) : m(config()) {
        std::memcpy(m.board().ram() + 0x8000, prog, sizeof prog);
        m.cpu().reset();
        m.cpu().set_cpsr(0xd3);
        m.cpu().set_pc(0x8000);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        stub = GdbStub::from_fd(sv[0], m.cpu());
        client_fd = sv[1];
        m.set_gdb(stub.get());
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    // Runs the machine here and the debugger script on a thread.
    template <typename F>
    ExitReason run(F script) {
        std::thread t([&] {
            Client c(client_fd);
            script(c);
        });
        RunLimits l;
        l.timeout_s = 20;
        ExitReason r = m.run(l);
        t.join();
        return r;
    }
    Machine m;
    std::unique_ptr<GdbStub> stub;
    int client_fd = -1;
};

std::string le(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    return b;
}

TEST(GdbStub, BreakStepInspectAndContinueToExit) {
    Session s(kLoopProg);
    std::string exit_reply;
    ExitReason r = s.run([&](Client& c) {
        EXPECT_EQ(c.cmd("?"), "S05");
        std::string sup = c.cmd("qSupported:multiprocess+;xmlRegisters=arm");
        EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos) << sup;
        std::string xml = c.cmd("qXfer:features:read:target.xml:0,3fff");
        EXPECT_EQ(xml.substr(0, 1), "l");
        EXPECT_NE(xml.find("org.gnu.gdb.arm.core"), std::string::npos);
        EXPECT_NE(xml.find("name=\"cpsr\" bitsize=\"32\" regnum=\"25\""), std::string::npos);
        // Read in two pieces: the second picks up where the first stopped.
        std::string part = c.cmd("qXfer:features:read:target.xml:0,10");
        EXPECT_EQ(part, "m" + xml.substr(1, 16));

        std::string g = c.cmd("g");
        ASSERT_EQ(g.size(), 17u * 8);
        EXPECT_EQ(g.substr(15 * 8, 8), le(0x8000));
        EXPECT_EQ(g.substr(16 * 8, 8), le(0xd3));
        EXPECT_EQ(c.cmd("p19"), le(0xd3));  // cpsr by its number
        EXPECT_EQ(c.cmd("m8000,8"), le(0xe3a00000) + le(0xe2800001));
        EXPECT_EQ(c.cmd("m80000000,4"), "E14");  // PCI memory: not plain memory

        EXPECT_EQ(c.cmd("Z0,8004,4"), "OK");
        EXPECT_EQ(c.cmd("c"), "S05");
        EXPECT_EQ(c.cmd("pf"), le(0x8004));
        EXPECT_EQ(c.cmd("p0"), le(0));
        EXPECT_EQ(c.cmd("c"), "S05");  // next time round the loop
        EXPECT_EQ(c.cmd("p0"), le(1));
        EXPECT_EQ(c.cmd("s"), "S05");
        EXPECT_EQ(c.cmd("pf"), le(0x8008));
        EXPECT_EQ(c.cmd("p0"), le(2));
        // Memory and register writes.
        EXPECT_EQ(c.cmd("M6000,4:efbeadde"), "OK");
        EXPECT_EQ(c.cmd("m6000,4"), "efbeadde");
        EXPECT_EQ(c.cmd("X6004,3:a}]b"), "OK");  // binary, with an escaped '}'
        EXPECT_EQ(c.cmd("m6004,3"), "617d62");
        EXPECT_EQ(c.cmd("P0=" + le(2)), "OK");
        EXPECT_EQ(c.cmd("p0"), le(2));
        EXPECT_EQ(c.cmd("z0,8004,4"), "OK");
        exit_reply = c.cmd("c");
        EXPECT_TRUE(c.closed_by_peer());
    });
    EXPECT_EQ(r, ExitReason::Reset);
    EXPECT_EQ(exit_reply, "W00");
    uint32_t v;
    std::memcpy(&v, s.m.board().ram() + 0x6000, 4);
    EXPECT_EQ(v, 0xdeadbeefu);
}

// With the MMU on, VA 0x10000000 is PA 0: the watched addresses are virtual.
const uint32_t kWatchProg[] = {
    0xe3a02201,  // 0x8000: mov r2, #0x10000000
    0xe3a01055,  // 0x8004: mov r1, #0x55
    0xe5923804,  // 0x8008: ldr r3, [r2, #0x804]
    0xe5821800,  // 0x800c: str r1, [r2, #0x800]
    0xe5923800,  // 0x8010: ldr r3, [r2, #0x800]
    0xe3a0f441,  // 0x8014: mov pc, #0x41000000
};

std::string hex_of(const std::string& s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// The console text of a monitor command (one O packet, then OK).
std::string monitor(Client& c, const std::string& cmd) {
    c.send_packet("qRcmd," + hex_of(cmd));
    std::string o = c.recv_packet();
    EXPECT_EQ(o.substr(0, 1), "O") << o;
    EXPECT_EQ(c.recv_packet(), "OK");
    return unhex(o.substr(1));
}

TEST(GdbStub, WatchpointsOnVirtualAddressesAndMonitorCommands) {
    Session s(kWatchProg);
    uint8_t* ram = s.m.board().ram();
    auto l1 = [&](uint32_t va, uint32_t pa) {
        const uint32_t d = pa | 3u << 10 | 1u << 4 | 2;
        std::memcpy(ram + 0x4000 + (va >> 20) * 4, &d, 4);
    };
    l1(0, 0);
    l1(0x10000000, 0);
    l1(0x41000000, 0x41000000);
    s.m.cpu().set_cp15({cp15::M, 0x4000, 3, 0, 0});
    // A board's own command (the VGA's is one) gets what follows its word.
    s.stub->add_monitor_command("echo", "monitor echo ARGS  ARGS back",
                                [](const std::string& a) { return "[" + a + "]\n"; });
    ExitReason r = s.run([&](Client& c) {
        EXPECT_EQ(monitor(c, "echo   a  b"), "[a  b]\n");
        EXPECT_EQ(monitor(c, "echo"), "[]\n");
        EXPECT_NE(monitor(c, "help").find("monitor echo ARGS  ARGS back\n"), std::string::npos);
        EXPECT_EQ(c.cmd("Z3,10000804,4"), "OK");
        EXPECT_EQ(c.cmd("Z2,10000800,4"), "OK");
        EXPECT_EQ(c.cmd("Z2,800,4"), "OK");  // the physical address: never touched at this VA
        EXPECT_EQ(c.cmd("c"), "T05rwatch:10000804;");
        EXPECT_EQ(c.cmd("pf"), le(0x800c));  // stopped after the access
        EXPECT_EQ(c.cmd("c"), "T05watch:10000800;");
        EXPECT_EQ(c.cmd("pf"), le(0x8010));
        EXPECT_EQ(monitor(c, "phys 0x800 4"), "00000800: 55 00 00 00\n");
        EXPECT_EQ(c.cmd("z2,10000800,4"), "OK");
        EXPECT_EQ(c.cmd("z3,10000804,4"), "OK");
        EXPECT_EQ(c.cmd("Z4,10000802,1"), "OK");  // a byte inside the word loaded
        EXPECT_EQ(c.cmd("c"), "T05awatch:10000802;");
        EXPECT_EQ(c.cmd("pf"), le(0x8014));
        EXPECT_EQ(c.cmd("Z2,10000800"), "E01");  // no length

        EXPECT_EQ(monitor(c, "icount"), "5\n");
        const std::string tlb = monitor(c, "tlb");
        EXPECT_NE(tlb.find("D 10000000-100fffff -> 00000000 section"), std::string::npos) << tlb;
        EXPECT_NE(tlb.find("I 00000000-000fffff -> 00000000 section"), std::string::npos) << tlb;
        EXPECT_EQ(monitor(c, "reg 0x42000000"), "42000000: 10651011\n");  // the bridge's ID register
        EXPECT_EQ(monitor(c, "reg 0x60000000"), "bus error\n");
        EXPECT_EQ(monitor(c, "phys 0x80000000"), "not plain memory\n");
        EXPECT_NE(monitor(c, "frob").find("monitor help"), std::string::npos);
        EXPECT_NE(monitor(c, "help").find("monitor tlb"), std::string::npos);
        EXPECT_EQ(c.cmd("z4,10000802,1"), "OK");
        EXPECT_EQ(c.cmd("c"), "W00");
    });
    EXPECT_EQ(r, ExitReason::Reset);
}

TEST(GdbStub, InterruptThenKill) {
    Session s(kSpinProg);
    ExitReason r = s.run([&](Client& c) {
        c.send_packet("c");
        usleep(50 * 1000);
        c.send_raw("\x03");
        EXPECT_EQ(c.recv_packet(), "S02");
        std::string pc = c.cmd("pf");
        EXPECT_TRUE(pc == le(0x8000) || pc == le(0x8004)) << pc;
        c.send_packet("k");
    });
    EXPECT_EQ(r, ExitReason::User);
    EXPECT_GT(s.m.cpu().instructions(), 1000u);
}

TEST(GdbStub, DetachClearsBreakpointsAndResumes) {
    Session s(kLoopProg);
    ExitReason r = s.run([&](Client& c) {
        EXPECT_EQ(c.cmd("Z0,8004,4"), "OK");
        EXPECT_EQ(c.cmd("D"), "OK");
    });
    EXPECT_EQ(r, ExitReason::Reset);
    EXPECT_EQ(s.m.cpu().reg(0), 3u);
}

// A debugger that attaches to a running guest finds it stopped; one that
// vanishes without detaching lets it run on, and the next can attach.
TEST(GdbStub, AttachWhileRunningOverUnixSocket) {
    BoardConfig cfg;
    cfg.ram_bytes = 16u << 20;
    Machine m(cfg);
    std::memcpy(m.board().ram() + 0x8000, kSpinProg, sizeof kSpinProg);
    m.cpu().reset();
    m.cpu().set_cpsr(0xd3);
    m.cpu().set_pc(0x8000);
    char dir[] = "/tmp/gdbstub-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/gdb.sock";
    std::string err;
    auto stub = GdbStub::listen("unix:" + path, m.cpu(), err);
    ASSERT_TRUE(stub) << err;
    m.set_gdb(stub.get());
    uint64_t at_first_stop = 0, at_second_stop = 0;
    std::thread t([&] {
        auto connect_client = [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            usleep(100 * 1000);  // let the guest run first
            EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
            return fd;
        };
        {
            Client c(connect_client());
            EXPECT_EQ(c.cmd("?"), "S02");
            at_first_stop = m.cpu().instructions();
            usleep(50 * 1000);
            EXPECT_EQ(m.cpu().instructions(), at_first_stop);  // held while attached
        }  // gone without a detach
        Client c(connect_client());
        EXPECT_EQ(c.cmd("?"), "S02");
        at_second_stop = m.cpu().instructions();
        c.send_packet("k");
    });
    RunLimits l;
    l.timeout_s = 20;
    EXPECT_EQ(m.run(l), ExitReason::User);
    t.join();
    EXPECT_GT(at_first_stop, 0u);
    EXPECT_GT(at_second_stop, at_first_stop);  // it ran again in between
    stub.reset();
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // the socket is removed
    rmdir(dir);
}

TEST(GdbStub, BadPacketsAreRefused) {
    Session s(kLoopProg);
    s.run([&](Client& c) {
        EXPECT_EQ(c.cmd("mzz"), "E01");
        EXPECT_EQ(c.cmd("M6000,4:zz"), "E01");
        EXPECT_EQ(c.cmd("m6000,ffffffff"), "E01");
        EXPECT_EQ(c.cmd("P40=00000000"), "E01");
        EXPECT_EQ(c.cmd("Z5,6000,4"), "");  // no such kind
        EXPECT_EQ(c.cmd("Z2,6000,0"), "E01");  // an empty watch
        EXPECT_EQ(c.cmd("vFrobnicate"), "");
        // A corrupt checksum is refused with '-' and the packet ignored.
        c.send_raw("$g#00");
        c.send_packet("?");
        EXPECT_EQ(c.recv_packet(), "S05");
        EXPECT_EQ(c.cmd("D"), "OK");
    });
}

}  // namespace
}  // namespace emu
