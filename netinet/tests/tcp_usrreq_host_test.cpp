// TCP sockets through the socket layer and the Internet domain over lo0:
// attach, connect and its window shift, listen, the user's side of
// closing, linger, the TCP-level options and the information record; the
// net.inet.tcp tree's bounds, the congestion-control selection, the
// connection list and the ident and drop requests.  The rest of TCP
// (blocks, templates, output, drop and close, the vestiges, the
// congestion-control registry) is replaced by the recording doubles
// below.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kthread.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_info.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "netinet/tests/tcp_usrreq_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/uio.h"

// Drives real stream sockets through the socket calls, the option calls and sysctl, and checks
// what reaches the recording doubles. The doubles for output, drop, close and vestiges append to
// global vectors; tests read those vectors, the socket and its tcpcb afterwards. Since tcp_input
// frees what it gets, no peer ever answers, and tests move a connection on by writing its state by
// hand. The fixture clears the vectors, makes sockets and, once they are closed, compares the
// counts of pcbs and mbufs with those taken before the test. TcpSysctl and TcpIdent extend it with
// helpers for naming sysctl nodes and for building drop and ident requests.
extern "C" struct domain inetdomain;

// ---- The rest of TCP, recorded.

namespace {

// A copy of the block's fields at the moment of the call. The caller may change them right after,
// as it does with force_send, so looking at tp later would not show what output saw.
struct output_call {
    struct tcpcb* tp;
    int state;
    uint8_t force_send;
    tcp_seq snd_up;
};
// The state is copied because tcp_drop changes it and then frees the block. After a drop tp is
// dangling: compare it as an address, never follow it.
struct drop_call {
    struct tcpcb* tp;
    int state;  // before the drop
    int error;
};

std::vector<output_call> outputs;
std::vector<drop_call> drops;
// Blocks in the order they were closed. Each has already been deleted, so the entries serve for
// counting and comparing.
std::vector<struct tcpcb*> closes;
std::vector<struct tcpcb*> vtw_adds;
// What vtw_add does with a block: 0 leaves it with the caller, anything else makes vtw_add close
// it and return 1.
int vtw_add_answer = 0;
// Makes tcp_newtcpcb return null until the next SetUp, so that attach fails after its pcb exists.
bool newtcpcb_fails = false;
bool template_fails = false;
int templates_made = 0;

// Lets the block's timers be armed and queried with tcp_timer_isarmed while their firing changes
// nothing.
void timer_noop(void*) {}

// The names tcp_congctl_select accepts. Keep them in step with the string in tcp_congctl_avail.
const char* const kCongctl[] = {"reno", "newreno", "cubic"};

}  // namespace

extern "C" {

// Holds the pcbs of the sockets made here; pcb_count and close walk its queue.
struct inpcb_table tcbtable;
struct percpu* tcpstat_percpu;
int tcp_do_rfc1948 = 0;
// The clock in slow ticks, two to the second, and it never advances here. Being unsigned, tcp_now
// - 20000 wraps below zero, yet subtracting it from tcp_now still gives 20000.
uint32_t tcp_now = 1000;
int tcp_keepinit = 150;
// Keepalive times are in slow ticks: 14400 is 7200 seconds, and the 150 beside it is 75 seconds.
int tcp_keepidle = 14400;
int tcp_keepintvl = 150;
int tcp_keepcnt = 8;
int tcp_delack_ticks = 20;
int tcp_do_loopback_cksum = 0;
char tcp_congctl_global_name[TCPCC_MAXLEN] = "newreno";
char tcp_congctl_avail[TCPCC_AVAIL_LEN] = "reno newreno cubic";
int tcp_do_abc = 1;
int tcp_cwm = 0;
int tcp_cwm_burstsize = 4;
int tcp_abc_aggressive = 1;
int tcp_sack_tp_maxholes = 32;
int tcp_sack_globalmaxholes = 1024;
int tcp_sack_globalholes = 0;
int tcp_syn_cache_limit = 10255;
int tcp_syn_bucket_limit = 105;
int tcp4_vtw_enable = 0;
int tcp6_vtw_enable = 0;
int tcp_vtw_entries = 16;
int tcp_msl_enable = 1;
int tcp_msl_loop = 2;
int tcp_msl_local = 10;
int tcp_msl_remote = 60;
int tcp_msl_remote_threshold = 6;

struct tcpcb tcpcb_template;

// Rebuilds the block that tcp_newtcpcb copies from the tunables as they stand now. Whoever changes
// a tunable directly has to call this again, or new connections keep the old values; existing
// blocks are not touched.
void tcp_tcpcb_template(void) {
    struct tcpcb& t = tcpcb_template;
    t.partial_acks = -1;
    t.cwnd = t.ssthresh = TCP_MAXWIN_SCALED;
    t.rtt_min = 2;
    t.peer_mss = t.our_mss = t.seg_size = static_cast<uint16_t>(tcp_mssdflt);
    // With tcp_do_rfc1323 at 0 neither option is requested, whatever the two separate switches
    // say.
    t.flags = tcp_do_rfc1323 ? (tcp_do_win_scale ? TCPF_WSCALE_REQUESTED : 0) |
                                   (tcp_do_timestamps ? TCPF_TS_REQUESTED : 0)
                             : 0;
    t.rttvar = 48;
    t.rexmt_cur = 12;
    t.keep_init = static_cast<uint32_t>(tcp_keepinit);
    t.keep_idle = static_cast<uint32_t>(tcp_keepidle);
    t.keep_intvl = static_cast<uint32_t>(tcp_keepintvl);
    t.keep_cnt = static_cast<uint32_t>(tcp_keepcnt);
    // The longest silence tolerated while probing: with the defaults 150 * 8 = 1200 ticks, or ten
    // minutes.
    t.max_idle = t.keep_intvl * t.keep_cnt;
    t.msl = 60;
}

// The table and the counters must exist before the first socket or tcp_statinc call. The template
// comes last, so it picks up the tunables as tcp_usrreq_init leaves them.
void tcp_init(void) {
    in_pcbinit(&tcbtable, 128, 128);
    tcpstat_percpu = percpu_alloc(TCP_NSTATS * sizeof(uint64_t));
    tcp_usrreq_init();
    tcp_tcpcb_template();
}
// Swallows each segment, so no handshake completes and no acknowledgement arrives by itself. The
// packet is owned here and must be freed, or the mbuf count in TearDown would not balance.
void tcp_input(struct mbuf* m, int, int) { m_freem(m); }
void* tcp_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
void tcp_fasttimo(void) {}
void tcp_drainstub(void) {}

// The reference pins the caller to its CPU's counters until percpu_putref, so the increment has to
// stay between the two calls. The index must be below TCP_NSTATS, the size tcp_init allocated.
void tcp_statinc(unsigned int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(tcpstat_percpu));
    c[i]++;
    percpu_putref(tcpstat_percpu);
}

// The new block is a copy of the template, so a tunable changed later does not affect it. It
// belongs to the pcb through proto_pcb until tcp_close deletes it. On failure nothing has been
// allocated and the pcb is left for the caller to release.
struct tcpcb* tcp_newtcpcb(int family, void* pcb) {
    if (newtcpcb_fails) return nullptr;
    auto* tp = new struct tcpcb(tcpcb_template);
    // The callouts are set up after the copy, since each must be initialised in its own block. The
    // function is given now because arming a timer later supplies just the delay.
    for (callout_t& c : tp->timers) {
        callout_init(&c, CALLOUT_MPSAFE);
        callout_setfunc(&c, timer_noop, tp);
    }
    callout_init(&tp->delack_callout, CALLOUT_MPSAFE);
    tp->family = family;
    if (family == AF_INET)
        tp->inpcb = static_cast<struct inpcb*>(pcb);
    else
        tp->in6pcb = static_cast<struct in6pcb*>(pcb);
    // The way back from pcb to block, which sototcpcb and the table walk in close depend on. The
    // common header serves both address families.
    static_cast<struct pcb_header*>(pcb)->proto_pcb = tp;
    return tp;
}

// Hands out a real mbuf, which tcp_close frees with the block. A block dropped by another path
// would therefore show up in TearDown as a missing mbuf.
struct mbuf* tcp_template(struct tcpcb*) {
    if (template_fails) return nullptr;
    templates_made++;
    return m_get(MBUF_WAIT, MT_HEADER);
}

// Reports success without sending, so data stays in the send buffer and sequence numbers do not
// move. Tests can count on sb_cc growing with each send.
int tcp_output(struct tcpcb* tp) {
    outputs.push_back({tp, tp->state, tp->force_send, tp->snd_up});
    return 0;
}

