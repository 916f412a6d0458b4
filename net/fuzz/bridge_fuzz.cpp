// libFuzzer target: a bridge over three test Ethernet members (the real
// spanning tree on those that ask for it), fed a run of records (operation
// byte, length byte, bytes):
//   op & 7 = 0: a frame received on member (op >> 3) % 3, through its
//            input hook and the forwarding soft interrupt (bit 5 leaves
//            the soft interrupt for later); the first byte of the record
//            chooses the destination from a small table (a member's own
//            address, broadcast, a group, the spanning-tree group, a
//            learned host) unless it is 0xff, when the record's bytes are
//            the whole frame; bit 6 splits the frame over two mbufs;
//   1: a frame sent on member (op >> 3) % 3 through Ethernet output's hand-
//      over to the bridge;
//   2: a driver-specific request: command byte, then the argument bytes
//      (at most 28), length and direction from the next two bytes; bit 3
//      puts a member's name in the record's name field, and the list
//      commands get a buffer of their own for their records;
//   3: the clock moves by (op >> 3) seconds and the first byte's ticks;
//   4: the bridge goes up (bit 3) or down;
//   5: member (op >> 3) % 3 stops or starts running;
//   6: the forwarding soft interrupt runs.
// Bit 7 of op adds 256 to the length.  After each input the bridge is
// destroyed: every mbuf and address entry must be back and no member left
// promiscuous.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/cprng.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

constexpr int kMembers = 3;
const uint8_t kOwn[kMembers][6] = {
    {0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, 0x03}};
const uint8_t kDests[][6] = {
    {0x02, 0, 0, 0, 0, 0x01},        {0x02, 0, 0, 0, 0, 0x02},    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
    {0x01, 0x00, 0x5e, 0, 0, 1},     {0x01, 0x80, 0xc2, 0, 0, 0}, {0x02, 0, 0, 0, 0xaa, 0x01},
    {0x02, 0, 0, 0, 0xbb, 0x02},     {0, 0, 0, 0, 0, 0},
};

struct ethercom ec[kMembers];

void setup() {
    host::reset_machine_state();
    net_host_setup();
    sysctl_init();
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    rnd_init();
    kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
    cprng_fast_init();
    ifinit1();
    if (bpf_ops == nullptr) bpf_setops();
    host::softints_enable(true);
    bridgeattach(1);
    for (int i = 0; i < kMembers; i++) {
        struct ifnet* ifp = &ec[i].ec_if;
        if_initname(ifp, "etest", i);
        ifp->if_start = [](struct ifnet* p) {
            while (struct mbuf* m = if_dequeue(&p->if_snd)) m_freem(m);
        };
        if_attach(ifp);
        ether_ifattach(ifp, kOwn[i]);
        ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
    }
}

struct mbuf* chain(const std::vector<uint8_t>& b, size_t split) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    if (split == 0 || split >= b.size()) {
        if (!b.empty() && m_append(m, int(b.size()), b.data()) != 1) abort();
        return m;
    }
    if (m_append(m, int(split), b.data()) != 1) abort();
    struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
    n->m_len = 0;
    if (m_append(n, int(b.size() - split), b.data() + split) != 1) abort();
    struct mbuf* last = m;
    while (last->m_next != nullptr) last = last->m_next;
    last->m_next = n;
    m->m_pkthdr.pktlen = int(b.size());
    return m;
}

std::vector<uint8_t> frame_of(int member, const uint8_t* rec, size_t len) {
    if (len > 0 && rec[0] == 0xff) return std::vector<uint8_t>(rec + 1, rec + len);
    const size_t d = len > 0 ? rec[0] % (sizeof kDests / sizeof kDests[0]) : 2;
    std::vector<uint8_t> b(kDests[d], kDests[d] + 6);
    // Sources: a host per member, or one of ours when the second byte says.
    uint8_t src[6] = {0x02, 0, 0, 0, 0xcc, uint8_t(member)};
    if (len > 1 && (rec[1] & 0x80)) memcpy(src, kOwn[rec[1] % kMembers], 6);
    else if (len > 1) src[5] = rec[1];
    b.insert(b.end(), src, src + 6);
    b.push_back(0x08);
    b.push_back(0x00);
    if (len > 2) b.insert(b.end(), rec + 2, rec + len);
    return b;
}

