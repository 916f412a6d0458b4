// The scripted server and its fake wire (see nfs_host_env.h).

#include "nfs/tests/nfs_host_env.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <machine/cpu.h>

#include "host_threads.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "sys/sysctl.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "vfs/tests/namecache_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace nfs_host {

// ---- XDR reading and writing.

namespace {

// Appends v most significant byte first, the XDR order, whatever the host's own byte order:
// 0x01020304 becomes 01 02 03 04.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}
// The padding is worked out from the length of the whole buffer, not of v, so b must hold a
// multiple of four bytes on entry. Five bytes added to a 4-byte buffer make 9, then three zeros
// make 12.
void putbytes(std::vector<uint8_t>& b, const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    while (b.size() % 4 != 0) b.push_back(0);
}
// There is no bounds check here: Xdr::u32 and Server::receive both make sure that four bytes are
// present before they call it.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

// A short read moves the position to the end as well as clearing ok_, so later reads of a word
// fail too instead of picking up the one to three bytes that were left.
uint32_t Xdr::u32() {
    if (pos_ + 4 > buf_.size()) {
        ok_ = false;
        pos_ = buf_.size();
        return 0;
    }
    const uint32_t v = get32(buf_, pos_);
    pos_ += 4;
    return v;
}

uint64_t Xdr::u64() {
    // The high word is read in a statement of its own because C++ does not fix the order in which
    // the two operands of | are evaluated. With just four bytes left the result keeps the real
    // high word over a zero low word, so callers judge by ok(), not by the value.
    const uint64_t hi = u32();
    return hi << 32 | u32();
}

std::vector<uint8_t> Xdr::fixed(size_t n) {
    // Rounds up to a multiple of four: n = 5 gives 8, n = 8 stays 8. The position moves by the
    // padded size while the result holds only the n bytes.
    const size_t padded = (n + 3) & ~size_t{3};
    // n is compared alone first because it may come straight from a length word in the message,
    // and an enormous n could make the rounding or the sum wrap round and pass the second test.
    if (n > buf_.size() || pos_ + padded > buf_.size()) {
        ok_ = false;
        pos_ = buf_.size();
        return {};
    }
    std::vector<uint8_t> v(buf_.begin() + static_cast<long>(pos_), buf_.begin() + static_cast<long>(pos_ + n));
    pos_ += padded;
    return v;
}

// When the length word itself is cut short, u32() returns 0 and this yields an empty string with
// ok() already false.
std::vector<uint8_t> Xdr::opaque() { return fixed(u32()); }

Reply& Reply::u32(uint32_t v) {
    put32(body, v);
    return *this;
}
Reply& Reply::u64(uint64_t v) {
    put64(body, v);
    return *this;
}
Reply& Reply::fixed(const std::vector<uint8_t>& b) {
    putbytes(body, b);
    return *this;
}
Reply& Reply::opaque(const std::vector<uint8_t>& b) {
    put32(body, static_cast<uint32_t>(b.size()));
    putbytes(body, b);
    return *this;
}

// Thirteen 32-bit words and four 64-bit ones, 52 + 32 = 84 bytes. The fields go out in wire order,
// so a reordering here shifts everything the client decodes after it.
Reply& Reply::fattr3(const Attr& a) {
    u32(a.type).u32(a.mode).u32(a.nlink).u32(a.uid).u32(a.gid).u64(a.size).u64(a.used);
    u32(a.rdev_major).u32(a.rdev_minor).u64(a.fsid).u64(a.fileid);
    return u32(a.atime_s).u32(a.atime_ns).u32(a.mtime_s).u32(a.mtime_ns).u32(a.ctime_s).u32(a.ctime_ns);
}

Reply& Reply::fattr2(const Attr& a) {
    // v2 has no FIFO type: a FIFO is a character device with rdev all ones.
    const uint32_t type = a.type == 7 ? 4 : a.type == 6 ? 6 : a.type;
    u32(type).u32(a.mode).u32(a.nlink).u32(a.uid).u32(a.gid).u32(static_cast<uint32_t>(a.size));
    // The block count is in units of 512 bytes, rounded up: used = 1000 gives (1000 + 511) / 512 =
    // 2.
    u32(a.blocksize).u32(a.rdev_major << 8 | a.rdev_minor).u32(static_cast<uint32_t>((a.used + 511) / 512));
    u32(static_cast<uint32_t>(a.fsid)).u32(static_cast<uint32_t>(a.fileid));
    u32(a.atime_s).u32(a.atime_ns / 1000).u32(a.mtime_s).u32(a.mtime_ns / 1000);
    return u32(a.ctime_s).u32(a.ctime_ns / 1000);
}

Reply& Reply::post_op_attr(const Attr* a) {
    if (a == nullptr) return u32(0);
    return u32(1).fattr3(*a);
}

Reply& Reply::pre_op_attr(const Attr* a) {
    if (a == nullptr) return u32(0);
    return u32(1).u64(a->size).u32(a->mtime_s).u32(a->mtime_ns).u32(a->ctime_s).u32(a->ctime_ns);
}

Reply& Reply::wcc(const Attr* pre, const Attr* post) { return pre_op_attr(pre).post_op_attr(post); }

Reply& Reply::fh3(const std::vector<uint8_t>& fh) { return opaque(fh); }

Reply& Reply::fh2(const std::vector<uint8_t>& fh) {
    std::vector<uint8_t> b(fh);
    // resize works both ways: the default 8-byte root handle gains 24 zeros, and a handle longer
    // than 32 bytes is cut. No length word is written, since a version 2 handle has a fixed size.
    b.resize(32, 0);
    return fixed(b);
}

Reply& Reply::post_op_fh3(const std::vector<uint8_t>* fh) {
    if (fh == nullptr) return u32(0);
    return u32(1).fh3(*fh);
}

Reply& Reply::read3(const Attr* a, const std::vector<uint8_t>& data, bool eof) {
    // The byte count is sent twice, once as the result's count field and again as the length word
    // of the opaque data. Both come from data.size(), so they agree.
    return post_op_attr(a).u32(static_cast<uint32_t>(data.size())).u32(eof ? 1 : 0).opaque(data);
}

Reply& Reply::write3(const Attr* pre, const Attr* post, uint32_t count, uint32_t committed, uint64_t verf) {
    return wcc(pre, post).u32(count).u32(committed).u64(verf);
}

// XDR sends the list as a chain: each entry follows a word of 1, and a word of 0 ends it before
// the eof flag. An empty e therefore produces just the 0 and the flag after the attributes and
// verifier.
Reply& Reply::readdir3(const Attr* dir, uint64_t cookieverf, const std::vector<Dirent>& e, bool eof) {
    post_op_attr(dir).u64(cookieverf);
    for (const Dirent& d : e) u32(1).u64(d.fileid).str(d.name).u64(d.cookie);
    return u32(0).u32(eof ? 1 : 0);
}

Reply& Reply::readdirplus3(const Attr* dir, uint64_t cookieverf, const std::vector<Dirent>& e, bool eof) {
    post_op_attr(dir).u64(cookieverf);
    for (const Dirent& d : e) {
        u32(1).u64(d.fileid).str(d.name).u64(d.cookie).post_op_attr(d.attr);
        post_op_fh3(d.fh.empty() ? nullptr : &d.fh);
    }
    return u32(0).u32(eof ? 1 : 0);
}

Reply& Reply::readdir2(const std::vector<Dirent>& e, bool eof) {
    // The file id and cookie are cut to their low 32 bits, as the version 2 record has room for no
    // more.
    for (const Dirent& d : e) u32(1).u32(static_cast<uint32_t>(d.fileid)).str(d.name).u32(static_cast<uint32_t>(d.cookie));
    return u32(0).u32(eof ? 1 : 0);
}

std::vector<uint8_t> call_bytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, uint32_t uid,
                                uint32_t gid, const std::vector<uint32_t>& gids,
                                const std::vector<uint8_t>& args) {
    std::vector<uint8_t> b;
    // In order: xid, message type 0 (call), RPC version 2, program, version, procedure, and
    // credential flavour 1 (AUTH_UNIX).
    for (uint32_t w : {xid, 0u, 2u, prog, vers, proc, 1u}) put32(b, w);
    // The credential body has five fixed words (stamp, machine name length, uid, gid, group count)
    // plus one per group, so three groups give 20 + 12 = 32 bytes. The name is empty and adds no
    // bytes of its own.
    put32(b, 20 + 4 * static_cast<uint32_t>(gids.size()));
    for (uint32_t w : {0u, 0u, uid, gid, static_cast<uint32_t>(gids.size())}) put32(b, w);
    for (uint32_t g : gids) put32(b, g);
    // These two zero words are the verifier: flavour none, length 0. args follows as it is,
    // without padding, so it must already be XDR.
    put32(b, 0);
    put32(b, 0);
    b.insert(b.end(), args.begin(), args.end());
    return b;
}

