// The diskless boot's host fixture (nfsboot_host_env.h).

#include "nfs/tests/nfsboot_host_env.h"

#include <string.h>

#include <algorithm>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "host_kthread.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "net/if_dl.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in_proto.h"
#include "sys/domain.h"
#include "sys/sysctl.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "nfs/nfsdiskless.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/device.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace nfsboot_host {

const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// Stores in network byte order and grows the buffer when needed, with zeros in any gap: writing at
// offset 12 of an empty buffer makes it 16 bytes long.
void put32(Bytes& b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put16(Bytes& b, size_t off, uint16_t v) {
    if (b.size() < off + 2) b.resize(off + 2);
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
uint32_t get32(const Bytes& b, size_t off) {
    // A read past the end gives 0, which cannot be told from a stored zero.
    if (b.size() < off + 4) return 0;
    return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
           static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}

namespace {

struct ethercom wire_ec;
struct device wire_dev;
// The Peer that sees outgoing packets; null while none exists, and packets are then just freed.
Peer* current;
// The kernel message buffer's header lies at the front of this array, hence the alignment.
alignas(8) char logbuf[32768];

struct Pending {
    // The tick from which the packet may be delivered. The entry owns its mbuf until deliver or
    // the destructor takes it.
    int due;
    struct mbuf* m;
};
std::vector<Pending> pending;
callout_t deliver_ch;

// Does not check the length, so callers make sure that both bytes exist.
uint16_t get16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

// Internet checksum: 16-bit words are added, carries are folded back in, and the result is
// inverted. A sum of 0x24a17 folds to 0x4a19 and gives 0xb5e6.
uint16_t ip_sum(const Bytes& h) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += get16(h, i);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

void deliver(void*);

// One callout serves all waiting packets, so it is set anew for the earliest. At tick 500, with
// packets due at 503 and 510, it fires after 3 ticks.
void schedule_next() {
    if (pending.empty()) return;
    int due = pending.front().due;
    for (const Pending& p : pending) due = std::min(due, p.due);
    callout_reset(&deliver_ch, std::max(1, due - hardclock_ticks), deliver, nullptr);
}

// Due packets are taken off the list before any is handed on, because handling one can make the
// client send, and the answer to that appends to pending. Packets due together keep the order in
// which they were queued.
void deliver(void*) {
    std::vector<struct mbuf*> now;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= hardclock_ticks) {
            now.push_back(it->m);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    for (struct mbuf* m : now) {
        // When the queue refuses the packet, the mbuf still belongs to this function.
        if (!pktq_enqueue(ip_pktq, m, 0)) m_freem(m);
    }
    // Runs IP input now, so that the packets reach their sockets within this tick.
    host::softints_run();
    schedule_next();
}

int wire_output(struct ifnet*, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    // Stands in for the Ethernet output routine: IPv4 UDP datagrams are recorded, and every packet
    // is freed and reported as sent.
    if (dst->sa_family == AF_INET && current != nullptr) {
        Bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
        m_copydata(m, 0, static_cast<int>(b.size()), b.data());
        // The low four bits of the first byte count 32-bit words, so 0x45 means 20 bytes.
        const size_t hl = static_cast<size_t>(b[0] & 0xf) * 4;
        if (b.size() >= hl + 8 && b[9] == IPPROTO_UDP) {
            Datagram d;
            d.tick = hardclock_ticks;
            d.src = get32(b, 12);
            d.dst = get32(b, 16);
            d.sport = get16(b, hl);
            d.dport = get16(b, hl + 2);
            d.udp_length = get16(b, hl + 4);
            // Takes everything after the 8-byte UDP header. The length field is recorded as sent,
            // so a test can compare the two.
            d.payload.assign(b.begin() + static_cast<long>(hl) + 8, b.end());
            // Recorded before serve runs, so a handler that looks at sent finds the current
            // datagram there.
            current->sent.push_back(d);
            if (current->serve) current->serve(current->sent.back());
        }
    }
    m_freem(m);
    return 0;
}

int wire_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    const int error = ether_ioctl(ifp, cmd, data);
    // ENETRESET asks the driver to reload its multicast filter. This wire has none, so the request
    // counts as done.
    return error == ENETRESET ? 0 : error;
}
int wire_init(struct ifnet* ifp) {
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}
void wire_stop(struct ifnet* ifp, int) { ifp->if_flags &= ~IFF_RUNNING; }
void wire_start(struct ifnet* ifp) { if_purge_queue(&ifp->if_snd); }

int network_root_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    // Deferring leaves the decision to the other listeners and does not refuse.
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// The interface outlives each Peer, so its addresses, routes, up flag and MTU are put back for the
// next one.
void reset_interface() {
    struct ifnet* ifp = &wire_ec.ec_if;
    in_purgeif(ifp);
    nfs_boot_flushrt(ifp);
    (void)if_flags_set(ifp, static_cast<short>(ifp->if_flags & ~IFF_UP));
    ifp->if_mtu = ETHERMTU;
}

}  // namespace

void world_up() {
    net_host_setup();
    kauth_test::models_up();
    // The two calls above run for every Peer; what follows registers global state and runs once
    // per process.
    static bool once;
    if (once) return;
    once = true;
    // As start-up leaves it for the root mount: the socket layer, the
    // link and Internet domains (IPv4 input's soft interrupt is made with
    // them, and run when the wire delivers), routes, interfaces, the
    // interface requests of sockets; root's rights on the network.
    net_host_random();
    sysctl_init();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_root_cb, nullptr);
    if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    host::softints_enable(true);
    soinit();
    domain_attach(&linkdomain);
    domain_attach(&inetdomain);
    rt_init();
    ifinit1();
    in_init();
    ifioctl = doifioctl;
    struct ifnet* ifp = &wire_ec.ec_if;
    if_initname(ifp, "bnet", 0);
    ifp->if_softc = &wire_ec;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = wire_ioctl;
    ifp->if_start = wire_start;
    ifp->if_init = wire_init;
    ifp->if_stop = wire_stop;
    if_attach(ifp);
    ether_ifattach(ifp, kMac);
    // Has to come after ether_ifattach, which installs the normal Ethernet output routine here.
    ifp->if_output = wire_output;
    strlcpy(wire_dev.dv_xname, kIfName, sizeof wire_dev.dv_xname);
    wire_dev.dv_class = DEVCLASS_IFNET;
    root_device = &wire_dev;
}