// Takes a block apart and returns null so that the caller can overwrite its own pointer. It goes
// through tp->inpcb, so it serves IPv4 blocks. The caller holds softnet_lock.
struct tcpcb* tcp_close(struct tcpcb* tp) {
    closes.push_back(tp);
    for (callout_t& c : tp->timers) {
        (void)callout_halt(&c, nullptr);
        callout_destroy(&c);
    }
    callout_destroy(&tp->delack_callout);
    m_freem(tp->hdr_template);
    // Fetched while tp is alive, as the steps after the delete still need the pcb.
    struct inpcb* inp = tp->inpcb;
    soisdisconnected(inp->head.socket);
    // Cleared before the delete so that nothing finds the freed block through the pcb.
    inp->head.proto_pcb = nullptr;
    delete tp;
    // Last, because detaching releases the pcb and may release the socket with it.
    in_pcbdetach(inp);
    return nullptr;
}

// Records the drop, leaves the error on the socket and closes. The order matters: the state is
// logged before it is changed, and so_error is set before tcp_close frees the block and lets go of
// the socket.
struct tcpcb* tcp_drop(struct tcpcb* tp, int error) {
    drops.push_back({tp, tp->state, error});
    struct socket* so = tp->inpcb->head.socket;
    if (TCPS_HAVERCVDSYN(tp->state)) tp->state = TCPS_CLOSED;  // the reset goes out here
    // An error of 0, as in a reset caused by a zero linger time, leaves so_error as it was.
    if (error != 0) so->so_error = static_cast<u_short>(error);
    return tcp_close(tp);
}

// A fixed value, so that the connect test can compare the sequence variables with a constant.
tcp_seq tcp_new_iss(struct tcpcb*, tcp_seq) { return 0x12345678; }

// A null tp changes the system-wide name; with a block the name is merely checked and nothing is
// stored. An unknown name gives EINVAL and leaves the global name alone.
int tcp_congctl_select(struct tcpcb* tp, const char* name) {
    for (const char* n : kCongctl)
        if (strcmp(n, name) == 0) {
            if (tp == nullptr) strlcpy(tcp_congctl_global_name, n, sizeof tcp_congctl_global_name);
            return 0;
        }
    return EINVAL;
}

// A return of 1 means tp has been deleted, and the caller must not touch it again. With 0 the
// block stays as it was.
int vtw_add(int, struct tcpcb* tp) {
    vtw_adds.push_back(tp);
    if (vtw_add_answer == 0) return 0;
    (void)tcp_close(tp);
    return 1;
}
// A plain lookup reads or writes the variable its node points at, so the IPv4 and IPv6 switches
// can be told apart.
int sysctl_tcp_vtw_enable(SYSCTLFN_ARGS) { return sysctl_lookup(SYSCTLFN_CALL(rnode)); }

}  // extern "C"

// ---- The fixture.

namespace {

constexpr uint32_t kLoop = 0x7f000001;
// A TCP header is at most 60 bytes and its fixed part takes 20, which leaves 40 for options.
constexpr int kMaxOptLenForTest = 40;  // option bytes a data segment may carry

using tcp_usrreq_setup::sin_mbuf;

// Fetches the whole counter array through sysctl and picks one. Counts run on from test to test,
// so a test compares with a value read beforehand, not with zero.
uint64_t tcpstat(int i) {
    uint64_t c[TCP_NSTATS] = {};
    size_t len = sizeof c;
    int name[4] = {4, PF_INET, IPPROTO_TCP, 30};
    EXPECT_EQ(old_sysctl(name, 4, c, &len, nullptr, 0, curlwp), 0);
    return c[i];
}

// The number of the child of net.<pf>.tcp[6] (or of one of its nodes)
// called nm; -1 when there is none.
int node_number(int pf, const std::vector<int>& below, const char* nm) {
    std::vector<int> name = {4, pf, IPPROTO_TCP};
    name.insert(name.end(), below.begin(), below.end());
    // CTL_QUERY in the last place asks the node named so far for a description of its children
    // instead of a value.
    name.push_back(CTL_QUERY);
    // Room for 128 children. If a node had more, the call would fail and the answer would be -1,
    // as if the name did not exist.
    std::vector<struct sysctlnode> nodes(128);
    size_t len = nodes.size() * sizeof(struct sysctlnode);
    struct sysctlnode q = {};
    // The query record must carry the interface version, or the kernel refuses it.
    q.sysctl_flags = SYSCTL_VERSION;
    if (old_sysctl(name.data(), static_cast<u_int>(name.size()), nodes.data(), &len, &q, sizeof q, curlwp) != 0)
        return -1;
    // The call has set len to the bytes it filled in, so the loop stops at the children that
    // really came back.
    for (size_t i = 0; i < len / sizeof(struct sysctlnode); i++)
        if (strcmp(nodes[i].sysctl_name, nm) == 0) return nodes[i].sysctl_num;
    return -1;
}

// Writes one integer and returns the kernel's error. The name is passed by value because
// old_sysctl wants a pointer it may write through.
int set_int(std::vector<int> name, int v) {
    return old_sysctl(name.data(), static_cast<u_int>(name.size()), nullptr, nullptr, &v, sizeof v, curlwp);
}

struct Tcp : ::testing::Test {
    static void world_up() { tcp_usrreq_setup::world_up(); }
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        net_host_random();
        // Credentials stay in force until TearDown resets this. A test may nest another identity
        // in an inner scope.
        root = std::make_unique<kauth_test::acting_as>(kauth_test::kRoot);
        world_up();
        // The records are cleared after world_up, so calls made while the network comes up are not
        // charged to the test.
        outputs.clear();
        drops.clear();
        closes.clear();
        vtw_adds.clear();
        vtw_add_answer = 0;
        newtcpcb_fails = template_fails = false;
        // Both counts are taken last. Whatever the setup keeps allocated is then part of the
        // baseline and not reported as a leak.
        mb0 = pool_cache_outstanding(mb_cache);
        pcbs0 = pcb_count();
    }
    void TearDown() override {
        // Sockets go first, since each holds a pcb and perhaps buffered mbufs; the counts below
        // are meaningful once they are closed. The root credentials are given up after that.
        for (struct socket* so : made) close(so);
        made.clear();
        EXPECT_EQ(pcb_count(), pcbs0) << "pcbs left in the table";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        root.reset();
    }

    static int pcb_count() {
        int n = 0;
        for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(tcbtable.queue)) {
            (void)ph;
            n++;
        }
        return n;
    }

    // The socket is remembered in made and closed by TearDown. A test that closes one itself calls
    // forget first, or it would be closed twice. Returns null if creation failed.
    struct socket* make() {
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr), 0);
        if (so != nullptr) made.push_back(so);
        return so;
    }
    // Closes so; a block the close leaves behind (FIN sent, waiting for
    // the peer) is closed as the timers would.
    void close(struct socket* so) {
        (void)soclose(so);
        // soclose may have freed the socket by now, so it is compared by address and not read. A
        // block found with that address is one still waiting for its peer.
        for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(tcbtable.queue)) {
            if (ph->socket == so && ph->proto_pcb != nullptr) {
                // The Internet sockets share softnet_lock as their socket lock, and tcp_close has
                // to run with it held.
                mutex_enter(softnet_lock);
                (void)tcp_close(static_cast<struct tcpcb*>(ph->proto_pcb));
                mutex_exit(softnet_lock);
                // The loop must end here: tcp_close has freed the pcb the iterator stands on.
                break;
            }
        }
    }
    // Gives up the fixture's claim on so; the test then sees to its release.
    void forget(struct socket* so) { std::erase(made, so); }
    // Returns 0 once the connection attempt has started, which leaves the block in SYN_SENT.
    // soconnect needs the socket locked, and the address mbuf remains the caller's to free.
    static int connect(struct socket* so, uint32_t a = kLoop, uint16_t p = 9) {
        struct mbuf* nam = sin_mbuf(a, p);
        solock(so);
        const int error = soconnect(so, nam, curlwp);
        sounlock(so);
        m_freem(nam);
        return error;
    }
    // A socket connected to 127.0.0.1:p, its block ESTABLISHED.
    struct socket* established(uint16_t p = 9) {
        struct socket* so = make();
        EXPECT_EQ(connect(so, kLoop, p), 0);
        solock(so);
        // Stands in for the peer's answer. Socket and block keep separate ideas of being
        // connected, and both are set, or sends and closes would take the path of an unfinished
        // connection. The SYN's entry stays in outputs, so tests that count output clear it.
        soisconnected(so);
        sototcpcb(so)->state = TCPS_ESTABLISHED;
        sounlock(so);
        return so;
    }
    // Passes n bytes at v as the option value and returns the error. With n of 0 nothing is
    // copied, so v is not read.
    static int setopt(struct socket* so, int name, const void* v, size_t n, int level = IPPROTO_TCP) {
        struct sockopt s;
        sockopt_init(&s, level, name, n);
        if (n != 0) memcpy(s.sopt_data, v, n);
        const int error = sosetopt(so, &s);
        sockopt_destroy(&s);
        return error;
    }
    // Copies the value out after success; on an error v keeps what it held, which lets callers
    // spot an untouched buffer.
    static int getopt(struct socket* so, int name, void* v, size_t n) {
        struct sockopt s;
        sockopt_init(&s, IPPROTO_TCP, name, n);
        int error = sogetopt(so, &s);
        if (error == 0 && n != 0) memcpy(v, s.sopt_data, n);
        sockopt_destroy(&s);
        return error;
    }

    std::vector<struct socket*> made;
    std::unique_ptr<kauth_test::acting_as> root;
    // Baselines taken in SetUp for the two leak checks.
    unsigned mb0 = 0;
    int pcbs0 = 0;
};