std::vector<uint8_t> reply_bytes(uint32_t xid, uint32_t status, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b;
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, status}) put32(b, w);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Copies and leaves the chain to the caller, who still has to free it. A null chain gives an empty
// vector.
std::vector<uint8_t> chain_bytes(struct mbuf* m) {
    std::vector<uint8_t> b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    return b;
}

// Builds a packet chain whose first mbuf carries the header with the total length. Ten bytes with
// chunk 4 come out as mbufs of 4, 4 and 2 bytes, which lets a test place a field across an mbuf
// boundary.
struct mbuf* bytes_chain(const std::vector<uint8_t>& b, int chunk) {
    struct mbuf* top = m_gethdr(MBUF_WAIT, MT_DATA);
    top->m_len = 0;
    top->m_pkthdr.pktlen = static_cast<int>(b.size());
    struct mbuf* m = top;
    size_t at = 0;
    bool first = true;
    // The test of first forces one pass for empty input, so the result is then a single mbuf of
    // length 0 and never a null chain.
    while (at < b.size() || first) {
        if (!first) {
            struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
            m->m_next = n;
            m = n;
        }
        first = false;
        size_t room = chunk > 0 ? static_cast<size_t>(chunk) : MCLBYTES;
        // With chunk 0 the room starts at MCLBYTES, so each mbuf gets a cluster. A small chunk
        // stays in the mbuf's internal storage, which is smaller in the first one (MHLEN) because
        // the packet header takes part of it.
        if (room > static_cast<size_t>(MLEN) || (chunk == 0 && b.size() - at > static_cast<size_t>(MHLEN))) {
            m_clget(m, MBUF_WAIT);
            room = std::min<size_t>(room, MCLBYTES);
        } else if (m == top) {
            room = std::min<size_t>(room, MHLEN);
        } else {
            room = std::min<size_t>(room, MLEN);
        }
        const size_t n = std::min(room, b.size() - at);
        if (n > 0) memcpy(mtod(m, uint8_t*), b.data() + at, n);
        m->m_len = static_cast<int>(n);
        at += n;
    }
    return top;
}

