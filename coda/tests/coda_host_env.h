// The Coda client on the host: the FFS environment (ufs/tests/
// ffs_host_env.h: tmpfs root, RAM disks for container file systems, the
// test thread as root) with the vcoda device node "/cfs0" (59, 0), "/cfs1"
// (minor 1), another character device "/notcoda", a regular file
// "/regular", the mount point "/coda", the "vcoda" and "coda" modules
// initialised, and a fake venus that holds the device open and answers
// upcalls from a kernel thread of its own.
//
//   coda_test::Env env;                    // in the fixture
//   coda_test::Venus venus;                // opens /cfs0, starts its thread
//   venus.on(CODA_LOOKUP, [](coda_test::Msg& req, coda_test::Msg& rep) {
//       rep.put(12, some_fid); rep.put<uint32_t>(28, VREG);
//   });
//   coda_test::Mount m;                    // "coda" on /coda through mount(2)
//   ASSERT_EQ(m.error, 0);
//   ... m.root() ... venus.count(CODA_LOOKUP) ...
//   venus.leave();                         // closes the device: unmounts
//
// Venus reads the device once a clock tick (reads never block), so a
// caller's upcall is answered as soon as the caller sleeps for it; time
// moves only then (tests/host/host_threads.h), the same way every run.
// Handlers run in venus's thread.  Without a handler an opcode is answered
// with result EOPNOTSUPP; ROOT, GETATTR, ACCESS and STATFS have defaults
// (root fid kRootFid, a directory owned by root, 0, fixed counts).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "coda/coda.h"
#include "sys/types.h"
#include "ufs/tests/ffs_host_env.h"

struct cnode;
struct coda_mntrec;
struct lwp;
struct mount;
struct vnode;

namespace coda_test {

constexpr dev_t kVcodaDev = static_cast<dev_t>(59) << 8;
constexpr struct CodaFid kRootFid = {{1, 2, 3, 4}};  // third word odd: a directory

// The vnode layer, the devices and modules, and clean Coda state (cnode
// table, name cache, control vnode) for each test.  ffs is the FFS
// environment underneath (RAM disk unit 0, "/mnt"): containers go there.
// Use it rather than a second ffs_test::env, whose making would replace
// the root and its device nodes.
class Env {
public:
    Env();
    ~Env();
    ffs_test::env ffs{0};
};

// One message: a request as venus read it, or the reply it writes.
struct Msg {
    std::vector<uint8_t> bytes;
    template <class T>
    T get(size_t off) const {
        T v{};
        if (off + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + off, sizeof v);
        return v;
    }
    template <class T>
    void put(size_t off, const T& v) {
        if (bytes.size() < off + sizeof v) bytes.resize(off + sizeof v);
        memcpy(bytes.data() + off, &v, sizeof v);
    }
    uint32_t opcode() const { return get<uint32_t>(0); }
    uint32_t unique() const { return get<uint32_t>(4); }
    struct CodaFid fid(size_t off) const { return get<struct CodaFid>(off); }
    // The NUL-terminated name a request holds at the offset in its word at off.
    const char* name_at(size_t off) const;
    void result(int32_t r) { put(8, r); }
    bool drop = false;  // venus does not answer
};
using Handler = std::function<void(Msg& req, Msg& rep)>;

class Venus {
public:
    // Opens the device (the test thread's credential: root) and starts
    // venus's thread; open_error holds the open's result.
    Venus();
    ~Venus();  // leave() if still there
    Venus(const Venus&) = delete;
    Venus& operator=(const Venus&) = delete;

    void on(uint32_t opcode, Handler h) { handlers_[opcode] = std::move(h); }
    // Requests of that opcode venus has read (signal messages: CODA_SIGNAL).
    int count(uint32_t opcode) const;
    // The last request of that opcode venus read.
    const Msg& last(uint32_t opcode) const { return last_.at(opcode); }
    // Writes a downcall (payload after the 12-byte header, whose result
    // word is 0); the write's result.
    int downcall(uint32_t opcode, const std::vector<uint8_t>& payload);
    template <class T>
    int downcall(uint32_t opcode, const T& payload) {
        std::vector<uint8_t> b(sizeof payload);
        memcpy(b.data(), &payload, sizeof payload);
        return downcall(opcode, b);
    }
    // Writes raw bytes to the device: the write's result.
    int write(const std::vector<uint8_t>& bytes);
    // Closes the device from the test thread (tearing down any mount) and
    // stops venus's thread; its result.
    int leave();
    bool here() const { return open_; }

    int open_error = -1;

private:
    static void run(void* arg);
    void serve(const uint8_t* buf, size_t len);

    std::map<uint32_t, Handler> handlers_;
    std::map<uint32_t, int> counts_;
    std::map<uint32_t, Msg> last_;
    bool open_ = false;
    bool stop_ = false;
    struct lwp* thread_ = nullptr;
};

// A "coda" mount on /coda through the mount system call's path, the data
// being the device path in a 256-byte buffer (dev_path, which tests may
// change; len is the data length given).  Started (VFS_START) as the call
// leaves it.
class Mount {
public:
    explicit Mount(const char* dev_path = "/cfs0", const char* on = "/coda", size_t len = 256);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // The root as VFS_ROOT gives it, referenced and unlocked (vrele it).
    struct vnode* root();
    // The unmount call's result (MNT_* flags).
    int unmount(int flags = 0);
    struct coda_mntrec* mi() const;

    int error = -1;
    struct mount* mp = nullptr;  // the mount while mounted
    const char* on_;
};

// The cnode of fid through make_coda_node, its vnode in the unit's mount
// (vrele the vnode to drop it).  A mount must be there: the vnode layer
// syncs a vnode (an fsync upcall) before reclaiming it.
struct cnode* node(const struct CodaFid& fid, int type = 1 /* VREG */);

// A mounted Coda file system with venus there, for tests of the caches.
struct Mounted {
    Env env;
    Venus venus;
    Mount m;
};
// Every cnode the table holds for fid, unmounting or not.
int table_count(const struct CodaFid& fid);
// The console since the last call.
std::string console();

}  // namespace coda_test
