// The fake puffs server of the host tests: see puffs_fake_server.h.

#include "fs/puffs/tests/puffs_fake_server.h"

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "fs/putter/putter.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include <machine/atomic.h>

#include "sys/buf.h"
#include "sys/workqueue.h"
#include "sys/sysctl.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_readahead.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

// Plays a puffs server inside the test program and makes mounts on it. Env comes first: it resets
// the page and vnode layers and becomes the process whose descriptor table FakeServer's channel
// lives in. The server thread reads a frame in loop and passes it to handle, which records it in
// seen and, for file system and vnode requests that want an answer, writes back a handler's frame
// or a plain success. Mount passes the channel's descriptor in its argument record, starts that
// thread and then the file system. Teardown runs the other way: mount, channel, then Env.
extern const modinfo_t modinfo_puffs;


namespace puffs_test {

namespace {

// Owned by the Env that is alive: its constructor makes the process and its destructor deletes it,
// so two Envs must not overlap.
fd_test::test_process* the_process;
// The device type of a character device open (S_IFCHR).
constexpr int CHARDEV = 0020000;
struct workqueue* aiodone_wq;

// Brings the page layer back to an empty state for each Env, while tables that last for the whole
// program are built just once.
void pages_and_vnodes_up() {
    host::uvm_reset();
    host::uvm_pmap_standin(true);
    host::uvm_copying_kmappings();
    // This also clears uvm.aiodone_queue, so the queue can be hooked in only after this point, as
    // the last line of the function does.
    uvm = {};
    uvmexp = {};
    memset(vm_physmem, 0, sizeof vm_physmem);
    vm_nphysseg = 0;
    virtual_space_start = virtual_space_end = 0;
    uvm_maxkaddr = 0;
    uvm_setpagesize();
    // The bounds are page frame numbers, not addresses: 0x1800 - 0x1000 gives 2048 pages, all of
    // them available.
    uvm_page_physload(0x1000, 0x1800, 0x1000, 0x1800, 0);
    vaddr_t s = 0, e = 0;
    uvm_page_init(&s, &e);
    emergva = 0;
    emerg_ncolors = 0;
    emerginuse = false;
    if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
    host::pager_init_recorded();
    host::kmappings.clear();
    host::softints_enable(true);
    static bool once;
    // The caches and tables made in this block outlive an Env; running it a second time would
    // initialize them over live state.
    if (!once) {
        once = true;
        uao_init();
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
        sysctl_basenode_init();
        bufinit();
        uvm_ra_init();
    }
    bufinit2();
    if (workqueue_create(&aiodone_wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE) != 0)
        throw host::kernel_panic("no aiodoned queue");
    uvm.aiodone_queue = aiodone_wq;
}

// The queue goes before the page state is reset, since its worker handles pages. Clearing both
// pointers keeps the next Env from finding a destroyed queue.
void pages_down() {
    workqueue_destroy(aiodone_wq);
    aiodone_wq = nullptr;
    uvm.aiodone_queue = nullptr;
    host::uvm_reset();
    host::uvm_pmap_standin(false);
    host::pager_pages_free();
}

}  // namespace

Env::Env() {
    pages_and_vnodes_up();
    kauth_test::models_up();
    vfs_test::namecache_up();
    static bool attached;
    // The type stays attached for the rest of the program; a later Env finds the flag set and
    // skips both calls.
    if (!attached) {
        attached = true;
        putterattach(1);
        if (modinfo_puffs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) throw host::kernel_panic("puffs does not attach");
    }
    the_process = new fd_test::test_process;
    the_process->start(pid);
    // Shares process 0's address space, which is also the one read and write name in their uio.
    the_process->tp.p_vmspace = proc0.p_vmspace;
    // Waits block signals under the process lock, kernel threads' (the
    // sop thread's) under process 0's.
    the_process->tp.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    static kmutex_t* proc0_lock;
    // Allocated once and never freed, because proc0 outlives the Env; it is installed only where
    // proc0 has no lock yet.
    if (proc0_lock == nullptr) proc0_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    if (proc0.p_lock == nullptr) proc0.p_lock = proc0_lock;
    cn_tab = &host::capture_cons;
    curlwp->l_cred = kauth_test::cred_of(0);
    // proc0 is shared by all tests, so a signal left pending by an earlier one could otherwise
    // interrupt a kernel thread's wait here.
    memset(proc0.p_sigpend.sp_set, 0, sizeof proc0.p_sigpend.sp_set);
}

Env::~Env() {
    // The process ends before its lock is freed, and the page layer goes down last.
    the_process->finish();
    mutex_obj_free(the_process->tp.p_lock);
    delete the_process;
    the_process = nullptr;
    pages_down();
}

std::vector<uint8_t> reply(const Frame& req, int32_t result) {
    std::vector<uint8_t> r = req.b;
    // A buffer length below the 48-byte header falls back to the frame's own size. A larger one
    // pads with zeros: a 56-byte request with buffer length 200 gets a 200-byte reply.
    const size_t len = req.buflen() >= HDR ? req.buflen() : r.size();
    r.resize(len);
    put<uint64_t>(r, H_LEN, len);
    // Keeps the request's class and flags and adds the response bit, so class 2 becomes 0x22.
    put<uint16_t>(r, H_CLASS, static_cast<uint16_t>(req.classword() | C_RESPONSE));
    put<int32_t>(r, H_RV, result);
    return r;
}

FakeServer::FakeServer() {
    // A cloning open leaves its new descriptor in l_dupfd and returns E_MOVE_OPEN, so that code is
    // the success here and 0 is not.
    const int e = puttercdopen(devsw_dev(PUTTER_CDEV_MAJOR, 0), FREAD | FWRITE, CHARDEV, curlwp);
    if (e != E_MOVE_OPEN) throw host::kernel_panic("putter open failed");
    int moved = -1;
    if (fd_dupopen(curlwp->l_dupfd, &moved, FREAD | FWRITE, E_MOVE_OPEN) != 0) throw host::kernel_panic("no fd");
    fd = moved;
    fp = fd_getfile(static_cast<unsigned>(fd));
    // The reference from the lookup is dropped at once; fp stays valid because the open descriptor
    // holds the file, and close() clears it.
    fd_putfile(static_cast<unsigned>(fd));
}

FakeServer::~FakeServer() {
    if (fp != nullptr) (void)close();
}

void FakeServer::answer(uint16_t cls, uint16_t type, int32_t result) {
    on(cls, type, [result](const Frame& f) { return std::optional(reply(f, result)); });
}

void FakeServer::ignore(uint16_t cls, uint16_t type) {
    on(cls, type, [](const Frame&) { return std::optional<std::vector<uint8_t>>(); });
}

int FakeServer::read(std::vector<uint8_t>* out, size_t room) {
    out->clear();
    if (fp == nullptr) return EBADF;  // closed before the thread first ran
    out->assign(room, 0);
    struct iovec iov = {out->data(), room};
    struct uio uio = {&iov, 1, 0, room, UIO_READ, proc0.p_vmspace};
    const int e = fp->f_fileops->fo_read(fp, &fp->f_offset, &uio, fp->f_cred, 0);
    // Cuts the buffer to what arrived: a 56-byte frame leaves a residue of 131944 from 132000.
    out->resize(room - uio.uio_resid);
    return e;
}

int FakeServer::write(const std::vector<uint8_t>& frame, size_t* written) {
    if (fp == nullptr) return EBADF;
    std::vector<uint8_t> copy = frame;
    struct iovec iov = {copy.data(), copy.size()};
    struct uio uio = {&iov, 1, 0, copy.size(), UIO_WRITE, proc0.p_vmspace};
    const int e = fp->f_fileops->fo_write(fp, &fp->f_offset, &uio, fp->f_cred, 0);
    // Set after a failed write too, so a test can see how much was taken; with a closed channel it
    // is left untouched.
    if (written != nullptr) *written = copy.size() - uio.uio_resid;
    return e;
}

std::vector<uint8_t> FakeServer::request(uint16_t cls, uint64_t id, size_t len) {
    std::vector<uint8_t> r(len, 0);
    put<uint64_t>(r, H_LEN, len);
    put<uint64_t>(r, H_ID, id);
    put<uint16_t>(r, H_CLASS, cls);
    return r;
}

std::vector<Frame> FakeServer::of(uint16_t cls, uint16_t type) const {
    std::vector<Frame> out;
    // Skips the kernel's answers to the server's own flush and unmount requests, which carry the
    // same class and also land in seen. The copies returned stay valid while seen grows.
    for (const Frame& f : seen)
        if (f.is(cls, type) && (f.classword() & C_RESPONSE) == 0) out.push_back(f);
    return out;
}

void FakeServer::handle(const Frame& f) {
    // Recorded before any decision to answer, so ignored and no-reply frames can be counted as
    // well.
    seen.push_back(f);
    if ((f.classword() & (C_RESPONSE | C_NOREPLY)) != 0) return;
    if (f.cls() != C_VFS && f.cls() != C_VN) return;
    std::optional<std::vector<uint8_t>> r;
    auto it = handlers_.find({f.cls(), f.type()});
    r = it != handlers_.end() ? it->second(f) : std::optional(reply(f, 0));
    if (r) (void)write(*r);
}

void FakeServer::loop(void* arg) {
    auto* s = static_cast<FakeServer*>(arg);
    for (;;) {
        std::vector<uint8_t> buf;
        const int e = s->read(&buf);
        // Closing the channel makes the read fail, which is how the thread is told to end.
        if (e != 0) {
            s->ended = e;
            return;
        }
        s->handle(Frame{std::move(buf)});
    }
}

void FakeServer::serve() {
    // A second mount on the same server keeps the running thread instead of starting another
    // reader.
    if (thread_ == nullptr) thread_ = host::thread_start("fakesrv", loop, this, PRI_KERNEL_LOCK);
}

bool FakeServer::serving() const { return thread_ != nullptr && !host::thread_done(thread_); }

// Runs the ready threads before each test of pred and sleeps one tick after a miss. The final test
// catches a change made during the last sleep; with ticks 0 it is the only one.
bool FakeServer::wait_for(const std::function<bool()>& pred, int ticks) {
    for (int i = 0; i < ticks; i++) {
        host::run_ready();
        if (pred()) return true;
        (void)kpause("fakewait", false, 1, nullptr);
    }
    return pred();
}

int FakeServer::close() {
    if (fp == nullptr) return EBADF;
    (void)fd_getfile(static_cast<unsigned>(fd));
    // fd_close gives up the reference its caller holds, which is why the lookup above comes first.
    const int e = fd_close(static_cast<unsigned>(fd));
    // Cleared before the wait, so a thread that has not run yet gets EBADF from read and ends too.
    // The wait is needed because the thread uses this object.
    fp = nullptr;
    if (thread_ != nullptr) {
        EXPECT_TRUE(wait_for([this] { return host::thread_done(thread_); })) << "the server thread did not end";
    }
    return e;
}

std::vector<uint8_t> mount_args(const FakeServer& srv) {
    std::vector<uint8_t> a(ARGS, 0);
    put<uint32_t>(a, A_VERS, 30);
    put<int32_t>(a, A_FD, srv.fd);
    // One byte per operation: 28 + 78 = 106, exactly where the type name begins.
    for (size_t i = 0; i < 78; i++) a[A_MASK + i] = 1;
    memcpy(&a[A_TYPENAME], "fake", 5);
    memcpy(&a[A_MNTFROM], "fakesrv", 8);
    put<uint32_t>(a, A_ROOTCOOKIE, 1);
    put<uint32_t>(a, A_ROOTTYPE, VDIR);
    put<uint64_t>(a, A_ROOTSIZE, 512);
    // The server's own statistics: 512-byte blocks, a name limit.
    put<uint32_t>(a, A_STATVFS + 4, 512);
    return a;
}

Mount::Mount(FakeServer& srv, const std::function<void(std::vector<uint8_t>&)>& edit, bool start) : srv_(srv) {
    args = mount_args(srv);
    if (edit) edit(args);
    struct vfsops* ops = vfs_getopsbyname("puffs");
    mp = vfs_mountalloc(ops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    // Measured after edit has run, so a record that edit resized is passed with its new length.
    size_t len = args.size();
    error = mp->mnt_op->vfs_mount(mp, path, args.data(), &len);
    // A refused mount leaves mp null and the error in place; gone() is then true and the
    // destructor has nothing to undo.
    if (error != 0) {
        vfs_destroy(mp);
        mp = nullptr;
        return;
    }
    // On the mount list as the mount call leaves it, and held here so that
    // an unmount the kernel makes itself (server request, channel close)
    // leaves a record to look at.
    mountlist_append(mp);
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    // The reader runs before vfs_start, so a request sent during the start would be answered.
    srv.serve();
    if (start) error = mp->mnt_op->vfs_start(mp, 0);
}

Mount::~Mount() {
    if (mp == nullptr) return;
    if (!gone()) (void)unmount(MNT_FORCE);
    // Gives back the reference taken in the constructor, whether the unmount was made here, by the
    // test or by the kernel.
    vfs_destroy(mp);
}

bool Mount::gone() const { return mp == nullptr || (mp->mnt_iflag & IMNT_GONE) != 0; }

int Mount::unmount(int flags) {
    if (gone()) return ENOENT;
    // dounmount uses up one reference when it succeeds; on failure it is still ours and is given
    // back below. The constructor's own reference is untouched either way.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    const int e = dounmount(mp, flags, curlwp);
    if (e != 0) vfs_destroy(mp);
    return e;
}

int Mount::root(struct vnode** vpp) { return mp->mnt_op->vfs_root(mp, vpp); }

void* Mount::pmp() const { return mp != nullptr ? mp->mnt_data : nullptr; }

}  // namespace puffs_test