// ---- The fake protocol family.

struct Server::Endpoint {
    Server* srv = nullptr;
    struct socket* so = nullptr;
    bool stream = false;
    std::vector<uint8_t> in;      // stream bytes not yet a whole fragment
    std::vector<uint8_t> record;  // fragments of the record being put together
};

namespace {

// A destroyed server leaves a null slot behind instead of being erased, so the ids of the others
// keep their meaning. After server 1 has gone, the next one made gets id 2.
std::vector<Server*> servers;  // index + 1 is the id in an address

// Something to be put into a socket's receive buffer at tick due, an absolute hardclock_ticks
// value. srv and so are plain pointers that keep nothing alive, so f_detach, a hang-up and the
// Server destructor each remove the entries that name what is going away.
struct Pending {
    Server* srv;
    struct socket* so;
    bool stream;
    std::vector<uint8_t> msg;
    Reply r;
    int due;
    bool wire = false;  // msg is stream bytes to append as they are
};
std::vector<Pending> pending;
callout_t pending_ch;
bool pending_ch_ready;

// Finds the server an address names, or null when the address is missing, too short, of another
// family, or names a server already destroyed. The id is copied out with memcpy in host byte
// order, just as Server::address wrote it.
Server* server_of(const struct mbuf* nam) {
    if (nam == nullptr || nam->m_len < 8) return nullptr;
    const auto* sa = mtod(nam, const struct sockaddr*);
    if (sa->sa_family != kFamily) return nullptr;
    uint32_t id;
    memcpy(&id, sa->sa_data + 2, 4);
    if (id == 0 || id > servers.size()) return nullptr;
    return servers[id - 1];
}

Server::Endpoint* ep_of(struct socket* so) { return static_cast<Server::Endpoint*>(so->so_pcb); }

int f_attach(struct socket* so, int) {
    // A lock is set up only if the socket has none yet, so one given to it beforehand is kept.
    if (so->so_lock == nullptr) sosetlock(so);
    auto* ep = new Server::Endpoint;
    ep->so = so;
    // Only SOCK_STREAM gets record marks. A SOCK_SEQPACKET socket takes the same whole-message
    // path as a datagram one.
    ep->stream = so->so_type == SOCK_STREAM;
    so->so_pcb = ep;
    return soreserve(so, 65536, 65536);
}
void f_detach(struct socket* so) {
    Server::Endpoint* ep = ep_of(so);
    if (ep == nullptr) return;
    if (ep->srv != nullptr) ep->srv->forget(ep);
    // Delayed replies hold the bare socket pointer, so they must go before the socket does, or
    // pending_tick would lock a socket that no longer exists.
    std::erase_if(pending, [so](const Pending& p) { return p.so == so; });
    so->so_pcb = nullptr;
    delete ep;
}
int f_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
// Connecting completes at once: soisconnected is called before returning, so the caller has no
// handshake to wait for. An address whose server has gone is refused, and an endpoint that already
// has a server gets EISCONN.
int f_connect(struct socket* so, struct mbuf* nam, struct lwp*) {
    Server* s = server_of(nam);
    if (s == nullptr) return ECONNREFUSED;
    Server::Endpoint* ep = ep_of(so);
    if (ep->srv != nullptr) return EISCONN;
    ep->srv = s;
    s->attach(ep);
    if (ep->stream) s->connects++;
    soisconnected(so);
    return 0;
}
int f_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int f_bind(struct socket*, struct mbuf*, struct lwp*) { return 0; }
int f_listen(struct socket*, struct lwp*) { return EOPNOTSUPP; }
// The endpoint stays in so_pcb with its srv cleared, so the same socket can pass the EISCONN test
// in f_connect again.
int f_disconnect(struct socket* so) {
    Server::Endpoint* ep = ep_of(so);
    if (ep != nullptr && ep->srv != nullptr) ep->srv->forget(ep);
    soisdisconnected(so);
    return 0;
}
int f_shutdown(struct socket* so) {
    socantsendmore(so);
    return 0;
}
int f_abort(struct socket* so) {
    // f_detach clears so_pcb as well as freeing the endpoint, so a later detach of the same socket
    // finds null and returns.
    f_detach(so);
    soisdisconnected(so);
    return 0;
}
int f_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int f_stat(struct socket*, struct stat*) { return 0; }
int f_addr(struct socket*, struct mbuf*) { return 0; }
int f_rcvd(struct socket*, int, struct lwp*) { return 0; }
int f_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// Takes over both m and control and disposes of them on each path, the failing ones included. An
// address given with the send wins over the connected server. The server answers inside this call,
// so its handler runs on the sender's thread with the socket lock held.
int f_send(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp*) {
    m_freem(control);
    Server::Endpoint* ep = ep_of(so);
    Server* s = nam != nullptr ? server_of(nam) : (ep != nullptr ? ep->srv : nullptr);
    if (ep == nullptr || s == nullptr) {
        m_freem(m);
        return ep != nullptr && ep->stream ? ENOTCONN : 0;  // a datagram to nowhere is lost
    }
    // Asked only once a server has been found, so sends that go nowhere do not use up the failures
    // a test has ordered. The message never reaches receive and is not logged in calls.
    if (const int error = s->take_send_failure(); error != 0) {
        m_freem(m);
        return error;
    }
    if (ep->srv == nullptr) {  // an unconnected datagram socket talks to it from now on
        ep->srv = s;
        s->attach(ep);
    }
    s->receive(ep, m);
    return 0;
}
int f_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int f_purgeif(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int f_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int f_ctloutput(int, struct socket*, struct sockopt*) { return 0; }  // every option accepted

// The entries are matched by position, so they must keep the order of the members of
// proto_usrreqs. f_addr fills two neighbouring slots.
const struct proto_usrreqs fake_usrreqs = {
    f_attach, f_detach, f_accept, f_connect, f_connect2, f_bind, f_listen, f_disconnect, f_shutdown, f_abort,
    f_ioctl, f_stat, f_addr, f_addr, f_rcvd, f_recvoob, f_send, f_sendoob, f_purgeif, f_usrreq,
};

}  // namespace
}  // namespace nfs_host