// ---- Attach, connect, listen.

TEST_F(Tcp, AttachReservesBothBuffersAndLetsThemGrow) {
    struct socket* so = make();
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->so_snd.sb_hiwat, 32768u);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 32768u);
    EXPECT_NE(so->so_snd.sb_flags & SB_AUTOSIZE, 0);
    EXPECT_NE(so->so_rcv.sb_flags & SB_AUTOSIZE, 0);
    struct tcpcb* tp = sototcpcb(so);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->state, TCPS_CLOSED);
    // Block and pcb must point at each other; here both directions are followed.
    EXPECT_EQ(tp->inpcb, sotoinpcb(so));
}

TEST_F(Tcp, AttachWithoutABlockGivesBackThePcb) {
    newtcpcb_fails = true;
    struct socket* so = nullptr;
    // The block is refused after the pcb has entered the table, so attach has to take the pcb out
    // again.
    EXPECT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr), ENOBUFS);
    EXPECT_EQ(so, nullptr);
    // TearDown checks that the table holds no pcb more.
}

TEST_F(Tcp, ConnectRequestsTheSmallestShiftThatFitsTheLargestBuffer) {
    // The limit is global to the process and is put back at the end for the tests that follow.
    const u_long saved = sb_max;
    struct {
        // The shift is the smallest for which 65535 << shift reaches sb_max. For 262144, a shift
        // of 2 gives 262140, four bytes short, so it takes 3; 262143 is still above 262140 and
        // takes 3 too. For 4194304, a shift of 6 gives 4194240, so it takes 7.
        u_long sb_max;
        int shift;
    } cases[] = {
        {65535, 0}, {65536, 1}, {262144, 3}, {262143, 3}, {4194304, 7},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sb_max_set(c.sb_max), 0) << c.sb_max;
        struct socket* so = make();
        ASSERT_EQ(connect(so), 0);
        struct tcpcb* tp = sototcpcb(so);
        EXPECT_EQ(tp->req_rcv_shift, c.shift) << "sb_max " << c.sb_max;
    }
    ASSERT_EQ(sb_max_set(saved), 0);
}

TEST_F(Tcp, ConnectSendsTheSynFromTheInitialSequence) {
    const uint64_t attempts = tcpstat(TCP_STAT_CONNATTEMPT);
    struct socket* so = make();
    ASSERT_EQ(connect(so, kLoop, 7), 0);
    struct tcpcb* tp = sototcpcb(so);
    EXPECT_EQ(tp->state, TCPS_SYN_SENT);
    EXPECT_NE(so->so_state & SS_ISCONNECTING, 0);
    EXPECT_NE(sotoinpcb(so)->local_port, 0) << "bound to an ephemeral port first";
    EXPECT_NE(tp->hdr_template, nullptr);
    // This timer bounds how long the attempt may go unanswered.
    EXPECT_TRUE(tcp_timer_isarmed(tp, TCPT_KEEP));
    // With nothing sent or acknowledged yet, the send-side variables all start at the value of
    // tcp_new_iss.
    for (tcp_seq s : {tp->snd_una, tp->snd_nxt, tp->snd_max, tp->snd_up, tp->recover, tp->rexmt_high, tp->snd_fack})
        EXPECT_EQ(s, 0x12345678u);
    ASSERT_EQ(outputs.size(), 1u);
    // The state had already changed when output was called, which is what makes the segment a SYN.
    EXPECT_EQ(outputs[0].state, TCPS_SYN_SENT);
    EXPECT_EQ(tcpstat(TCP_STAT_CONNATTEMPT), attempts + 1);
}

TEST_F(Tcp, ConnectWithoutAHeaderTemplateUndoesTheConnect) {
    struct socket* so = make();
    template_fails = true;
    EXPECT_EQ(connect(so), ENOBUFS);
    struct inpcb* inp = sotoinpcb(so);
    // The foreign end was filled in before the template was asked for, so the failure has to clear
    // it again; otherwise the pcb would look connected while its block is CLOSED.
    EXPECT_EQ(inpcb_faddr(inp).s_addr, 0u);
    EXPECT_EQ(inp->foreign_port, 0);
    EXPECT_EQ(sototcpcb(so)->state, TCPS_CLOSED);
    EXPECT_TRUE(outputs.empty());
}

TEST_F(Tcp, ListenBindsAnEphemeralPortAndWaits) {
    struct socket* so = make();
    EXPECT_EQ(solisten(so, 5, curlwp), 0);
    EXPECT_EQ(sototcpcb(so)->state, TCPS_LISTEN);
    EXPECT_NE(sotoinpcb(so)->local_port, 0);
    EXPECT_TRUE(outputs.empty());
}

TEST_F(Tcp, AttachTurnsALingerTimeOfZeroIntoTheUsualWait) {
    struct socket* listener = make();
    ASSERT_EQ(solisten(listener, 5, curlwp), 0);
    // New connections copy the listener's options and linger time, so setting them here is enough
    // to reach attach.
    listener->so_options |= SO_LINGER;
    struct {
        u_short linger;
        // Attach replaces 0 by 120 and keeps other values: 7 stays 7.
        u_short attached;
    } cases[] = {{0, 120}, {7, 7}};
    for (const auto& c : cases) {
        listener->so_linger = c.linger;
        solock(listener);
        // The new socket hangs on the listener's queue and is not added to made; closing the
        // listener disposes of it. The call needs the listener locked.
        struct socket* so = sonewconn(listener, false);
        sounlock(listener);
        ASSERT_NE(so, nullptr);
        EXPECT_EQ(so->so_linger, c.attached) << c.linger;
        EXPECT_NE(sototcpcb(so), nullptr);
    }
}

TEST_F(Tcp, ClosingAListenerAbortsEachQueuedConnectionOnce) {
    struct socket* listener = make();
    ASSERT_EQ(solisten(listener, 5, curlwp), 0);
    std::vector<struct tcpcb*> queued;
    for (int i = 0; i < 2; i++) {
        solock(listener);
        // The first connection is queued as incomplete and the second as ready, so that both of
        // the listener's queues have to be drained.
        struct socket* so = sonewconn(listener, i == 1);
        sounlock(listener);
        ASSERT_NE(so, nullptr);
        queued.push_back(sototcpcb(so));
    }
    // Called first, because soclose frees the listener and TearDown must not see it again.
    forget(listener);
    // The abort releases the pcb, whose release offers the socket to
    // sofree while soabort still holds it.
    EXPECT_EQ(soclose(listener), 0);
    ASSERT_EQ(drops.size(), 2u);
    // The order is checked as well: the incomplete connection goes before the ready one, which is
    // the order they were made in. The pointers are compared as addresses, the blocks being gone.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(drops[i].tp, queued[i]);
        EXPECT_EQ(drops[i].error, ECONNABORTED);
    }
}

// ---- Closing.

