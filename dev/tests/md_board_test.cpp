// The memory disk on the board: kernel-memory units through the entry
// points (label, end of medium, the configuration rules, the memory given
// back with the unit), and user-memory units served by a program
// (tests/user/md_serve.c) while another process uses /dev/rmd0d.

#include <machine/param.h>

#include "dev/mdvar.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/once.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vfs/tests/ramdev.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

extern "C" const char user_md_serve_elf[];
extern "C" const char user_md_serve_elf_end[];

namespace {

constexpr uint32_t kMdMajor = 18;
constexpr int kRw = FREAD | FWRITE;

dev_t md_dev(uint32_t unit, uint32_t part) { return disk_makedev(kMdMajor, unit, part); }
dev_t md_raw(uint32_t unit) { return md_dev(unit, RAW_PART); }

// The tests run before start-up's own steps: the device tree and the
// driver come up here once.
void md_up() {
    static bool up;
    if (up) return;
    up = true;
    sysctl_basenode_init();
    // The buffers come from the buffer-cache tests' RAM device's set-up.
    ramdev::close(ramdev::open());
    prop_test_init();
    iostat_init();
    config_init();
    mdattach(1);
    // Raw I/O's windows, which the machine's start-up makes; and physio's
    // completion thread, made by its first caller, which must not be one
    // of the programs.
    if (phys_map == nullptr) {
        vaddr_t minaddr = 0, maxaddr = 0;
        phys_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, 64 * PAGE_SIZE, 0, false, nullptr);
    }
    once_init();
    struct uio uio = {};
    (void)physio(mdstrategy, nullptr, NODEV, 0, minphys, &uio);
}

struct md_softc* unit_of(uint32_t unit) {
    return static_cast<struct md_softc*>(device_lookup_private(&md_cd, static_cast<int>(unit)));
}

// Root passes the privilege check: the test image has no superuser model.
class root_privilege {
public:
    root_privilege() : li_(kauth_listen_scope(KAUTH_SCOPE_GENERIC, kauth_test::root_cb, nullptr)) {}
    ~root_privilege() { kauth_unlisten_scope(li_); }
    root_privilege(const root_privilege&) = delete;
    root_privilege& operator=(const root_privilege&) = delete;

private:
    kauth_listener_t li_;
};

int set_conf(dev_t dev, void* addr, size_t size, int type, int flag = kRw) {
    struct md_conf c = {addr, size, type};
    return mdioctl(dev, MD_SETCONF, &c, flag, curlwp);
}

struct md_conf get_conf(dev_t dev) {
    struct md_conf c;
    memset(&c, 0xa5, sizeof c);
    if (mdioctl(dev, MD_GETCONF, &c, FREAD, curlwp) != 0) c.md_type = -1;
    return c;
}

struct buf* new_buf(dev_t dev, int64_t blkno, void* data, int bcount, bool read) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = dev;
    bp->b_blkno = bp->b_rawblkno = blkno;
    bp->b_bcount = bcount;
    bp->b_resid = -1;
    bp->b_data = data;
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    return bp;
}

// One transfer through the strategy routine: its error and residual.
int io(dev_t dev, int64_t blkno, void* data, int bcount, bool read, int* resid) {
    struct buf* bp = new_buf(dev, blkno, data, bcount, read);
    mdstrategy(bp);
    const int error = biowait(bp);
    *resid = bp->b_resid;
    putiobuf(bp);
    return error;
}

// A unit of size bytes of kernel memory, open through its raw partition.
int make_kmem_unit(uint32_t unit, size_t size) {
    int error = mdopen(md_raw(unit), kRw, S_IFCHR, curlwp);
    if (error == 0) error = set_conf(md_raw(unit), nullptr, size, MD_KMEM_ALLOCATED);
    return error;
}

