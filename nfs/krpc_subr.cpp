// The boot-time RPC client (nfs/krpc.h): the datagram exchange with its
// resend schedule, the socket helpers, RPC calls from a reserved port,
// the port-mapper lookup and the XDR helpers.

#include "nfs/krpc.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

namespace {

// The exchange gives up once this many seconds were spent waiting; each
// wait grows by a second up to the longest.
constexpr int kTotalWait = 30;
// Waits run 1, 2, 3, 4, 5, 5, 5, 5 seconds, which add up to kTotalWait exactly, so the eighth wait
// is the last.
constexpr int kLongestWait = 5;
// Reserved ports tried, highest first.
constexpr uint16_t kResvPortHigh = 1023;
constexpr uint16_t kResvPortLow = 512;
// An RPC authenticator body is at most 400 bytes.
constexpr uint32_t kMaxAuthBytes = 400;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kReplyAccepted = 0;

// The transaction ids of every call; incremented before each.
uint32_t krpc_xid = 0xffffff00u;

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8. Within three of the type's maximum the
// sum wraps to 0, so callers also test the unrounded length.
constexpr size_t xdr_round(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Sums the mbufs themselves, so it also works on chains without a packet header; NULL gives 0.
size_t chain_length(const struct mbuf* m) {
    size_t n = 0;
    for (; m != nullptr; m = m->m_next) n += static_cast<size_t>(m->m_len);
    return n;
}

// Reads from the first mbuf only and does not walk the chain: the caller must have made off + 4
// bytes contiguous there. memcpy allows any alignment.
uint32_t word_at(const struct mbuf* m, size_t off) {
    uint32_t w;
    memcpy(&w, mtod(m, const uint8_t*) + off, sizeof w);
    return ntohl(w);
}

void put_word(uint8_t* p, uint32_t v) {
    const uint32_t w = htonl(v);
    memcpy(p, &w, sizeof w);
}

struct mbuf* sockaddr_mbuf(const struct sockaddr_in* sin) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    if (m == nullptr) return nullptr;
    memcpy(mtod(m, void*), sin, sizeof *sin);
    m->m_len = sizeof *sin;
    return m;
}

// One receive of at most 64 KiB, waiting at most the socket's limit.
int receive_one(struct socket* so, struct mbuf** mp, struct mbuf** from) {
    // The uio names no buffer: the data come back as a chain through mp, and uio_resid only caps
    // their length.
    struct uio uio = {};
    uio.uio_resid = 1 << 16;
    uio.uio_rw = UIO_READ;
    uio.uio_vmspace = proc0.p_vmspace;
    int flags = 0;
    return (*so->so_receive)(so, from, &uio, mp, nullptr, &flags);
}

// Receives until the filter accepts a packet (0, the packet in *mp and
// its source in *from) or the wait of secs seconds ends (EWOULDBLOCK).
int receive_accepted(struct socket* so, int secs, nfs_boot_filter_t filter, void* context, struct mbuf** mp,
                     struct mbuf** from) {
    // secs counts receive time-outs, so it means seconds only because nfs_boot_setrecvtimo set a
    // one-second limit on the socket. With secs 3, the third time-out ends the wait.
    for (;;) {
        // Drops the packet the filter refused, with its address. On entry both pointers must
        // therefore be NULL or owned by the caller.
        m_freem(*mp);
        m_freem(*from);
        *mp = *from = nullptr;
        const int error = receive_one(so, mp, from);
        if (error == EWOULDBLOCK) {
            if (--secs <= 0) return EWOULDBLOCK;
            continue;
        }
        if (error != 0) return error;
        // *mp is tested again after the filter because the filter may have freed the chain and
        // cleared it; without a packet there is nothing to accept.
        if (*mp != nullptr && filter(mp, context) == 0 && *mp != nullptr)
            return 0;
    }
}

// Only EADDRINUSE moves on to the next lower port; another error ends the search at once. When 512
// is taken too, EADDRINUSE is returned.
int bind_reserved(struct socket* so, struct lwp* l) {
    uint16_t port = kResvPortHigh;
    int error;
    while ((error = nfs_boot_sobind_ipport(so, port, l)) == EADDRINUSE && port > kResvPortLow) port--;
    return error;
}

// On success the arguments belong to the returned chain and go when it is freed. On NULL they are
// still the caller's.
struct mbuf* call_header(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t func, struct mbuf* args) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    uint8_t* p = mtod(m, uint8_t*);
    memset(p, 0, KRPC_CALLHDR_SIZE);
    // Transaction id, call (0), RPC version 2, the procedure's three numbers, then the AUTH_UNIX
    // flavour (1) and its 20-byte length. These 8 words and the 7 left zero by memset make the 60
    // bytes.
    const uint32_t words[] = {xid, 0, 2, prog, vers, func, 1, 20};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) put_word(p + 4 * i, words[i]);
    // Five zero credential words, then the null verifier's two.
    m->m_len = KRPC_CALLHDR_SIZE;
    m->m_next = args;
    // The packet length has to cover the arguments as well: 60 + 16 = 76 for a port-mapper lookup.
    m->m_pkthdr.pktlen = static_cast<int>(chain_length(m));
    m->m_pkthdr.rcvif = nullptr;
    return m;
}