TEST_F(Tcp, ShutdownFollowsTheCloseTable) {
    // Each row puts a block in one state, shuts down the sending side and gives the state expected
    // after. States before the peer's SYN have nothing to finish and lose their block; the others
    // keep it.
    struct {
        int from;
        int to;       // -1: the block is released
        bool output;  // a FIN (or nothing new) goes through output
    } cases[] = {
        {TCPS_CLOSED, -1, false},
        {TCPS_LISTEN, -1, false},
        {TCPS_SYN_SENT, -1, false},
        {TCPS_SYN_RECEIVED, TCPS_FIN_WAIT_1, true},
        {TCPS_ESTABLISHED, TCPS_FIN_WAIT_1, true},
        {TCPS_CLOSE_WAIT, TCPS_LAST_ACK, true},
        {TCPS_FIN_WAIT_1, TCPS_FIN_WAIT_1, true},
        {TCPS_CLOSING, TCPS_CLOSING, true},
        {TCPS_LAST_ACK, TCPS_LAST_ACK, true},
        {TCPS_FIN_WAIT_2, TCPS_FIN_WAIT_2, true},
        {TCPS_TIME_WAIT, TCPS_TIME_WAIT, true},
    };
    for (const auto& c : cases) {
        struct socket* so = established();
        // Drops the record of the SYN that established sent, which would otherwise pass for the
        // output of the shutdown.
        outputs.clear();
        closes.clear();
        struct tcpcb* tp = sototcpcb(so);
        // The state alone is forced; the rest of the block remains that of an established
        // connection.
        tp->state = static_cast<int16_t>(c.from);
        solock(so);
        EXPECT_EQ(soshutdown(so, SHUT_WR), 0) << c.from;
        sounlock(so);
        // This holds even where the block is released, because the socket outlives its pcb until
        // it is closed.
        EXPECT_NE(so->so_state & SS_CANTSENDMORE, 0);
        if (c.to < 0) {
            EXPECT_EQ(closes.size(), 1u) << c.from;
            EXPECT_EQ(so->so_pcb, nullptr) << c.from;
        } else {
            // Shows that the block survived before the next line reads through tp, hence an
            // assertion that stops the test.
            ASSERT_EQ(sototcpcb(so), tp) << c.from;
            EXPECT_EQ(tp->state, c.to) << c.from;
            EXPECT_TRUE(closes.empty()) << c.from;
        }
        EXPECT_EQ(!outputs.empty(), c.output) << c.from;
        // Both FINs through: the socket is disconnected.
        if (c.to == TCPS_FIN_WAIT_2 || c.to == TCPS_TIME_WAIT) {
            EXPECT_NE(so->so_state & SS_ISDISCONNECTED, 0) << c.from;
        }
        if (c.to == TCPS_FIN_WAIT_2) {
            // The timer keeps a connection from waiting for ever for a FIN that the peer never
            // sends.
            EXPECT_TRUE(tcp_timer_isarmed(tp, TCPT_2MSL));
        }
    }
}

TEST_F(Tcp, TimeWaitBecomesAVestigeWhenEnabled) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    tp->state = TCPS_TIME_WAIT;
    tcp4_vtw_enable = 1;
    // Makes vtw_add close the block, so tp is a dangling address from the shutdown on.
    vtw_add_answer = 1;
    outputs.clear();
    solock(so);
    EXPECT_EQ(soshutdown(so, SHUT_WR), 0);
    sounlock(so);
    // Switched off before the first assertion, as a failing one leaves the test at once and SetUp
    // does not reset this switch.
    tcp4_vtw_enable = 0;
    ASSERT_EQ(vtw_adds.size(), 1u);
    EXPECT_EQ(vtw_adds[0], tp);
    EXPECT_EQ(so->so_pcb, nullptr);
    EXPECT_TRUE(outputs.empty()) << "the block is gone: nothing more to send";
}

TEST_F(Tcp, CloseWithLingerZeroResetsInsteadOfAFin) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    so->so_options |= SO_LINGER;
    // Lingering for zero seconds asks for a reset: the connection is dropped at once and unsent
    // data with it.
    so->so_linger = 0;
    forget(so);
    EXPECT_EQ(soclose(so), 0);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].tp, tp);
    EXPECT_EQ(drops[0].state, TCPS_ESTABLISHED);
    // The user asked for the reset, so no error is recorded for the socket.
    EXPECT_EQ(drops[0].error, 0);
    EXPECT_TRUE(outputs.size() == 1u) << "only the SYN went through output";
}

TEST_F(Tcp, CloseOfAnEstablishedConnectionSendsAFinAndFlushesInput) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    // Ten bytes of unread input; their contents do not matter, just that they are counted and
    // freed.
    m->m_len = 10;
    solock(so);
    sbappendstream(&so->so_rcv, m);
    sounlock(so);
    outputs.clear();
    // The test finishes this block by hand below, so TearDown must leave the socket alone.
    forget(so);
    EXPECT_EQ(soclose(so), 0);
    EXPECT_TRUE(drops.empty());
    ASSERT_FALSE(outputs.empty());
    EXPECT_EQ(outputs[0].state, TCPS_FIN_WAIT_1);
    // tp and so can still be read after soclose, because a connection waiting for its FIN to be
    // acknowledged keeps both.
    EXPECT_EQ(tp->state, TCPS_FIN_WAIT_1);
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    mutex_enter(softnet_lock);
    (void)tcp_close(tp);  // as the timers would
    mutex_exit(softnet_lock);
}

TEST_F(Tcp, CloseBeforeEstablishedReleasesWithoutAFin) {
    struct socket* so = make();
    // The attempt is left in SYN_SENT, where the peer has nothing to be told about.
    ASSERT_EQ(connect(so), 0);
    outputs.clear();
    forget(so);
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(closes.size(), 1u);
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(drops.empty());
}

// ---- Data, urgent data, the other requests.

// n bytes of data as a chain of clusters.
struct mbuf* data(size_t n) {
    // mp points at the link where the next mbuf goes, so the first needs no special case. With
    // clusters of 2048 bytes, 33268 bytes become 16 full mbufs and one of 500. For n of 0 the
    // result is null.
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    while (n > 0) {
        struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
        m_clget(m, MBUF_WAIT);
        m->m_len = static_cast<int>(n < MCLBYTES ? n : MCLBYTES);
        memset(mtod(m, void*), 'd', static_cast<size_t>(m->m_len));
        n -= static_cast<size_t>(m->m_len);
        *mp = m;
        mp = &m->m_next;
    }
    return top;
}

// Sends the string from kernel memory, which is why the uio names the vmspace of proc0. The data
// is read and not written, so removing the const is harmless.
int send(struct socket* so, const std::string& s, int flags = 0) {
    struct iovec iov = {const_cast<char*>(s.data()), s.size()};
    struct uio uio = {&iov, 1, 0, s.size(), UIO_WRITE, proc0.p_vmspace};
    return sosend(so, nullptr, &uio, nullptr, nullptr, flags, curlwp);
}

// One urgent read into c: its error.
int recv_oob(struct socket* so, char* c, int flags = 0) {
    struct iovec iov = {c, 1};
    struct uio uio = {&iov, 1, 0, 1, UIO_READ, proc0.p_vmspace};
    // soreceive takes the flags by address and may write results back, so it gets a local copy.
    int f = MSG_OOB | flags;
    return soreceive(so, nullptr, &uio, nullptr, nullptr, &f);
}

TEST_F(Tcp, UrgentDataPointsPastTheLastByteAndForcesTheSend) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    // A round number to count from. The urgent pointer is snd_una plus the bytes queued: 1000 + 3
    // = 1003, one past the 'c' at 1002.
    tp->snd_una = 1000;
    outputs.clear();
    ASSERT_EQ(send(so, "ab"), 0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].force_send, 0);
    ASSERT_EQ(send(so, "c", MSG_OOB), 0);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].force_send, 1);
    EXPECT_EQ(outputs[1].snd_up, 1003u);
    // The flag belongs to a single call of output; left set, it would force later ordinary sends
    // too.
    EXPECT_EQ(tp->force_send, 0) << "only for that one send";
    EXPECT_EQ(so->so_snd.sb_cc, 3u);
}

TEST_F(Tcp, UrgentSendIntoAnOvercommittedBufferIsRefused) {
    struct {
        // TCP tolerates 512 bytes beyond the mark and refuses from 513 on. sosend itself lets
        // urgent data go 1024 over, so even the 900 case gets as far as TCP's own check.
        size_t over;  // bytes queued beyond the high-water mark
        int error;
    } cases[] = {{500, 0}, {512, 0}, {513, ENOBUFS}, {900, ENOBUFS}};
    for (const auto& c : cases) {
        struct socket* so = established();
        solock(so);
        // Appending directly does not look at the high-water mark, which is how the buffer can be
        // overfilled.
        sbappendstream(&so->so_snd, data(so->so_snd.sb_hiwat + c.over));
        sounlock(so);
        const u_long cc = so->so_snd.sb_cc;
        outputs.clear();
        EXPECT_EQ(send(so, "u", MSG_OOB), c.error) << c.over;
        // A refused byte must not be queued; when accepted, the count grows by exactly one.
        EXPECT_EQ(so->so_snd.sb_cc, c.error == 0 ? cc + 1 : cc) << c.over;
        EXPECT_EQ(outputs.empty(), c.error != 0) << c.over;
    }
}

