// The Coda client's host environment and fake venus: see coda_host_env.h.

#include "coda/tests/coda_host_env.h"

#include <string.h>

#include <string>

#include "coda/cnode.h"
#include "coda/coda_namecache.h"
#include "coda/coda_psdev.h"
#include "coda/coda_vfsops.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_threads.h"
#include "ufs/tests/ffs_host_env.h"

// Runs the Coda client inside the test process and plays its daemon through the device's own entry
// points. Env comes first, making the device nodes and clearing the client's globals; Venus then
// opens the device and polls it from a kernel thread; Mount goes through the mount call and picks
// up the mount from slot 0 of the mount table. Each request the thread reads is recorded and,
// signals aside, given to a registered handler or a default, whose reply is written back unless
// dropped. node() and table_count() look straight into the client's state, under coda_lock.
int do_sys_mount(struct lwp* l, struct vfsops* vfsops, const char* type, const char* path, int flags, void* data,
                 enum uio_seg data_seg, size_t data_len, register_t* retval);

namespace coda_test {

namespace {

// Works directly on the root directory, which stays locked across the create call. A failure
// panics, so no test runs with a node missing.
void make_node(const char* name, enum vtype type, dev_t rdev) {
    struct vnode* dvp = rootvnode;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = curlwp->l_cred;
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = type == VDIR ? 0755 : 0600;
    if (type == VCHR) va.va_rdev = rdev;
    struct vnode* vp = nullptr;
    const int error = type == VDIR   ? VOP_MKDIR(dvp, &vp, &cn, &va)
                      : type == VREG ? VOP_CREATE(dvp, &vp, &cn, &va)
                                     : VOP_MKNOD(dvp, &vp, &cn, &va);
    (void)VOP_UNLOCK(dvp);
    if (error != 0) panic("coda_host_env: cannot make %s: %d", name, error);
    // Creation hands back a reference; the directory entry keeps the node without it.
    vrele(vp);
}

// What earlier tests left in the Coda globals names vnodes of a vnode
// layer that is gone: start from nothing, as at boot.
void coda_state_reset() {
    mutex_enter(&coda_lock);
    memset(coda_cache, 0, sizeof coda_cache);
    coda_freelist = nullptr;
    // These pointers are dropped without releasing what they name, since a vrele would touch
    // vnodes that are gone. The initialized flag falls with them, so it agrees with the null
    // tables.
    coda_nc_heap = nullptr;
    coda_nc_hash = nullptr;
    coda_nc_size = CODA_NC_DEFAULT_SIZE;
    coda_nc_hashsize = CODA_NC_DEFAULT_HASHSIZE;
    coda_nc_initialized = 0;
    // A test may have switched the cache off or resized it, so the switch and both sizes return to
    // their defaults.
    coda_nc_use = 1;
    coda_mnttbl[0].mi_rootvp = nullptr;
    coda_mnttbl[0].mi_vfsp = nullptr;
    coda_mnttbl[0].mi_started = 0;
    coda_mnttbl[0].mi_vcomm.vc_inuse = 0;
    memset(&coda_clstat, 0, sizeof coda_clstat);
    mutex_exit(&coda_lock);
    coda_ctlvp = nullptr;
    codadebug = 0;
    coda_nc_debug = 0;
}

// The result points at the caller's iov, which must outlive the transfer.
struct uio kernel_uio(struct iovec* iov, void* buf, size_t len, enum uio_rw rw) {
    iov->iov_base = buf;
    iov->iov_len = len;
    struct uio uio{};
    uio.uio_iov = iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    return uio;
}

constexpr int kFlags = FREAD | FWRITE;

// Payloads start at byte 12, after the opcode, unique and result words of four bytes each.
void default_reply(Msg& req, Msg& rep) {
    switch (req.opcode()) {
    case CODA_ROOT:
        rep.put(12, kRootFid);
        break;
    case CODA_GETATTR: {
        struct coda_vattr va{};
        va.va_type = 2;  // VDIR
        va.va_mode = 0755;
        va.va_nlink = 2;
        va.va_fileid = 2;
        va.va_size = 512;
        va.va_blocksize = 8192;
        // Attributes start at 16, so put() leaves four zero bytes after the result word.
        rep.put(16, va);
        break;
    }
    // The zero result that serve() has already stored is the whole answer: access granted.
    case CODA_ACCESS:
        break;
    case CODA_STATFS: {
        const struct coda_statfs fs = {1000, 500, 400, 100, 50};
        rep.put(12, fs);
        break;
    }
    default:
        rep.result(EOPNOTSUPP);
    }
}

}  // namespace

Env::Env() {
    // The modules and the listener outlive an Env, so they are set up once per process; what
    // follows the block is redone for each test.
    static bool once;
    if (!once) {
        once = true;
        if (modinfo_vcoda.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("coda_host_env: vcoda does not start");
        if (coda_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("coda_host_env: coda does not attach");
        // Opening the device asks the generic scope whether the opener is
        // root, which the tests' model (system scope only) does not answer.
        (void)kauth_listen_scope(KAUTH_SCOPE_GENERIC, kauth_test::root_cb, nullptr);
    }
    sysctl_vfs_coda_setup(nullptr);
    // coda_call edits the caller's signal mask under its process's lock.
    struct proc* p = curlwp->l_proc;
    if (p != nullptr && p->p_lock == nullptr) p->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    coda_state_reset();
    make_node("cfs0", VCHR, kVcodaDev);
    make_node("cfs1", VCHR, kVcodaDev | 1);
    make_node("notcoda", VCHR, static_cast<dev_t>(2) << 8);
    make_node("coda", VDIR, 0);
    make_node("regular", VREG, 0);
    (void)console();
}

Env::~Env() {}

// Follows two steps: a word at off holding 40 gives a pointer to byte 40 of the message. The
// pointer is good only while bytes is unchanged.
const char* Msg::name_at(size_t off) const {
    const uint32_t at = get<uint32_t>(off);
    if (at >= bytes.size()) return "";
    return reinterpret_cast<const char*>(bytes.data() + at);
}

Venus::Venus() {
    open_error = vc_nb_open(kVcodaDev, kFlags, 0, curlwp);
    // After a failed open no thread exists and open_ stays false, so the destructor closes
    // nothing.
    if (open_error != 0) return;
    open_ = true;
    thread_ = host::thread_start("venus", run, this, PRI_KERNEL);
}

Venus::~Venus() {
    if (open_) (void)leave();
}

int Venus::count(uint32_t opcode) const {
    const auto it = counts_.find(opcode);
    return it == counts_.end() ? 0 : it->second;
}

void Venus::run(void* arg) {
    auto* v = static_cast<Venus*>(arg);
    static uint8_t buf[CODA_MAXMSG];
    while (!v->stop_) {
        struct iovec iov;
        struct uio uio = kernel_uio(&iov, buf, sizeof buf, UIO_READ);
        // A read error and an untouched buffer both count as no message and lead to a one-tick
        // sleep. After a message the loop reads again at once, so queued requests are drained
        // first.
        if (vc_nb_read(kVcodaDev, &uio, 0) == 0 && uio.uio_resid < sizeof buf) {
            v->serve(buf, sizeof buf - uio.uio_resid);
            continue;
        }
        (void)kpause("venus", false, 1, nullptr);
    }
}

void Venus::serve(const uint8_t* buf, size_t len) {
    Msg req;
    req.bytes.assign(buf, buf + len);
    const uint32_t op = req.opcode();
    // Recorded before the handler runs, so dropped and signal messages are counted too.
    counts_[op]++;
    last_[op] = req;
    if (op == CODA_SIGNAL) return;
    Msg rep;
    rep.put(0, op);
    // The echoed unique number ties the reply to the waiting request.
    rep.put(4, req.unique());
    // Success is preset, so a handler that only adds a payload need not set a result.
    rep.result(0);
    const auto it = handlers_.find(op);
    if (it != handlers_.end())
        it->second(req, rep);
    else
        default_reply(req, rep);
    if (!rep.drop) (void)write(rep.bytes);
}

int Venus::write(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy = bytes;
    struct iovec iov;
    struct uio uio = kernel_uio(&iov, copy.data(), copy.size(), UIO_WRITE);
    return vc_nb_write(kVcodaDev, &uio, 0);
}

// Runs on the caller's thread. A 16-byte fid makes a 28-byte message.
int Venus::downcall(uint32_t opcode, const std::vector<uint8_t>& payload) {
    Msg m;
    m.put(0, opcode);
    m.put<uint32_t>(4, 0);
    m.result(0);
    m.bytes.insert(m.bytes.end(), payload.begin(), payload.end());
    return write(m.bytes);
}

int Venus::leave() {
    // Raised before the close so the thread leaves its loop at its next check. The wait below
    // matters because that thread uses this object's members.
    stop_ = true;
    open_ = false;
    const int error = vc_nb_close(kVcodaDev, kFlags, 0, curlwp);
    while (thread_ != nullptr && !host::thread_done(thread_)) (void)kpause("venusgo", false, 1, nullptr);
    thread_ = nullptr;
    return error;
}

Mount::Mount(const char* dev_path, const char* on, size_t len) : on_(on) {
    // The buffer never falls below 256 bytes, though the mount call is told len: with len 10 it
    // still has 256.
    std::vector<char> data(len < 256 ? 256 : len, '\0');
    strncpy(data.data(), dev_path, data.size());
    register_t rv = 0;
    error = do_sys_mount(curlwp, nullptr, "coda", on, 0, data.data(), UIO_SYSSPACE, len, &rv);
    if (error != 0) return;
    mutex_enter(&coda_lock);
    mp = coda_mnttbl[0].mi_vfsp;
    mutex_exit(&coda_lock);
}

// Does not unmount. In Mounted, venus is destroyed after this object and closes the device, which
// takes the mount down.
Mount::~Mount() {}

struct vnode* Mount::root() {
    struct vnode* vp = nullptr;
    if (VFS_ROOT(mp, &vp) != 0) return nullptr;
    (void)VOP_UNLOCK(vp);
    return vp;
}

int Mount::unmount(int flags) {
    struct sys_unmount_args a{};
    SCARG(&a, path) = on_;
    SCARG(&a, flags) = flags;
    register_t rv = 0;
    const int error = sys_unmount(curlwp, &a, &rv);
    // A refused unmount keeps mp, so the test can go on using the mount.
    if (error == 0) mp = nullptr;
    return error;
}

struct coda_mntrec* Mount::mi() const { return &coda_mnttbl[0]; }

struct cnode* node(const struct CodaFid& fid, int type) {
    mutex_enter(&coda_lock);
    struct mount* mp = coda_mnttbl[0].mi_vfsp;
    mutex_exit(&coda_lock);
    if (mp == nullptr) panic("coda_test::node: nothing mounted");
    return make_coda_node(&fid, mp, static_cast<enum vtype>(type));
}

int table_count(const struct CodaFid& fid) {
    mutex_guard g(&coda_lock);
    int n = 0;
    // The second fid word picks the chain, so {10, 20, 30, 2} and {10, 20, 30, 3} share one and
    // the full comparison tells them apart.
    for (struct cnode* cp = coda_cache[fid.opaque[1] % CODA_CACHESIZE]; cp != nullptr; cp = cp->c_next)
        n += coda_fid_eq(&cp->c_fid, &fid) ? 1 : 0;
    return n;
}

std::string console() { return ffs_test::console(); }

}  // namespace coda_test