// Closes what is open of a configured unit (the unit stays) and detaches
// it by force, as only shutdown does.
int remove_unit(uint32_t unit, int open_parts_mask) {
    int error = 0;
    for (uint32_t p = 0; p < MAXPARTITIONS; p++)
        if (open_parts_mask & (1 << p)) {
            const int e = mdclose(md_dev(unit, p), kRw, S_IFCHR, curlwp);
            if (e != 0 && e != EBUSY) error = e;
        }
    struct md_softc* sc = unit_of(unit);
    if (sc == nullptr) return error != 0 ? error : ENXIO;
    struct cfdata* cf = device_cfdata(sc->sc_dev);
    const int derror = config_detach(sc->sc_dev, CFDETACH_FORCE | CFDETACH_QUIET);
    if (derror == 0) kmem_free(cf, sizeof *cf);
    return error != 0 ? error : derror;
}

unsigned char pattern(unsigned i, unsigned seed) { return static_cast<unsigned char>(i * 13 + seed + (i >> 9)); }

}  // namespace

// The made-up geometry: below 2048 sectors one sector per cylinder, from
// there 32 x 64 with whole megabytes of cylinders.
KTEST_AT(md, label_geometry_follows_the_size, KTEST_POINT_ROOT) {
    md_up();
    kauth_test::acting_as root(kauth_test::kRoot);
    root_privilege priv;
    struct {
        size_t size;
        uint32_t sectors, spt, tpc, cyls, spc;
    } const cases[] = {
        {1048576, 2048, 32, 64, 1, 2048},
        {1048576 - 512, 2047, 1, 1, 2047, 1},
        {3 * 1048576 + 512, 6145, 32, 64, 3, 2048},
        {2 * 1048576 - 512, 4095, 32, 64, 1, 2048},
        {512, 1, 1, 1, 1, 1},
        {1000, 1, 1, 1, 1, 1},  // a partial sector is not counted
    };
    for (const auto& c : cases) {
        KT_ASSERT_EQ(make_kmem_unit(1, c.size), 0);
        struct disklabel lp;
        memset(&lp, 0xee, sizeof lp);
        KT_EXPECT_EQ(mdioctl(md_raw(1), DIOCGDINFO, &lp, FREAD, curlwp), 0);
        KT_EXPECT_EQ(lp.d_sectors_per_unit, c.sectors);
        KT_EXPECT_EQ(lp.d_sectors_per_track, c.spt);
        KT_EXPECT_EQ(lp.d_tracks_per_cylinder, c.tpc);
        KT_EXPECT_EQ(lp.d_cylinders, c.cyls);
        KT_EXPECT_EQ(lp.d_sectors_per_cylinder, c.spc);
        KT_EXPECT_EQ(lp.d_sector_size, 512u);
        KT_EXPECT_EQ(lp.d_partition_count, 3);
        KT_EXPECT_EQ(lp.d_partitions[0].p_size, c.sectors);
        KT_EXPECT_EQ(lp.d_partitions[0].p_offset, 0u);
        KT_EXPECT_EQ(lp.d_partitions[0].p_fs_type, FS_BSDFFS);
        KT_EXPECT_EQ(lp.d_partitions[1].p_size, 0u);
        KT_EXPECT_EQ(lp.d_partitions[RAW_PART].p_size, c.sectors);
        KT_EXPECT_EQ(lp.d_partitions[RAW_PART].p_fs_type, FS_UNUSED);
        KT_EXPECT_EQ(lp.d_magic, DISKMAGIC);
        KT_EXPECT_EQ(lp.d_magic2, DISKMAGIC);
        KT_EXPECT_EQ(lp.d_rpm, 3600);
        KT_EXPECT_EQ(lp.d_interleave, 1);
        KT_EXPECT_EQ(lp.d_flags, 0u);
        KT_EXPECT_EQ(strncmp(lp.d_type_name, "md", sizeof lp.d_type_name), 0);
        KT_EXPECT_EQ(strncmp(lp.d_pack_name, "fictitious", sizeof lp.d_pack_name), 0);
        KT_EXPECT_EQ(dkcksum(&lp), 0);  // the checksum word cancels the rest
        KT_EXPECT_EQ(mdsize(md_raw(1)), static_cast<int>(c.sectors));
        struct partinfo pi = {};
        KT_EXPECT_EQ(mdioctl(md_raw(1), DIOC_PARTINFO, &pi, FREAD, curlwp), 0);
        KT_EXPECT_TRUE(pi.disklab == unit_of(1)->sc_dkdev.dk_label);
        KT_EXPECT_TRUE(pi.part == &unit_of(1)->sc_dkdev.dk_label->d_partitions[RAW_PART]);
        KT_ASSERT_EQ(remove_unit(1, 1 << RAW_PART), 0);
    }
}