int denied_error(uint32_t why) {
    if (why == 0) return ERPCMISMATCH;
    if (why == 1) return EAUTH;
    return EBADRPC;
}

int accept_error(uint32_t stat) {
    switch (stat) {
    case 0:
        return 0;
    case 1:
        return EPROGUNAVAIL;
    case 2:
        return EPROGMISMATCH;
    case 3:
        return EPROCUNAVAIL;
    default:
        return EBADRPC;
    }
}

// What krpccheck let through: the status of the call, and on success
// the results alone in *mp.
int reply_results(struct mbuf** mp) {
    // Relies on krpccheck having made the first 24 bytes contiguous. On an error the chain stays
    // in *mp for the caller to free.
    struct mbuf* m = *mp;
    if (word_at(m, 8) != kReplyAccepted) return denied_error(word_at(m, 12));
    const size_t verf = xdr_round(word_at(m, 16));
    uint32_t stat;
    // The accept status follows the verifier body, which may reach past the first mbuf, hence the
    // copy instead of word_at. An 8-byte verifier puts the status at 28 and the results at 32.
    m_copydata(m, 20 + static_cast<int>(verf), 4, &stat);
    if (const int error = accept_error(ntohl(stat)); error != 0) return error;
    m_adj(m, KRPC_REPLYHDR_SIZE + static_cast<int>(verf));
    return 0;
}

int exchange(struct socket* so, const struct sockaddr_in* sa, uint32_t prog, uint32_t vers, uint32_t func,
             struct mbuf** data, struct mbuf** from_p, struct lwp* l) {
    int error = nfs_boot_setrecvtimo(so);
    // Asking for the reply's source address is also what permits a broadcast destination.
    if (error == 0 && from_p != nullptr) error = nfs_boot_enbroadcast(so);
    if (error != 0) return error;
    if ((error = bind_reserved(so, l)) != 0) {
        kern::printf("bind failed\n");
        return error;
    }
    struct mbuf* nam = sockaddr_mbuf(sa);
    // One id serves all resends of this call, so a late reply to an earlier copy is still
    // accepted.
    uint32_t xid = ++krpc_xid;
    // If either allocation fails, the arguments are still in *data and krpc_call frees them.
    struct mbuf* head = nam != nullptr ? call_header(xid, prog, vers, func, *data) : nullptr;
    if (head == nullptr) {
        m_freem(nam);
        return ENOBUFS;
    }
    *data = nullptr;  // the header holds the arguments now
    // krpccheck compares the id with the raw word of the reply, so its context must be in network
    // order.
    xid = htonl(xid);
    struct mbuf* reply = nullptr;
    error = nfs_boot_sendrecv(so, nam, nullptr, head, krpccheck, &reply, from_p, &xid, l);
    m_freem(nam);
    m_freem(head);
    if (error == 0) error = reply_results(&reply);
    if (error != 0) {
        m_freem(reply);
        return error;
    }
    *data = reply;
    return 0;
}

}  // namespace

