// A scripted NFS server for the client's host tests, reached through real
// kernel sockets of a small protocol family of the tests' own: sosend,
// soreceive, socket buffers, time-outs and wake-ups are the kernel's, only
// the wire is replaced.  A call the client sends reaches the server inside
// the protocol's send routine; the reply (unless dropped or delayed) is in
// the client's receive buffer when that routine returns.  Time is the host
// stand-in's virtual clock (tests/host/host_threads.h): when every thread
// sleeps, the clock jumps to the next callout, so the NFS timer's ticks,
// retransmissions and time-outs happen on the same virtual tick every run.
//
// Use (one Server per test, on the test's stack):
//
//   nfs_host::Env env;                       // sockets, domain, NFS globals
//   nfs_host::Server srv;                    // answers NULL, GETATTR, FSINFO...
//   srv.on(3, NFSPROC3_GETATTR, [&](nfs_host::Call& c, nfs_host::Reply& r) {
//       r.fattr3(attr);                      // status 0 unless r.status set
//   });
//   nfs_host::Mount m(srv, {.version = 3});  // a mounted nfs_mount_state
//   ... nfs_request(m.root_node, ...) ...
//   EXPECT_EQ(srv.count(NFSPROC3_GETATTR), 1);
//
// Procedures are the wire numbers of the call's version (v2 numbers for
// v2 calls).  Handler lambdas run in whatever kernel thread sent the call
// (the caller, or the NFS timer), with the socket lock held: they must not
// sleep.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

struct kauth_cred;
struct lwp;
struct mbuf;
struct mount;
struct nfs_mount_state;
struct nfs_node;
struct socket;
struct vnode;

namespace nfs_host {

// The fake transport's address family (its addresses name a Server).
constexpr int kFamily = 32;

// Reads XDR from a byte string; a read past the end yields zeros and
// clears ok().
class Xdr {
public:
    Xdr() = default;
    explicit Xdr(std::vector<uint8_t> b) : buf_(std::move(b)) {}
    uint32_t u32();
    uint64_t u64();
    std::vector<uint8_t> fixed(size_t n);  // n bytes and their padding
    std::vector<uint8_t> opaque();         // length, bytes, padding
    std::string str() {
        const std::vector<uint8_t> b = opaque();
        return std::string(b.begin(), b.end());
    }
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t left() const { return pos_ <= buf_.size() ? buf_.size() - pos_ : 0; }
    const std::vector<uint8_t>& bytes() const { return buf_; }

private:
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// File attributes as the server reports them (NFSv3 fattr3 fields; the v2
// record takes the same values, times in microseconds, size 32-bit).
struct Attr {
    uint32_t type = 1;  // 1 regular, 2 directory, 3 block, 4 char, 5 link, 6 socket, 7 FIFO (v3)
    uint32_t mode = 0644;
    uint32_t nlink = 1;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    uint64_t used = 0;
    uint32_t rdev_major = 0;
    uint32_t rdev_minor = 0;
    uint64_t fsid = 0x5a;
    uint64_t fileid = 2;
    uint32_t atime_s = 1000000, atime_ns = 0;
    uint32_t mtime_s = 1000000, mtime_ns = 0;
    uint32_t ctime_s = 1000000, ctime_ns = 0;
    uint32_t blocksize = 8192;  // v2 only
};

// A directory entry for the READDIR/READDIRPLUS builders.
struct Dirent {
    uint64_t fileid;
    std::string name;
    uint64_t cookie;
    const Attr* attr = nullptr;             // READDIRPLUS: name_attributes (none when null)
    std::vector<uint8_t> fh = {};           // READDIRPLUS: name_handle (none when empty)
};

// What the server does with one call.  The handler writes the body (the
// words after the NFS status) with the builders; the RPC header and the
// status word are added around it.
struct Reply {
    uint32_t status = 0;       // NFS status word
    bool drop = false;         // send nothing
    int delay = 0;             // ticks before it reaches the client
    uint32_t accept_stat = 0;  // RPC accept status; non-zero: no status word, no body
    int denied = -1;           // >= 0: MSG_DENIED, reject_stat 0 (mismatch) or 1 (auth_stat = denied_why)
    uint32_t denied_why = 0;
    bool no_status = false;    // no NFS status word (NULL's empty reply)
    // A different xid or message type in the header (unexpected and
    // invalid replies).
    bool xid_set = false;
    uint32_t xid = 0;
    uint32_t msgtype = 1;
    // The verifier of an accepted reply (flavour, body).
    uint32_t verf_flavor = 0;
    std::vector<uint8_t> verf;
    // Stream only: the record mark sent instead of the right one (the
    // message follows it unchanged), and a reply split in two fragments.
    bool mark_set = false;
    uint32_t mark = 0;
    bool two_fragments = false;
    // Stream only: the server closes the connection instead of replying.
    bool hangup = false;
    // Stream only: the first split bytes on the wire (record mark
    // included) now, the rest split_delay ticks later.
    size_t split = 0;
    int split_delay = 0;
    // Bytes sent as the whole message (header included) instead.
    bool raw_set = false;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> body;

