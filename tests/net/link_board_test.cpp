// A real Ethernet interface on the board for the host's peers
// (tests/net/link_check.py): the machine configured as main's step does it,
// so the emulator's NIC attaches with its PHY, the interface brought up,
// then tests/user/link_frames.c run on it with the commands of the boot
// option "lfcmd" (commas between words), tests/user/bpf_capture.c's
// records over it with "lfcap", tests/user/inet_peer.c's IPv4 sockets
// with "incmd", tests/user/tcp_peer.c's TCP sockets with "tpcmd", or
// tests/user/atalk_peer.c's AppleTalk with "atcmd", or tests/user/vlan_fixture.c's
// VLAN interfaces with "vlcmd".  Nothing runs without the boot word
// "link_board"; "lfif" names the interface (default tlp0; an etest
// interface is made).  An option's name matches any longer name it
// begins, so no name here begins another.

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "dev/ata/wdvar.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_vlanvar.h"
#include "net/if_gif.h"
#include "net/if_stf.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/socket_setup.h"
#include "netinet/if_inarp.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/iostat.h"
#include "sys/ktest.h"
#include "sys/buf.h"
#include "sys/clock.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/workqueue.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "ufs/tests/ffs_board_support.h"
#include "uvm/uvm_readahead.h"

#include "kern/kern_rnd_internal.h"

extern "C" const char user_link_frames_elf[];
extern "C" const char user_link_frames_elf_end[];
extern "C" const char user_inet_peer_elf[];
extern "C" const char user_inet_peer_elf_end[];
extern "C" const char user_vlan_fixture_elf[];
extern "C" const char user_vlan_fixture_elf_end[];
extern "C" const char user_tcp_peer_elf[];
extern "C" const char user_tcp_peer_elf_end[];
extern "C" const char user_atalk_peer_elf[];
extern "C" const char user_atalk_peer_elf_end[];
extern "C" const char user_nfs_mount_elf[];
extern "C" const char user_nfs_mount_elf_end[];
extern "C" const char user_nfs_exports_elf[];
extern "C" const char user_nfs_exports_elf_end[];
extern "C" const char user_nfs_serve_elf[];
extern "C" const char user_nfs_serve_elf_end[];
extern "C" const char user_bpf_capture_elf[];
extern "C" const char user_bpf_capture_elf_end[];
void if_etest_attach(void);
extern "C" void sysctl_kern_setup(struct sysctllog** clog);

namespace {

struct user_rows_image {
    const char* name;
    const char* start;
    const char* end;
};

}  // namespace

extern "C" const struct user_rows_image user_rows_images[];
extern "C" const unsigned user_rows_count;

namespace {

bool configured;
char ifname[16] = "tlp0";

// debug.lfstarve (number 7011, as link_frames.c names it): writing MS takes every mbuf cluster there is to be had,
// holds them for MS milliseconds while frames keep arriving, and gives
// them back (tests/user/link_frames.c's "starve"); the console line says
// how many were held and what the interface counted meanwhile.
constexpr int kLfstarveNode = 7011;
int lfstarve_ms;
int sysctl_lfstarve(SYSCTLFN_ARGS) {
    struct sysctlnode node = *rnode;
    int ms = 0;
    node.sysctl_data = &ms;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (ms <= 0 || ms > 60000) return EINVAL;
    struct ifnet* ifp = ifunit(ifname);
    const uint64_t in0 = ifp != nullptr ? ifp->if_ipackets : 0, err0 = ifp != nullptr ? ifp->if_ierrors : 0;
    struct mbuf* held = nullptr;
    int n = 0;
    for (;;) {
        struct mbuf* m = m_get(MBUF_NOWAIT, MT_DATA);
        if (m == nullptr) break;
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            break;
        }
        m->m_next = held;
        held = m;
        n++;
    }
    (void)kpause("lfstarve", false, mstohz(ms), nullptr);
    const uint64_t in1 = ifp != nullptr ? ifp->if_ipackets : 0, err1 = ifp != nullptr ? ifp->if_ierrors : 0;
    m_freem(held);
    printf("link_board: %d clusters held for %d ms, %llu in and %llu input errors meanwhile\n", n, ms,
           static_cast<unsigned long long>(in1 - in0), static_cast<unsigned long long>(err1 - err0));
    return n > 0 ? 0 : ENOBUFS;
}

