/*
 * Connects an emulated network card to the outside through interchangeable backends, and parses
 * the --nic options that choose and configure them. NetPort stands between the card and one
 * backend: send gives a frame its time on the wire, applies the transmit faults and passes it on,
 * while take_frames drains the backend, applies the receive faults and sorts the frames into
 * pending_. From there one clock event at a time hands a frame to the attached receiver. No frames
 * are taken from the backend before attach, and poll_host has to run regularly for a socket to
 * accept peers and for link changes to be noticed.
 */
#include "dev/net/net_backend.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <linux/if_tun.h>

#include "core/device_spec.h"
#include "dev/net/mii_phy.h"
#include "dev/net/vcd_writer.h"

namespace emu {

// These are the keys parse_nic_spec handles itself, ended by a null pointer. The list and the
// branches there have to be changed together, since a key without a branch ends up in model_args.
const char* const kNicCommonKeys[] = {"dev",         "net",       "rx",          "mac",        "phy",
                                      "partner",     "partner-aneg", "aneg-ms",  "link",       "link-toggle",
                                      "pace",        "vcd",       "tx-drop",     "rx-drop",    "tx-dup",
                                      "rx-dup",      "tx-reorder", "rx-reorder", "tx-delay",   "rx-delay",
                                      "tx-truncate", "rx-truncate", "tx-loss",   "rx-loss",    "loss-seed",
                                      "tx-cut",      "rx-cut",    nullptr};

namespace {

// Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull cannot throw
// here. When the number is above max, out has already been written, so callers use it only on
// success.
bool parse_dec(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoull(s);
    return out <= max;
}

// N:N:... frame numbers (from 1), each at most once.
bool parse_frame_set(const std::string& v, std::set<uint64_t>& out) {
    // An empty item, as in 3::5 or after a trailing colon, reaches parse_dec as an empty string
    // and is refused. On failure the numbers before the bad one stay in out.
    size_t start = 0;
    for (;;) {
        const size_t c = v.find(':', start);
        uint64_t n;
        if (!parse_dec(v.substr(start, c == std::string::npos ? std::string::npos : c - start), UINT64_MAX / 2, n) ||
            n == 0 || !out.insert(n).second)
            return false;
        if (c == std::string::npos) return true;
        start = c + 1;
    }
}

// N@X:N@X:... frame numbers (from 1, each once) with a value up to max.
bool parse_frame_map(const std::string& v, uint64_t max, std::map<uint64_t, uint64_t>& out) {
    size_t start = 0;
    for (;;) {
        const size_t c = v.find(':', start);
        const std::string item = v.substr(start, c == std::string::npos ? std::string::npos : c - start);
        // For 3@250 the frame number is 3 and the value 250. The value may be 0, the frame number
        // may not, and emplace refuses a number that is already there.
        const size_t at = item.find('@');
        uint64_t n, x;
        if (at == std::string::npos || !parse_dec(item.substr(0, at), UINT64_MAX / 2, n) || n == 0 ||
            !parse_dec(item.substr(at + 1), max, x) || !out.emplace(n, x).second)
            return false;
        if (c == std::string::npos) return true;
        start = c + 1;
    }
}

// PERCENT with up to four decimals, 0-100, as parts per million.
bool parse_percent_ppm(const std::string& v, uint32_t& ppm) {
    const size_t dot = v.find('.');
    const std::string whole = v.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : v.substr(dot + 1);
    uint64_t w, f = 0;
    // 12.5 gives w = 12 and f = 5, which the loop below scales to 5000, so the result is 12 *
    // 10000 + 5000 = 125000 parts per million. A dot with nothing after it is refused, and
    // 100.0001 fails the final limit.
    if (!parse_dec(whole, 100, w) || frac.size() > 4 || (dot != std::string::npos && frac.empty())) return false;
    if (!frac.empty() && !parse_dec(frac, 9999, f)) return false;
    for (size_t i = frac.size(); i < 4; ++i) f *= 10;
    const uint64_t p = w * 10'000 + f * 1;  // in units of 1e-4 percent = 1e-6
    if (p > 1'000'000) return false;
    ppm = static_cast<uint32_t>(p);
    return true;
}

// The losses' generator (splitmix64): one draw per frame.
uint64_t next_random(uint64_t& state) {
    // The state belongs to the caller and advances by a fixed step, so the same starting state
    // gives the same sequence again.
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A number, decimal or 0x hex, at most `max`.
bool parse_num(const std::string& s, uint64_t max, uint64_t& out) {
    // Sixteen hex digits fill 64 bits exactly, so stoull cannot overflow. A bare 0x falls through
    // to parse_dec, which refuses the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        const std::string d = s.substr(2);
        if (d.size() > 16 || d.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        out = std::stoull(d, nullptr, 16);
        return out <= max;
    }
    return parse_dec(s, max, out);
}

// Seventeen characters are six pairs and five colons, so with the length checked first each substr
// has two characters. Bytes are stored as they are read, so a bad address can leave mac partly
// changed.
bool parse_mac(const std::string& s, std::array<uint8_t, 6>& mac) {
    if (s.size() != 17) return false;
    for (unsigned i = 0; i < 6; ++i) {
        const std::string b = s.substr(i * 3, 2);
        if (b.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        if (i < 5 && s[i * 3 + 2] != ':') return false;
        mac[i] = static_cast<uint8_t>(std::stoul(b, nullptr, 16));
    }
    return true;
}

// Use it before another library call can change errno.
std::string errno_text() { return std::strerror(errno); }

// ---- none and echo

class NoneBackend : public NetBackend {
public:
    std::string describe() const override { return "none"; }
    void send(const uint8_t*, size_t, uint32_t, uint64_t) override {}
    bool receive(NetFrame&) override { return false; }
};

// Returns each sent frame with its first two six-byte addresses swapped, so it looks like an
// answer to the sender. The frame keeps the time its last bit left, and of its flags the runt mark
// alone, so that a short frame is not padded on the way back.
class EchoBackend : public NetBackend {
public:
    std::string describe() const override { return "echo"; }
    void send(const uint8_t* data, size_t len, uint32_t flags, uint64_t when) override {
        NetFrame f;
        f.data.assign(data, data + len);
        if (len >= 12)
            for (unsigned i = 0; i < 6; ++i) std::swap(f.data[i], f.data[6 + i]);
        f.flags = flags & kFrameRunt;
        f.when = when;
        f.timed = true;
        q_.push_back(std::move(f));
    }
    bool receive(NetFrame& out) override {
        if (q_.empty()) return false;
        out = std::move(q_.front());
        q_.pop_front();
        return true;
    }

private:
    std::deque<NetFrame> q_;
};

// ---- pcap

constexpr uint32_t kPcapMagicUs = 0xa1b2c3d4;
// The magic number tells the unit of the timestamp fractions, and when it reads correctly only
// after a byte swap, that the file has the other byte order.
constexpr uint32_t kPcapMagicNs = 0xa1b23c4d;
constexpr uint32_t kLinkEthernet = 1;

// Writes the low byte first whatever the host's byte order, which matches what read_pcap takes as
// the unswapped case.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (unsigned i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Reads a whole capture into frames timed at their timestamps, taken as
// virtual time since power-on.
bool read_pcap(const std::string& path, std::deque<NetFrame>& out, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = path + ": " + errno_text();
        return false;
    }
    // The file is read whole, so later checks are plain comparisons against b.size().
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 24) {
        err = path + ": not a pcap file (too short)";
        return false;
    }
    // Does no bounds check: the 24-byte test above covers the file header, and the 16-byte test in
    // the loop covers each record header.
    auto le32 = [&](size_t o) {
        return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
    };
    uint32_t magic = le32(0);
    bool swap = false;
    auto rd = [&](size_t o) {
        const uint32_t v = le32(o);
        return swap ? __builtin_bswap32(v) : v;
    };
    if (magic != kPcapMagicUs && magic != kPcapMagicNs) {
        swap = true;
        magic = __builtin_bswap32(magic);
        if (magic != kPcapMagicUs && magic != kPcapMagicNs) {
            err = path + ": not a pcap file (bad magic)";
            return false;
        }
    }
    const bool ns = magic == kPcapMagicNs;
    // The low 16 bits alone are compared, so anything in the upper half of the field does not make
    // an Ethernet capture fail.
    if ((rd(20) & 0xffff) != kLinkEthernet) {
        err = path + ": link type " + std::to_string(rd(20) & 0xffff) + ", not Ethernet";
        return false;
    }
    size_t o = 24;
    uint64_t last = 0;
    while (o < b.size()) {
        // The offset o never passes b.size(), because each record's length is checked before it is
        // added, so this subtraction cannot wrap.
        if (b.size() - o < 16) {
            err = path + ": truncated record header at byte " + std::to_string(o);
            return false;
        }
        const uint64_t sec = rd(o), frac = rd(o + 4), incl = rd(o + 8);
        // The length limit is checked along with the bytes left in the file, before anything is
        // copied. The fraction has to be below one second in the file's unit.
        if (frac >= (ns ? 1'000'000'000u : 1'000'000u) || incl > kEtherMaxFrame || b.size() - o - 16 < incl) {
            err = path + ": bad or truncated record at byte " + std::to_string(o);
            return false;
        }
        NetFrame f;
        f.data.assign(b.begin() + static_cast<long>(o + 16), b.begin() + static_cast<long>(o + 16 + incl));
        // kCpuHz / 1000000 is the number of cycles in a microsecond. If that were 100, a fraction
        // of 2500 ns would give 2500 * 100 / 1000 = 250 cycles.
        f.when = sec * Clock::kCpuHz + (ns ? frac * (Clock::kCpuHz / 1'000'000) / 1000
                                           : frac * (Clock::kCpuHz / 1'000'000));
        // A capture out of order replays in file order, never backwards.
        f.when = std::max(f.when, last);
        last = f.when;
        f.timed = true;
        out.push_back(std::move(f));
        o += 16 + incl;
    }
    return true;
}

// Writes sent frames to one capture and plays received frames from another, which is loaded in
// full when the backend opens. The received frames carry their own times, so NetPort can queue
// them at once and deliver each when it is due.
class PcapBackend : public NetBackend {
public:
    static std::unique_ptr<NetBackend> open(const NetBackendSpec& spec, std::string& err) {
        std::deque<NetFrame> rx;
        // The input is read before the output is opened, because opening with wb empties the file:
        // a bad rx capture then leaves an existing output as it was.
        if (!spec.rx_path.empty() && !read_pcap(spec.rx_path, rx, err)) return nullptr;
        std::FILE* f = std::fopen(spec.path.c_str(), "wb");
        if (!f) {
            err = spec.path + ": " + errno_text();
            return nullptr;
        }
        // The file header is 24 bytes: magic, version 2.4, two unused words, the longest frame and
        // the link type. It is flushed at once, so a reader finds a valid file before the first
        // frame.
        std::vector<uint8_t> h;
        put32(h, kPcapMagicNs);
        put16(h, 2);
        put16(h, 4);
        put32(h, 0);
        put32(h, 0);
        put32(h, kEtherMaxFrame);
        put32(h, kLinkEthernet);
        std::fwrite(h.data(), 1, h.size(), f);
        std::fflush(f);
        return std::unique_ptr<NetBackend>(new PcapBackend(spec, f, std::move(rx)));
    }
    ~PcapBackend() override { std::fclose(f_); }
    std::string describe() const override {
        return "pcap:" + spec_.path + (spec_.rx_path.empty() ? "" : " rx=" + spec_.rx_path);
    }
    void send(const uint8_t* data, size_t len, uint32_t, uint64_t when) override {
        std::vector<uint8_t> r;
        // Whole microseconds and the rest are converted apart, since when * 1000 could overflow on
        // a long run. At 100 cycles per microsecond, 12345 cycles give 123 * 1000 + 45 * 1000 /
        // 100 = 123450 ns.
        const uint64_t ns = when / (Clock::kCpuHz / 1'000'000) * 1000 +
                            when % (Clock::kCpuHz / 1'000'000) * 1000 / (Clock::kCpuHz / 1'000'000);
        put32(r, static_cast<uint32_t>(ns / 1'000'000'000));
        put32(r, static_cast<uint32_t>(ns % 1'000'000'000));
        // The stored length and the original length are the same, as frames are written uncut.
        put32(r, static_cast<uint32_t>(len));
        put32(r, static_cast<uint32_t>(len));
        std::fwrite(r.data(), 1, r.size(), f_);
        std::fwrite(data, 1, len, f_);
    }
    bool receive(NetFrame& out) override {
        if (rx_.empty()) return false;
        out = std::move(rx_.front());
        rx_.pop_front();
        return true;
    }
    void poll_host() override { std::fflush(f_); }
    void flush() override { std::fflush(f_); }

private:
    PcapBackend(const NetBackendSpec& spec, std::FILE* f, std::deque<NetFrame> rx)
        : spec_(spec), f_(f), rx_(std::move(rx)) {}
    NetBackendSpec spec_;
    std::FILE* f_;
    std::deque<NetFrame> rx_;
};

// ---- socket: Unix sequenced packets, a flag word before each frame

// An exclusive lock on a file for the life of the object; none when the
// file cannot be made (the choice is then made unlocked, as before).
class PathLock {
public:
    explicit PathLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            // A signal can interrupt the wait for the lock, so only that error is retried.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor releases the lock. The file itself stays: were it removed, one
    // process could lock a new file while another still held the old one.
    ~PathLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

private:
    int fd_;
};

// Links two emulators, or an emulator and a harness, through one Unix socket path. Whoever finds
// nobody there listens, the other connects, and each side has at most one peer at a time. Losing
// the peer keeps the backend alive: poll_host accepts or calls again, and meanwhile host_link
// reports the link as down.
class SocketBackend : public NetBackend {
public:
    static std::unique_ptr<NetBackend> open(const NetBackendSpec& spec, std::string& err) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path has to be shorter than sun_path, which leaves room for the terminating zero
        // copied with it. poll_host relies on this check when it copies the path again.
        if (spec.path.empty() || spec.path.size() >= sizeof sa.sun_path) {
            err = "socket path '" + spec.path + "' is empty or too long";
            return nullptr;
        }
        std::memcpy(sa.sun_path, spec.path.c_str(), spec.path.size() + 1);
        // Two emulators started together on one path must not both find
        // nobody there and both listen (the second unlinking the first's
        // socket): the choice is made under a lock beside the path.
        PathLock lock(spec.path + ".lock");
        auto fresh = [&]() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); };
        // Someone listening there: connect to it.
        int fd = fresh();
        if (fd < 0) {
            err = "socket: " + errno_text();
            return nullptr;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            return std::unique_ptr<NetBackend>(new SocketBackend(spec.path, -1, fd, false));
        // The error is saved because close may change errno. ENOENT means no file is there,
        // ECONNREFUSED a socket file that nobody listens on; both lead to listening, anything else
        // is reported.
        const int why = errno;
        if (why != ENOENT && why != ECONNREFUSED) {
            ::close(fd);
            err = spec.path + ": " + std::strerror(why);
            return nullptr;
        }
        // Nobody: listen, replacing a stale socket but no other file.
        struct stat st;
        // lstat looks at the name itself, so a symbolic link counts as something other than a
        // socket and is left alone.
        if (::lstat(spec.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                ::close(fd);
                err = spec.path + ": exists and is not a socket";
                return nullptr;
            }
            ::unlink(spec.path.c_str());
        }
        // The path lock is still held here, so another emulator on the same path tries to connect
        // only once this socket is listening.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
            err = spec.path + ": " + errno_text();
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<NetBackend>(new SocketBackend(spec.path, fd, -1, true));
    }
    ~SocketBackend() override {
        if (peer_ >= 0) ::close(peer_);
        // Only the listening side removes the path, since it made the socket file. The connecting
        // side has listen_ at -1.
        if (listen_ >= 0) {
            ::close(listen_);
            ::unlink(path_.c_str());
        }
    }
    std::string describe() const override {
        return "socket:" + path_ + (listening_ ? " (listening" : " (connecting") +
               (peer_ >= 0 ? ", connected)" : ")");
    }
    void send(const uint8_t* data, size_t len, uint32_t flags, uint64_t) override {
        if (peer_ < 0) return;
        uint8_t word[4];
        // The flags go low byte first, and the scatter list sends them and the frame as one
        // packet, so the receiver gets them in one record.
        for (unsigned i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(flags >> (8 * i));
        iovec iov[2] = {{word, 4}, {const_cast<uint8_t*>(data), len}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        // A full queue loses the frame, as a busy wire would; only a peer
        // that is gone ends the connection.
        if (::sendmsg(peer_, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
            (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN))
            drop_peer();
    }
    bool receive(NetFrame& out) override {
        // The loop passes over records that are not frames, so a control or malformed record does
        // not hide a frame queued behind it.
        while (peer_ >= 0) {
            buf_.resize(4 + kEtherMaxFrame);
            // With MSG_TRUNC the call returns the record's true length even when it does not fit,
            // which is how the check below recognises an oversized record.
            const ssize_t n = ::recv(peer_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
            // A result of 0 means the peer has closed. An empty queue or an interrupted call is no
            // loss of the peer and ends this round only.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop_peer();
                return false;
            }
            if (n < 0) return false;
            // Too short for the flag word, or longer than any frame: not ours.
            if (n < 4 || static_cast<size_t>(n) > buf_.size()) continue;
            const uint32_t word =
                uint32_t(buf_[0]) | uint32_t(buf_[1]) << 8 | uint32_t(buf_[2]) << 16 | uint32_t(buf_[3]) << 24;
            if (word & kSocketLinkControl) {
                // Without its state byte the record says nothing.
                if (n >= 5) peer_link_ = buf_[4] != 0;
                continue;
            }
            // Flag bits the port does not know are dropped, so a peer cannot pass them on to the
            // card.
            out.flags = word & kFrameFlagsKnown;
            out.data.assign(buf_.begin() + 4, buf_.begin() + n);
            out.timed = false;
            return true;
        }
        return false;
    }
    // Falls back from the peer to the listening socket, so a waiting caller also wakes for a new
    // connection. On the connecting side without a peer it is -1.
    int wait_fd() const override { return peer_ >= 0 ? peer_ : listen_; }
    bool live() const override { return peer_ >= 0 || listen_ >= 0; }
    // Always gives an answer: without a peer the link is down, and with one it follows the peer's
    // last control record.
    std::optional<bool> host_link() const override { return peer_ >= 0 && peer_link_; }
    void poll_host() override {
        if (peer_ >= 0) return;
        // Each new peer starts with its side of the link up.
        peer_link_ = true;
        if (listen_ >= 0) {
            // The socket does not block, so when nobody is calling this fails at once and peer_
            // stays -1.
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) peer_ = c;
            return;
        }
        // The side that connected calls again once its peer went away
        // (a restarted emulator or harness), every so often.
        if (++idle_polls_ % 64 != 0) return;
        // One poll in 64 gets this far. Each attempt uses a new socket, which is closed again if
        // the connection fails.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            peer_ = fd;
        else
            ::close(fd);
    }

private:
    SocketBackend(std::string path, int listen_fd, int peer, bool listening)
        : path_(std::move(path)), listen_(listen_fd), peer_(peer), listening_(listening) {}
    void drop_peer() {
        ::close(peer_);
        peer_ = -1;
    }
    std::string path_;
    int listen_;
    int peer_;
    bool listening_;
    bool peer_link_ = true;  // the peer's side, by its control records
    unsigned idle_polls_ = 0;
    std::vector<uint8_t> buf_;
};

// ---- tap and tun: an existing interface; link follows its up flag.  A
// tun carries bare IP packets (no packet information header), so they
// cross unpadded.

class TapBackend : public NetBackend {
public:
    // Attaches to an interface that already exists, either at the Ethernet level (tap) or at the
    // IP level (tun). Each failure closes what was opened and leaves its reason in err.
    static std::unique_ptr<NetBackend> open(const NetBackendSpec& spec, std::string& err) {
        const bool tun = spec.kind == NetBackendSpec::Kind::Tun;
        const std::string kind = tun ? "tun" : "tap";
        if (spec.path.empty() || spec.path.size() >= IFNAMSIZ) {
            err = kind + " name '" + spec.path + "' is empty or too long";
            return nullptr;
        }
        // TUNSETIFF can create an interface that does not exist, so a mistyped name is caught here
        // before the device is opened.
        if (::if_nametoindex(spec.path.c_str()) == 0) {
            err = "no interface " + spec.path + " (create it: ip tuntap add " + spec.path + " mode " + kind + ")";
            return nullptr;
        }
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            err = "/dev/net/tun: " + errno_text();
            return nullptr;
        }
        ifreq ifr{};
        ifr.ifr_flags = static_cast<short>((tun ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
        // ifr starts zeroed and the name is shorter than IFNAMSIZ, so the copy without its
        // terminator still ends in a zero.
        std::memcpy(ifr.ifr_name, spec.path.c_str(), spec.path.size());
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
            err = kind + " " + spec.path + ": " + errno_text();
            ::close(fd);
            return nullptr;
        }
        // This socket carries no data; it is there for the SIOCGIFFLAGS query in poll_host.
        const int ctl = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto t = std::unique_ptr<TapBackend>(new TapBackend(spec.path, fd, ctl, tun));
        // The interface state is read once now, because NetPort's constructor records the first
        // carrier from host_link().
        t->poll_host();
        return t;
    }
    ~TapBackend() override {
        ::close(fd_);
        if (ctl_ >= 0) ::close(ctl_);
    }
    std::string describe() const override { return (tun_ ? "tun:" : "tap:") + name_; }
    void send(const uint8_t* data, size_t len, uint32_t, uint64_t) override {
        // A full queue or a frame over the tap's MTU is lost, as on a wire.
        (void)!::write(fd_, data, len);
    }
    bool receive(NetFrame& out) override {
        buf_.resize(kEtherMaxFrame);
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        // The descriptor does not block, so an empty queue comes back as -1 and counts as no
        // frame, as an error does.
        if (n <= 0) return false;
        out.data.assign(buf_.begin(), buf_.begin() + n);
        // The runt flag keeps NetPort::queue from padding a short IP packet with zeros, which a
        // tun packet must not have.
        out.flags = tun_ ? uint32_t{kFrameRunt} : 0u;
        out.timed = false;
        return true;
    }
    int wait_fd() const override { return fd_; }
    bool live() const override { return true; }
    std::optional<bool> host_link() const override { return up_; }
    void poll_host() override {
        if (ctl_ < 0) return;
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name_.c_str(), name_.size());
        // When the query fails, the last known state stands.
        if (::ioctl(ctl_, SIOCGIFFLAGS, &ifr) == 0) up_ = (ifr.ifr_flags & IFF_UP) != 0;
    }

private:
    TapBackend(std::string name, int fd, int ctl, bool tun)
        : name_(std::move(name)), fd_(fd), ctl_(ctl), tun_(tun) {}
    std::string name_;
    int fd_;
    int ctl_;
    bool tun_;
    bool up_ = false;
    std::vector<uint8_t> buf_;
};

}  // namespace

// The text is split at the first colon only, so pcap:a:b names the file a:b. out is reset before
// anything is checked, so earlier settings are gone even on failure.
bool parse_net_backend(const std::string& text, NetBackendSpec& out, std::string& err) {
    out = NetBackendSpec{};
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    const bool has_arg = colon != std::string::npos;
    using K = NetBackendSpec::Kind;
    if (kind == "none" || kind == "echo") {
        if (has_arg) {
            err = "net=" + kind + " takes no argument";
            return false;
        }
        out.kind = kind == "none" ? K::None : K::Echo;
        return true;
    }
    if (kind == "pcap" || kind == "socket" || kind == "tap" || kind == "tun") {
        if (arg.empty()) {
            err = "net=" + kind + " needs " +
                  (kind == "tap" || kind == "tun" ? "an interface name (" + kind + ":NAME)" : kind + ":PATH");
            return false;
        }
        out.kind = kind == "pcap" ? K::Pcap : kind == "socket" ? K::Socket : kind == "tap" ? K::Tap : K::Tun;
        out.path = arg;
        return true;
    }
    err = "unknown network backend '" + text + "' (tap:NAME, tun:NAME, pcap:FILE, socket:PATH, echo or none)";
    return false;
}

bool parse_link_partner(const std::string& text, LinkPartner& out, std::string& err) {
    // Works on a copy, so a bad name leaves out as it was. The copy also keeps fields not set
    // here, such as aneg.
    LinkPartner p = out;
    uint64_t n;
    if (parse_num(text, 0xffff, n)) {
        // A number keeps bits 5 to 11 alone: 0x01e1 becomes 0x01e0. It cannot express gigabit
        // abilities, so gig is cleared.
        p.ability = static_cast<uint16_t>(n & 0x0fe0);
        p.gig = 0;
        out = p;
        return true;
    }
    struct Name {
        const char* name;
        uint16_t ability, gig;
    };
    // The gigabit abilities have a word of their own, so each entry has a bit in one of the two
    // words and 0 in the other.
    static constexpr Name kNames[] = {
        {"10baseT", 0x0020, 0},      {"10baseT-FDX", 0x0040, 0},  {"100baseTX", 0x0080, 0},
        {"100baseTX-FDX", 0x0100, 0}, {"100baseT4", 0x0200, 0},    {"1000baseT", 0, 0x0400},
        {"1000baseT-FDX", 0, 0x0800}, {"pause", 0x0400, 0},        {"asym-pause", 0x0800, 0},
    };
    p.ability = 0;
    p.gig = 0;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        const std::string w = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const Name* hit = nullptr;
        for (const Name& nm : kNames)
            if (w == nm.name) hit = &nm;
        if (!hit) {
            err = "partner: unknown ability '" + w +
                  "' (10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, 100baseT4, 1000baseT, 1000baseT-FDX, pause, "
                  "asym-pause, joined by +, or a number)";
            return false;
        }
        // Names add up: 100baseTX+pause gives 0x0080 | 0x0400 = 0x0480. An empty name, as after a
        // trailing plus, matches nothing and was refused above.
        p.ability |= hit->ability;
        p.gig |= hit->gig;
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    out = p;
    return true;
}

// Builds the result in s and moves it to out at the end, so a failure leaves out untouched and a
// message in err. Keys may come in any order; what depends on two of them is settled after the
// loop.
bool parse_nic_spec(const std::string& text, unsigned index, NicSpec& out, std::string& err) {
    DeviceSpec d;
    if (!parse_device_spec(text, d, err)) return false;
    NicSpec s;
    s.model = d.name;
    s.index = index;
    // The last byte is 1 plus the index, so the cards get different default addresses. Index 254
    // gives 0xff, and the check below refuses anything higher, which would wrap to 0.
    s.mac = {0x00, 0x00, 0x5e, 0x00, 0x53, static_cast<uint8_t>(0x01 + index)};
    s.phys.push_back(NicPhySpec{"ukphy", 0, 0, 0, 1});
    const std::string nic = "--nic " + d.name + ": ";
    // why may refer to err itself; that works because the sum is built as a new string before it
    // is assigned.
    auto fail = [&](const std::string& why) {
        err = nic + why;
        return false;
    };
    if (index > 254) return fail("too many NICs");
    bool have_rx = false;
    std::string rx_path;  // applied after the loop: net= may come later
    for (const auto& [k, v] : d.args) {
        if (k == "dev") {
            uint64_t n;
            if (!parse_num(v, 31, n)) return fail("dev must be a device number 0-31");
            s.dev = static_cast<unsigned>(n);
        } else if (k == "net") {
            if (!parse_net_backend(v, s.net, err)) return fail(err);
            s.net_text = v;
        } else if (k == "rx") {
            if (v.empty()) return fail("rx needs a pcap file (rx=IN.pcap)");
            rx_path = v;
            have_rx = true;
        } else if (k == "mac") {
            if (!parse_mac(v, s.mac)) return fail("bad mac '" + v + "' (six hex bytes, xx:xx:xx:xx:xx:xx)");
            // The lowest bit of the first byte marks a group address, which cannot be a card's
            // own.
            if (s.mac[0] & 1) return fail("mac " + v + " is a multicast address");
            s.mac_given = true;
        } else if (k == "phy") {
            if (!parse_phy_list(v, s.phys, err)) return fail(err);
            s.phys_given = true;
        } else if (k == "partner") {
            // Leaves partner.aneg alone, so partner and partner-aneg can be given in either order.
            if (!parse_link_partner(v, s.partner, err)) return fail(err);
        } else if (k == "partner-aneg") {
            if (v != "no" && v != "yes") return fail("partner-aneg must be no or yes");
            s.partner.aneg = v == "yes";
        } else if (k == "aneg-ms") {
            if (!parse_dec(v, 600'000, s.aneg_ms)) return fail("aneg-ms must be 0-600000 (milliseconds)");
        } else if (k == "link") {
            if (v != "up" && v != "down") return fail("link must be up or down");
            s.link_up = v == "up";
        } else if (k == "link-toggle") {
            size_t start = 0;
            for (;;) {
                const size_t c = v.find(':', start);
                uint64_t ms;
                if (!parse_dec(v.substr(start, c == std::string::npos ? std::string::npos : c - start),
                               UINT64_MAX / Clock::kCpuHz, ms))
                    return fail("link-toggle must be milliseconds MS:MS:..., '" + v + "' is not");
                // attach and toggle_event walk the list from front to back, so the times have to
                // rise strictly.
                if (!s.link_toggle_ms.empty() && ms <= s.link_toggle_ms.back())
                    return fail("link-toggle times must increase ('" + v + "')");
                s.link_toggle_ms.push_back(ms);
                if (c == std::string::npos) break;
                start = c + 1;
            }
        } else if (k == "pace") {
            if (v != "off" && v != "on") return fail("pace must be off or on");
            s.pace = v == "on";
        } else if (k == "vcd") {
            if (v.empty()) return fail("vcd needs a file (vcd=FILE)");
            s.vcd = v;
        } else if (k.size() > 3 && (k.compare(0, 3, "tx-") == 0 || k.compare(0, 3, "rx-") == 0) &&
                   (k.substr(3) == "drop" || k.substr(3) == "dup" || k.substr(3) == "reorder" ||
                    k.substr(3) == "delay" || k.substr(3) == "truncate" || k.substr(3) == "loss" ||
                    k.substr(3) == "cut")) {
            // One branch serves both directions: the first letter of the key picks the set of
            // faults, the part after the dash picks the fault.
            NetFaults& f = k[0] == 't' ? s.tx_faults : s.rx_faults;
            const std::string what = k.substr(3);
            if (what == "drop" || what == "dup" || what == "reorder") {
                std::set<uint64_t>& set = what == "drop" ? f.drop : what == "dup" ? f.dup : f.reorder;
                if (!parse_frame_set(v, set))
                    return fail(k + " must be frame numbers N:N:... (from 1, each once), '" + v + "' is not");
            } else if (what == "delay") {
                if (!parse_frame_map(v, 600'000, f.delay_ms))
                    return fail(k + " must be N@MS:... (frame numbers from 1, each once; up to 600000 ms), '" + v +
                                "' is not");
            } else if (what == "truncate") {
                std::map<uint64_t, uint64_t> m;
                if (!parse_frame_map(v, kEtherMaxFrame, m))
                    return fail(k + " must be N@LEN:... (frame numbers from 1, each once; LEN up to 65535), '" + v +
                                "' is not");
                for (const auto& [n, len] : m) f.truncate.emplace(n, static_cast<size_t>(len));
            } else if (what == "cut") {
                // Unlike the other faults, cut is keyed by frame length and not by frame number:
                // 1514@600 shortens each 1514-byte frame to 600 bytes.
                std::map<uint64_t, uint64_t> m;
                if (!parse_frame_map(v, kEtherMaxFrame, m) || m.count(0))
                    return fail(k + " must be LEN@TO:... (frame lengths from 1, each once; TO up to 65535), '" + v +
                                "' is not");
                for (const auto& [len, to] : m) f.cut.emplace(static_cast<size_t>(len), static_cast<size_t>(to));
            } else if (!parse_percent_ppm(v, f.loss_ppm)) {
                return fail(k + " must be a percentage 0-100 with up to four decimals, '" + v + "' is not");
            }
        } else if (k == "loss-seed") {
            if (!parse_dec(v, UINT64_MAX / 2, s.loss_seed)) return fail("loss-seed must be a number");
        } else {
            // A key not known here is no error yet; it is handed on with its value in model_args.
            s.model_args.emplace_back(k, v);
        }
    }
    if (have_rx && s.net.kind != NetBackendSpec::Kind::Pcap) return fail("rx= goes with net=pcap:FILE");
    // Set after the loop because parse_net_backend starts from a fresh spec and would wipe a path
    // stored earlier.
    s.net.rx_path = rx_path;
    out = std::move(s);
    return true;
}

// On failure the result is null and err holds the reason. The none and echo backends need nothing
// from the host and cannot fail this way.
std::unique_ptr<NetBackend> open_net_backend(const NetBackendSpec& spec, std::string& err) {
    using K = NetBackendSpec::Kind;
    switch (spec.kind) {
    case K::None: return std::make_unique<NoneBackend>();
    case K::Echo: return std::make_unique<EchoBackend>();
    case K::Pcap: return PcapBackend::open(spec, err);
    case K::Socket: return SocketBackend::open(spec, err);
    case K::Tap:
    case K::Tun: return TapBackend::open(spec, err);
    }
    err = "no such backend";
    return nullptr;
}

// ---- the port

NetPort::NetPort(NicSpec spec, std::unique_ptr<NetBackend> backend, std::unique_ptr<VcdWriter> vcd)
    : spec_(std::move(spec)), backend_(std::move(backend)), vcd_(std::move(vcd)) {
    cable_up_ = spec_.link_up;
    deliver_ev_.fn = &NetPort::deliver_event;
    deliver_ev_.ctx = this;
    toggle_ev_.fn = &NetPort::toggle_event;
    toggle_ev_.ctx = this;
    tx_later_ev_.fn = &NetPort::tx_later_event;
    tx_later_ev_.ctx = this;
    // Recorded now so that carrier_changed reports differences from this state. It needs cable_up_
    // and the backend, which are both set by this point.
    last_carrier_ = carrier();
    // Each card and direction draws its own sequence from the seed.
    tx_rng_ = spec_.loss_seed * 0x100000001b3ull + spec_.index * 2;
    // Card 0 adds 0 and 1 to the scaled seed, card 1 adds 2 and 3, so no two directions start from
    // the same state.
    rx_rng_ = spec_.loss_seed * 0x100000001b3ull + spec_.index * 2 + 1;
}

NetPort::~NetPort() {
    // The clock may still hold events that point at this object, so they are cancelled first.
    // Flushing comes after, while the writer and the backend still exist.
    detach();
    if (vcd_) vcd_->flush();
    if (backend_) backend_->flush();
}

void NetPort::attach(Clock& clock, NetReceiver& rx) {
    // The clock and the receiver are set before anything else, because take_frames at the end does
    // nothing without a clock and can schedule a delivery to the receiver.
    clock_ = &clock;
    rx_ = &rx;
    // Toggles before the current time are stepped over without touching cable_up_; one due exactly
    // now is still scheduled.
    next_toggle_ = 0;
    while (next_toggle_ < spec_.link_toggle_ms.size() &&
           spec_.link_toggle_ms[next_toggle_] * (Clock::kCpuHz / 1000) < clock.now())
        ++next_toggle_;
    if (next_toggle_ < spec_.link_toggle_ms.size())
        clock.schedule(toggle_ev_, spec_.link_toggle_ms[next_toggle_] * (Clock::kCpuHz / 1000));
    take_frames();
}

// Cancels the events, drops the frames in flight and forgets the listeners, so nothing from this
// attachment reaches the next one. It does nothing harmful when the port was never attached, as
// clock_ is null then.
void NetPort::detach() {
    if (clock_) {
        clock_->cancel(deliver_ev_);
        clock_->cancel(toggle_ev_);
        clock_->cancel(tx_later_ev_);
    }
    tx_later_.clear();
    // Without this, frames on a new clock that starts lower would be held back to the last time of
    // the old one.
    rx_last_when_ = 0;
    tx_held_.reset();
    rx_held_.reset();
    clock_ = nullptr;
    rx_ = nullptr;
    listeners_.clear();
    pending_.clear();
}

// A backend that reports no link state of its own counts as up, so the cable alone decides there.
bool NetPort::carrier() const { return cable_up_ && backend_->host_link().value_or(true); }

void NetPort::add_carrier_listener(CarrierFn fn, void* ctx) { listeners_.emplace_back(fn, ctx); }

void NetPort::carrier_changed() {
    const bool c = carrier();
    if (c == last_carrier_) return;
    // Stored before the listeners run, so a listener that leads back here does not report the same
    // change again.
    last_carrier_ = c;
    for (auto& [fn, ctx] : listeners_) fn(ctx, c);
}

void NetPort::toggle_event(void* ctx) {
    auto* p = static_cast<NetPort*>(ctx);
    p->cable_up_ = !p->cable_up_;
    // Only the next toggle is on the clock at any time, and each one schedules its successor
    // before the listeners hear of the change.
    if (++p->next_toggle_ < p->spec_.link_toggle_ms.size())
        p->clock_->schedule(p->toggle_ev_, p->spec_.link_toggle_ms[p->next_toggle_] * (Clock::kCpuHz / 1000));
    p->carrier_changed();
}

void NetPort::set_link(bool up, unsigned mbps, bool full_duplex) {
    if (up != link_up_) ++stats_.link_changes;
    link_up_ = up;
    // A speed of 0 is stored as 10, because wire_cycles divides by mbps_.
    mbps_ = mbps ? mbps : 10;
    full_duplex_ = full_duplex;
}

uint64_t NetPort::wire_cycles(size_t len) const {
    // Preamble and start delimiter, FCS, inter-frame gap.
    const uint64_t bits = (std::max(len, kEtherMinFrame) + 8 + 4 + 12) * 8;
    // Megabits per second are bits per microsecond, so bits times cycles per microsecond divided
    // by mbps_ gives cycles. A 1514-byte frame counts as 1538 bytes or 12304 bits, which is 123.04
    // microseconds at 100 Mb/s.
    return bits * (Clock::kCpuHz / 1'000'000) / mbps_;
}

// Returns the time the frame's last bit leaves and whether it went out. The time is charged in
// each case, also when the link is down and the frame is lost.
NetPort::TxResult NetPort::send(const uint8_t* frame, size_t len, uint32_t flags) {
    const uint64_t now = clock_ ? clock_->now() : 0;
    // A frame starts when the one before it is gone: at time 1000 with the wire taken until 1500,
    // a frame of 300 cycles is done at 1800.
    const uint64_t done = std::max(now, tx_free_at_) + wire_cycles(len);
    tx_free_at_ = done;
    std::vector<uint8_t> padded;
    // Short frames are padded with zeros unless they are marked as runts. padded is declared
    // outside the block because frame points into it for the rest of the method.
    if (len < kEtherMinFrame && !(flags & kFrameRunt)) {
        padded.assign(frame, frame + len);
        padded.resize(kEtherMinFrame, 0);
        frame = padded.data();
        len = padded.size();
    }
    if (loopback_) {
        NetFrame f;
        f.data.assign(frame, frame + len);
        f.flags = flags & kFrameFlagsKnown;
        // A looped frame goes straight to pending_, past the backend and the fault settings.
        // upper_bound puts it behind frames of the same time, which keeps arrival order.
        const auto at = std::upper_bound(pending_.begin(), pending_.end(), done,
                                         [](uint64_t w, const Pending& p) { return w < p.when; });
        pending_.insert(at, {std::move(f.data), f.flags, done, true});
        schedule_delivery();
        return {done, true};
    }
    if (!link_up_) {
        ++stats_.tx_dropped;
        return {done, false};
    }
    ++stats_.tx_frames;
    stats_.tx_bytes += len;
    if (!spec_.tx_faults.any()) {
        backend_->send(frame, len, flags & kFrameFlagsKnown, done);
    } else {
        Pending p{std::vector<uint8_t>(frame, frame + len), flags & kFrameFlagsKnown, done, false};
        // Frames are numbered from 1, and only those that reach this point count, so looped frames
        // and frames sent without a link do not shift the fault numbers. fate may shorten p.data
        // and change p.flags.
        const Fate f = fate(spec_.tx_faults, ++tx_count_, tx_rng_, p.data, p.flags);
        // The card still sees success, because a loss on the wire is not visible to the sender.
        if (f.drop) {
            take_frames();
            return {done, true};
        }
        // There is one place for a held frame. It waits until the next surviving frame has been
        // emitted; if that one is marked for reordering too, it goes out itself and releases the
        // first.
        if (f.reorder && !tx_held_) {
            tx_held_ = std::move(p);
        } else {
            if (f.dup) tx_emit(Pending(p), f.delay);
            tx_emit(std::move(p), f.delay);
            if (tx_held_) {
                Pending h = std::move(*tx_held_);
                tx_held_.reset();
                // The held frame takes the time of the one that overtook it, so it does not carry
                // a time before its new place in the order.
                h.when = done;
                tx_emit(std::move(h), 0);
            }
        }
    }
    // A backend such as echo may have its answer ready already, so it is fetched without waiting
    // for the next poll.
    take_frames();
    return {done, true};
}

// Decides what happens to frame n of one direction, updates the fault counts and shortens the data
// in place. The caller acts on the returned drop, dup, reorder and delay; several can apply to one
// frame.
NetPort::Fate NetPort::fate(const NetFaults& faults, uint64_t n, uint64_t& rng, std::vector<uint8_t>& data,
                            uint32_t& flags) {
    Fate f;
    // One draw per frame, lost or not, so the sequence is fixed by the seed.
    const bool lost = faults.loss_ppm != 0 && next_random(rng) % 1'000'000 < faults.loss_ppm;
    if (faults.drop.count(n) || lost) {
        // Returns before the other faults are looked at, so a dropped frame counts as dropped and
        // nothing else.
        ++stats_.fault_dropped;
        f.drop = true;
        return f;
    }
    auto t = faults.truncate.find(n);
    size_t to = t != faults.truncate.end() ? t->second : data.size();
    // A frame can match by number in truncate and by length in cut, and the shorter result wins: a
    // 1514-byte frame with limits of 900 and 600 ends at 600.
    if (auto c = faults.cut.find(data.size()); c != faults.cut.end()) to = std::min(to, c->second);
    if (to < data.size()) {
        data.resize(to);
        // Marked as a runt so that later steps do not pad it back to full size.
        if (data.size() < kEtherMinFrame) flags |= kFrameRunt;
        ++stats_.fault_truncated;
    }
    if (faults.dup.count(n)) {
        f.dup = true;
        ++stats_.fault_duplicated;
    }
    if (faults.reorder.count(n)) {
        f.reorder = true;
        ++stats_.fault_reordered;
    }
    if (auto d = faults.delay_ms.find(n); d != faults.delay_ms.end()) {
        f.delay = d->second * (Clock::kCpuHz / 1000);
        ++stats_.fault_delayed;
    }
    return f;
}

// To the backend now, or after the delay (sent frames waiting out a delay
// go in time order; the others do not wait for them).
void NetPort::tx_emit(Pending&& f, uint64_t delay) {
    // Without a clock nothing could release the frame later, so it goes out at once even with a
    // delay.
    if (delay == 0 || !clock_) {
        backend_->send(f.data.data(), f.data.size(), f.flags, f.when);
        return;
    }
    f.when += delay;
    // tx_later_ stays sorted by time, so one event set for its front serves the whole list.
    auto at = std::upper_bound(tx_later_.begin(), tx_later_.end(), f.when,
                               [](uint64_t w, const Pending& p) { return w < p.when; });
    tx_later_.insert(at, std::move(f));
    clock_->schedule(tx_later_ev_, tx_later_.front().when);
}

void NetPort::tx_later_event(void* ctx) {
    auto* p = static_cast<NetPort*>(ctx);
    const uint64_t now = p->clock_->now();
    // Sends everything that is due, since several frames may share a time, and then sets the event
    // for the next one left.
    while (!p->tx_later_.empty() && p->tx_later_.front().when <= now) {
        Pending f = std::move(p->tx_later_.front());
        p->tx_later_.pop_front();
        p->backend_->send(f.data.data(), f.data.size(), f.flags, f.when);
    }
    if (!p->tx_later_.empty()) p->clock_->schedule(p->tx_later_ev_, p->tx_later_.front().when);
    p->take_frames();
}

void NetPort::take_frames() {
    // Before attach or after detach the frames stay in the backend.
    if (!clock_) return;
    NetFrame f;
    while (backend_->receive(f)) {
        // A frame with its own time, such as one from a capture, keeps it; the others count as
        // arriving now.
        const uint64_t when = f.timed ? f.when : clock_->now();
        if (spec_.rx_faults.any())
            rx_faulted(std::move(f), when);
        else
            queue(std::move(f), when);
        // The next frame starts from a clean object, so no flags or time of this one can carry
        // over.
        f = NetFrame{};
    }
}

void NetPort::rx_faulted(NetFrame&& f, uint64_t when) {
    const Fate fa = fate(spec_.rx_faults, ++rx_count_, rx_rng_, f.data, f.flags);
    if (fa.drop) return;
    if (fa.reorder && !rx_held_) {
        // The first frame marked for reordering waits here and is not queued until a later
        // surviving frame has gone ahead of it.
        rx_held_ = Pending{std::move(f.data), f.flags, when, false};
        return;
    }
    const bool delayed = fa.delay != 0;
    if (fa.dup) {
        NetFrame copy = f;
        // The copy has to be made before f is moved away below. Both get the same time, so they
        // arrive one after the other.
        queue(std::move(copy), when + fa.delay, delayed);
    }
    queue(std::move(f), when + fa.delay, delayed);
    if (rx_held_) {
        NetFrame h;
        h.data = std::move(rx_held_->data);
        h.flags = rx_held_->flags;
        rx_held_.reset();
        // Queued last with the time of the frame that overtook it, so of two undelayed frames the
        // held one comes second.
        queue(std::move(h), when);
    }
}

// Received frames keep their order and times; a delayed one takes its own
// time and the others pass it.
void NetPort::queue(NetFrame&& f, uint64_t when, bool delayed) {
    // Pads as send does, and leaves runts alone, which include bare IP packets from a tun.
    if (f.data.size() < kEtherMinFrame && !(f.flags & kFrameRunt)) f.data.resize(kEtherMinFrame, 0);
    if (!delayed) {
        // A time before the last undelayed frame is raised to it. A delayed frame leaves
        // rx_last_when_ alone: one due at 1000 and delayed by 500 lands at 1500, and the next at
        // 1200 passes it.
        when = std::max(when, rx_last_when_);
        rx_last_when_ = when;
    }
    auto at = std::upper_bound(pending_.begin(), pending_.end(), when,
                               [](uint64_t w, const Pending& p) { return w < p.when; });
    const bool front = at == pending_.begin();
    pending_.insert(at, {std::move(f.data), f.flags, when, false});
    // The event was set for the old front. A frame that now comes before it needs an earlier time,
    // so the event is taken back and set again.
    if (front && clock_ && deliver_ev_.queued) clock_->cancel(deliver_ev_);
    schedule_delivery();
}

// Keeps at most one delivery on the clock, always for the front of pending_, so it can be called
// after any change to the queue.
void NetPort::schedule_delivery() {
    if (!clock_ || pending_.empty() || deliver_ev_.queued) return;
    uint64_t t = pending_.front().when;
    // Paced, a frame's last bit comes no sooner than a frame time after
    // the one before it.
    if (spec_.pace && !pending_.front().looped) t = std::max(t, rx_free_at_ + wire_cycles(pending_.front().data.size()));
    // A frame whose time has already passed is delivered now, because an event cannot lie in the
    // past.
    clock_->schedule(deliver_ev_, std::max(t, clock_->now()));
}

void NetPort::deliver_event(void* ctx) {
    auto* p = static_cast<NetPort*>(ctx);
    if (p->pending_.empty()) return;
    // The frame leaves the queue before the receiver sees it, because net_receive may lead to a
    // send that adds to pending_.
    Pending f = std::move(p->pending_.front());
    p->pending_.pop_front();
    // A looped frame never used the receive side of the wire, so it does not hold up the pacing of
    // the next one.
    if (!f.looped) p->rx_free_at_ = p->clock_->now();
    // A PHY in loopback hears only itself; otherwise frames need a link.
    const bool pass = f.looped || (p->link_up_ && !p->loopback_);
    // Link and loopback are judged at delivery and not at arrival, so a frame queued while the
    // link was up is dropped if the link has gone since.
    if (pass) {
        ++p->stats_.rx_frames;
        p->stats_.rx_bytes += f.data.size();
        p->rx_->net_receive(f.data.data(), f.data.size(), f.flags);
    } else {
        ++p->stats_.rx_dropped;
    }
    p->schedule_delivery();
}

std::string NetPort::stats_line() const {
    char buf[320];
    // snprintf cuts this part at the buffer's size when names are long; the parts appended below
    // to the string have no such limit.
    std::snprintf(buf, sizeof buf,
                  "nic %u (%s, %s): sent %llu frames (%llu bytes), received %llu frames (%llu bytes), "
                  "dropped %llu sent and %llu received, link %s",
                  spec_.index, spec_.model.c_str(), backend_->describe().c_str(),
                  static_cast<unsigned long long>(stats_.tx_frames), static_cast<unsigned long long>(stats_.tx_bytes),
                  static_cast<unsigned long long>(stats_.rx_frames), static_cast<unsigned long long>(stats_.rx_bytes),
                  static_cast<unsigned long long>(stats_.tx_dropped),
                  static_cast<unsigned long long>(stats_.rx_dropped), link_up_ ? "up" : "down");
    std::string s = buf;
    if (link_up_) s += " at " + std::to_string(mbps_) + " Mb/s " + (full_duplex_ ? "full" : "half") + " duplex";
    s += ", " + std::to_string(stats_.link_changes) + " link change" + (stats_.link_changes == 1 ? "" : "s");
    if (spec_.tx_faults.any() || spec_.rx_faults.any())
        s += ", faults: " + std::to_string(stats_.fault_dropped) + " dropped, " +
             std::to_string(stats_.fault_duplicated) + " duplicated, " + std::to_string(stats_.fault_reordered) +
             " reordered, " + std::to_string(stats_.fault_delayed) + " delayed, " +
             std::to_string(stats_.fault_truncated) + " truncated";
    if (stats_more_) s += stats_more_();
    return s;
}

void NetPort::append_wait_fds(std::vector<int>& fds) const {
    const int fd = backend_->wait_fd();
    // A backend without a descriptor gives -1, which must not reach the list the caller waits on.
    if (fd >= 0) fds.push_back(fd);
}

bool NetPort::live() const { return backend_->live(); }

void NetPort::poll_host() {
    // The backend goes first, so a peer accepted now can have its frames read in the same round.
    // The carrier comes last, after reading may have changed the link or lost the peer.
    backend_->poll_host();
    if (vcd_) vcd_->flush();
    // Frames first: reading is how a socket finds its peer gone.
    take_frames();
    carrier_changed();
}

}  // namespace emu