    Reply& u32(uint32_t v);
    Reply& u64(uint64_t v);
    Reply& fixed(const std::vector<uint8_t>& b);   // bytes and padding
    Reply& opaque(const std::vector<uint8_t>& b);  // length, bytes, padding
    Reply& str(const std::string& s) { return opaque(std::vector<uint8_t>(s.begin(), s.end())); }
    Reply& fattr3(const Attr& a);                  // 84 bytes
    Reply& fattr2(const Attr& a);                  // 68 bytes
    Reply& post_op_attr(const Attr* a);            // FALSE or TRUE + fattr3
    Reply& pre_op_attr(const Attr* a);             // FALSE or TRUE + size, mtime, ctime
    Reply& wcc(const Attr* pre, const Attr* post);
    Reply& fh3(const std::vector<uint8_t>& fh);    // length + handle
    Reply& fh2(const std::vector<uint8_t>& fh);    // 32 bytes, zero-filled
    Reply& post_op_fh3(const std::vector<uint8_t>* fh);
    // Whole v3 result bodies for the common procedures.
    Reply& read3(const Attr* a, const std::vector<uint8_t>& data, bool eof);
    Reply& write3(const Attr* pre, const Attr* post, uint32_t count, uint32_t committed, uint64_t verf);
    Reply& readdir3(const Attr* dir, uint64_t cookieverf, const std::vector<Dirent>& e, bool eof);
    Reply& readdirplus3(const Attr* dir, uint64_t cookieverf, const std::vector<Dirent>& e, bool eof);
    Reply& readdir2(const std::vector<Dirent>& e, bool eof);  // 32-bit cookies
};

// One call as the server decoded it.
struct Call {
    uint32_t xid = 0;
    uint32_t msgtype = 0;
    uint32_t rpcvers = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t proc = 0;
    uint32_t flavor = 0;     // credential flavour
    uint32_t cred_len = 0;   // credential body bytes
    uint32_t stamp = 0;      // AUTH_UNIX fields
    std::string machine;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> gids;
    uint32_t verf_flavor = 0;
    std::vector<uint8_t> verf;
    Xdr args;                // the procedure's arguments
    int tick = 0;            // hardclock_ticks when it arrived
    size_t length = 0;       // message bytes (record mark excluded)
    bool decoded = false;    // the header parsed
    std::vector<uint8_t> message;  // the whole message
};

using Handler = std::function<void(Call&, Reply&)>;

// A scripted server: per-procedure handlers, a log of every call, and
// ways to lose, delay or bend replies.
class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The handler of a procedure (wire number of that version).
    void on(uint32_t vers, uint32_t proc, Handler h) { handlers_[{vers, proc}] = std::move(h); }
    void off(uint32_t vers, uint32_t proc) { handlers_.erase({vers, proc}); }

    // Every call received, in order (retransmissions included).
    std::vector<Call> calls;
    int count(uint32_t proc) const;        // calls of that procedure
    std::vector<int> ticks(uint32_t proc) const;  // arrival ticks of its calls
    // The next n calls get no reply.
    void drop_next(int n) { drop_ = n; }
    // The next n sends fail in the protocol with error (e.g. ENOBUFS).
    void fail_sends(int error, int n) {
        fail_error_ = error;
        fail_count_ = n;
    }
    // Replies are cut into mbufs of this many bytes (default: clusters).
    int chunk = 0;
    // While set, the server keeps the mbufs of what it receives (as a
    // driver still holding a sent copy would) until free_held().
    bool hold_sends = false;
    int held() const { return static_cast<int>(held_.size()); }
    void free_held();

    // The root handle and attributes the default handlers serve.
    std::vector<uint8_t> root_fh;
    Attr root_attr;

    // A socket-address mbuf naming this server (the caller frees it), and
    // the same 8 bytes as a record for mount arguments.
    struct mbuf* address() const;
    std::vector<uint8_t> sockaddr_bytes() const;
    // Stream connections made to it so far, and the ones open now.
    int connects = 0;
    int open_connections() const;
    // Closes every connection from the server's side (the client sees
    // end of file).
    void disconnect_all();
    // Puts raw bytes (a whole message; the record mark is added on
    // streams) into every client socket talking to it.
    void push(const std::vector<uint8_t>& message);