Peer::Peer() {
    world_up();
    // A fresh message buffer for each Peer, so that log() shows only what was printed since it was
    // made.
    memset(logbuf, 0, sizeof logbuf);
    initmsgbuf(logbuf, sizeof logbuf);
    callout_init(&deliver_ch, CALLOUT_MPSAFE);
    current = this;
    // Acting as user 0 is what makes network_root_cb allow the boot's network requests.
    root_ = new kauth_test::acting_as(0);
}

Peer::~Peer() {
    // Output is cut off first, so nothing sent during the teardown is recorded. The callout is
    // stopped before the waiting packets are freed, since deliver walks the same list. The
    // interface is reset while still acting as root, and that identity goes last.
    current = nullptr;
    (void)callout_halt(&deliver_ch, nullptr);
    callout_destroy(&deliver_ch);
    for (Pending& p : pending) m_freem(p.m);
    pending.clear();
    reset_interface();
    delete static_cast<kauth_test::acting_as*>(root_);
}

// Builds an IPv4 and UDP packet and queues it as if it came off the wire. A payload of 300 bytes
// gives an IP length of 328 and a UDP length of 308.
void Peer::answer(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const Bytes& payload, int delay) {
    Bytes h(20);
    h[0] = 0x45;
    put16(h, 2, static_cast<uint16_t>(28 + payload.size()));
    h[8] = 64;
    h[9] = IPPROTO_UDP;
    put32(h, 12, src);
    put32(h, 16, dst);
    // Comes last, since the sum covers the other header fields and needs its own field to be zero.
    put16(h, 10, ip_sum(h));
    Bytes d = h;
    put16(d, 20, sport);
    put16(d, 22, dport);
    put16(d, 24, static_cast<uint16_t>(8 + payload.size()));
    put16(d, 26, 0);  // no UDP checksum
    d.insert(d.end(), payload.begin(), payload.end());
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // The whole datagram goes into one cluster, so the payload plus 28 bytes of headers must fit
    // there.
    m_clget(m, MBUF_WAIT);
    memcpy(mtod(m, void*), d.data(), d.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(d.size());
    m->m_pkthdr.rcvif = &wire_ec.ec_if;
    // At least one tick passes, so an answer made inside serve arrives only after the client's
    // send has returned.
    pending.push_back({hardclock_ticks + std::max(1, delay), m});
    schedule_next();
}

struct ifnet* Peer::ifp() const { return &wire_ec.ec_if; }

std::string Peer::log() const {
    const auto* mbp = reinterpret_cast<const struct msgbuf*>(logbuf);
    const int n = msgbuf_readable(mbp);
    std::string s;
    // Reads from the oldest unread byte and wraps at the end of the ring. Nothing is consumed, so
    // log() can be called again.
    for (int i = 0; i < n; i++) s += mbp->msg_bufc[(mbp->msg_bufr + i) % mbp->msg_bufs];
    return s;
}

int Peer::log_count(const std::string& text) const {
    const std::string s = log();
    int n = 0;
    // Goes on one character after each match, so overlapping ones count: "aa" is found twice in
    // "aaa".
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
}

std::vector<uint32_t> addresses() {
    std::vector<uint32_t> out;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, &wire_ec.ec_if) {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET)
            out.push_back(ntohl(reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr));
    }
    return out;
}

bool interface_up() { return (wire_ec.ec_if.if_flags & IFF_UP) != 0; }

}  // namespace nfsboot_host