// Declared ahead of its definition because the protocol table and the domain point at each other.
extern "C" struct domain nfshostdomain;
namespace {
// One entry per socket type, all sharing the same routines. PR_ADDR on the datagram entry means
// that each message is queued with its sender's address, which is why Server::deliver uses
// sbappendaddr there.
const struct protosw nfshostsw[] = {
    {SOCK_DGRAM, &nfshostdomain, 17, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nfs_host::f_ctloutput,
     &nfs_host::fake_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_STREAM, &nfshostdomain, 6, PR_CONNREQUIRED, nullptr, nullptr, nullptr, nfs_host::f_ctloutput,
     &nfs_host::fake_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_SEQPACKET, &nfshostdomain, 0, PR_CONNREQUIRED | PR_ATOMIC, nullptr, nullptr, nullptr,
     nfs_host::f_ctloutput, &nfs_host::fake_usrreqs, nullptr, nullptr, nullptr, nullptr},
};
}  // namespace
extern "C" {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The end pointer is written as nfshostsw + 3 and has to change together with the number of table
// entries. The compared part of an address starts at byte 2 and is 6 bytes long, which takes in
// the server id at bytes 4 to 7.
struct domain nfshostdomain = {.dom_family = nfs_host::kFamily,
                               .dom_name = "nfshost",
                               .dom_protosw = nfshostsw,
                               .dom_protoswNPROTOSW = nfshostsw + 3,
                               .dom_sa_cmpofs = 2,
                               .dom_sa_cmplen = 6};
#pragma GCC diagnostic pop
}

namespace nfs_host {

// ---- The server.

namespace {

void pending_tick(void*);

// The wheel is new in every test: the delayed-reply callout is made
// again on it.
void pending_arm(int ticks) {
    if (!pending_ch_ready) {
        callout_init(&pending_ch, 0);
        callout_setfunc(&pending_ch, pending_tick, nullptr);
        pending_ch_ready = true;
    }
    if (!callout_pending(&pending_ch)) callout_schedule(&pending_ch, ticks < 1 ? 1 : ticks);
}

void pending_tick(void*) {
    // Due entries are moved out of the list before any is delivered, because deliver may itself
    // append to pending (a reply with split set) and so invalidate an iterator or reference into
    // it.
    std::vector<Pending> due;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= hardclock_ticks) {
            due.push_back(std::move(*it));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    for (Pending& p : due) {
        // In a client's send the lock is already held by the sender; here the callout has to take
        // it before touching the receive buffer.
        solock(p.so);
        // The tail of a split reply is already framed, so it is appended raw. Passing it through
        // deliver would put a second record mark in the middle of the message.
        if (p.wire) {
            sbappendstream(&p.so->so_rcv, bytes_chain(p.msg, p.srv->chunk));
            sorwakeup(p.so);
        } else {
            p.srv->deliver(p.so, p.stream, p.msg, &p.r);
        }
        sounlock(p.so);
    }
    if (!pending.empty()) {
        int next = pending.front().due;
        for (const Pending& p : pending) next = std::min(next, p.due);
        // Sleeps until the earliest entry still waiting, and for at least one tick.
        callout_schedule(&pending_ch, std::max(1, next - hardclock_ticks));
    }
}

}  // namespace

Server::Server() {
    servers.push_back(this);
    // The size after the push is the index plus one, so ids start at 1 and 0 can mean no server.
    id_ = static_cast<int>(servers.size());
    root_fh = {0x52, 0x4f, 0x4f, 0x54, 0, 0, 0, 1};  // "ROOT", 1
    root_attr.type = 2;
    root_attr.mode = 0755;
    root_attr.nlink = 2;
    root_attr.size = 512;
    root_attr.fileid = 2;
}

Server::~Server() {
    free_held();
    // The sockets may outlive the server. Clearing srv keeps a later f_detach or f_send from
    // calling into the destroyed object.
    for (Endpoint* ep : endpoints_) ep->srv = nullptr;
    endpoints_.clear();
    std::erase_if(pending, [this](const Pending& p) { return p.srv == this; });
    servers[static_cast<size_t>(id_ - 1)] = nullptr;
}

// Matches the procedure number alone: calls with the same number in another version or program are
// counted too, and so are calls that were dropped.
int Server::count(uint32_t proc) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [proc](const Call& c) { return c.proc == proc; }));
}