    // Internals used by the protocol.
    struct Endpoint;
    int id() const { return id_; }
    int take_send_failure();
    void receive(Endpoint* ep, struct mbuf* m);
    void deliver(struct socket* so, bool stream, const std::vector<uint8_t>& msg, const Reply* r);
    void forget(Endpoint* ep);
    void attach(Endpoint* ep) { endpoints_.push_back(ep); }

private:
    std::vector<struct mbuf*> held_;
    void serve(Endpoint* ep, std::vector<uint8_t> msg);
    void reply(Endpoint* ep, const Call& c, const Reply& r);
    bool defaults(Call& c, Reply& r);

    int id_;
    int drop_ = 0;
    int fail_error_ = 0;
    int fail_count_ = 0;
    std::map<std::pair<uint32_t, uint32_t>, Handler> handlers_;
    std::vector<Endpoint*> endpoints_;
};

// A call header as the server would see it: the bytes of an RPC call
// with AUTH_UNIX (for tests that feed messages by hand).
std::vector<uint8_t> call_bytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, uint32_t uid,
                                uint32_t gid, const std::vector<uint32_t>& gids,
                                const std::vector<uint8_t>& args);
// A reply message: xid, REPLY, accepted, null verifier, SUCCESS, status
// and body.
std::vector<uint8_t> reply_bytes(uint32_t xid, uint32_t status, const std::vector<uint8_t>& body);
// The bytes of a chain.
std::vector<uint8_t> chain_bytes(struct mbuf* m);
// A chain holding the bytes, cut into mbufs of chunk bytes (0: clusters).
struct mbuf* bytes_chain(const std::vector<uint8_t>& b, int chunk = 0);

// A transport-level mount for the transport's own tests: a hand-made
// nfs_mount_state (as the mount call would fill it from these options)
// with a struct mount and one zeroed root vnode and node holding the
// server's root handle, connected with nfs_connect.  No vnode cache and
// no mount call: the other layers' tests use the real mount helper
// (nfs_host_mount.h).
struct BareOptions {
    int version = 3;
    int sotype = 2;           // SOCK_DGRAM
    int flags = 0;            // NFSMNT_* beyond the version
    int timeo_ticks = 100;    // the fixed time-out, in timer ticks
    int retrans = 10;
    int deadthresh = 9;
    int size = 8192;          // rsize, wsize and readdir size
    const char* from = "srv:/export";
};
class BareMount {
public:
    BareMount(Server& srv, const BareOptions& o);
    BareMount(Server& srv) : BareMount(srv, BareOptions{}) {}
    ~BareMount();
    BareMount(const BareMount&) = delete;
    BareMount& operator=(const BareMount&) = delete;
    int error = 0;  // nfs_connect's
    struct mount* mp;
    struct nfs_mount_state* nmp;
    struct vnode* root;
    struct nfs_node* root_node;
};

// A credential (kauth_cred_free it): uid and gid as real, effective and
// saved ids, and the supplementary groups.
struct kauth_cred* make_cred(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups = {});

// One nfs_request on np's mount with args as the call's body.  rest holds
// the reply from the returned position to its end (when a reply came
// back: error 0, or a version 3 status with NFSERR_RETERR).
struct Result {
    int error = 0;
    int rexmit = 0;
    bool reply = false;
    Xdr rest;
};
Result call(struct nfs_node* np, int procnum, const std::vector<uint8_t>& args, struct kauth_cred* cred,
            struct lwp* l = nullptr);

// Sleeps (a tick at a time) until every thread given has ended.  Use it
// instead of host::run_all, which also waits for the name cache's
// "cachegc" thread when the first test of a run starts it.
void join(std::initializer_list<struct lwp*> threads);

// Once per test: the socket layer, the fake family, the NFS globals
// (nfs_init) and a fresh NFS timer on the test's clock; root's rights on
// the network.  The destructor drains what the test left.
class Env {
public:
    Env();
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    // Advances the clock by n ticks, firing what falls due.
    static void run_ticks(int n);
};

// The arguments of a call on the server's root: its handle alone.
std::vector<uint8_t> fh_args(const Server& srv);

// A test's environment and a caller (uid 1000, gid 100, groups 100, 5
// and 7) asking for the root's attributes.
struct Caller {
    Env env;
    struct kauth_cred* cred = make_cred(1000, 100, {100, 5, 7});
    Caller() = default;
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    Result getattr(BareMount& m, Server& srv);
};

}  // namespace nfs_host