void drvspec(struct ifnet* bifp, uint8_t op, const uint8_t* rec, size_t len) {
    if (len < 3) return;
    uint8_t arg[BRIDGE_CMD_ARGMAX + 16] = {};
    const size_t n = len - 3 < BRIDGE_CMD_ARGMAX ? len - 3 : BRIDGE_CMD_ARGMAX;
    memcpy(arg, rec + 3, n);
    const uint32_t cmd = rec[0] % 25;
    if ((op & 8) && (cmd <= 3 || cmd == 8 || cmd == 21 || cmd == 22)) {
        memset(arg, 0, IFNAMSIZ);
        snprintf(reinterpret_cast<char*>(arg), IFNAMSIZ, "etest%d", rec[1] % kMembers);
    }
    // The list commands' records go to a buffer of the length they name.
    std::vector<uint8_t> out;
    if (cmd == BRIDGE_CMD_GIFS || cmd == BRIDGE_CMD_RTS) {
        uint32_t want;
        memcpy(&want, arg, 4);
        want %= 2048;
        out.resize(want + 1);
        memcpy(arg, &want, 4);
        void* p = out.data();
        memcpy(arg + offsetof(struct bridge_member_list, ifbml_buf), &p, sizeof p);
    }
    struct if_drvspec_req ifd = {};
    strcpy(ifd.ifd_name, bifp->if_xname);
    ifd.ifd_cmd = cmd;
    ifd.ifd_len = rec[2] & 0x80 ? rec[2] & 0x3f : (cmd == 6 || cmd == 7 ? 8 + (sizeof(void*) - 4) * 2
                                                                             : (rec[2] & 0x40 ? 28 : 4));
    // The length the command expects, for most records.
    static const uint8_t sizes[23] = {24, 24, 24, 24, 4, 4, 0, 0, 28, 4, 4, 28, 24, 4, 4, 4, 4, 4, 4, 4, 4, 24, 24};
    if (!(rec[2] & 0x80) && cmd < 23 && sizes[cmd] != 0) ifd.ifd_len = sizes[cmd];
    ifd.ifd_data = arg;
    const u_long req = (rec[2] & 1) ? SIOCGDRVSPEC : SIOCSDRVSPEC;
    (void)bridge_ioctl(bifp, req, &ifd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    const unsigned before = pool_cache_outstanding(mb_cache);
    const unsigned entries = bridge_rtnode_pool.pr_nout;
    if (if_clone_create("bridge0") != 0) abort();
    struct ifnet* bifp = ifunit("bridge0");
    for (int i = 0; i < kMembers; i++) {
        struct bridge_member_req req = {};
        snprintf(req.ifbr_ifsname, sizeof req.ifbr_ifsname, "etest%d", i);
        struct if_drvspec_req ifd = {};
        strcpy(ifd.ifd_name, "bridge0");
        ifd.ifd_cmd = BRIDGE_CMD_ADD;
        ifd.ifd_len = sizeof req;
        ifd.ifd_data = &req;
        if (bridge_ioctl(bifp, SIOCSDRVSPEC, &ifd) != 0) abort();
    }

    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t op = data[at];
        size_t len = data[at + 1] + ((op & 0x80) ? 256 : 0);
        at += 2;
        if (len > size - at) len = size - at;
        const uint8_t* rec = data + at;
        at += len;
        const int member = (op >> 3) % kMembers;
        struct ifnet* mifp = &ec[member].ec_if;
        switch (op & 7) {
        case 0: {
            const std::vector<uint8_t> b = frame_of(member, rec, len);
            struct mbuf* m = chain(b, (op & 0x40) && len > 2 ? size_t(rec[2] % 20) : 0);
            m->m_pkthdr.rcvif = mifp;
            mifp->if_input(mifp, m);
            if (!(op & 0x20)) host::softints_run();
            break;
        }
        case 1: {
            std::vector<uint8_t> b = frame_of(member, rec, len);
            struct mbuf* m = chain(b, (op & 0x40) && len > 2 ? size_t(rec[2] % 20) : 0);
            if (mifp->if_bridge != nullptr)
                (void)bridge_output(mifp, m, nullptr, nullptr);
            else
                m_freem(m);
            break;
        }
        case 2:
            drvspec(bifp, op, rec, len);
            break;
        case 3:
            time_uptime = time_uptime + (op >> 3 & 15);
            host::clock_advance((op >> 3 & 15) * hz + (len > 0 ? rec[0] : 0));
            break;
        case 4: {
            struct ifreq ifr = {};
            ifr.ifr_flags = (op & 8) ? IFF_UP : 0;
            (void)bridge_ioctl(bifp, SIOCSIFFLAGS, &ifr);
            break;
        }
        case 5:
            mifp->if_flags ^= IFF_RUNNING;
            break;
        case 6:
            host::softints_run();
            break;
        default:
            break;
        }
    }

    // What is still queued is relayed or dropped before destruction waits
    // for the queue (the board's soft interrupt runs by itself).
    host::softints_run();
    if (if_clone_destroy("bridge0") != 0) abort();
    host::softints_run();
    (void)host::console_take();
    bool bad = false;
    for (int i = 0; i < kMembers; i++) {
        struct ifnet* ifp = &ec[i].ec_if;
        if (ifp->if_bridge != nullptr || ifp->if_pcount != 0 || ifp->if_input != ether_input) bad = true;
        ifp->if_flags |= IFF_RUNNING;
        while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
    }
    if (bad || pool_cache_outstanding(mb_cache) != before || bridge_rtnode_pool.pr_nout != entries) {
        fprintf(stderr, "mbufs %u -> %u, entries %u -> %u%s\n", before, pool_cache_outstanding(mb_cache), entries,
                bridge_rtnode_pool.pr_nout, bad ? ", a member left behind" : "");
        abort();
    }
    return 0;
}
