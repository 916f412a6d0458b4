// A puffs server inside the host test program, on a real putter channel:
// it reads the frames the kernel sends through the channel's file
// operations and answers them by class and type with canned replies.
//
//   puffs_test::Env env;                 // vnode layer, pools, the type
//   puffs_test::FakeServer srv;          // opens a channel as env's process
//   srv.on(2, 6, srv.getattr_reply(...)) // vnode getattr answered so
//   puffs_test::Mount m(srv);            // mounts, starts, serves
//   ASSERT_EQ(m.error, 0);
//   ... m.mp, m.root(), srv.seen ...
//
// The wire layout is written here from the protocol tables by byte offset,
// not taken from the kernel's headers, so that a slip on either side shows.
// Frames are seen and answered in a server thread of the host's threads;
// a test may also write frames of its own (flush and unmount requests).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct file;
struct lwp;
struct mount;
struct vnode;

namespace puffs_test {

// Header offsets (48 bytes).
constexpr size_t H_LEN = 0, H_ID = 8, H_COOKIE = 16, H_CLASS = 20, H_TYPE = 22, H_RV = 24, H_HINT = 28,
                 H_PID = 32, H_LID = 36, H_BUFLEN = 40, HDR = 48;
constexpr uint16_t C_VFS = 1, C_VN = 2, C_ERROR = 4, C_FLUSH = 5, C_UNMOUNT = 7;
constexpr uint16_t C_NOREPLY = 0x10, C_RESPONSE = 0x20;
// The mount-argument record (3936 bytes).
constexpr size_t A_VERS = 0, A_FD = 4, A_FLAGS = 8, A_MAXMSG = 12, A_NHASH = 16, A_FHSIZE = 20, A_FHFLAGS = 24,
                 A_MASK = 28, A_TYPENAME = 106, A_MNTFROM = 138, A_ROOTCOOKIE = 1164, A_ROOTTYPE = 1168,
                 A_ROOTSIZE = 1176, A_ROOTRDEV = 1184, A_STATVFS = 1192, A_OLDABI = 3424, A_SPARE = 3428,
                 ARGS = 3936;

// Little-endian field access on a byte vector.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t off) {
    T v{};
    if (off + sizeof v <= b.size()) memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
    if (off + sizeof v > b.size()) b.resize(off + sizeof v);
    memcpy(b.data() + off, &v, sizeof v);
}

// One frame as written by the kernel.
struct Frame {
    std::vector<uint8_t> b;
    uint16_t cls() const { return get<uint16_t>(b, H_CLASS) & 7; }
    uint16_t classword() const { return get<uint16_t>(b, H_CLASS); }
    uint16_t type() const { return get<uint16_t>(b, H_TYPE); }
    uint64_t id() const { return get<uint64_t>(b, H_ID); }
    uint32_t cookie() const { return get<uint32_t>(b, H_COOKIE); }
    int32_t rv() const { return get<int32_t>(b, H_RV); }
    uint32_t buflen() const { return get<uint32_t>(b, H_BUFLEN); }
    bool is(uint16_t c, uint16_t t) const { return cls() == c && type() == t; }
    // The text of an error report (class 4).
    std::string errtext() const { return b.size() >= 308 ? std::string(reinterpret_cast<const char*>(&b[52])) : ""; }
};

// A handler gets the request and returns the response frame (nullopt: no
// answer at all).  reply() makes the usual one: the request's bytes up to
// its buffer length, the response bit, the result.
using Handler = std::function<std::optional<std::vector<uint8_t>>(const Frame&)>;
std::vector<uint8_t> reply(const Frame& req, int32_t result = 0);

class FakeServer {
public:
    // Opens a putter channel as the calling thread's process.  A mount
    // binds the process's lowest-numbered unbound channel, so a test with
    // several servers mounts each before opening the next.
    FakeServer();
    // Closes the channel if still open (a still mounted file system is
    // then forced off by the close) and waits for the server thread.
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Answers class/type requests with h; unlisted requests get reply()
    // with result 0 (class 1 and 2) and nothing else.
    void on(uint16_t cls, uint16_t type, Handler h) { handlers_[{cls, type}] = std::move(h); }
    // Answers class/type with a fixed result.
    void answer(uint16_t cls, uint16_t type, int32_t result);
    // Never answers class/type (the request stays on the reply queue).
    void ignore(uint16_t cls, uint16_t type);

    // Starts the server thread (mount does it after binding).
    void serve();
    // Closes the channel now (as a server's exit does) and waits for the
    // thread; the close's result.
    int close();
    bool serving() const;
    // Waits (letting other threads run) until pred holds or ticks pass.
    bool wait_for(const std::function<bool()>& pred, int ticks = 2000);

    // One read or write of the channel, as the server's calls.
    int read(std::vector<uint8_t>* out, size_t room = 132000);
    int write(const std::vector<uint8_t>& frame, size_t* written = nullptr);
    // A server request: flush (class 5) or unmount (class 7) with the id.
    static std::vector<uint8_t> request(uint16_t cls, uint64_t id, size_t len = HDR);

    // Frames read, in order; those of a class and type.
    std::vector<Frame> seen;
    std::vector<Frame> of(uint16_t cls, uint16_t type) const;
    size_t count(uint16_t cls, uint16_t type) const { return of(cls, type).size(); }
    // The first read or write error that ended the server thread.
    int ended = -1;
    int fd = -1;
    struct file* fp = nullptr;

private:
    static void loop(void* arg);
    void handle(const Frame& f);
    std::map<std::pair<uint16_t, uint16_t>, Handler> handlers_;
    struct lwp* thread_ = nullptr;
};

// The mount-argument record with the defaults of the tests: version 30,
// the server's descriptor, every operation in the mask, maximum message
// 0 (the kernel's largest), type name "fake", root cookie 1, a directory.
std::vector<uint8_t> mount_args(const FakeServer& srv);

// A puffs mount on the fake server, made the way the mount call makes it.
class Mount {
public:
    // edit may change the record before the mount; start: also run the
    // file system's start (status running).
    explicit Mount(FakeServer& srv, const std::function<void(std::vector<uint8_t>&)>& edit = {}, bool start = true);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Through dounmount, as the unmount call: 0 or the error.
    int unmount(int flags = 0);
    // The kernel has unmounted it (or the test did).
    bool gone() const;
    // The root vnode, referenced and locked (VFS_ROOT); the caller vputs it.
    int root(struct vnode** vpp);
    void* pmp() const;

    int error = -1;
    struct mount* mp = nullptr;  // held until the end, even once unmounted
    std::vector<uint8_t> args;
    char path[16] = "/mnt";

private:
    FakeServer& srv_;
};

// Once per test: pages, vnodes, name cache, descriptors, the "puffs" type
// attached through its module, and a process of its own for the test
// (pid 4242) whose LWP the test thread becomes.
class Env {
public:
    Env();
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    static constexpr int pid = 4242;
};

}  // namespace puffs_test