// The machine configured once, with IRQs open, as main's step does it;
// the networking below it set up first, as start-up has it by then.
struct ifnet* configure_once() {
    if (!configured) {
        configured = true;
        (void)ktest_boot_string("lfif", ifname, sizeof ifname);
        ktest_cpu::fixture f;
        prop_test_init();
        if (rnd_process == nullptr) rnd_init_softint();
        socket_test_setup();
        bpf_ready();
        (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_INT, "lfstarve",
                             "Take every mbuf cluster away for this many ms", sysctl_lfstarve, 0, &lfstarve_ms,
                             sizeof lfstarve_ms, 5, kLfstarveNode, SYSCTL_PATH_END);
        config_init();
        SetCPSR(I32_bit, 0);
        if (strncmp(ifname, "udav", 4) == 0 || strncmp(ifname, "url", 3) == 0 || strncmp(ifname, "axe", 3) == 0 ||
            strncmp(ifname, "aue", 3) == 0 || strncmp(ifname, "cue", 3) == 0 || strncmp(ifname, "kue", 3) == 0) {
            // A USB adapter: the host controller's bring-up sleeps, and the
            // bus attaches from a thread; the interface is there once the
            // first exploration is done.
            ktest_clock::running_clock clock;
            cpu_configure();
            config_create_interruptthreads();
            for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("lfcfg", false, 1, nullptr);
        } else {
            cpu_configure();
        }
        // The test image's own interface, with no wire: the program's
        // frames fed back to its readers.
        if (ifunit(ifname) == nullptr && strncmp(ifname, "etest", 5) == 0) {
            if_etest_attach();
            (void)if_clone_create(ifname);
        }
        // The tunnels' cloners, as the pseudo-devices' start-up step would
        // register them (tests/net/tunnel_check.py).
        int unit;
        if (if_clone_lookup("gif0", &unit) == nullptr) gifattach(1);
        if (if_clone_lookup("stf0", &unit) == nullptr) stfattach(1);
    }
    return ifunit(ifname);
}

// What the configuration left to threads (the channels' probes) done: the
// clock must run for it.
void wait_configured() {
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("lfcfg", false, 1, nullptr);
}

// Runs a program on the interface, up, with the capture node at
// /linkpeer/bpf.
void run_on_interface(struct ifnet* ifp, const char* elf, size_t size, const char* const* argv) {
    {
        // The launcher runs the clock for the program; until then, for
        // the configuration's threads and the interface's start, here.
        ktest_clock::running_clock clock;
        wait_configured();
        KT_EXPECT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)), 0);
    }
    KT_EXPECT_TRUE((ifp->if_flags & IFF_RUNNING) != 0);
    struct vnode* const saved = user_scratch_enter("/linkpeer");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_EXPECT_EQ(bpf_make_node("/linkpeer/bpf", 0600), 0);
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(elf, size, argv, envp, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(do_sys_unlink("/linkpeer/bpf", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

}  // namespace

KTEST_AT(link_board, frames_through_the_capture_device, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("lfcmd", commands, sizeof commands)) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    // The program splits the commands at the commas.
    const char* const argv[] = {"link_frames", "/linkpeer/bpf", ifname, commands, nullptr};
    run_on_interface(ifp, user_link_frames_elf, static_cast<size_t>(user_link_frames_elf_end - user_link_frames_elf),
                     argv);
    printf("link_board: %s %s up, %llu in, %llu out, %llu input errors, %llu output errors, %llu collisions\n",
           ifname, (ifp->if_flags & IFF_UP) ? "still" : "not", static_cast<unsigned long long>(ifp->if_ipackets),
           static_cast<unsigned long long>(ifp->if_opackets), static_cast<unsigned long long>(ifp->if_ierrors),
           static_cast<unsigned long long>(ifp->if_oerrors), static_cast<unsigned long long>(ifp->if_collisions));
}

// The capture device's test programs over the real interface: the
// writer's frames go out on the wire as well as to the readers.
KTEST_AT(link_board, capture_programs_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board") || !ktest_boot_word("lfcap")) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    static const char* const argv[] = {"bpf_capture", "/linkpeer/bpf", ifname, nullptr};
    run_on_interface(ifp, user_bpf_capture_elf, static_cast<size_t>(user_bpf_capture_elf_end - user_bpf_capture_elf),
                     argv);
}

// IPv4 over the interface: tests/user/inet_peer.c with the commands of
// "incmd" (commas between words), for Linux's tools on the far side.
KTEST_AT(link_board, inet_sockets_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("incmd", commands, sizeof commands)) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    // The routes of the node's own IPv6 addresses go through lo0: it is up
    // before the interface, as a booted system's first configuration has it.
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    const char* const argv[] = {"inet_peer", ifname, commands, nullptr};
    run_on_interface(ifp, user_inet_peer_elf, static_cast<size_t>(user_inet_peer_elf_end - user_inet_peer_elf), argv);
}