TEST_F(Tcp, UrgentByteIsReadOnceUnlessPeeked) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    char c = 0;
    // A mark with no byte behind it means urgent data was announced and has not come, so the
    // reader is told to try again rather than that there is none.
    so->so_oobmark = 5;
    EXPECT_EQ(recv_oob(so, &c), EWOULDBLOCK) << "nothing arrived yet";
    tp->oob_flags = TCPOOB_HAVEDATA;
    tp->oob_byte = 'u';
    // Twice, to show that peeking leaves TCPOOB_HAVEDATA set.
    for (int i = 0; i < 2; i++) {
        c = 0;
        EXPECT_EQ(recv_oob(so, &c, MSG_PEEK), 0);
        EXPECT_EQ(c, 'u');
    }
    c = 0;
    EXPECT_EQ(recv_oob(so, &c), 0);
    EXPECT_EQ(c, 'u');
    // HADDATA replaces HAVEDATA, and that is how the next read can tell a consumed byte from one
    // still on its way.
    EXPECT_EQ(tp->oob_flags, TCPOOB_HADDATA);
    EXPECT_EQ(recv_oob(so, &c), EINVAL) << "already read";

    tp->oob_flags = TCPOOB_HAVEDATA;
    so->so_options |= SO_OOBINLINE;
    EXPECT_EQ(recv_oob(so, &c), EINVAL) << "inline: read with the data";
    so->so_options &= ~SO_OOBINLINE;
    // A mark of 0 is ambiguous: either there is no urgent data or the reader stands right at it.
    // SS_RCVATMARK, set further down, decides which.
    so->so_oobmark = 0;
    EXPECT_EQ(recv_oob(so, &c), EINVAL) << "no mark and not at it";
    so->so_state |= SS_RCVATMARK;
    EXPECT_EQ(recv_oob(so, &c), 0) << "at the mark";
}

TEST_F(Tcp, SendWithControlDataIsRefusedAndFreed) {
    struct socket* so = established();
    outputs.clear();
    struct mbuf* control = m_get(MBUF_WAIT, MT_CONTROL);
    control->m_len = 12;
    memset(mtod(control, void*), 0, 12);
    solock(so);
    // pr_send is called directly and with the lock held. It owns both chains from the call on, so
    // it has to free the data and the control mbuf even when it refuses them.
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, data(10), nullptr, control, curlwp), EINVAL);
    sounlock(so);
    EXPECT_EQ(so->so_snd.sb_cc, 0u);
    EXPECT_TRUE(outputs.empty());
    // TearDown finds every mbuf returned.
}

TEST_F(Tcp, ReadingOpensTheWindowOnlyOnConnections) {
    struct socket* listener = make();
    ASSERT_EQ(solisten(listener, 5, curlwp), 0);
    struct socket* so = established();
    outputs.clear();
    // One lock covers both sockets, so the listener can be handed over without locking it
    // separately.
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_rcvd(listener, 0, curlwp), 0);
    EXPECT_TRUE(outputs.empty()) << "a listener has no template to send from";
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_rcvd(so, 0, curlwp), 0);
    sounlock(so);
    EXPECT_EQ(outputs.size(), 1u);
}

TEST_F(Tcp, AbortDropsWithConnectionAborted) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    solock(so);
    // The abort releases the pcb but not the socket, which is still open; it can be read below and
    // is closed in TearDown.
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_abort(so), 0);
    sounlock(so);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].tp, tp);
    EXPECT_EQ(drops[0].error, ECONNABORTED);
    EXPECT_EQ(so->so_pcb, nullptr);
}

TEST_F(Tcp, AddressesAreTheLocalAndForeignEnds) {
    struct socket* so = established(4242);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    solock(so);
    ASSERT_EQ(so->so_proto->pr_usrreqs->pr_peeraddr(so, nam), 0);
    // The calls below all write into this one mbuf, so sin stays valid and shows the latest
    // answer.
    auto* sin = mtod(nam, struct sockaddr_in*);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_addr.s_addr, htonl(kLoop));
    EXPECT_EQ(sin->sin_port, htons(4242));
    ASSERT_EQ(so->so_proto->pr_usrreqs->pr_sockaddr(so, nam), 0);
    // Ports in the pcb are in network order, as in a sockaddr, so they compare without htons.
    EXPECT_EQ(sin->sin_port, sotoinpcb(so)->local_port);
    ASSERT_EQ(so->so_proto->pr_usrreqs->pr_accept(so, nam), 0);
    // The previous call left the local port here, so seeing 4242 again shows that accept wrote the
    // foreign end.
    EXPECT_EQ(sin->sin_port, htons(4242));
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_connect2(so, so), EOPNOTSUPP);
    sounlock(so);
    m_freem(nam);
}

// ---- Options.

TEST_F(Tcp, NoDelayReadsBackAsItsFlagBit) {
    struct socket* so = make();
    const int one = 1, zero = 0;
    // Neither expected answer is -1, so a call that succeeds without storing anything would be
    // noticed.
    int v = -1;
    ASSERT_EQ(setopt(so, TCP_NODELAY, &one, sizeof one), 0);
    ASSERT_EQ(getopt(so, TCP_NODELAY, &v, sizeof v), 0);
    // The option reads back as its bit in the flags word, not as 1; programs should test for
    // nonzero.
    EXPECT_EQ(v, 4);
    ASSERT_EQ(setopt(so, TCP_NODELAY, &zero, sizeof zero), 0);
    ASSERT_EQ(getopt(so, TCP_NODELAY, &v, sizeof v), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(Tcp, SegmentSizeIsOnlyLoweredAndAlwaysLeavesRoomForData) {
    // Accepted values run from 41, which leaves one byte of data beside 40 of options, to the
    // current 536. Since a size can be lowered but not raised again, each row uses a new socket.
    struct {
        int value;
        int error;
        int peer_mss;  // afterwards
    } cases[] = {
        {537, EINVAL, 536}, {0, EINVAL, 536}, {-1, EINVAL, 536},
        // All 40 option bytes would leave no payload.
        {1, EINVAL, 536}, {12, EINVAL, 536}, {40, EINVAL, 536},
        {41, 0, 41}, {536, 0, 536}, {300, 0, 300},
    };
    for (const auto& c : cases) {
        struct socket* so = make();
        EXPECT_EQ(setopt(so, TCP_MAXSEG, &c.value, sizeof c.value), c.error) << c.value;
        int v = 0;
        ASSERT_EQ(getopt(so, TCP_MAXSEG, &v, sizeof v), 0);
        EXPECT_EQ(v, c.peer_mss) << c.value;
        EXPECT_EQ(sototcpcb(so)->peer_mss, c.peer_mss) << c.value;
    }
}

TEST_F(Tcp, OptionsRefuseBadSizesZeroKeepalivesAndUnknownNumbers) {
    struct socket* so = make();
    const uint64_t big = 1;
    // These options take four bytes; small has two and big has eight.
    const uint16_t small = 1;
    const uint32_t zero = 0;
    struct {
        int name;
        const void* v;
        size_t n;
        int error;
    } cases[] = {
        {TCP_NODELAY, &small, sizeof small, EINVAL},
        {TCP_MAXSEG, &big, sizeof big, EINVAL},
        {TCP_KEEPIDLE, &small, sizeof small, EINVAL},
        {TCP_KEEPINTVL, &big, sizeof big, EINVAL},
        {TCP_KEEPIDLE, &zero, sizeof zero, EINVAL},
        {TCP_KEEPINTVL, &zero, sizeof zero, EINVAL},
        {TCP_KEEPCNT, &zero, sizeof zero, EINVAL},
        {TCP_KEEPINIT, &zero, sizeof zero, EINVAL},
        {0, &zero, sizeof zero, ENOPROTOOPT},
        {4, &zero, sizeof zero, ENOPROTOOPT},
        {8, &zero, sizeof zero, ENOPROTOOPT},
        {TCP_INFO, &zero, sizeof zero, ENOPROTOOPT},
    };
    // A copy of the whole block, to show that refused settings did not change it on the way.
    const struct tcpcb before = *sototcpcb(so);
    for (const auto& c : cases) EXPECT_EQ(setopt(so, c.name, c.v, c.n), c.error) << c.name << "/" << c.n;
    const struct tcpcb* tp = sototcpcb(so);
    EXPECT_EQ(tp->keep_idle, before.keep_idle);
    EXPECT_EQ(tp->keep_intvl, before.keep_intvl);
    EXPECT_EQ(tp->keep_cnt, before.keep_cnt);
    EXPECT_EQ(tp->keep_init, before.keep_init);
    int v;
    EXPECT_EQ(getopt(so, TCP_KEEPIDLE, &v, sizeof v), ENOPROTOOPT);
    uint8_t rec[100];
    // The record needs 236 bytes; a shorter buffer is refused instead of being given a cut record.
    EXPECT_EQ(getopt(so, TCP_INFO, rec, sizeof rec), EINVAL);
}

TEST_F(Tcp, EveryOptionNumberAndSizeIsAnsweredWithoutHarm) {
    struct socket* so = established();
    // The sizes lie around the two that matter, 4 for the integer options and 236 for the record,
    // with 300 as the full buffer.
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 8, 235, 236, 237, 300};
    uint8_t buf[300];
    for (int name = 0; name < 16; name++) {
        for (size_t n : sizes) {
            // In a four-byte option the fills read as 0, as 0x01010101 and as -1, or the largest
            // number when unsigned.
            for (uint8_t fill : {0x00, 0x01, 0xff}) {
                memset(buf, fill, sizeof buf);
                const int set = setopt(so, name, buf, n);
                EXPECT_TRUE(set == 0 || set == EINVAL || set == ENOPROTOOPT) << name << "/" << n << ": " << set;
                const int get = getopt(so, name, buf, n);
                EXPECT_TRUE(get == 0 || get == EINVAL || get == ENOPROTOOPT) << name << "/" << n << ": " << get;
            }
        }
    }
    const struct tcpcb* tp = sototcpcb(so);
    // Checked once at the end, so a bad value accepted in any round and not overwritten since
    // would show here.
    EXPECT_GT(tp->peer_mss, kMaxOptLenForTest) << "never a size the options fill";
    EXPECT_GT(tp->keep_idle, 0u);
    EXPECT_GT(tp->keep_intvl, 0u);
    EXPECT_GT(tp->keep_cnt, 0u);
    EXPECT_GT(tp->keep_init, 0u);
}

TEST_F(Tcp, KeepaliveOptionsRearmTheTimers) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    const uint32_t ten = 10, three = 3, twenty = 20;
    ASSERT_EQ(setopt(so, TCP_KEEPIDLE, &ten, sizeof ten), 0);
    EXPECT_EQ(tp->keep_idle, 10u);
    EXPECT_TRUE(tcp_timer_isarmed(tp, TCPT_KEEP));
    // In ESTABLISHED the change concerns the keepalive timer alone.
    EXPECT_FALSE(tcp_timer_isarmed(tp, TCPT_2MSL));
    ASSERT_EQ(setopt(so, TCP_KEEPCNT, &three, sizeof three), 0);
    ASSERT_EQ(setopt(so, TCP_KEEPINTVL, &twenty, sizeof twenty), 0);
    // The limit is the product of the two options, 3 * 20, and must be worked out again when
    // either changes.
    EXPECT_EQ(tp->max_idle, 60u);
    // FIN-WAIT-2 gets its idle limit.
    tp->state = TCPS_FIN_WAIT_2;
    ASSERT_EQ(setopt(so, TCP_KEEPINIT, &ten, sizeof ten), 0);
    EXPECT_EQ(tp->keep_init, 10u);
    EXPECT_TRUE(tcp_timer_isarmed(tp, TCPT_2MSL));
    // Puts the state back so that TearDown closes the connection in the usual way.
    tp->state = TCPS_ESTABLISHED;
}