// Reads at the end see the end of the medium, writes there fail, and a
// transfer across it is cut; what is written lands in the unit's memory.
KTEST_AT(md, transfers_stop_at_the_end_of_the_medium, KTEST_POINT_ROOT) {
    md_up();
    kauth_test::acting_as root(kauth_test::kRoot);
    root_privilege priv;
    constexpr size_t kSize = 8 * 512 + 100;
    KT_ASSERT_EQ(make_kmem_unit(2, kSize), 0);
    const dev_t dev = md_raw(2);
    auto* mem = static_cast<unsigned char*>(unit_of(2)->sc_md.md_addr);
    KT_ASSERT_TRUE(mem != nullptr);
    KT_EXPECT_EQ(mem[0], 0);  // zero-filled
    KT_EXPECT_EQ(mem[kSize - 1], 0);

    static unsigned char out[2048], in[2048];
    for (unsigned i = 0; i < sizeof out; i++) out[i] = pattern(i, 5);
    int resid = -1;
    KT_EXPECT_EQ(io(dev, 1, out, 2048, false, &resid), 0);
    KT_EXPECT_EQ(resid, 0);
    KT_EXPECT_EQ(memcmp(mem + 512, out, 2048), 0);
    KT_EXPECT_EQ(mem[511], 0);
    KT_EXPECT_EQ(mem[512 + 2048], 0);
    KT_EXPECT_EQ(io(dev, 1, in, 2048, true, &resid), 0);
    KT_EXPECT_EQ(resid, 0);
    KT_EXPECT_EQ(memcmp(in, out, 2048), 0);

    struct {
        int64_t blkno;
        int bcount;
        bool read;
        int error, resid;
    } const cases[] = {
        {7, 1024, false, 0, 1024 - 612},  // across the end: cut to the 612 bytes there
        {7, 1024, true, 0, 1024 - 612},
        {8, 512, true, 0, 412},           // the partial last sector
        {9, 512, true, 0, 512},           // at the end: nothing, no error
        {9, 512, false, EIO, 512},
        {1000000, 512, true, 0, 512},
        {INT64_MAX / 256, 512, true, 0, 512},  // a byte offset past 64 bits
        {INT64_MAX / 256, 512, false, EIO, 512},
        {-1, 512, true, EINVAL, 512},
        {-1, 512, false, EINVAL, 512},
    };
    for (const auto& c : cases) {
        resid = -1;
        KT_EXPECT_EQ(io(dev, c.blkno, c.read ? in : out, c.bcount, c.read, &resid), c.error);
        KT_EXPECT_EQ(resid, c.resid);
    }
    // The cut write reached the last byte and no further.
    KT_EXPECT_EQ(memcmp(mem + 7 * 512, out, 612), 0);
    // Statistics count what moved.
    struct iostat_entry* st = unit_of(2)->sc_dkdev.dk_stats;
    KT_ASSERT_TRUE(st != nullptr);
    KT_EXPECT_EQ(st->io_bytes_written, static_cast<uint64_t>(2048 + 612));
    KT_EXPECT_EQ(st->io_bytes_read, static_cast<uint64_t>(2048 + 612 + 100));
    KT_ASSERT_EQ(remove_unit(2, 1 << RAW_PART), 0);
}