// VLAN interfaces on the interface: tests/user/vlan_fixture.c with the
// commands of "vlcmd" (commas between words), for tests/net/l2relay.py on
// the far side.  The cloner is registered here: the tests run before
// start-up's pseudo-devices.
KTEST_AT(link_board, vlans_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("vlcmd", commands, sizeof commands)) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    int unit = 0;
    if (if_clone_lookup("vlan0", &unit) == nullptr) vlanattach(1);
    const char* const argv[] = {"vlan_fixture", ifname, commands, nullptr};
    run_on_interface(ifp, user_vlan_fixture_elf, static_cast<size_t>(user_vlan_fixture_elf_end - user_vlan_fixture_elf),
                     argv);
}

// TCP over the interface: tests/user/tcp_peer.c with the commands of
// "tpcmd" (commas between words), for Linux's TCP on the far side.
KTEST_AT(link_board, tcp_sockets_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("tpcmd", commands, sizeof commands)) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    const char* const argv[] = {"tcp_peer", ifname, commands, nullptr};
    run_on_interface(ifp, user_tcp_peer_elf, static_cast<size_t>(user_tcp_peer_elf_end - user_tcp_peer_elf), argv);
}

// What start-up makes after the root point and the test image does not,
// which a network file system's data goes through: the buffer cache with
// its completion soft interrupt, the read-ahead contexts and the queue
// asynchronous page writes complete on; the "vfs" sysctl node the
// client's nodes hang from, and the kern nodes (the client's messages go
// to the kernel log only, which the guest reads as kern.msgbuf).
static void file_data_layers_up() {
    static bool up;
    if (up) return;
    up = true;
    sysctl_basenode_init();
    sysctl_kern_setup(nullptr);
    if (!msgbufenabled) {
        alignas(8) static char log_area[16384];
        initmsgbuf(log_area, sizeof log_area);
    }
    bufinit();
    bufinit2();
    uvm_ra_init();
    if (uvm.aiodone_queue == nullptr) {
        struct workqueue* wq = nullptr;
        if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE) != 0)
            panic("link_board: no aiodoned queue");
        uvm.aiodone_queue = wq;
    }
}

// The NFS client's event poller ("nfskqpoll") runs while some vnode is
// watched; after the last watch ends it is gone within a poll interval.
static int nfskqpoll_threads() NO_THREAD_SAFETY_ANALYSIS {
    int n = 0;
    mutex_enter(proc_lock);
    for (struct lwp* l = alllwp_head; l != nullptr; l = l->l_list.le_next)
        if (l->l_name != nullptr && strcmp(l->l_name, "nfskqpoll") == 0) n++;
    mutex_exit(proc_lock);
    return n;
}

// The NFS client over the interface: tests/user/nfs_mount.c with the
// commands of "nfcmd" (commas between words), against the host's NFS
// servers; the file-system rows programs it runs on the mount are written
// to /bin first.
KTEST_AT(link_board, nfs_client_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("nfcmd", commands, sizeof commands)) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    file_data_layers_up();
    // "nfclock": the time from the board's clock chip, as a boot sets it;
    // the test image's time starts near 0, and the client's attribute
    // time-out counts a file's age by it.
    if (ktest_boot_word("nfclock")) inittodr(0);
    const int error = do_sys_mkdir("/bin", 0755, UIO_SYSSPACE);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
    for (unsigned i = 0; i < user_rows_count; i++) {
        const user_rows_image& im = user_rows_images[i];
        if (strcmp(im.name, "fs1") != 0 && strcmp(im.name, "fs2") != 0) continue;
        char path[32];
        snprintf(path, sizeof path, "/bin/rows-%s", im.name);
        KT_ASSERT_EQ(user_write_program(path, im.start, im.end), 0);
    }
    const char* const argv[] = {"nfs_mount", ifname, commands, nullptr};
    run_on_interface(ifp, user_nfs_mount_elf, static_cast<size_t>(user_nfs_mount_elf_end - user_nfs_mount_elf), argv);
    // The launcher's clock stopped with the program: without one the
    // pauses never end and the poller never sees its last watch gone.
    ktest_clock::running_clock clock;
    int left = nfskqpoll_threads();
    for (int i = 0; i < 50 && left != 0; i++) {
        (void)kpause("nfskqend", false, hz / 10, nullptr);
        left = nfskqpoll_threads();
    }
    printf("link_board: nfskqpoll threads left %d\n", left);
    KT_EXPECT_EQ(left, 0);
}