extern "C" {

int nfs_boot_sendrecv(struct socket* so, struct mbuf* nam, nfs_boot_sendhook_t sndproc, struct mbuf* snd,
                      nfs_boot_filter_t filter, struct mbuf** rcv, struct mbuf** from_p, void* context,
                      struct lwp* l) {
    int waited = 0, timo = 0, error;
    struct mbuf* m = nullptr;
    struct mbuf* from = nullptr;
    for (;;) {
        // Adds the wait that just ended; timo is 0 on the first pass, so the first send happens at
        // once.
        waited += timo;
        if (waited >= kTotalWait) {
            error = ETIMEDOUT;
            break;
        }
        // The message starts once the wait has reached its longest: with the sends at 15, 20 and
        // 25 seconds.
        if (timo < kLongestWait)
            timo++;
        else
            kern::printf("nfs_boot: timeout...\n");
        // Runs before the copy is made, so what the hook changes in snd goes out with this
        // transmission.
        if (sndproc != nullptr && (error = sndproc(snd, context, waited)) != 0) break;
        struct mbuf* copy = m_copypacket(snd, MBUF_WAIT);
        if (copy == nullptr) {
            error = ENOBUFS;
            break;
        }
        if ((error = (*so->so_send)(so, nam, nullptr, copy, nullptr, 0, l)) != 0) {
            kern::printf("nfs_boot: sosend: %d\n", error);
            break;
        }
        error = receive_accepted(so, timo, filter, context, &m, &from);
        // Only an expired wait leads to a resend; an accepted reply or any other error leaves the
        // loop.
        if (error != EWOULDBLOCK) break;
    }
    // Whatever is handed to the caller is cleared here, so that the frees below release only what
    // nobody asked for or an error left behind.
    if (error == 0 && rcv != nullptr) {
        *rcv = m;
        m = nullptr;
    }
    if (error == 0 && from_p != nullptr) {
        *from_p = from;
        from = nullptr;
    }
    m_freem(m);
    m_freem(from);
    return error;
}

int nfs_boot_setrecvtimo(struct socket* so) {
    const struct timeval tv = {1, 0};
    return so_setsockopt(nullptr, so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int nfs_boot_enbroadcast(struct socket* so) {
    const int on = 1;
    return so_setsockopt(nullptr, so, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int nfs_boot_sobind_ipport(struct socket* so, uint16_t port, struct lwp* l) {
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    struct mbuf* m = sockaddr_mbuf(&sin);
    if (m == nullptr) return ENOBUFS;
    const int error = sobind(so, m, l);
    m_freem(m);
    return error;
}

int krpc_call(const struct sockaddr_in* sa, uint32_t prog, uint32_t vers, uint32_t func, struct mbuf** data,
              struct mbuf** from_p, struct lwp* l) {
    // Cleared first, so that the error path below frees only an address this call stored.
    if (from_p != nullptr) *from_p = nullptr;
    int error = EAFNOSUPPORT;
    struct socket* so = nullptr;
    if (sa->sin_family == AF_INET) error = socreate(AF_INET, &so, SOCK_DGRAM, 0, l, nullptr);
    if (error == 0) error = exchange(so, sa, prog, vers, func, data, from_p, l);
    if (so != nullptr) (void)soclose(so);
    // *data still holds the arguments if the failure came before the header was built, and is NULL
    // afterwards. *from_p can be set even now, when a server answered with an error status.
    if (error != 0) {
        m_freem(*data);
        *data = nullptr;
        if (from_p != nullptr) {
            m_freem(*from_p);
            *from_p = nullptr;
        }
    }
    return error;
}

// Refuses what is not a whole reply to this call: too short to hold the
// fixed words, another transaction, or (accepted) a verifier that runs
// past the data, so that the words the caller reads are all there.
int krpccheck(struct mbuf** mp, void* context) {
    struct mbuf* m = *mp;
    const size_t len = chain_length(m);
    if (len < KRPC_REPLYHDR_SIZE) return -1;
    // m_pullup frees the chain when it fails; storing its NULL in *mp keeps receive_accepted from
    // freeing it again.
    if (m->m_len < KRPC_REPLYHDR_SIZE && (*mp = m = m_pullup(m, KRPC_REPLYHDR_SIZE)) == nullptr) return -1;
    uint32_t xid;
    memcpy(&xid, mtod(m, const void*), sizeof xid);
    if (word_at(m, 4) != kMsgReply || xid != *static_cast<const uint32_t*>(context)) return -1;
    // A denied reply carries no verifier; reply_results turns its reason into an error.
    if (word_at(m, 8) != kReplyAccepted) return 0;
    const uint32_t verf = word_at(m, 16);
    // The 400-byte limit comes first and keeps the rounding from wrapping. A 5-byte verifier takes
    // 8, so the reply must hold at least 32 bytes.
    if (verf > kMaxAuthBytes || KRPC_REPLYHDR_SIZE + xdr_round(verf) > len) return -1;
    return 0;
}

int krpc_portmap(const struct sockaddr_in* sa, uint32_t prog, uint32_t vers, uint32_t proto, uint16_t* portp,
                 struct lwp* l) {
    // The port mapper's own port is fixed, so no exchange is needed.
    if (prog == PMAPPROG) {
        *portp = htons(PMAPPORT);
        return 0;
    }
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    uint8_t* p = mtod(m, uint8_t*);
    put_word(p, prog);
    put_word(p + 4, vers);
    put_word(p + 8, proto);
    put_word(p + 12, 0);
    m->m_len = 16;
    struct sockaddr_in sin = *sa;
    sin.sin_port = htons(PMAPPORT);
    const int error = krpc_call(&sin, PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, &m, nullptr, l);
    // krpc_call has already freed the chain on an error.
    if (error != 0) return error;
    // Stripping the reply header can leave the first mbuf short or empty. A port of 0, the port
    // mapper's answer for an unregistered program, is passed on as success.
    if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) return ENOBUFS;
    *portp = htons(static_cast<uint16_t>(word_at(m, 0) & 0xffff));
    m_freem(m);
    return 0;
}

struct mbuf* xdr_string_encode(const char* str, size_t len) {
    const size_t mlen = xdr_round(len) + 4;
    // len is tested by itself because rounding a huge one wraps to a small mlen. The longest
    // string that fits a 2048-byte cluster is 2044 bytes.
    if (len > MCLBYTES || mlen > MCLBYTES) return nullptr;
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    if (mlen > MLEN) {
        m_clget(m, MBUF_WAIT);
        // m_clget returns no status; a missing M_EXT is the sign that no cluster was attached.
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    uint8_t* p = mtod(m, uint8_t*);
    put_word(p, static_cast<uint32_t>(len));
    memcpy(p + 4, str, len);
    // Zeroes the padding: a 5-byte string makes 12 bytes, the last three of them zero.
    memset(p + 4 + len, 0, mlen - 4 - len);
    m->m_len = static_cast<int>(mlen);
    return m;
}

struct mbuf* xdr_string_decode(struct mbuf* m, char* buf, size_t* lenp) {
    if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) return nullptr;
    const size_t slen = word_at(m, 0);
    const size_t have = chain_length(m) - 4;
    // The plain comparison catches lengths so large that rounding would wrap; the rounded one
    // requires the padding to be present.
    if (slen > have || xdr_round(slen) > have) {
        m_freem(m);
        return nullptr;
    }
    const size_t n = slen < *lenp ? slen : *lenp;
    m_copydata(m, 4, static_cast<int>(n), buf);
    buf[n] = '\0';
    *lenp = n;
    // Skips the whole string even if buf took only part. With *lenp 4 and a 6-byte string, 4 bytes
    // are copied and 12 are consumed.
    m_adj(m, 4 + static_cast<int>(xdr_round(slen)));
    return m;
}

struct mbuf* xdr_inaddr_encode(const struct in_addr* ia) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    uint8_t* p = mtod(m, uint8_t*);
    const auto* b = reinterpret_cast<const uint8_t*>(&ia->s_addr);
    put_word(p, 1);
    for (int i = 0; i < 4; i++) put_word(p + 4 + 4 * i, b[i]);
    m->m_len = 20;
    return m;
}

struct mbuf* xdr_inaddr_decode(struct mbuf* m, struct in_addr* ia) {
    if (m->m_len < 20 && (m = m_pullup(m, 20)) == nullptr) return nullptr;
    uint8_t b[4] = {};
    if (word_at(m, 0) == 1) {
        for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(word_at(m, 4 + 4 * i));
    }
    memcpy(&ia->s_addr, b, sizeof b);
    m_adj(m, 20);
    return m;
}

}  // extern "C"