// Units appear through the raw partition only; a unit is configured once,
// in mode 2 or 3 only, through a writable descriptor by a privileged
// caller; a refused request leaves it unconfigured.
KTEST_AT(md, open_and_configuration_rules, KTEST_POINT_ROOT) {
    md_up();
    kauth_test::acting_as root(kauth_test::kRoot);
    root_privilege priv;
    const dev_t raw = md_raw(3), a = md_dev(3, 0);
    KT_EXPECT_EQ(mdopen(a, kRw, S_IFCHR, curlwp), ENXIO);
    KT_EXPECT_TRUE(unit_of(3) == nullptr);
    KT_ASSERT_EQ(mdopen(raw, kRw, S_IFCHR, curlwp), 0);
    KT_ASSERT_TRUE(unit_of(3) != nullptr);
    KT_EXPECT_EQ(mdopen(a, kRw, S_IFBLK, curlwp), ENXIO);
    KT_EXPECT_EQ(mdopen(md_dev(3, 16), kRw, S_IFCHR, curlwp), ENXIO);
    KT_EXPECT_EQ(mdsize(raw), 0);
    KT_EXPECT_EQ(get_conf(raw).md_type, MD_UNCONFIGURED);
    struct disklabel lp;
    KT_EXPECT_EQ(mdioctl(raw, DIOCGDINFO, &lp, FREAD, curlwp), EINVAL);
    KT_EXPECT_EQ(mdioctl(raw, DIOCGMEDIASIZE, &lp, FREAD, curlwp), EINVAL);
    int resid = 0;
    unsigned char sector[512];
    KT_EXPECT_EQ(io(raw, 0, sector, 512, true, &resid), ENXIO);

    struct {
        size_t size;
        int type, flag;
        uid_t uid;
        int error;
    } const refused[] = {
        {65536, MD_KMEM_ALLOCATED, FREAD, kauth_test::kRoot, EBADF},
        {65536, MD_KMEM_ALLOCATED, kRw, kauth_test::kUser, EPERM},
        {65536, MD_UNCONFIGURED, kRw, kauth_test::kRoot, EINVAL},
        {65536, MD_KMEM_FIXED, kRw, kauth_test::kRoot, EINVAL},
        {65536, 4, kRw, kauth_test::kRoot, EINVAL},
        {65536, -1, kRw, kauth_test::kRoot, EINVAL},
        {0, MD_KMEM_ALLOCATED, kRw, kauth_test::kRoot, EINVAL},
        {0xfffff000u, MD_KMEM_ALLOCATED, kRw, kauth_test::kRoot, ENOMEM},
        {SIZE_MAX, MD_KMEM_ALLOCATED, kRw, kauth_test::kRoot, ENOMEM},  // no page rounding wraps to 0
    };
    for (const auto& c : refused) {
        kauth_test::acting_as who(c.uid);
        struct md_conf conf = {nullptr, c.size, c.type};
        KT_EXPECT_EQ(mdioctl(raw, MD_SETCONF, &conf, c.flag, curlwp), c.error);
        const struct md_conf now = get_conf(raw);
        KT_EXPECT_EQ(now.md_type, MD_UNCONFIGURED);
        KT_EXPECT_EQ(now.md_size, 0u);
        KT_EXPECT_TRUE(now.md_addr == nullptr);
    }

    KT_ASSERT_EQ(set_conf(raw, nullptr, 65536, MD_KMEM_ALLOCATED), 0);
    const struct md_conf got = get_conf(raw);
    KT_EXPECT_EQ(got.md_type, MD_KMEM_ALLOCATED);
    KT_EXPECT_EQ(got.md_size, 65536u);
    KT_EXPECT_TRUE(got.md_addr != nullptr);
    // Configured once only, whatever the second request asks for.
    static unsigned char umem[512];
    KT_EXPECT_EQ(set_conf(raw, nullptr, 4096, MD_KMEM_ALLOCATED), EINVAL);
    KT_EXPECT_EQ(set_conf(raw, umem, sizeof umem, MD_UMEM_SERVER), EINVAL);
    KT_EXPECT_TRUE(get_conf(raw).md_addr == got.md_addr);

    // The other partitions open now, answer the label requests and refuse
    // the configuration requests.
    KT_ASSERT_EQ(mdopen(a, kRw, S_IFBLK, curlwp), 0);
    KT_EXPECT_EQ(mdioctl(a, DIOCGDINFO, &lp, FREAD, curlwp), 0);
    KT_EXPECT_EQ(lp.d_sectors_per_unit, 128u);
    struct partinfo pi = {};
    KT_EXPECT_EQ(mdioctl(a, DIOC_PARTINFO, &pi, FREAD, curlwp), 0);
    KT_EXPECT_TRUE(pi.part == &unit_of(3)->sc_dkdev.dk_label->d_partitions[0]);
    struct md_conf c;
    KT_EXPECT_EQ(mdioctl(a, MD_GETCONF, &c, FREAD, curlwp), ENOTTY);
    KT_EXPECT_EQ(mdioctl(a, MD_SETCONF, &c, kRw, curlwp), ENOTTY);
    KT_EXPECT_EQ(unit_of(3)->sc_dkdev.dk_openmask, (1u << RAW_PART) | 1u);

    // The last close of a configured unit answers EBUSY; the unit and its
    // memory stay.
    KT_EXPECT_EQ(mdclose(a, kRw, S_IFBLK, curlwp), 0);
    KT_EXPECT_EQ(mdclose(raw, kRw, S_IFCHR, curlwp), EBUSY);
    KT_ASSERT_TRUE(unit_of(3) != nullptr);
    KT_EXPECT_EQ(unit_of(3)->sc_dkdev.dk_openmask, 0u);
    KT_ASSERT_EQ(mdopen(a, kRw, S_IFBLK, curlwp), 0);
    KT_EXPECT_TRUE(get_conf(raw).md_addr == got.md_addr);
    KT_EXPECT_EQ(remove_unit(3, 1), 0);
    KT_EXPECT_TRUE(unit_of(3) == nullptr);

    // An unconfigured unit goes at its last close.
    KT_ASSERT_EQ(mdopen(md_raw(4), kRw, S_IFCHR, curlwp), 0);
    KT_ASSERT_EQ(mdopen(md_raw(4), FREAD, S_IFBLK, curlwp), 0);
    KT_EXPECT_EQ(mdclose(md_raw(4), FREAD, S_IFBLK, curlwp), 0);
    KT_EXPECT_TRUE(unit_of(4) != nullptr);
    KT_EXPECT_EQ(mdclose(md_raw(4), kRw, S_IFCHR, curlwp), 0);
    KT_EXPECT_TRUE(unit_of(4) == nullptr);
    KT_EXPECT_EQ(mdclose(md_raw(4), kRw, S_IFCHR, curlwp), ENXIO);
    KT_EXPECT_EQ(mdioctl(md_raw(4), MD_GETCONF, &c, FREAD, curlwp), ENXIO);
}