TEST_F(Tcp, OtherLevelsGoToIp) {
    struct socket* so = make();
    const int ttl = 33;
    ASSERT_EQ(setopt(so, IP_TTL, &ttl, sizeof ttl, IPPROTO_IP), 0);
    // The value ends up in the pcb's IP header template, so TCP has passed the option down rather
    // than refusing it.
    EXPECT_EQ(sotoinpcb(so)->ip_template.ip_ttl, 33);
}

TEST_F(Tcp, InformationRecordCarriesTheBlockInMicroseconds) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    // The record carries this count more than once: its low byte 0x34 at offset 2, and all of it
    // at 36 and 120.
    tp->rexmit_packets = 0x1234;
    tp->flags = TCPF_TS_REQUESTED | TCPF_TS_RECEIVED | TCPF_SACK_PERMITTED | TCPF_WSCALE_REQUESTED |
                TCPF_WSCALE_RECEIVED | TCPF_ECN_ON;
    tp->snd_wind_shift = 3;
    tp->rcv_wind_shift = 7;
    tp->rexmt_cur = 12;              // 6 s
    tp->last_rcv_time = tcp_now - 4;  // 2 s ago
    tp->srtt = 96;                   // 3 slow ticks in 1/32
    tp->rttvar = 24;                 // 1.5 slow ticks in 1/16
    tp->seg_size = 1448;
    tp->ssthresh = 65535;
    // Windows of the sender are reported in whole segments: 14580 / 1448 gives 10 and the odd 100
    // bytes are lost. The receive window below stays in bytes.
    tp->cwnd = 1448 * 10 + 100;
    tp->rcv_wnd = 32768;
    tp->snd_wnd = 1448 * 20;
    tp->snd_nxt = 0xa0000001;
    tp->rcv_nxt = 0xb0000002;
    tp->ooo_packets = 5;
    tp->zero_win_sent = 6;

    uint8_t r[236];
    memset(r, 0xee, sizeof r);
    ASSERT_EQ(getopt(so, TCP_INFO, r, sizeof r), 0);
    // Puts a number together from single bytes, lowest first, so the offsets are checked without
    // relying on a struct's layout.
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24); };
    EXPECT_EQ(r[0], TCPS_ESTABLISHED);
    EXPECT_EQ(r[2], 0x34);
    // One bit each for timestamps, SACK, window scaling and ECN, all four agreed on.
    EXPECT_EQ(r[5], 0xf);
    // Two shifts share the byte: the send shift 3 in the low half, the receive shift 7 in the high
    // half.
    EXPECT_EQ(r[6], 0x73);
    // A slow tick is 500000 microseconds, so 12 ticks make 6000000.
    EXPECT_EQ(u32(8), 6000000u);
    EXPECT_EQ(u32(16), 1448u);
    EXPECT_EQ(u32(20), 1448u);
    EXPECT_EQ(u32(36), 0x1234u);
    EXPECT_EQ(u32(52), 2000000u);
    // 96 / 32 is 3 ticks, or 1.5 seconds; the variance below is 24 / 16 = 1.5 ticks, or 0.75
    // seconds.
    EXPECT_EQ(u32(68), 1500000u);
    EXPECT_EQ(u32(72), 750000u);
    EXPECT_EQ(u32(76), 65535u);
    EXPECT_EQ(u32(80), 10u);
    EXPECT_EQ(u32(96), 32768u);
    EXPECT_EQ(u32(100), 20u);
    EXPECT_EQ(u32(108), 0xa0000001u);
    EXPECT_EQ(u32(112), 0xb0000002u);
    EXPECT_EQ(u32(120), 0x1234u);
    EXPECT_EQ(u32(124), 5u);
    EXPECT_EQ(u32(128), 6u);
    // Every other byte is zero.
    const std::vector<std::pair<size_t, size_t>> fields = {
        {0, 1}, {2, 1}, {5, 2}, {8, 4}, {16, 8}, {36, 4}, {52, 4}, {68, 16}, {96, 8}, {108, 8}, {120, 12}};
    // The pairs above are offset and length. A byte outside them that is not zero would hand stray
    // kernel memory to the user or mean a field in the wrong place.
    for (size_t i = 0; i < sizeof r; i++) {
        bool in = false;
        for (auto [at, n] : fields) in = in || (i >= at && i < at + n);
        if (!in) {
            EXPECT_EQ(r[i], 0) << "byte " << i;
        }
    }

    // Without both sides' flags nothing is claimed; a long idle time
    // saturates rather than wraps.
    tp->flags = TCPF_TS_REQUESTED | TCPF_WSCALE_RECEIVED;
    tp->last_rcv_time = tcp_now - 20000;  // 10000 s
    ASSERT_EQ(getopt(so, TCP_INFO, r, sizeof r), 0);
    EXPECT_EQ(r[5], 0);
    EXPECT_EQ(r[6], 0);
    // 10000 seconds are 10^10 microseconds, more than the 4294967295 that fit in the field.
    EXPECT_EQ(u32(52), UINT32_MAX);
}

// ---- The sysctl tree.

struct TcpSysctl : Tcp {
    static std::vector<int> tcpname(int node) { return {4, PF_INET, IPPROTO_TCP, node}; }
    static int get_int(std::vector<int> name) {
        // A value no setting here has, so a read that stores nothing does not pass unnoticed.
        int v = -12345;
        size_t len = sizeof v;
        EXPECT_EQ(old_sysctl(name.data(), static_cast<u_int>(name.size()), &v, &len, nullptr, 0, curlwp), 0);
        return v;
    }
};