std::vector<int> Server::ticks(uint32_t proc) const {
    std::vector<int> t;
    for (const Call& c : calls)
        if (c.proc == proc) t.push_back(c.tick);
    return t;
}

// The layout is length, family, two zero bytes, then the id in bytes 4 to 7, which is sa_data + 2.
// server_of reads it back from the same place.
struct mbuf* Server::address() const {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    auto* sa = mtod(m, struct sockaddr*);
    memset(sa, 0, 8);
    sa->sa_len = 8;
    sa->sa_family = kFamily;
    const uint32_t id = static_cast<uint32_t>(id_);
    memcpy(sa->sa_data + 2, &id, 4);
    m->m_len = 8;
    return m;
}

std::vector<uint8_t> Server::sockaddr_bytes() const {
    struct mbuf* m = address();
    std::vector<uint8_t> b = chain_bytes(m);
    m_freem(m);
    return b;
}

int Server::open_connections() const {
    return static_cast<int>(std::count_if(endpoints_.begin(), endpoints_.end(), [](const Endpoint* e) { return e->stream; }));
}

void Server::disconnect_all() {
    // Works on a copy because forget erases from endpoints_ while the loop runs.
    std::vector<Endpoint*> eps = endpoints_;
    for (Endpoint* ep : eps) {
        if (!ep->stream) continue;
        struct socket* so = ep->so;
        solock(so);
        forget(ep);
        socantrcvmore(so);
        soisdisconnected(so);
        sounlock(so);
    }
}

// Delivers with no Reply, so streams get one ordinary final fragment and none of the bending
// options apply. It locks each socket itself and so must not be called from a handler, which
// already runs under its client's socket lock.
void Server::push(const std::vector<uint8_t>& message) {
    std::vector<Endpoint*> eps = endpoints_;
    for (Endpoint* ep : eps) {
        solock(ep->so);
        deliver(ep->so, ep->stream, message, nullptr);
        sounlock(ep->so);
    }
}

// Ends the link but does not free the endpoint, which belongs to its socket. Dropping the
// half-received bytes matters for a reconnect: the next connection must start at a record mark.
void Server::forget(Endpoint* ep) {
    std::erase(endpoints_, ep);
    ep->srv = nullptr;
    ep->in.clear();
    ep->record.clear();
}

int Server::take_send_failure() {
    if (fail_count_ <= 0) return 0;
    fail_count_--;
    return fail_error_;
}

void Server::free_held() {
    for (struct mbuf* m : held_) m_freem(m);
    held_.clear();
}

// Takes ownership of m. The bytes are copied out first, so the mbufs can be freed at once or kept
// in held_ without affecting the decoding.
void Server::receive(Endpoint* ep, struct mbuf* m) {
    std::vector<uint8_t> b = chain_bytes(m);
    if (hold_sends) held_.push_back(m);
    else m_freem(m);
    if (!ep->stream) {
        serve(ep, std::move(b));
        return;
    }
    // One send need not match one record, so bytes gather in ep->in until a whole fragment is
    // there. A mark of 0x80000028 means a last fragment of 40 bytes, and the loop waits until 44
    // bytes have arrived. Fragments without the top bit are joined in ep->record until the last
    // one comes.
    ep->in.insert(ep->in.end(), b.begin(), b.end());
    while (ep->in.size() >= 4) {
        const uint32_t mark = get32(ep->in, 0);
        const size_t len = mark & 0x7fffffff;
        if (ep->in.size() < 4 + len) break;
        ep->record.insert(ep->record.end(), ep->in.begin() + 4, ep->in.begin() + 4 + static_cast<long>(len));
        ep->in.erase(ep->in.begin(), ep->in.begin() + 4 + static_cast<long>(len));
        if (mark & 0x80000000) {
            std::vector<uint8_t> msg;
            // The swap leaves ep->record empty before serve runs, ready for the next record.
            msg.swap(ep->record);
            serve(ep, std::move(msg));
            if (ep->srv != this) return;  // the handler disconnected it
        }
    }
}

namespace {

void decode_call(Call& c) {
    Xdr x(c.message);
    c.xid = x.u32();
    c.msgtype = x.u32();
    c.rpcvers = x.u32();
    c.prog = x.u32();
    c.vers = x.u32();
    c.proc = x.u32();
    c.flavor = x.u32();
    // The credential is read through a reader of its own, so a malformed body runs out there and
    // leaves the outer position at the verifier. Such a call still counts as decoded.
    Xdr cred(x.opaque());
    c.cred_len = static_cast<uint32_t>(cred.bytes().size());
    if (c.flavor == 1) {
        c.stamp = cred.u32();
        c.machine = cred.str();
        c.uid = cred.u32();
        c.gid = cred.u32();
        const uint32_t n = cred.u32();
        // The group count comes from the message, so the loop also stops when the credential runs
        // out, and after 64 groups in any case.
        for (uint32_t i = 0; i < n && cred.ok() && i < 64; i++) c.gids.push_back(cred.u32());
    }
    c.verf_flavor = x.u32();
    c.verf = x.opaque();
    c.decoded = x.ok() && c.msgtype == 0;
    // After a failed read pos() is the message's end, so the range is still valid and args is
    // simply empty.
    std::vector<uint8_t> rest(c.message.begin() + static_cast<long>(x.pos()), c.message.end());
    c.args = Xdr(std::move(rest));
}

}  // namespace