// The memory the driver allocated goes back when the unit goes.
KTEST_AT(md, removed_unit_gives_its_memory_back, KTEST_POINT_ROOT) {
    md_up();
    kauth_test::acting_as root(kauth_test::kRoot);
    root_privilege priv;
    constexpr int kPages = 256;
    const int before = uvmexp.free;
    KT_ASSERT_EQ(make_kmem_unit(5, kPages * PAGE_SIZE), 0);
    KT_EXPECT_TRUE(uvmexp.free <= before - kPages);
    // Not while it is configured, unless forced.
    KT_EXPECT_EQ(config_detach(unit_of(5)->sc_dev, CFDETACH_QUIET), EBUSY);
    KT_ASSERT_EQ(remove_unit(5, 1 << RAW_PART), 0);
    KT_EXPECT_TRUE(uvmexp.free >= before - 8);
}

namespace {

// The server's view for the kernel's checks: a program serving md0 runs
// while another process of it reads and writes the raw device.
int launch_server(const char* mode, struct user_result* r) {
    user_dev_nodes();
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        register_t rv[2];
        const int e = do_sys_mknod(curlwp, "/dev/rmd0d", S_IFCHR | 0600, md_raw(0), rv, UIO_SYSSPACE);
        if (e != 0 && e != EEXIST) return e;
    }
    const char* const argv[] = {"md_serve", mode, nullptr};
    static const char* const envp[] = {nullptr};
    return user_launch_as(user_md_serve_elf, static_cast<size_t>(user_md_serve_elf_end - user_md_serve_elf), argv,
                          envp, kauth_test::kRoot, r);
}

}  // namespace