TEST_F(TcpSysctl, BoundsOfTheCheckedIntegers) {
    // This node has no fixed number and must be looked up by name; the others in the table are
    // addressed by number.
    const int keepinit = node_number(PF_INET, {}, "keepinit");
    ASSERT_GT(keepinit, 0);
    // Rows come in pairs around a bound where there is one: 31 and 32, 65535 and 65536 for the
    // segment size, 10 and 11 for the initial windows.
    struct {
        int node;
        int* var;
        int value;
        int error;
    } cases[] = {
        {4, &tcp_mssdflt, 31, EINVAL},     {4, &tcp_mssdflt, -1, EINVAL},
        {4, &tcp_mssdflt, 32, 0},          {4, &tcp_mssdflt, 65535, 0},
        {4, &tcp_mssdflt, 65536, EINVAL},  {4, &tcp_mssdflt, 70000, EINVAL},
        {8, &tcp_init_win, 11, EINVAL},
        {8, &tcp_init_win, -1, EINVAL},    {8, &tcp_init_win, 10, 0},
        {26, &tcp_init_win_local, 11, EINVAL}, {26, &tcp_init_win_local, 0, 0},
        {1, &tcp_do_rfc1323, -1, EINVAL},  {1, &tcp_do_rfc1323, 0, 0},
        {11, &tcp_do_win_scale, -1, EINVAL},
        {17, &tcp_keepidle, 0, EINVAL},    {17, &tcp_keepidle, -5, EINVAL},
        {17, &tcp_keepidle, 20, 0},        {18, &tcp_keepintvl, 0, EINVAL},
        {19, &tcp_keepcnt, 0, EINVAL},     {keepinit, &tcp_keepinit, 0, EINVAL},
        {keepinit, &tcp_keepinit, 30, 0},
    };
    for (const auto& c : cases) {
        const int saved = *c.var;
        EXPECT_EQ(set_int(tcpname(c.node), c.value), c.error) << c.node << " = " << c.value;
        // A refused value must leave the variable alone, not store it first and complain
        // afterwards.
        EXPECT_EQ(*c.var, c.error == 0 ? c.value : saved) << c.node << " = " << c.value;
        EXPECT_EQ(get_int(tcpname(c.node)), *c.var);
        *c.var = saved;
    }
    // The loop restores the variables directly, which does not go through the sysctl handlers. The
    // template still holds trial values until it is rebuilt here.
    tcp_tcpcb_template();
}

TEST_F(TcpSysctl, BothTreesShareTheSettingsButNotTheVestigeSwitch) {
    EXPECT_EQ(get_int(tcpname(20)), 2) << "slowhz";
    const int mss = tcp_mssdflt;
    // Written through the IPv6 tree and read back through the IPv4 one, which shows that both
    // nodes share one variable.
    ASSERT_EQ(set_int({4, PF_INET6, IPPROTO_TCP, 4}, 1000), 0);
    EXPECT_EQ(tcp_mssdflt, 1000);
    EXPECT_EQ(get_int(tcpname(4)), 1000);
    // Restored through sysctl and not by assignment, so that the block template follows.
    ASSERT_EQ(set_int(tcpname(4), mss), 0);
    for (int pf : {PF_INET, PF_INET6}) {
        const int vtw = node_number(pf, {}, "vtw");
        ASSERT_GT(vtw, 0);
        const int en = node_number(pf, {vtw}, "enable");
        ASSERT_GT(en, 0);
        ASSERT_EQ(set_int({4, pf, IPPROTO_TCP, vtw, en}, 1), 0);
        EXPECT_EQ(tcp4_vtw_enable, pf == PF_INET ? 1 : 0) << pf;
        EXPECT_EQ(tcp6_vtw_enable, pf == PF_INET6 ? 1 : 0) << pf;
        // Both are cleared so that the next round, and later tests, start with the switches off.
        tcp4_vtw_enable = tcp6_vtw_enable = 0;
    }
}

TEST_F(TcpSysctl, NewConnectionsFollowTheTemplateInputs) {
    const int mss = tcp_mssdflt;
    ASSERT_EQ(set_int(tcpname(4), 32), 0);
    ASSERT_EQ(set_int(tcpname(1), 0), 0);
    ASSERT_EQ(set_int(tcpname(17), 20), 0);
    struct socket* so = make();
    const struct tcpcb* tp = sototcpcb(so);
    // Nothing in this test rebuilds the template, so the 32 can have come here only through the
    // sysctl handler's own rebuild.
    EXPECT_EQ(tp->seg_size, 32);
    EXPECT_EQ(tp->flags & (TCPF_WSCALE_REQUESTED | TCPF_TS_REQUESTED), 0u);
    EXPECT_EQ(tp->keep_idle, 20u);
    // The settings are global, so they are put back, again through sysctl for the template's sake.
    ASSERT_EQ(set_int(tcpname(4), mss), 0);
    ASSERT_EQ(set_int(tcpname(1), 1), 0);
    ASSERT_EQ(set_int(tcpname(17), 14400), 0);
}

TEST_F(TcpSysctl, CongestionControlIsSelectedThroughTheRegistry) {
    const int cc = node_number(PF_INET, {}, "congctl");
    ASSERT_GT(cc, 0);
    const int sel = node_number(PF_INET, {cc}, "selected");
    ASSERT_GT(sel, 0);
    std::vector<int> name = {4, PF_INET, IPPROTO_TCP, cc, sel};
    char buf[12] = {};
    size_t len = sizeof buf;
    ASSERT_EQ(old_sysctl(name.data(), 5, buf, &len, nullptr, 0, curlwp), 0);
    EXPECT_STREQ(buf, "newreno");
    char cubic[] = "cubic";
    // sizeof counts the terminating zero, which is sent along with the name.
    EXPECT_EQ(old_sysctl(name.data(), 5, nullptr, nullptr, cubic, sizeof cubic, curlwp), 0);
    EXPECT_STREQ(tcp_congctl_global_name, "cubic");
    char bogus[] = "vegas";
    // The registry does not know this name. Which error comes back is left open; what counts is
    // that the selection stays at cubic.
    EXPECT_NE(old_sysctl(name.data(), 5, nullptr, nullptr, bogus, sizeof bogus, curlwp), 0);
    EXPECT_STREQ(tcp_congctl_global_name, "cubic");
    char newreno[] = "newreno";
    EXPECT_EQ(old_sysctl(name.data(), 5, nullptr, nullptr, newreno, sizeof newreno, curlwp), 0);
    EXPECT_STREQ(tcp_congctl_global_name, "newreno");
    // The inet6 tree shows the same selection.
    const int cc6 = node_number(PF_INET6, {}, "congctl");
    ASSERT_GT(cc6, 0);
}

TEST_F(TcpSysctl, ConnectionListCarriesTheBlockStateAndFlags) {
    struct socket* so = established();
    struct tcpcb* tp = sototcpcb(so);
    tp->flags |= TCPF_NO_DELAY;
    const int pl = node_number(PF_INET, {}, "pcblist");
    ASSERT_GT(pl, 0);
    std::vector<struct kinfo_pcb> recs(16);
    size_t len = recs.size() * sizeof(struct kinfo_pcb);
    // After the node's number come a selector and its argument, both 0, then the size of a record
    // and how many fit in the buffer.
    int name[8] = {4, PF_INET, IPPROTO_TCP, pl, 0, 0, static_cast<int>(sizeof(struct kinfo_pcb)), 16};
    ASSERT_EQ(old_sysctl(name, 8, recs.data(), &len, nullptr, 0, curlwp), 0);
    bool found = false;
    for (size_t i = 0; i < len / sizeof(struct kinfo_pcb); i++) {
        // Other sockets may be listed too, so the record is picked by the address of its socket.
        if (recs[i].ki_sockaddr != reinterpret_cast<uintptr_t>(so)) continue;
        found = true;
        EXPECT_EQ(recs[i].ki_tstate, static_cast<uint32_t>(TCPS_ESTABLISHED));
        EXPECT_EQ(recs[i].ki_tflags, tp->flags);
    }
    EXPECT_TRUE(found);
}

// ---- ident and drop.

struct TcpIdent : TcpSysctl {
    // The 256-byte request: foreign slot, local slot.
    struct request {
        // Two slots of 128 bytes, each starting with a sockaddr. Zeroed, so that unused bytes do
        // not vary and whole requests can be compared.
        uint8_t b[256] = {};
    };
    static request v4(struct inpcb* inp) {
        request r;
        struct sockaddr_in f = {}, l = {};
        // Address and port are taken from the pcb as they are, already in network order.
        sockaddr_in_init(&f, &inpcb_faddr(inp), inp->foreign_port);
        sockaddr_in_init(&l, &inpcb_laddr(inp), inp->local_port);
        memcpy(r.b, &f, sizeof f);
        memcpy(r.b + 128, &l, sizeof l);
        return r;
    }
    // The same pair as IPv4-mapped IPv6 addresses.
    static request mapped(struct inpcb* inp) {
        request r;
        const struct in_addr a[2] = {inpcb_faddr(inp), inpcb_laddr(inp)};
        const uint16_t p[2] = {inp->foreign_port, inp->local_port};
        for (int i = 0; i < 2; i++) {
            // A slot laid out as a sockaddr_in6: length 28, family, port at 2, address from 8 to
            // 23. Two bytes of 0xff at 18 and the IPv4 address at 20 make ::ffff:a.b.c.d.
            uint8_t* s = r.b + 128 * i;
            s[0] = 28;
            s[1] = AF_INET6;
            memcpy(s + 2, &p[i], 2);
            s[18] = s[19] = 0xff;
            memcpy(s + 20, &a[i], 4);
        }
        return r;
    }
    // The request travels as the new value of the node. ov and olen exist for the test that
    // wrongly asks for an old value as well.
    static int drop(int pf, const void* nv, size_t nlen, void* ov = nullptr, size_t* olen = nullptr) {
        int name[4] = {4, pf, IPPROTO_TCP, 33};
        return old_sysctl(name, 4, ov, olen, const_cast<void*>(nv), nlen, curlwp);
    }
};