// Decides the fate of one message: unreadable ones are dropped, then drop_next is honoured, then a
// test's handler is tried, then the defaults. Only readable calls use up the drop count, and a
// dropped call never reaches its handler.
void Server::serve(Endpoint* ep, std::vector<uint8_t> msg) {
    Call c;
    c.message = std::move(msg);
    c.length = c.message.size();
    c.tick = hardclock_ticks;
    decode_call(c);
    Reply r;
    if (!c.decoded) {
        r.drop = true;
    } else if (drop_ > 0) {
        drop_--;
        r.drop = true;
    } else if (auto h = handlers_.find({c.vers, c.proc}); h != handlers_.end() && c.prog == 100003) {
        h->second(c, r);
    } else if (!defaults(c, r)) {
        r.accept_stat = 3;  // PROC_UNAVAIL
    }
    // Logged after the handler has run, so a handler that looks at calls or count() does not see
    // the call it is answering. Changes it made to c do show up in the log.
    Call logged = c;
    logged.args = Xdr(c.args.bytes());  // the log keeps the arguments unread
    calls.push_back(std::move(logged));
    if (r.hangup && ep->stream) {
        // The socket's lock is held here (the client's send).
        struct socket* so = ep->so;
        forget(ep);
        // Earlier delayed replies must not turn up on a connection that has just been closed.
        std::erase_if(pending, [so](const Pending& p) { return p.so == so; });
        socantrcvmore(so);
        soisdisconnected(so);
        return;
    }
    if (!r.drop) reply(ep, c, r);
}

// Returns false only for a version 2 or 3 procedure it does not implement, which serve turns into
// an accept status. The other refusals are set here and reported as true, since the reply is then
// complete.
bool Server::defaults(Call& c, Reply& r) {
    if (c.prog != 100003) {
        r.accept_stat = 1;  // PROG_UNAVAIL
        return true;
    }
    if (c.proc == 0) {
        r.no_status = true;
        return true;
    }
    if (c.vers == 3) {
        switch (c.proc) {
        case 1:  // GETATTR
            r.fattr3(root_attr);
            return true;
        case 18:  // FSSTAT
            r.post_op_attr(&root_attr).u64(1 << 30).u64(1 << 29).u64(1 << 29).u64(1000).u64(500).u64(500).u32(0);
            return true;
        case 19:  // FSINFO
            r.post_op_attr(&root_attr).u32(32768).u32(8192).u32(512).u32(32768).u32(8192).u32(512).u32(8192);
            r.u64(~uint64_t{0}).u32(1).u32(0).u32(0x1b);
            return true;
        case 20:  // PATHCONF
            r.post_op_attr(&root_attr).u32(32767).u32(255).u32(1).u32(1).u32(0).u32(1);
            return true;
        default:
            return false;
        }
    }
    if (c.vers == 2) {
        switch (c.proc) {
        case 1:  // GETATTR
            r.fattr2(root_attr);
            return true;
        case 17:  // STATFS
            r.u32(8192).u32(4096).u32(100000).u32(50000).u32(50000);
            return true;
        default:
            return false;
        }
    }
    r.accept_stat = 2;  // PROG_MISMATCH
    return true;
}

// Lays out header, verifier, status and body from the Reply's fields. raw replaces all of that,
// yet a raw message still goes through the delay and the stream framing below.
void Server::reply(Endpoint* ep, const Call& c, const Reply& r) {
    std::vector<uint8_t> b;
    if (r.raw_set) {
        b = r.raw;
    } else {
        put32(b, r.xid_set ? r.xid : c.xid);
        put32(b, r.msgtype);
        if (r.denied >= 0) {
            put32(b, 1);
            put32(b, static_cast<uint32_t>(r.denied));
            if (r.denied == 0) {
                // For a version mismatch the lowest and highest RPC versions supported follow,
                // both 2. Any other rejection carries one word of reason.
                put32(b, 2);
                put32(b, 2);
            } else {
                put32(b, r.denied_why);
            }
        } else {
            put32(b, 0);
            put32(b, r.verf_flavor);
            put32(b, static_cast<uint32_t>(r.verf.size()));
            putbytes(b, r.verf);
            put32(b, r.accept_stat);
            if (r.accept_stat == 2) {
                // A program mismatch is followed by the lowest and highest program versions
                // served, 2 and 3, the two that defaults knows.
                put32(b, 2);
                put32(b, 3);
            } else if (r.accept_stat == 0) {
                if (!r.no_status) put32(b, r.status);
                b.insert(b.end(), r.body.begin(), r.body.end());
            }
        }
    }
    if (r.delay > 0) {
        // The Reply is stored with the bytes because its framing options (mark, fragments, split)
        // are applied only when pending_tick delivers. A split_delay thus counts from the
        // delivery, not from the call.
        pending.push_back({this, ep->so, ep->stream, std::move(b), r, hardclock_ticks + r.delay});
        pending_arm(r.delay);
        return;
    }
    deliver(ep->so, ep->stream, b, &r);
}