// With "nsffs", the disk on the first IDE channel as the block node /wd0d
// and the fast file system's operations, for the server to export: the
// disk's start-up steps before the machine is configured, once the drive
// answers after it.
static bool disk_for_ffs() {
    iostat_init();
    dkwedge_init();
    lwpinit_specificdata();
    fstrans_init();
    struct ifnet* ifp = configure_once();
    if (ifp == nullptr) return false;
    {
        ktest_clock::running_clock clock;
        for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("nsdisk", false, 1, nullptr);
    }
    device_t d = device_find_by_xname("wd0");
    if (d == nullptr || static_cast<struct wd_softc*>(device_private(d))->sc_capacity == 0) return false;
    if (ffs_board::load_ffs() != 0) return false;
    return ffs_board::make_node_error("wd0d", VBLK, wd_makedev(16, 0, RAW_PART)) == 0;
}

// The NFS server over the interface: tests/user/nfs_exports.c with the
// commands of "nscmd" (commas between words) exports file systems, serves
// MOUNT and the port mapper and starts tests/user/nfs_serve.c (written to
// /bin) for the host's NFS clients; the board's own client
// (tests/user/nfs_mount.c, in /bin too) mounts the server over lo0.
KTEST_AT(link_board, nfs_server_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("nscmd", commands, sizeof commands)) return;
    if (ktest_boot_word("nsffs")) KT_ASSERT_TRUE(disk_for_ffs());
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    file_data_layers_up();
    const int error = do_sys_mkdir("/bin", 0755, UIO_SYSSPACE);
    KT_ASSERT_TRUE(error == 0 || error == EEXIST);
    KT_ASSERT_EQ(user_write_program("/bin/nfs_serve", user_nfs_serve_elf, user_nfs_serve_elf_end), 0);
    KT_ASSERT_EQ(user_write_program("/bin/nfs_mount", user_nfs_mount_elf, user_nfs_mount_elf_end), 0);
    const char* const argv[] = {"nfs_exports", ifname, commands, nullptr};
    run_on_interface(ifp, user_nfs_exports_elf, static_cast<size_t>(user_nfs_exports_elf_end - user_nfs_exports_elf),
                     argv);
}

// Reverse ARP on the interface, up: the address a server on the wire
// gives the board's station address, for tests/net/inet_route_check.py;
// with "rarpnone" no server knows it.
KTEST_AT(link_board, reverse_arp_on_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board") || !ktest_boot_word("inrarp")) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    ktest_clock::running_clock clock;
    wait_configured();
    KT_EXPECT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)), 0);
    uint32_t serv = 0, clnt = 0;
    const int rc = revarpwhoarewe(ifp, &serv, &clnt);
    const auto* s = reinterpret_cast<const uint8_t*>(&serv);
    const auto* c = reinterpret_cast<const uint8_t*>(&clnt);
    printf("inrarp %d %u.%u.%u.%u %u.%u.%u.%u\n", rc, s[0], s[1], s[2], s[3], c[0], c[1], c[2], c[3]);
    KT_EXPECT_EQ(rc, ktest_boot_word("rarpnone") ? ENETUNREACH : 0);
}

// AppleTalk over the interface: tests/user/atalk_peer.c with the commands
// of "atcmd" (commas between words), for the host's fixture on the far side.
KTEST_AT(link_board, atalk_sockets_over_the_interface, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("link_board")) return;
    static char commands[256];
    if (!ktest_boot_string("atcmd", commands, sizeof commands)) return;
    struct ifnet* ifp = configure_once();
    KT_ASSERT_TRUE(ifp != nullptr);
    const char* const argv[] = {"atalk_peer", ifname, commands, nullptr};
    run_on_interface(ifp, user_atalk_peer_elf, static_cast<size_t>(user_atalk_peer_elf_end - user_atalk_peer_elf),
                     argv);
}