TEST_F(TcpIdent, DropRefusesMalformedRequests) {
    struct socket* so = established();
    request good = v4(sotoinpcb(so));
    request fam = good;
    // Byte 1 is the family, and just the foreign slot is changed; one bad slot is enough for a
    // refusal.
    fam.b[1] = AF_INET6;
    request len8 = good;
    len8.b[0] = 8;
    len8.b[128] = 8;
    request onemapped = mapped(sotoinpcb(so));
    // Turns the local address into ::1 while the foreign one stays IPv4-mapped. Such a mixed pair
    // names no possible connection.
    memset(onemapped.b + 128 + 8, 0, 16);
    onemapped.b[128 + 8 + 15] = 1;
    uint8_t old[4];
    size_t oldlen = sizeof old;
    size_t zero = 0;
    EXPECT_EQ(drop(PF_INET, &good, sizeof good, old, &oldlen), EINVAL);
    EXPECT_EQ(drop(PF_INET, nullptr, 0, nullptr, &zero), EPERM);
    // Too short gives ENOMEM and too long, below, EINVAL; both are refused before a connection is
    // looked for.
    EXPECT_EQ(drop(PF_INET, &good, 100), ENOMEM);
    uint8_t big[300] = {};
    memcpy(big, &good, sizeof good);
    EXPECT_EQ(drop(PF_INET, big, sizeof big), EINVAL);
    EXPECT_EQ(drop(PF_INET, &fam, sizeof fam), EINVAL);
    EXPECT_EQ(drop(PF_INET, &len8, sizeof len8), EINVAL);
    EXPECT_EQ(drop(PF_INET6, &good, sizeof good), EINVAL) << "slots of the wrong family";
    EXPECT_EQ(drop(PF_INET6, &onemapped, sizeof onemapped), EINVAL);
    EXPECT_TRUE(drops.empty());
    EXPECT_EQ(sototcpcb(so)->state, TCPS_ESTABLISHED);
}

TEST_F(TcpIdent, DropOfAKnownConnectionAbortsIt) {
    struct socket* a = established(9);
    struct socket* b = established(13);
    struct tcpcb* ta = sototcpcb(a);
    struct tcpcb* tb = sototcpcb(b);
    // The requests are built first, because dropping frees the pcbs they are read from.
    request ra = v4(sotoinpcb(a));
    request rb = mapped(sotoinpcb(b));
    ASSERT_EQ(drop(PF_INET, &ra, sizeof ra), 0);
    ASSERT_EQ(drop(PF_INET6, &rb, sizeof rb), 0) << "both IPv4-mapped: the IPv4 connection";
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[0].tp, ta);
    EXPECT_EQ(drops[0].error, ECONNABORTED);
    EXPECT_EQ(drops[1].tp, tb);
    // The socket survives its pcb, so the owner can still collect the error.
    EXPECT_EQ(a->so_error, ECONNABORTED);
    EXPECT_EQ(a->so_pcb, nullptr);
    // Gone now: a second drop finds nothing.
    EXPECT_EQ(drop(PF_INET, &ra, sizeof ra), ESRCH);
    // Nor does a pair of IPv6 addresses nobody has.
    request r6 = rb;
    // Clearing the 0xff bytes and setting the first byte to 0x20 makes both addresses ordinary
    // IPv6 ones, so the lookup leaves the IPv4 connections aside.
    r6.b[8 + 10] = r6.b[8 + 11] = 0;
    r6.b[128 + 8 + 10] = r6.b[128 + 8 + 11] = 0;
    r6.b[8] = r6.b[128 + 8] = 0x20;
    EXPECT_EQ(drop(PF_INET6, &r6, sizeof r6), ESRCH);
}

TEST_F(TcpIdent, ArbitraryRequestsAreAnsweredWithoutHarm) {
    struct socket* so = established();
    const request good = v4(sotoinpcb(so));
    uint32_t seed = 12345;
    // A small generator with a fixed seed, so a failure comes back in the same round on each run.
    // The high half is used, giving 0 to 65535.
    auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    for (int i = 0; i < 3000; i++) {
        request r = good;
        // A few bytes of the two slots' heads changed, lengths and
        // families included.
        for (int k = rnd() % 4; k >= 0; k--) {
            // Picks a slot and one of its first 28 bytes, the length of a sockaddr_in6. Between
            // one and four bytes are written per request.
            const size_t at = (rnd() % 2) * 128 + rnd() % 28;
            r.b[at] = static_cast<uint8_t>(rnd());
        }
        // A random byte may equal the one it replaces. Such a request is still the good one and
        // has to succeed on the IPv4 tree.
        const bool same = memcmp(&r, &good, sizeof r) == 0;
        const int pf = rnd() % 2 ? PF_INET : PF_INET6;
        uint32_t uid;
        size_t len = sizeof uid;
        int name[4] = {4, pf, IPPROTO_TCP, 27};
        const int e = old_sysctl(name, 4, &uid, &len, &r, sizeof r, curlwp);
        EXPECT_TRUE(e == 0 || e == EINVAL || e == ESRCH || e == EPROTONOSUPPORT) << e;
        if (same && pf == PF_INET) { EXPECT_EQ(e, 0); }
    }
    EXPECT_TRUE(drops.empty()) << "ident never drops";
    EXPECT_EQ(sototcpcb(so)->state, TCPS_ESTABLISHED);
}

TEST_F(TcpIdent, DropLeavesListenersAlone) {
    struct socket* so = make();
    ASSERT_EQ(solisten(so, 5, curlwp), 0);
    struct inpcb* inp = sotoinpcb(so);
    request r;
    struct sockaddr_in f = {}, l = {};
    // The listener's own pair, no foreign end and its local port. A lookup that also considered
    // listening sockets would find it.
    const struct in_addr any = {0};
    sockaddr_in_init(&f, &any, 0);
    sockaddr_in_init(&l, &any, inp->local_port);
    memcpy(r.b, &f, sizeof f);
    memcpy(r.b + 128, &l, sizeof l);
    EXPECT_EQ(drop(PF_INET, &r, sizeof r), ESRCH);
    EXPECT_TRUE(drops.empty());
}

TEST_F(TcpIdent, IdentReportsTheOwnersUserId) {
    struct socket* so;
    {
        // The socket takes its owner from the credentials in force when it is made. Root is back
        // after the scope, so the answer cannot be the caller's own id.
        kauth_test::acting_as user(kauth_test::kUser);
        so = established();
    }
    struct inpcb* inp = sotoinpcb(so);
    // The short form puts the connection in the name itself: foreign address and port, then local
    // address and port, in network order.
    int name[8] = {4, PF_INET, IPPROTO_TCP, 27, static_cast<int>(inpcb_faddr(inp).s_addr), inp->foreign_port,
                   static_cast<int>(inpcb_laddr(inp).s_addr), inp->local_port};
    uint32_t uid = 0xffffffff;
    size_t len = sizeof uid;
    ASSERT_EQ(old_sysctl(name, 8, &uid, &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(uid, kauth_test::kUser);
    EXPECT_EQ(len, 4u);
    // The pattern shows which bytes were written: with room for 2, the first half of the id
    // arrives and the rest keeps 0xaa.
    uint8_t two[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    len = 2;
    // (old_sysctl would turn the longer length into ENOMEM.)
    ASSERT_EQ(sysctl_dispatch(name, 8, two, &len, nullptr, 0, name, curlwp, nullptr), 0);
    EXPECT_EQ(len, 4u) << "the full length is reported";
    EXPECT_EQ(memcmp(two, &uid, 2), 0);
    EXPECT_EQ(two[2], 0xaa) << "only the 2 bytes asked for are written";
    // The IPv6 tree takes only the 256-byte form.
    name[1] = PF_INET6;
    len = sizeof uid;
    EXPECT_EQ(old_sysctl(name, 8, &uid, &len, nullptr, 0, curlwp), EPROTONOSUPPORT);
}

}  // namespace