// The caller must hold the socket's lock. The framing options act on streams alone; a datagram
// ignores them and goes out whole, with this server's address as its sender.
void Server::deliver(struct socket* so, bool stream, const std::vector<uint8_t>& msg, const Reply* r) {
    std::vector<uint8_t> wire;
    if (stream) {
        const uint32_t len = static_cast<uint32_t>(msg.size());
        if (r != nullptr && r->mark_set) {
            put32(wire, r->mark);
            wire.insert(wire.end(), msg.begin(), msg.end());
        } else if (r != nullptr && r->two_fragments && len >= 8) {
            // Halves are kept to a multiple of four: a 100-byte message gives 50, rounded down to
            // 48, and then a last fragment of 52 bytes marked 0x80000034. The minimum length of 8
            // keeps both parts from being empty.
            const uint32_t half = (len / 2) & ~3u;
            put32(wire, half);
            wire.insert(wire.end(), msg.begin(), msg.begin() + half);
            put32(wire, 0x80000000u | (len - half));
            wire.insert(wire.end(), msg.begin() + half, msg.end());
        } else {
            put32(wire, 0x80000000u | len);
            wire.insert(wire.end(), msg.begin(), msg.end());
        }
        // split counts from the start of the record mark, so a value of 2 cuts the mark itself in
        // two. A split at or beyond the end has no effect.
        if (r != nullptr && r->split > 0 && r->split < wire.size()) {
            std::vector<uint8_t> rest(wire.begin() + static_cast<long>(r->split), wire.end());
            wire.resize(r->split);
            Pending later{this, so, true, std::move(rest), Reply{}, hardclock_ticks + r->split_delay};
            later.wire = true;
            pending.push_back(std::move(later));
            pending_arm(r->split_delay);
        }
        sbappendstream(&so->so_rcv, bytes_chain(wire, chunk));
    } else {
        struct mbuf* m = bytes_chain(msg, chunk);
        struct mbuf* from = address();
        // A return of 0 means that the buffer did not take the message, so the chain is still ours
        // to free and the datagram is lost. The address is freed in both cases, as sbappendaddr
        // makes its own copy.
        if (sbappendaddr(&so->so_rcv, mtod(from, const struct sockaddr*), m, nullptr) == 0) m_freem(m);
        m_freem(from);
    }
    sorwakeup(so);
}

// ---- Calls.

struct kauth_cred* make_cred(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups) {
    kauth_cred_t c = kauth_cred_alloc();
    kauth_cred_setuid(c, uid);
    kauth_cred_seteuid(c, uid);
    kauth_cred_setsvuid(c, uid);
    kauth_cred_setgid(c, gid);
    kauth_cred_setegid(c, gid);
    kauth_cred_setsvgid(c, gid);
    // Copied because kauth_cred_setgroups wants an array of gid_t; UIO_SYSSPACE says that the
    // array is in kernel memory.
    std::vector<gid_t> g(groups.begin(), groups.end());
    EXPECT_EQ(kauth_cred_setgroups(c, g.data(), g.size(), 0, UIO_SYSSPACE), 0);
    return c;
}

Result call(struct nfs_node* np, int procnum, const std::vector<uint8_t>& args, struct kauth_cred* cred,
            struct lwp* l) {
    Result r;
    struct mbuf* body = bytes_chain(args, 0);
    struct mbuf* mrep = nullptr;
    struct mbuf* md = nullptr;
    char* dpos = nullptr;
    r.error = nfs_request(np, body, procnum, l != nullptr ? l : curlwp, cred, &mrep, &md, &dpos, &r.rexmit);
    // An error with the NFSERR_RETERR bit still comes with a reply to read. r.error keeps that
    // bit, so a test comparing it with a plain status has to allow for it.
    const bool kept = r.error == 0 || (static_cast<uint32_t>(r.error) & NFSERR_RETERR) != 0;
    if (kept) {
        r.reply = true;
        std::vector<uint8_t> b;
        for (struct mbuf* m = md; m != nullptr; m = m->m_next) {
            // The unread part starts at dpos inside the first mbuf; the following mbufs are taken
            // from their beginning. The bytes are copied before mrep is freed, since md points
            // into that chain.
            const char* from = m == md ? dpos : mtod(m, const char*);
            b.insert(b.end(), from, mtod(m, const char*) + m->m_len);
        }
        r.rest = Xdr(std::move(b));
        m_freem(mrep);
    }
    return r;
}

