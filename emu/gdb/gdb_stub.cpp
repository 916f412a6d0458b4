/*
 * Lets one GDB at a time control the emulated CPU over a byte stream. poll() accepts a connection
 * and feeds received bytes to on_bytes(), which assembles and checks packets and passes good ones
 * to handle(); replies leave through send() and send_raw(). Resuming is asynchronous: handle()
 * only records the request in resume_ and clears stopped_, the caller collects it with
 * take_resume(), and the answer goes out later from report_stop(), report_watch() or
 * report_exit(). A failed send can set fd_ to -1 in the middle of this work, so the loops over the
 * connection test fd_ again.
 */
#include "gdb/gdb_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "core/listen.h"

namespace emu {

// The register order is also the layout of the g and G packets, so read_registers() and the G case
// of handle() must follow it. Without its explicit regnum, cpsr would be numbered 16, right after
// pc; with it, p and P packets name it as 25, sent in hex as 19.
const char GdbStub::kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<feature name=\"org.gnu.gdb.arm.core\">\n"
    "<reg name=\"r0\" bitsize=\"32\"/>\n<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "</feature>\n"
    "</target>\n";

namespace {

constexpr unsigned kCpsrRegnum = 25;
// In bytes, 16384. query() announces it, parse_addr_len() takes it as the largest length of one
// memory request, and on_bytes() drops a body that grows past twice this size.
constexpr size_t kPacketSize = 0x4000;

const char kHex[] = "0123456789abcdef";

// Takes both letter cases. Callers have to test for -1, because shifted and or-ed into a byte it
// would pass for data.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_hex8(std::string& s, uint8_t b) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
}

// Target byte order (little-endian) hex of a 32-bit value.
void put_le32(std::string& s, uint32_t v) {
    // Lowest byte first, so 0x12345678 becomes "78563412".
    for (int i = 0; i < 4; ++i) put_hex8(s, static_cast<uint8_t>(v >> (8 * i)));
}

// Reads digits from pos and leaves pos on the first character not used. Sixteen digits fill the
// 64-bit value exactly, so the default limit keeps the shift from losing high digits. Returns
// false, with v zero, when there is no digit at pos.
bool parse_hex(const std::string& s, size_t& pos, uint64_t& v, size_t max_digits = 16) {
    size_t start = pos;
    v = 0;
    while (pos < s.size() && hexval(s[pos]) >= 0 && pos - start < max_digits) v = v << 4 | hexval(s[pos++]);
    return pos > start;
}

// Inverse of put_le32(): the digits "00800000" give 0x8000. The length test comes first so that
// the loop can index freely; v may hold a partial value when this returns false.
bool parse_le32(const std::string& s, size_t pos, uint32_t& v) {
    if (pos + 8 > s.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        int hi = hexval(s[pos + 2 * i]), lo = hexval(s[pos + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        v |= static_cast<uint32_t>(hi << 4 | lo) << (8 * i);
    }
    return true;
}

// "ADDR,LEN" at pos; leaves pos after LEN.
bool parse_addr_len(const std::string& s, size_t& pos, uint32_t& addr, uint32_t& len) {
    // Both numbers are read as 64 bits so that an oversized one is refused instead of wrapping.
    // addr and len are assigned only on success: "8000,10" gives 0x8000 and 16.
    uint64_t a, l;
    if (!parse_hex(s, pos, a) || pos >= s.size() || s[pos] != ',') return false;
    ++pos;
    if (!parse_hex(s, pos, l)) return false;
    if (a > 0xffffffffull || l > kPacketSize) return false;
    addr = static_cast<uint32_t>(a);
    len = static_cast<uint32_t>(l);
    return true;
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Returns null with err set on failure. The stub owns the socket only once listen_fd_ is set, so a
// failure before that has to close fd here.
std::unique_ptr<GdbStub> GdbStub::listen(const std::string& where, Cpu& cpu, std::string& err) {
    std::unique_ptr<GdbStub> g(new GdbStub(cpu));
    if (where.rfind("tcp:", 0) == 0) {
        char* end = nullptr;
        const char* num = where.c_str() + 4;
        long port = std::strtol(num, &end, 10);
        if (!*num || *end || port < 0 || port > 65535) {
            err = "bad debugger port in '" + where + "'";
            return nullptr;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            // The message is built before close(), which may change errno.
            err = where + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            return nullptr;
        }
        socklen_t alen = sizeof a;
        // With port 0 the system picks a port at bind(), so the number is read back from the
        // socket for port() and the message below.
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &alen);
        g->port_ = ntohs(a.sin_port);
        g->listen_fd_ = fd;
        std::fprintf(stderr, "sorvik-emu: debugger stub on 127.0.0.1:%u\n", g->port_);
        return g;
    }
    if (where.rfind("unix:", 0) == 0) {
        std::string path = where.substr(5);
        int fd = listen_unix(path, "debugger", err);
        if (fd < 0) return nullptr;
        g->listen_fd_ = fd;
        g->socket_path_ = path;
        std::fprintf(stderr, "sorvik-emu: debugger stub on unix socket %s\n", path.c_str());
        return g;
    }
    err = "unknown debugger address '" + where + "' (tcp:PORT or unix:PATH)";
    return nullptr;
}

std::unique_ptr<GdbStub> GdbStub::from_fd(int fd, Cpu& cpu) {
    std::unique_ptr<GdbStub> g(new GdbStub(cpu));
    // poll() reads until recv() reports EAGAIN, so a descriptor handed in from outside has to be
    // made non-blocking. The stub owns it from here on and closes it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    g->fd_ = fd;
    g->stopped_ = true;  // a debugger that connects finds the guest stopped
    return g;
}

GdbStub::~GdbStub() {
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        if (!socket_path_.empty()) unlink(socket_path_.c_str());
    }
}

std::vector<int> GdbStub::wait_fds() const {
    std::vector<int> v;
    // While a debugger is connected the listening socket is left out: poll() accepts no second
    // one, so a waiting connection would keep waking the caller for nothing.
    if (fd_ >= 0) v.push_back(fd_);
    else if (listen_fd_ >= 0) v.push_back(listen_fd_);
    return v;
}

GdbStub::Resume GdbStub::take_resume() {
    Resume r = resume_;
    resume_ = Resume::None;
    return r;
}

void GdbStub::poll() {
    if (fd_ < 0 && listen_fd_ >= 0) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (socket_path_.empty()) set_nodelay(fd);
            fd_ = fd;
            no_ack_ = false;
            in_ = In::Idle;
            // A debugger expects to find the target stopped when it attaches.
            if (!stopped_) last_signal_ = 2;
            // A guest that was already stopped keeps its earlier last_signal_, so the ? packet
            // still tells why it stopped; a running one counts as interrupted. Dropping resume_
            // keeps a request of the previous debugger from setting the guest going again.
            stopped_ = true;
            resume_ = Resume::None;
        }
    }
    // At most 64 reads of 4096 bytes, 256 KiB, per call, so a debugger that keeps sending cannot
    // hold the caller here. fd_ is tested each round because on_bytes() may close the connection.
    for (int rounds = 0; fd_ >= 0 && rounds < 64; ++rounds) {
        uint8_t buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            on_bytes(buf, static_cast<size_t>(n));
            continue;
        }
        // Nothing more for now; the next poll() carries on. A read of zero bytes, meaning the peer
        // closed, and other errors go on to the disconnect below.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // The debugger went away without detaching: let the guest run on.
        disconnect();
        clear_breakpoints();
        stopped_ = false;
        resume_ = Resume::None;
        break;
    }
}