KTEST_AT(md, user_process_serves_reads_and_writes, KTEST_POINT_ROOT) {
    md_up();
    root_privilege priv;
    struct user_result r;
    KT_ASSERT_EQ(launch_server("rw", &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_TRUE(unit_of(0) == nullptr);
}

// A copy that faults in the server's memory fails that request alone.
KTEST_AT(md, server_copy_fault_fails_only_that_request, KTEST_POINT_ROOT) {
    md_up();
    root_privilege priv;
    struct user_result r;
    KT_ASSERT_EQ(launch_server("fault", &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_TRUE(unit_of(0) == nullptr);
}

KTEST_AT(md, served_range_ends_below_the_top_of_user_space, KTEST_POINT_ROOT) {
    md_up();
    root_privilege priv;
    struct user_result r;
    KT_ASSERT_EQ(launch_server("limit", &r), 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}

namespace {

struct stop_state {
    bool served;      // the server was seen serving
    bool signalled;
    int error[3];     // of the two requests queued with the signal, and one after
    int resid[3];
    struct buf* bp[2];
};
stop_state stop;
unsigned char stop_data[2][1024];

struct proc* find_server() {
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        if (strcmp(p->p_comm, "md_serve") == 0) return p;
    return nullptr;
}

bool done(struct buf* bp) {
    mutex_enter(bp->b_objlock);
    const bool d = (bp->b_oflags & BO_DONE) != 0;
    mutex_exit(bp->b_objlock);
    return d;
}

// Signals the server and, before it can run, queues two requests for it.
// The raw partition stays open meanwhile, so the unit outlives the
// server's own close; the test closes it.
void stopper(void*) {
    for (int i = 0; i < 4000 && !stop.served; i++) {
        struct md_softc* sc = unit_of(0);
        stop.served = sc != nullptr && sc->sc_md.md_type == MD_UMEM_SERVER;
        if (!stop.served) kpause("mdwait", false, 1, nullptr);
    }
    if (!stop.served || mdopen(md_raw(0), FREAD, S_IFBLK, curlwp) != 0) {
        stop.served = false;
        kthread_exit(0);
    }
    struct buf* bp[2] = {new_buf(md_raw(0), 0, stop_data[0], 1024, true),
                         new_buf(md_raw(0), 4, stop_data[1], 1024, false)};
    kpreempt_disable();
    mutex_enter(proc_lock);
    struct proc* p = find_server();
    if (p != nullptr) psignal(p, SIGUSR1);
    mutex_exit(proc_lock);
    stop.signalled = p != nullptr;
    for (struct buf* b : bp) mdstrategy(b);
    kpreempt_enable();
    stop.bp[0] = bp[0];
    stop.bp[1] = bp[1];
    kthread_exit(0);
}

}  // namespace

// A signal ends the service: what is queued then fails with EIO, later
// requests find the unit unconfigured, and the server's request returns
// the interruption.
KTEST_AT(md, stopped_server_fails_the_queued_requests, KTEST_POINT_ROOT) {
    md_up();
    root_privilege priv;
    ktest_cpu::fixture f;
    stop = {};
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, stopper, nullptr, &l, "mdstop"),
                 0);
    struct user_result r;
    const int error = launch_server("serve", &r);
    KT_EXPECT_EQ(kthread_join(l), 0);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(stop.served);
    KT_ASSERT_TRUE(stop.signalled);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    // The server has gone: nothing may still wait for it.
    struct md_softc* sc = unit_of(0);
    KT_ASSERT_TRUE(sc != nullptr);
    for (int i = 0; i < 2; i++) {
        struct buf* bp = stop.bp[i];
        if (done(bp)) {
            stop.error[i] = biowait(bp);
        } else {
            mutex_enter(&sc->sc_lock);
            (void)bufq_cancel(sc->sc_buflist, bp);
            mutex_exit(&sc->sc_lock);
            stop.error[i] = -1;
        }
        stop.resid[i] = bp->b_resid;
        putiobuf(bp);
    }
    int resid = -1;
    stop.error[2] = io(md_raw(0), 0, stop_data[0], 512, true, &resid);
    KT_EXPECT_EQ(mdclose(md_raw(0), FREAD, S_IFBLK, curlwp), 0);
    KT_EXPECT_TRUE(unit_of(0) == nullptr);
    KT_EXPECT_EQ(stop.error[0], EIO);
    KT_EXPECT_EQ(stop.resid[0], 1024);
    KT_EXPECT_EQ(stop.error[1], EIO);
    KT_EXPECT_EQ(stop.resid[1], 1024);
    KT_EXPECT_EQ(stop.error[2], ENXIO);
}