// The version 3 form: a length word, then the handle and its padding. The default 8-byte handle
// gives 12 bytes. The length is written in the last byte alone, so the handle must be shorter than
// 256 bytes.
std::vector<uint8_t> fh_args(const Server& srv) {
    std::vector<uint8_t> b = {0, 0, 0, static_cast<uint8_t>(srv.root_fh.size())};
    b.insert(b.end(), srv.root_fh.begin(), srv.root_fh.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}

// The body of a destructor runs before the members are destroyed, so the credential is freed while
// env still exists.
Caller::~Caller() { kauth_cred_free(cred); }

Result Caller::getattr(BareMount& m, Server& srv) { return call(m.root_node, NFSPROC_GETATTR, fh_args(srv), cred); }

// ---- The bare mount.

BareMount::BareMount(Server& srv, const BareOptions& o) {
    mp = static_cast<struct mount*>(kmem_zalloc(sizeof *mp, KM_SLEEPOK));
    nmp = static_cast<struct nfs_mount_state*>(kmem_zalloc(sizeof *nmp, KM_SLEEPOK));
    root = static_cast<struct vnode*>(kmem_zalloc(sizeof *root, KM_SLEEPOK));
    root_node = static_cast<struct nfs_node*>(kmem_zalloc(sizeof *root_node, KM_SLEEPOK));
    libkern::strlcpy(mp->mnt_stat.f_mntfromname, o.from, sizeof mp->mnt_stat.f_mntfromname);
    // These links let the client get from the node to its vnode, on to the mount and from there to
    // the NFS state, so all must be in place before the first request.
    mp->mnt_data = nmp;
    root->v_mount = mp;
    root->v_data = root_node;
    root->v_type = VDIR;
    root_node->n_vnode = root;
    root_node->n_fhp = root_node->n_fh;
    // A handle larger than the node's inline array is cut to fit, and n_fhp points at that array,
    // so the handle needs no allocation of its own.
    root_node->n_fhsize = static_cast<int16_t>(std::min<size_t>(srv.root_fh.size(), sizeof root_node->n_fh));
    memcpy(root_node->n_fh, srv.root_fh.data(), static_cast<size_t>(root_node->n_fhsize));
    mutex_init(&nmp->nm_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&nmp->nm_rcvcv, "nfsrcv");
    cv_init(&nmp->nm_sndcv, "nfssnd");
    cv_init(&nmp->nm_disconcv, "nfsdis");
    nmp->nm_flag = o.flags | (o.version == 3 ? NFSMNT_NFSV3 : 0);
    nmp->nm_mountp = mp;
    nmp->nm_numgrps = NFS_MAXGRPS;
    nmp->nm_sotype = o.sotype;
    nmp->nm_nam = srv.address();
    nmp->nm_timeo = o.timeo_ticks;
    nmp->nm_retry = o.retrans;
    nmp->nm_deadthresh = o.deadthresh;
    nmp->nm_rsize = nmp->nm_wsize = nmp->nm_readdirsize = o.size;
    nmp->nm_vnode = root;
    // Last, because it relies on the locks, address and socket type set above. A failure is only
    // recorded in error; the object is still complete and its destructor cleans up as usual.
    error = nfs_connect(nmp, nullptr, curlwp);
}

// The connection is taken down first, while the locks, the condition variables and the server's
// address still exist; after that the pieces are released and the memory freed.
BareMount::~BareMount() {
    nmp->nm_iflag |= NFSMNT_DISMINPROG;
    nfs_disconnect(nmp);
    nfs_freenickauth(nmp);
    m_freem(nmp->nm_nam);
    cv_destroy(&nmp->nm_disconcv);
    cv_destroy(&nmp->nm_sndcv);
    cv_destroy(&nmp->nm_rcvcv);
    mutex_destroy(&nmp->nm_lock);
    kmem_free(root_node, sizeof *root_node);
    kmem_free(root, sizeof *root);
    kmem_free(nmp, sizeof *nmp);
    kmem_free(mp, sizeof *mp);
}

// ---- The environment.

Env::Env() {
    net_host_setup();
    net_host_random();
    // Kernel-wide start-up runs once per process, as the domain and the NFS layer stay registered
    // from one test to the next. The rest of the constructor resets what each test may have
    // changed.
    static bool once;
    if (!once) {
        once = true;
        // As start-up leaves it: the sysctl tree, the security models, the
        // socket layer; then the fake family and the NFS layer.
        sysctl_init();
        kauth_test::models_up();
        soinit();
        domain_attach(&nfshostdomain);
        nfs_init();
    }
    kauth_test::models_up();
    vfs_test::namecache_up();
    // The wheel is new in every test: the NFS timer and the delayed-reply
    // callout are made again on it.
    callout_init(&nfs_timer_ch, CALLOUT_MPSAFE);
    callout_setfunc(&nfs_timer_ch, nfs_timer, nullptr);
    itailq<&nfs_rpc_request::r_chain>(nfs_reqq).init();
    nfsrtt.pos = 0;
    nfsrtton = 0;
    nfsstats = {};
    pending.clear();
    pending_ch_ready = false;
    // A signal left pending on proc0 by one test would otherwise still be there for the next.
    memset(proc0.p_sigpend.sp_set, 0, sizeof proc0.p_sigpend.sp_set);
}

Env::~Env() {
    (void)callout_halt(&nfs_timer_ch, nullptr);
    // The callout is halted before the list is cleared, because pending_tick walks that list. If
    // no reply was delayed the callout was never made on this test's wheel and must be left alone.
    if (pending_ch_ready) (void)callout_halt(&pending_ch, nullptr);
    pending.clear();
    EXPECT_TRUE(itailq<&nfs_rpc_request::r_chain>(nfs_reqq).empty()) << "a request left on nfs_reqq";
}

// An empty list returns at once. Otherwise the calling thread sleeps between checks, so it must
// not hold a lock that the others need in order to finish.
void join(std::initializer_list<struct lwp*> threads) {
    for (;;) {
        bool all = true;
        for (struct lwp* l : threads) all = all && host::thread_done(l);
        if (all) return;
        (void)kpause("join", false, 1, nullptr);
    }
}

void Env::run_ticks(int n) {
    // The goal is an absolute tick, so ticks that pass in some other way while callouts run count
    // towards n. Zero or a negative n does nothing.
    const int until = hardclock_ticks + n;
    while (hardclock_ticks < until) host::clock_advance(1);
}

}  // namespace nfs_host