void GdbStub::close_after_reply() {
    // Let the debugger acknowledge the last reply before the connection
    // goes, or its acknowledgement meets a closed socket.
    if (fd_ >= 0 && !no_ack_) {
        struct pollfd p = {fd_, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 500) > 0) (void)!recv(fd_, &c, 1, 0);
    }
    disconnect();
}

void GdbStub::disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_ = In::Idle;
}

void GdbStub::clear_breakpoints() {
    for (uint32_t a : breakpoints_) cpu_.clear_breakpoint(a);
    breakpoints_.clear();
}

void GdbStub::send_raw(const std::string& s) {
    // The socket may take only part of the data, so done counts what has gone. When its buffer is
    // full, each wait lasts up to 10 ms, and at most 999 waits are allowed per call, about ten
    // seconds, before the debugger is disconnected. Progress does not reset that count.
    size_t done = 0;
    int stalls = 0;
    while (fd_ >= 0 && done < s.size()) {
        ssize_t w = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && ++stalls < 1000) {
            struct pollfd p = {fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        disconnect();
        return;
    }
}

void GdbStub::send(const std::string& payload) {
    std::string s = "$";
    // The checksum is the sum of the payload bytes modulo 256, without the $ and #. For "OK" it is
    // 0x4f + 0x4b = 0x9a, so the packet is "$OK#9a"; an empty payload gives "$#00".
    uint8_t sum = 0;
    for (char c : payload) {
        // '#', '$' and '}' cannot appear bare; only binary replies need the
        // escape and none of ours contain those characters.
        s += c;
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    s += '#';
    put_hex8(s, sum);
    send_raw(s);
}

void GdbStub::report_stop(int signal) {
    // The state is recorded even with no debugger connected, so that one attaching later finds the
    // guest stopped and can ask for the signal with ?. Signal 5 is sent as "S05".
    stopped_ = true;
    last_signal_ = signal;
    std::string s = "S";
    put_hex8(s, static_cast<uint8_t>(signal));
    if (fd_ >= 0) send(s);
}

void GdbStub::report_watch(uint32_t addr, bool write) {
    stopped_ = true;
    last_signal_ = 5;
    // The kind the debugger set for the watch that covers the access.
    const char* kind = write ? "watch" : "rwatch";
    uint32_t at = addr;
    for (const Watch& w : watches_) {
        // Unsigned differences make each test a range check. The first holds when the access
        // starts inside the watch, the second when it starts up to three bytes below, from where a
        // word access can reach in. For a watch at 0x1002 of length 2 and an access at 0x1000, the
        // first gives 0xfffffffe and fails, the second gives 2 and hits.
        const bool hit = addr - w.addr < w.len || w.addr - addr < 4;
        if (!hit || (w.type == '2' && !write) || (w.type == '3' && write)) continue;
        kind = w.type == '4' ? "awatch" : write ? "watch" : "rwatch";
        // Moves the address up to the start of the watch when the access began below it, so that
        // GDB can match it: 0x1002 in that example.
        at = std::max(addr, w.addr);
        break;
    }
    char b[48];
    std::snprintf(b, sizeof b, "T05%s:%08x;", kind, at);
    if (fd_ >= 0) send(b);
}

void GdbStub::report_exit(int status) {
    if (fd_ < 0) return;
    std::string s = "W";
    put_hex8(s, static_cast<uint8_t>(status));
    send(s);
    close_after_reply();
}

void GdbStub::on_bytes(const uint8_t* p, size_t n) {
    // in_, body_ and the sums are members, so a packet may arrive split over several calls, and
    // one call may carry several packets.
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(p[i]);
        switch (in_) {
        case In::Idle:
            if (c == '$') {
                in_ = In::Body;
                body_.clear();
                sum_ = 0;
            } else if (c == 0x03) {
                // Byte 3 asks for an interrupt only between packets; within a body it is data. A
                // guest already stopped sends nothing, so the debugger gets no second stop reply.
                if (!stopped_) report_stop(2);
            }
            // '+' and '-' acknowledgements need nothing: we never resend.
            break;
        case In::Body:
            if (c == '#') {
                in_ = In::Sum1;
            } else if (body_.size() > 2 * kPacketSize) {
                in_ = In::Idle;  // runaway packet: drop it
                if (!no_ack_) send_raw("-");
            } else {
                body_ += c;
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
            }
            break;
        case In::Sum1:
            got_sum_ = static_cast<uint8_t>(hexval(c) << 4);
            // A bad first digit must fail the whole packet. The complement of sum_ cannot match
            // once the low digit is or-ed in: for 0x9a it is 0x65, and for 0xff it is 0, where the
            // low digit reaches at most 0x0f.
            if (hexval(c) < 0) got_sum_ = static_cast<uint8_t>(~sum_);
            in_ = In::Sum2;
            break;
        case In::Sum2: {
            in_ = In::Idle;
            int lo = hexval(c);
            bool good = lo >= 0 && static_cast<uint8_t>(got_sum_ | lo) == sum_;
            // The acknowledgement has to precede the reply, and it follows the mode in force when
            // the packet arrived, before handle() can change it.
            if (!no_ack_) send_raw(good ? "+" : "-");
            if (good) handle(body_);
            break;
        }
        }
        // handle() may have closed the connection, on a detach for example; the remaining bytes
        // belonged to it and are dropped.
        if (fd_ < 0) return;
    }
}

std::string GdbStub::read_registers() {
    std::string s;
    for (unsigned r = 0; r < 16; ++r) put_le32(s, cpu_.reg(r));
    put_le32(s, cpu_.cpsr());
    return s;
}

bool GdbStub::write_register(unsigned n, uint32_t v) {
    if (n < 16) {
        cpu_.set_reg(n, v);
        return true;
    }
    // 16 is the place of cpsr in the g packet, 25 its number in kTargetXml. Other numbers give
    // false, which the P case answers with an error.
    if (n == kCpsrRegnum || n == 16) {
        cpu_.set_cpsr(v);
        return true;
    }
    return false;
}

std::string GdbStub::query(const std::string& pkt) {
    if (pkt.rfind("qSupported", 0) == 0) {
        char b[96];
        std::snprintf(b, sizeof b, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+", kPacketSize);
        return b;
    }
    if (pkt.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        size_t pos = std::strlen("qXfer:features:read:target.xml:");
        uint32_t off, len;
        if (!parse_addr_len(pkt, pos, off, len)) return "E01";
        const size_t total = sizeof kTargetXml - 1;
        if (off >= total) return "l";
        size_t n = std::min<size_t>(len, total - off);
        // l marks the last piece and m says there is more, so the debugger asks again at a higher
        // offset until it sees l. Offsets at or past the end were answered above, which also keeps
        // the subtraction for n from wrapping.
        return (off + n >= total ? "l" : "m") + std::string(kTargetXml + off, n);
    }
    if (pkt.rfind("qXfer:", 0) == 0) return "E00";
    if (pkt.rfind("qRcmd,", 0) == 0) {
        std::string cmd;
        // The command text arrives as pairs of hex digits: "68656c70" is help. A single digit left
        // over at the end is ignored.
        for (size_t i = 6; i + 1 < pkt.size(); i += 2) {
            const int hi = hexval(pkt[i]), lo = hexval(pkt[i + 1]);
            if (hi < 0 || lo < 0) return "E01";
            cmd += static_cast<char>(hi << 4 | lo);
        }
        const std::string out = monitor(cmd);
        // The command's output as console text, then the command's end.
        std::string o = "O";
        for (char c : out) put_hex8(o, static_cast<uint8_t>(c));
        if (!out.empty()) send(o);
        return "OK";
    }
    if (pkt == "qAttached") return "1";
    if (pkt == "qC") return "QC1";
    if (pkt == "qfThreadInfo") return "m1";
    if (pkt == "qsThreadInfo") return "l";
    return "";
}

std::string GdbStub::monitor(const std::string& line) {
    std::vector<std::string> w;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    auto num = [](const std::string& t, uint64_t& v) {
        // 0x selects base 16 and everything else is decimal, so "010" is ten. The whole word has
        // to be used up and the value has to fit 32 bits.
        const bool hex = t.rfind("0x", 0) == 0;
        char* end = nullptr;
        v = std::strtoull(t.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
        return !t.empty() && end && *end == '\0' && v <= 0xffffffffull;
    };
    char b[160];
    if (w.empty() || w[0] == "help") {
        std::string h = "monitor phys ADDR [LEN]       physical memory as memory holds it (LEN default 16, at most 256)\n"
                        "monitor reg ADDR [SIZE [VALUE]]  read (or write) a device register by physical address\n"
                        "monitor tlb                   the valid instruction and data TLB entries\n"
                        "monitor icount                instructions executed\n";
        for (const MonitorCommand& m : extra_) h += m.help + "\n";
        return h;
    }
    for (const MonitorCommand& m : extra_)
        if (w[0] == m.word) {
            // w[0] opens the line, so the first match of m.word is the command itself. The
            // arguments go on as one string with their inner spacing kept: "vga font 2" passes
            // "font 2". These commands are tried before the built-in ones below, but after help.
            const size_t at = line.find(m.word) + m.word.size();
            const size_t args = line.find_first_not_of(' ', at);
            return m.fn(args == std::string::npos ? std::string() : line.substr(args));
        }
    if (w[0] == "icount" && w.size() == 1) {
        std::snprintf(b, sizeof b, "%llu\n", static_cast<unsigned long long>(cpu_.instructions()));
        return b;
    }
    if (w[0] == "tlb" && w.size() == 1) {
        std::string s = cpu_.tlb_dump();
        return s.empty() ? "no valid TLB entries\n" : s;
    }
    uint64_t a = 0, n = 16, v = 0;
    if (w[0] == "phys" && (w.size() == 2 || w.size() == 3) && num(w[1], a) && (w.size() == 2 || num(w[2], n)) &&
        n > 0 && n <= 256) {
        std::vector<uint8_t> d(n);
        if (!cpu_.debug_read_phys(static_cast<uint32_t>(a), d.data(), d.size()))
            return "not plain memory\n";
        std::string s;
        for (size_t i = 0; i < d.size(); i += 16) {
            std::snprintf(b, sizeof b, "%08llx:", static_cast<unsigned long long>(a + i));
            s += b;
            for (size_t j = i; j < d.size() && j < i + 16; ++j) {
                std::snprintf(b, sizeof b, " %02x", d[j]);
                s += b;
            }
            s += '\n';
        }
        return s;
    }
    uint64_t size = 4;
    if (w[0] == "reg" && w.size() >= 2 && w.size() <= 4 && num(w[1], a) && (w.size() < 3 || num(w[2], size)) &&
        (size == 1 || size == 2 || size == 4) && (w.size() < 4 || num(w[3], v))) {
        const uint32_t pa = static_cast<uint32_t>(a);
        // A fourth word makes it a write. Values print with two digits per byte, so size 2 shows
        // 0x40 as 0040.
        if (w.size() == 4) {
            if (!cpu_.debug_bus_write(pa, static_cast<unsigned>(size), static_cast<uint32_t>(v))) return "bus error\n";
            std::snprintf(b, sizeof b, "%08x <- %0*llx\n", pa, int(2 * size), static_cast<unsigned long long>(v));
            return b;
        }
        uint32_t x = 0;
        if (!cpu_.debug_bus_read(pa, static_cast<unsigned>(size), x)) return "bus error\n";
        std::snprintf(b, sizeof b, "%08x: %0*x\n", pa, int(2 * size), x);
        return b;
    }
    return "unknown or malformed monitor command (monitor help)\n";
}

void GdbStub::handle(const std::string& pkt) {
    if (pkt.empty()) {
        send("");
        return;
    }
    const char cmd = pkt[0];
    std::string reply;
    size_t pos = 1;
    switch (cmd) {
    case '?': {
        reply = "S";
        put_hex8(reply, static_cast<uint8_t>(last_signal_));
        break;
    }
    case 'g':
        reply = read_registers();
        break;
    case 'G': {
        // One letter and 16 registers of 8 digits, 129 characters, is the least accepted; cpsr
        // brings it to 137 and may be left out.
        if (pkt.size() < 1 + 16 * 8) {
            reply = "E01";
            break;
        }
        uint32_t v[17];
        bool ok = true;
        // The core registers are all parsed before the first one is written, so a bad digit among
        // them leaves the CPU unchanged.
        for (unsigned r = 0; r < 16 && ok; ++r) ok = parse_le32(pkt, 1 + r * 8, v[r]);
        bool cpsr = ok && pkt.size() >= 1 + 17 * 8 && parse_le32(pkt, 1 + 16 * 8, v[16]);
        if (!ok) {
            reply = "E01";
            break;
        }
        if (cpsr) cpu_.set_cpsr(v[16]);  // bank first, so r8-r14 land in the new mode
        for (unsigned r = 0; r < 16; ++r) cpu_.set_reg(r, v[r]);
        reply = "OK";
        break;
    }
    case 'p': {
        uint64_t n;
        if (!parse_hex(pkt, pos, n)) {
            reply = "E01";
        } else if (n < 16) {
            put_le32(reply, cpu_.reg(static_cast<unsigned>(n)));
        } else if (n == kCpsrRegnum) {
            put_le32(reply, cpu_.cpsr());
        } else {
            reply = "E00";
        }
        break;
    }
    case 'P': {
        uint64_t n;
        uint32_t v;
        if (!parse_hex(pkt, pos, n) || pos >= pkt.size() || pkt[pos] != '=' || !parse_le32(pkt, pos + 1, v) ||
            !write_register(static_cast<unsigned>(n), v))
            reply = "E01";
        else
            reply = "OK";
        break;
    }
    case 'm': {
        uint32_t addr, len;
        if (!parse_addr_len(pkt, pos, addr, len)) {
            reply = "E01";
            break;
        }
        // As much as is readable from the start; an error if nothing is.
        for (uint32_t i = 0; i < len; ++i) {
            uint8_t b;
            if (!cpu_.debug_read(addr + i, &b, 1)) break;
            put_hex8(reply, b);
        }
        if (reply.empty() && len) reply = "E14";
        break;
    }
    case 'M': {
        uint32_t addr, len;
        // Tested left to right: pos is known to lie within the packet before the subtraction,
        // which therefore cannot wrap. Each byte needs two digits.
        if (!parse_addr_len(pkt, pos, addr, len) || pos >= pkt.size() || pkt[pos] != ':' ||
            pkt.size() - pos - 1 < 2ull * len) {
            reply = "E01";
            break;
        }
        std::string data;
        ++pos;
        bool ok = true;
        for (uint32_t i = 0; i < len && ok; ++i) {
            int hi = hexval(pkt[pos + 2 * i]), lo = hexval(pkt[pos + 2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            data += static_cast<char>(hi << 4 | lo);
        }
        reply = ok && cpu_.debug_write(addr, data.data(), len) ? "OK" : "E14";
        break;
    }
    case 'X': {
        uint32_t addr, len;
        if (!parse_addr_len(pkt, pos, addr, len) || pos >= pkt.size() || pkt[pos] != ':') {
            reply = "E01";
            break;
        }
        std::string data;
        for (size_t i = pos + 1; i < pkt.size(); ++i) {
            char c = pkt[i];
            // A } marks an escaped byte, sent xor 0x20 so that # cannot end the packet early: }
            // followed by 0x03 gives #. The length is compared after this, since an escape takes
            // two characters for one byte.
            if (c == '}' && i + 1 < pkt.size()) c = static_cast<char>(pkt[++i] ^ 0x20);
            data += c;
        }
        if (data.size() != len) {
            reply = "E01";
            break;
        }
        // GDB probes for this packet with a length of zero, which is answered without touching
        // memory.
        reply = len == 0 || cpu_.debug_write(addr, data.data(), len) ? "OK" : "E14";
        break;
    }
    case 'Z':
    case 'z': {
        // Software and hardware breakpoints are both the CPU's address
        // breakpoints; watchpoints (2 write, 3 read, 4 access) the CPU's
        // watchpoints on virtual addresses.
        if (pkt.size() < 3 || pkt[1] < '0' || pkt[1] > '4' || pkt[2] != ',') {
            reply = "";
            break;
        }
        pos = 3;
        uint64_t addr;
        if (!parse_hex(pkt, pos, addr) || addr > 0xffffffffull) {
            reply = "E01";
            break;
        }
        uint32_t a = static_cast<uint32_t>(addr);
        if (pkt[1] >= '2') {
            uint64_t len;
            if (pos >= pkt.size() || pkt[pos] != ',' || !parse_hex(pkt, ++pos, len) || len == 0 || len > 0x10000) {
                reply = "E01";
                break;
            }
            const WatchKind k = pkt[1] == '2' ? WatchKind::Write : pkt[1] == '3' ? WatchKind::Read : WatchKind::Access;
            const Watch w{a, static_cast<uint32_t>(len), pkt[1]};
            // All three fields must agree, so a read and a write watch on one range are separate
            // entries, each removed by its own z packet.
            auto same = [&](const Watch& x) { return x.addr == w.addr && x.len == w.len && x.type == w.type; };
            auto it = std::find_if(watches_.begin(), watches_.end(), same);
            if (cmd == 'Z' && it == watches_.end()) {
                watches_.push_back(w);
                cpu_.set_watchpoint(a, w.len, k);
            } else if (cmd == 'z' && it != watches_.end()) {
                watches_.erase(it);
                cpu_.clear_watchpoint(a, w.len, k);
            }
            // Setting a watch twice or removing an unknown one changes nothing and still gets OK,
            // since the protocol wants these packets to be repeatable.
            reply = "OK";
            break;
        }
        if (cmd == 'Z') {
            // The CPU is told only when the set really changed, so a repeated request does not
            // plant the address twice.
            if (breakpoints_.insert(a).second) cpu_.set_breakpoint(a);
        } else if (breakpoints_.erase(a)) {
            cpu_.clear_breakpoint(a);
        }
        reply = "OK";
        break;
    }
    case 'c':
    case 's': {
        uint64_t addr;
        if (parse_hex(pkt, pos, addr)) cpu_.set_pc(static_cast<uint32_t>(addr));
        resume_ = cmd == 'c' ? Resume::Continue : Resume::Step;
        stopped_ = false;
        return;  // the answer is the stop reply, later
    }
    case 'v':
        if (pkt.rfind("vKill", 0) == 0) {
            send("OK");
            kill_ = true;
            return;
        }
        if (pkt.rfind("vCont?", 0) == 0) {
            reply = "vCont;c;C;s;S";
            break;
        }
        if (pkt.rfind("vCont;", 0) == 0) {
            // One thread: the first action decides.
            char a = pkt.size() > 6 ? pkt[6] : 'c';
            // C and S carry a signal number, which is not read: the guest just resumes.
            if (a == 'c' || a == 'C') resume_ = Resume::Continue;
            else if (a == 's' || a == 'S') resume_ = Resume::Step;
            else {
                reply = "E01";
                break;
            }
            stopped_ = false;
            return;
        }
        reply = "";
        break;
    case 'D':
        // The reply needs the open connection, so it goes first. The guest then runs on because
        // stopped_ is false, not through a resume request.
        send("OK");
        clear_breakpoints();
        close_after_reply();
        stopped_ = false;
        resume_ = Resume::None;
        return;
    case 'k':
        kill_ = true;
        disconnect();
        return;
    case 'H':
    // The guest is a single thread, so selecting it or asking whether it is alive succeeds
    // whatever the number.
    case 'T':
        reply = "OK";
        break;
    case 'Q':
        if (pkt == "QStartNoAckMode") {
            send("OK");  // acknowledged like any packet; none from here on
            no_ack_ = true;
            return;
        }
        reply = "";
        break;
    case 'q':
        reply = query(pkt);
        break;
    default:
        reply = "";
        break;
    }
    send(reply);
}

}  // namespace emu
