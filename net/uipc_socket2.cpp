// Socket buffers and connection state: space reservation and accounting,
// the appends and drops that protocols make, waiting and waking, the
// state changes protocols report, the listen queues with sonewconn, the
// socket records and the socket lock.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/domain.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/siginfo.h"
#include "sys/signal.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uidinfo.h"

#include <machine/cpu.h>
#include <machine/intr.h>


namespace {

using soq = itailq<&socket::so_qe>;

// Backs every struct socket record here; soinit2 must create it before soget or soput can run.
pool_cache_t socket_cache;

// Lowest value sb_max_set accepts for sb_max, 16384 bytes.
constexpr u_long kSbMaxMin = 16 * 1024;
// Control message header: length, level, type, then padding to 16.
constexpr int kCmsgHdr = 16;

// Scales a limit on mbuf storage down to the data bytes it can carry when each cluster also costs
// an mbuf header. If MSIZE were 256 and MCLBYTES 2048, a limit of 262144 would give 262144 * 2048
// / 2304 = 233016. The product is taken in 64 bits so it cannot wrap where u_long is 32 bits.
u_long sb_max_adj_of(u_long v) { return static_cast<u_long>(static_cast<uint64_t>(v) * MCLBYTES / (MSIZE + MCLBYTES)); }

// The calling process's socket-buffer limit; unlimited outside a process.
uint64_t sbsize_limit() {
    struct lwp* l = curlwp;
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    if (p == nullptr || p->p_limit == nullptr) return RLIM_INFINITY;
    return static_cast<uint64_t>(p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur);
}

// Links record m as the buffer's last record.
void sb_link_record(struct sockbuffer* sb, struct mbuf* m) {
    if (sb->sb_lastrecord != nullptr)
        sb->sb_lastrecord->m_nextpkt = m;
    else
        sb->sb_mb = m;
    sb->sb_lastrecord = m;
}

// The append point is the last mbuf of the last record.
void sb_update_tail(struct sockbuffer* sb) {
    struct mbuf* m = sb->sb_lastrecord;
    if (m == nullptr) {
        sb->sb_mbtail = nullptr;
        return;
    }
    while (m->m_next != nullptr) m = m->m_next;
    sb->sb_mbtail = m;
}

int chain_len(const struct mbuf* m) {
    int len = 0;
    for (; m != nullptr; m = m->m_next) len += m->m_len;
    return len;
}

}  // namespace

extern "C" {
u_long sb_max = 256 * 1024;
// Largest reservation sbreserve grants. It starts at zero, which refuses every size until a value
// is set, as sb_max_set does.
u_long sb_max_adj;
}

// ---- Space.

int sb_max_set(u_long new_sbmax) {
    if (new_sbmax < kSbMaxMin) return EINVAL;
    const int s = splsoftnet();
    sb_max = new_sbmax;
    sb_max_adj = sb_max_adj_of(new_sbmax);
    splx(s);
    return 0;
}

// Free room is the smaller of what the byte limit and the storage limit leave. With sb_hiwat 8192,
// sb_cc 6000, sb_mbmax 16384 and sb_mbcnt 15000 the two are 2192 and 1384, so the result is 1384.
// The casts to long come before the subtraction because usage may exceed a limit, and the result
// must then be negative rather than a huge unsigned number.
long sbspace(const struct sockbuffer* sb) {
    const long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
    const long mem = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
    return bytes < mem ? bytes : mem;
}

// Returns 1 on success and 0 on refusal, the reverse of soreserve's errno style. A zero size, a
// size above sb_max_adj and a socket without so_uidinfo are all refused before anything is
// charged.
int sbreserve(struct sockbuffer* sb, u_long cc, struct socket* so) {
    if (cc == 0 || cc > sb_max_adj) return 0;
    if (so->so_uidinfo == nullptr) return 0;
    // The charge comes first: if it is refused, sb_mbmax and sb_lowat keep their old values.
    if (chgsbsize(so->so_uidinfo, &sb->sb_hiwat, cc, sbsize_limit()) == 0) return 0;
    // Storage may reach twice the byte limit, capped at sb_max, since small mbufs take more memory
    // than the data they hold.
    sb->sb_mbmax = 2 * cc < sb_max ? 2 * cc : sb_max;
    // A low-water mark above the high-water mark could never be reached, so it is pulled down with
    // it.
    if (sb->sb_lowat > static_cast<long>(sb->sb_hiwat)) sb->sb_lowat = static_cast<long>(sb->sb_hiwat);
    return 1;
}

// Reserves both buffers or neither. A small send size is raised to the minimum, while the receive
// size is passed on as given, so a zero rcvcc ends in ENOBUFS.
int soreserve(struct socket* so, u_long sndcc, u_long rcvcc) {
    const long lowat = sock_loan_thresh > MCLBYTES ? sock_loan_thresh : MCLBYTES;
    // The send buffer gets at least 512 bytes more than its default low-water mark, so the mark
    // set below fits under the limit.
    const u_long hiwat = static_cast<u_long>(lowat) + 512;
    if (sndcc < hiwat) sndcc = hiwat;
    if (sbreserve(&so->so_snd, sndcc, so) == 0) return ENOBUFS;
    if (sbreserve(&so->so_rcv, rcvcc, so) == 0) {
        // Gives back the send reservation just made, so the user is not left charged for a socket
        // that failed.
        sbrelease(&so->so_snd, so);
        return ENOBUFS;
    }
    // Default marks go in only where none is set, which keeps a value chosen earlier across a
    // second reservation.
    if (so->so_rcv.sb_lowat == 0) so->so_rcv.sb_lowat = 1;
    if (so->so_snd.sb_lowat == 0) so->so_snd.sb_lowat = lowat;
    if (so->so_snd.sb_lowat > static_cast<long>(so->so_snd.sb_hiwat))
        so->so_snd.sb_lowat = static_cast<long>(so->so_snd.sb_hiwat);
    return 0;
}

// Frees the contents before returning the charge. The buffer must not be held with sblock, because
// sbflush panics on SB_LOCK.
void sbrelease(struct sockbuffer* sb, struct socket* so) {
    sbflush(sb);
    if (so->so_uidinfo != nullptr) (void)chgsbsize(so->so_uidinfo, &sb->sb_hiwat, 0, RLIM_INFINITY);
    sb->sb_hiwat = 0;
    sb->sb_mbmax = 0;
}

// ---- Accounting.

void sballoc(struct sockbuffer* sb, struct mbuf* m) {
    sb->sb_cc += static_cast<u_long>(m->m_len);
    sb->sb_mbcnt += MSIZE;
    if (m->m_flags & M_EXT) sb->sb_mbcnt += m_ext_of(m)->ext_size;
}

// Exact inverse of sballoc, so it must run before the mbuf is freed. Code that changes m_len of a
// charged mbuf must adjust sb_cc by the same amount, as sbdrop and sbcompress do, or the count
// drifts.
void sbfree(struct sockbuffer* sb, struct mbuf* m) {
    sb->sb_cc -= static_cast<u_long>(m->m_len);
    sb->sb_mbcnt -= MSIZE;
    if (m->m_flags & M_EXT) sb->sb_mbcnt -= m_ext_of(m)->ext_size;
}

// ---- Appending.

void sbappend(struct sockbuffer* sb, struct mbuf* m) {
    if (m == nullptr) return;
    if (struct mbuf* n = sb->sb_lastrecord) {
        // A record that has ended takes nothing more.
        for (; n != nullptr; n = n->m_next)
            if (n->m_flags & M_EOR) {
                sbappendrecord(sb, m);
                return;
            }
        sbcompress(sb, m, sb->sb_mbtail);
        return;
    }
    sbcompress(sb, m, nullptr);
    // sbcompress was given no predecessor, so it stored the chain's head in sb_mb. That head is
    // also the last record.
    sb->sb_lastrecord = sb->sb_mb;
}

// For buffers that hold a single record: it skips the M_EOR scan of sbappend and sets
// sb_lastrecord to the first record, which would be wrong if a second one existed.
void sbappendstream(struct sockbuffer* sb, struct mbuf* m) {
    if (m == nullptr) return;
    sbcompress(sb, m, sb->sb_mbtail);
    sb->sb_lastrecord = sb->sb_mb;
}

// A new record's first mbuf stands alone; the rest of its chain is
// compressed behind it, the end-of-record mark moving along.
static void sb_compress_behind_head(struct sockbuffer* sb, struct mbuf* m0) {
    // The mark is moved before compressing because sbcompress gathers M_EOR from the mbufs it is
    // given and sets it on the last one. A head left marked would also refuse merged data. With no
    // rest, the head keeps its mark and sbcompress has nothing to do.
    struct mbuf* m = m0->m_next;
    m0->m_next = nullptr;
    if (m != nullptr && (m0->m_flags & M_EOR)) {
        m0->m_flags &= ~M_EOR;
        m->m_flags |= M_EOR;
    }
    sbcompress(sb, m, m0);
}

void sbappendrecord(struct sockbuffer* sb, struct mbuf* m0) {
    if (m0 == nullptr) return;
    // The head is charged here because sbcompress charges only the mbufs passed to it as m, not
    // the predecessor n.
    sballoc(sb, m0);
    sb_link_record(sb, m0);
    sb->sb_mbtail = m0;
    sb_compress_behind_head(sb, m0);
}

void sbinsertoob(struct sockbuffer* sb, struct mbuf* m0) {
    if (m0 == nullptr) return;
    // After the records that are out-of-band data (possibly behind
    // control mbufs), before the first other one.
    struct mbuf** mp = &sb->sb_mb;
    // Skips leading control mbufs of each record to find its first real type. A record made of
    // control mbufs alone stops the walk too, so m0 goes in front of it. mp ends at the link to
    // rewrite, which is sb_mb itself when the buffer is empty.
    for (struct mbuf* m = *mp; m != nullptr; m = *mp) {
        struct mbuf* k = m;
        while (k != nullptr && k->m_type == MT_CONTROL) k = k->m_next;
        if (k == nullptr || k->m_type != MT_OOBDATA) break;
        mp = &m->m_nextpkt;
    }
    sballoc(sb, m0);
    m0->m_nextpkt = *mp;
    // With nothing behind the insertion point, the inserted record is the new last one.
    if (*mp == nullptr) sb->sb_lastrecord = m0;
    *mp = m0;
    sb_compress_behind_head(sb, m0);
    // sbcompress left the tail on the inserted record.
    sb_update_tail(sb);
}

// Builds one record in the order address, control, data. Returns 1 when it is queued and 0 when
// space or memory is short. Nothing is linked until both allocations have succeeded, so after a 0
// the caller still owns m0 and control, unchanged.
int sbappendaddr(struct sockbuffer* sb, const struct sockaddr* asa, struct mbuf* m0, struct mbuf* control) {
    if (m0 != nullptr && (m0->m_flags & M_PKTHDR) == 0) panic("sbappendaddr");
    // Space must cover address, data and control together, since all three are charged to sb_cc.
    // The data length is taken from the packet header, hence the M_PKTHDR check.
    long space = asa->sa_len;
    if (m0 != nullptr) space += m0->m_pkthdr.pktlen;
    struct mbuf* n = nullptr;
    for (struct mbuf* c = control; c != nullptr; c = c->m_next) {
        space += c->m_len;
        n = c;  // the last control mbuf
    }
    if (space > sbspace(sb)) return 0;
    struct mbuf* m = m_get(MBUF_NOWAIT, MT_SONAME);
    if (m == nullptr) return 0;
    // An address too long for the mbuf's internal area gets a separate buffer, attached to the
    // mbuf so that it goes away with it.
    if (asa->sa_len > MLEN) {
        void* buf = kern_malloc(asa->sa_len, M_NONBLOCK);
        if (buf == nullptr) {
            (void)m_free(m);
            return 0;
        }
        m_attach_malloc(m, buf, asa->sa_len);
    }
    memcpy(mtod(m, void*), asa, asa->sa_len);
    m->m_len = asa->sa_len;
    if (n != nullptr)
        n->m_next = m0;
    else
        control = m0;
    m->m_next = control;
    // Charges every mbuf up to the last, which is charged after the loop; n then points at the new
    // tail.
    for (n = m; n->m_next != nullptr; n = n->m_next) sballoc(sb, n);
    sballoc(sb, n);
    sb_link_record(sb, m);
    sb->sb_mbtail = n;
    return 1;
}

// Queues a whole list of packets linked by m_nextpkt, each becoming a record with its own copy of
// the address in front. Either all are queued or none; an empty list counts as success.
int sbappendaddrchain(struct sockbuffer* sb, const struct sockaddr* asa, struct mbuf* m0, int prio) {
    (void)prio;  // over-commit priorities are not interpreted
    const int salen = asa->sa_len;
    if (salen > MHLEN) return 0;  // the address must fit the header mbuf
    // Make every address mbuf first, so a failure leaves the chain as given.
    struct mbuf* first = nullptr;
    // Points at the link to fill next, so the address mbufs end up in the same order as the
    // packets.
    struct mbuf** last = &first;
    for (struct mbuf* m = m0; m != nullptr; m = m->m_nextpkt) {
        if ((m->m_flags & M_PKTHDR) == 0) panic("sbappendaddrchain");
        struct mbuf* np = m_gethdr(MBUF_NOWAIT, MT_SONAME);
        if (np == nullptr) {
            while (first != nullptr) {
                struct mbuf* next = first->m_nextpkt;
                (void)m_free(first);
                first = next;
            }
            return 0;
        }
        np->m_len = salen;
        // The address mbuf becomes the record's header, so its length covers address and packet:
        // 16 address bytes before a 100-byte packet give 116.
        np->m_pkthdr.pktlen = salen + m->m_pkthdr.pktlen;
        memcpy(mtod(np, void*), asa, static_cast<size_t>(salen));
        *last = np;
        last = &np->m_nextpkt;
    }
    struct mbuf* m = m0;
    for (struct mbuf* np = first; np != nullptr; np = np->m_nextpkt) {
        // Save the successor before clearing it: the list now runs through the address mbufs, and
        // a packet behind one must not carry a record link of its own.
        struct mbuf* nextpkt = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        np->m_next = m;
        struct mbuf* n = np;
        for (; n->m_next != nullptr; n = n->m_next) sballoc(sb, n);
        sballoc(sb, n);
        sb->sb_mbtail = n;
        m = nextpkt;
    }
    if (first == nullptr) return 1;
    if (sb->sb_lastrecord != nullptr)
        sb->sb_lastrecord->m_nextpkt = first;
    else
        sb->sb_mb = first;
    struct mbuf* r = first;
    while (r->m_nextpkt != nullptr) r = r->m_nextpkt;
    sb->sb_lastrecord = r;
    return 1;
}

// Queues control followed by optional data as one record. control must not be null. On 0 neither
// chain has been modified and both stay with the caller.
int sbappendcontrol(struct sockbuffer* sb, struct mbuf* m0, struct mbuf* control) {
    if (control == nullptr) panic("sbappendcontrol");
    long space = 0;
    struct mbuf* n = control;
    for (;; n = n->m_next) {
        space += n->m_len;
        if (n->m_next == nullptr) break;
    }
    space += chain_len(m0);
    if (space > sbspace(sb)) return 0;
    n->m_next = m0;
    for (n = control; n->m_next != nullptr; n = n->m_next) sballoc(sb, n);
    sballoc(sb, n);
    sb_link_record(sb, control);
    sb->sb_mbtail = n;
    return 1;
}

// Appends chain m behind mbuf n, or as the buffer's first mbufs when n is null, charging what it
// links and setting sb_mbtail. Small pieces are copied into n's free space to save storage. M_EOR
// is collected along the way and set on the last mbuf at the end.
void sbcompress(struct sockbuffer* sb, struct mbuf* m, struct mbuf* n) {
    uint32_t eor = 0;
    while (m != nullptr) {
        eor |= m->m_flags & M_EOR;
        if (m->m_len == 0) {
            // An empty mbuf is dropped unless it carries or follows an end-of-record mark and no
            // neighbour of its type, next or previous, can take the mark over.
            struct mbuf* o = m->m_next != nullptr ? m->m_next : n;
            if (eor == 0 || (o != nullptr && o->m_type == m->m_type)) {
                if (sb->sb_lastrecord == m) sb->sb_lastrecord = m->m_next;
                m = m_free(m);
                continue;
            }
        }
        // Copy only when n has not ended a record, has the same type, is writable and has room,
        // and when the piece is at most a quarter cluster, which bounds the copying.
        if (n != nullptr && (n->m_flags & M_EOR) == 0 && m->m_len <= MCLBYTES / 4 &&
            m->m_len <= M_TRAILINGSPACE(n) && n->m_type == m->m_type && !M_READONLY(n)) {
            memcpy(mtod(n, char*) + n->m_len, mtod(m, char*), static_cast<size_t>(m->m_len));
            n->m_len += m->m_len;
            // Only the byte count grows: the data moved into storage already charged, and m itself
            // was never charged, so sb_mbcnt stays as it is.
            sb->sb_cc += static_cast<u_long>(m->m_len);
            if (n->m_flags & M_PKTHDR) n->m_pkthdr.pktlen += m->m_len;
            m = m_free(m);
            continue;
        }
        if (n != nullptr)
            n->m_next = m;
        else
            sb->sb_mb = m;
        sb->sb_mbtail = m;
        sballoc(sb, m);
        n = m;
        m->m_flags &= ~M_EOR;
        m = m->m_next;
        // Cut the link after saving it in m, since the following mbuf may be freed in the next
        // pass.
        n->m_next = nullptr;
    }
    if (eor != 0) {
        if (n != nullptr)
            n->m_flags |= eor;
        else
            kern::printf("semi-panic: sbcompress\n");
    }
}

// Allocates a control message with a filled header and stores in *p where the caller must write
// the size payload bytes. Returns null on a bad size or lack of memory, and *p is then not set.
struct mbuf* sbcreatecontrol1(void** p, int size, int type, int level, int flags) {
    if (size < 0 || size > INT32_MAX / 2) return nullptr;
    // Halving the size limit above keeps this rounding from overflowing. A size of 12 rounds to 16
    // and gives a space of 32; m_len becomes 32 while cmsg_len below records the unpadded 12 + 16
    // = 28.
    const int space = ((size + 7) & ~7) + kCmsgHdr;
    if (flags == MBUF_NOWAIT && space > MCLBYTES) {
        // options of received packets: a peer's rate
        if (LOG_RATECHECK()) kern::printf("%s: message too large %d\n", __func__, space);
        return nullptr;
    }
    struct mbuf* m = m_get(flags, MT_CONTROL);
    if (m == nullptr) return nullptr;
    // Three storage choices by size: the mbuf itself, a cluster, or a malloc buffer. The last is
    // reached only by callers that did not pass MBUF_NOWAIT, as larger messages were refused above
    // for those that did.
    if (space > MLEN) {
        if (space <= MCLBYTES) {
            m_clget(m, flags);
            if ((m->m_flags & M_EXT) == 0) {
                (void)m_free(m);
                return nullptr;
            }
        } else {
            void* buf = kern_malloc(static_cast<size_t>(space), 0);
            if (buf == nullptr) {
                (void)m_free(m);
                return nullptr;
            }
            m_attach_malloc(m, buf, static_cast<size_t>(space));
        }
    }
    auto* cp = mtod(m, struct cmsghdr*);
    memset(cp, 0, kCmsgHdr);
    cp->cmsg_len = static_cast<socklen_t>(size + kCmsgHdr);
    cp->cmsg_level = level;
    cp->cmsg_type = type;
    m->m_len = space;
    *p = mtod(m, char*) + kCmsgHdr;
    return m;
}

// Non-waiting form that also copies the payload from p, so it can return null both for lack of
// memory and for a message larger than a cluster.
struct mbuf* sbcreatecontrol(void* p, int size, int type, int level) {
    void* v = nullptr;
    struct mbuf* m = sbcreatecontrol1(&v, size, type, level, MBUF_NOWAIT);
    if (m == nullptr) return nullptr;
    memcpy(v, p, static_cast<size_t>(size));
    return m;
}

// ---- Removing.

void sbdrop(struct sockbuffer* sb, int len) {
    struct mbuf* m = sb->sb_mb;
    // The link to the next record is held by the first mbuf, which may be freed below, so it is
    // kept aside and put back on whatever mbuf then leads the record.
    struct mbuf* next = m != nullptr ? m->m_nextpkt : nullptr;
    while (len > 0) {
        if (m == nullptr) {
            if (next == nullptr) panic("sbdrop(%p,%d): cc=%lu", sb, len, sb->sb_cc);
            m = next;
            next = m->m_nextpkt;
            continue;
        }
        if (m->m_len > len) {
            m->m_len -= len;
            m->m_data += len;
            sb->sb_cc -= static_cast<u_long>(len);
            break;
        }
        len -= m->m_len;
        sbfree(sb, m);
        m = m_free(m);
    }
    // Empty mbufs now at the front of this record go too. This also lets sbdrop with a length of 0
    // make progress, which sbflush relies on when only empty mbufs remain.
    while (m != nullptr && m->m_len == 0) {
        sbfree(sb, m);
        m = m_free(m);
    }
    if (m != nullptr) {
        sb->sb_mb = m;
        m->m_nextpkt = next;
    } else {
        sb->sb_mb = next;
    }
    m = sb->sb_mb;
    if (m == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    } else if (m->m_nextpkt == nullptr) {
        sb->sb_lastrecord = m;
    }
}

// Removes the whole first record whatever its length; does nothing on an empty buffer. The next
// record is read before its link is freed.
void sbdroprecord(struct sockbuffer* sb) {
    struct mbuf* m = sb->sb_mb;
    if (m == nullptr) return;
    sb->sb_mb = m->m_nextpkt;
    do {
        sbfree(sb, m);
        m = m_free(m);
    } while (m != nullptr);
    if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    }
}

// May need several passes: once sb_cc is 0, each sbdrop clears the empty mbufs that lead the next
// record.
void sbflush(struct sockbuffer* sb) {
    if (sb->sb_flags & SB_LOCK) panic("sbflush: locked");
    while (sb->sb_mbcnt != 0 && sb->sb_mb != nullptr) sbdrop(sb, static_cast<int>(sb->sb_cc));
}

// ---- Waiting and waking.

int sbwait(struct sockbuffer* sb) {
    struct socket* so = sb->sb_so;
    kmutex_t* lock = so->so_lock;
    sb->sb_flags |= SB_NOTIFY;
    const int error = (sb->sb_flags & SB_NOINTR) ? cv_timedwait(&sb->sb_cv, lock, sb->sb_timeo)
                                                 : cv_timedwait_sig(&sb->sb_cv, lock, sb->sb_timeo);
    // solockreset may have replaced the lock during the sleep, in which case the wait returned
    // holding the old one.
    if (so->so_lock != lock) solockretry(so, lock);
    return error;
}

// Takes the long-term claim on a buffer, which outlasts sleeps that drop the socket lock. Returns
// EWOULDBLOCK for MBUF_NOWAIT or the error of an interrupted wait, and the claim is then not held.
// Waiters sleep on so_cv, where sbunlock wakes them, not on sb_cv.
int sblock(struct sockbuffer* sb, int wf) {
    struct socket* so = sb->sb_so;
    while (sb->sb_flags & SB_LOCK) {
        if (wf == MBUF_NOWAIT) return EWOULDBLOCK;
        kmutex_t* lock = so->so_lock;
        int error = 0;
        if (sb->sb_flags & SB_NOINTR)
            cv_wait(&so->so_cv, lock);
        else
            error = cv_wait_sig(&so->so_cv, lock);
        if (so->so_lock != lock) solockretry(so, lock);
        if (error != 0) return error;
    }
    sb->sb_flags |= SB_LOCK;
    return 0;
}

void sbunlock(struct sockbuffer* sb) {
    sb->sb_flags &= ~SB_LOCK;
    // Broadcast, because so_cv is shared with sowait and other waiters; a single wakeup could
    // reach one that is not after the buffer.
    cv_broadcast(&sb->sb_so->so_cv);
}

// Tells every kind of listener: pollers, sleepers in sbwait, the owner by SIGIO, and last the
// upcall, which is told not to wait.
void sowakeup(struct socket* so, struct sockbuffer* sb, int code) {
    sb->sb_flags &= ~SB_NOTIFY;
    const int band = code == POLL_IN ? POLLIN | POLLRDNORM : POLLOUT;
    selnotify(&sb->sb_sel, band, NOTE_SUBMIT);
    cv_broadcast(&sb->sb_cv);
    if (sb->sb_flags & SB_ASYNC) fownsignal(so->so_pgid, SIGIO, code, band, so);
    if ((sb->sb_flags & SB_UPCALL) && so->so_upcall != nullptr)
        so->so_upcall(so, so->so_upcallarg, band, MBUF_NOWAIT);
}

void sorwakeup(struct socket* so) {
    if (sb_notify(&so->so_rcv)) sowakeup(so, &so->so_rcv, POLL_IN);
}

void sowwakeup(struct socket* so) {
    if (sb_notify(&so->so_snd)) sowakeup(so, &so->so_snd, POLL_OUT);
}

// ---- Connection state.

void soisconnecting(struct socket* so) {
    so->so_state &= ~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING);
    so->so_state |= SS_ISCONNECTING;
}

// Besides a plain connection, handles a socket still on a listener's incomplete queue, which moves
// to the complete queue so it can be accepted.
void soisconnected(struct socket* so) {
    struct socket* head = so->so_head;
    so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING);
    so->so_state |= SS_ISCONNECTED;
    if (head != nullptr && so->so_onq == &head->so_q0) {
        if ((so->so_options & SO_ACCEPT_FILTER) == 0) {
            (void)soqremque(so, SOQ_INCOMPLETE);
            // head was read at the start because soqremque has just cleared so_head.
            soqinsque(head, so, SOQ_COMPLETE);
            sorwakeup(head);
            cv_broadcast(&head->so_cv);
        } else if (head->so_accf != nullptr && head->so_accf->so_accept_filter != nullptr) {
            // The filter moves the connection once its data look complete.
            so->so_upcall = head->so_accf->so_accept_filter->accf_callback;
            so->so_upcallarg = head->so_accf->so_accept_filter_arg;
            so->so_rcv.sb_flags |= SB_UPCALL;
            // Cleared before the upcall, so that a later soisconnected on this socket takes the
            // first branch and queues it as complete. The upcall made below covers data that
            // arrived before the filter was installed.
            so->so_options &= ~SO_ACCEPT_FILTER;
            so->so_upcall(so, so->so_upcallarg, POLLIN | POLLRDNORM, MBUF_NOWAIT);
        } else {
            // The filter went away meanwhile: nothing to wait for.
            so->so_options &= ~SO_ACCEPT_FILTER;
            (void)soqremque(so, SOQ_INCOMPLETE);
            soqinsque(head, so, SOQ_COMPLETE);
            sorwakeup(head);
            cv_broadcast(&head->so_cv);
        }
        return;
    }
    cv_broadcast(&so->so_cv);
    sorwakeup(so);
    sowwakeup(so);
}

// Both directions are closed at once, and all waiters are woken so that they look at the new
// state. SS_ISCONNECTED stays set until soisdisconnected.
void soisdisconnecting(struct socket* so) {
    so->so_state &= ~SS_ISCONNECTING;
    so->so_state |= SS_ISDISCONNECTING | SS_CANTRCVMORE | SS_CANTSENDMORE;
    cv_broadcast(&so->so_cv);
    sowwakeup(so);
    sorwakeup(so);
}

void soisdisconnected(struct socket* so) {
    so->so_state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
    so->so_state |= SS_CANTRCVMORE | SS_CANTSENDMORE | SS_ISDISCONNECTED;
    cv_broadcast(&so->so_cv);
    sowwakeup(so);
    sorwakeup(so);
}

void socantsendmore(struct socket* so) {
    so->so_state |= SS_CANTSENDMORE;
    sowwakeup(so);
}

void socantrcvmore(struct socket* so) {
    so->so_state |= SS_CANTRCVMORE;
    sorwakeup(so);
}

// ---- Listen queues.

// The new socket shares head's lock, which the analysis knows only under
// head's name.
struct socket* sonewconn(struct socket* head, bool soready) NO_THREAD_SAFETY_ANALYSIS {
    if (head->so_options & SO_ACCEPT_FILTER) soready = false;
    // Allows half as many again as the backlog, over both queues. With so_qlimit 5 the bound is 15
    // / 2 = 7, so a connection is taken with 7 queued and refused with 8.
    if (head->so_qlen + head->so_q0len > 3 * head->so_qlimit / 2) return nullptr;
    struct socket* so = soget(false);
    if (so == nullptr) return nullptr;
    // The new socket needs its own reference to the shared lock, because soput drops one.
    mutex_obj_hold(head->so_lock);
    so->so_lock = head->so_lock;
    so->so_type = head->so_type;
    so->so_options = static_cast<short>(head->so_options & ~SO_ACCEPTCONN);
    so->so_linger = head->so_linger;
    so->so_state = static_cast<short>(head->so_state | SS_NOFDREF);
    so->so_proto = head->so_proto;
    so->so_timeo = head->so_timeo;
    so->so_pgid = head->so_pgid;
    so->so_send = head->so_send;
    so->so_receive = head->so_receive;
    so->so_uidinfo = head->so_uidinfo;
    so->so_cpid = head->so_cpid;

    // Must follow the copy of so_uidinfo, without which sbreserve refuses. The listener's
    // low-water marks are copied afterwards to replace the defaults set here.
    if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) != 0) goto out;
    so->so_snd.sb_lowat = head->so_snd.sb_lowat;
    so->so_rcv.sb_lowat = head->so_rcv.sb_lowat;
    so->so_rcv.sb_timeo = head->so_rcv.sb_timeo;
    so->so_snd.sb_timeo = head->so_snd.sb_timeo;
    so->so_rcv.sb_flags |= head->so_rcv.sb_flags & (SB_AUTOSIZE | SB_ASYNC);
    so->so_snd.sb_flags |= head->so_snd.sb_flags & (SB_AUTOSIZE | SB_ASYNC);

    // Attached before queueing, so a failure here has no queue entry to undo.
    if (so->so_proto->pr_usrreqs->pr_attach(so, 0) != 0) goto out;

    so->so_head = head;
    if (soready) {
        soqinsque(head, so, SOQ_COMPLETE);
        so->so_state |= SS_ISCONNECTED;
        sorwakeup(head);
        cv_broadcast(&head->so_cv);
    } else {
        soqinsque(head, so, SOQ_INCOMPLETE);
    }
    return so;

out:
    // Whatever the reservation charged goes back to the user.
    sbrelease(&so->so_snd, so);
    sbrelease(&so->so_rcv, so);
    soput(so);
    return nullptr;
}

// Queue link, so_onq, so_head and the queue's length change together; soqremque depends on all
// four agreeing.
void soqinsque(struct socket* head, struct socket* so, int q) {
    so->so_head = head;
    if (q == SOQ_INCOMPLETE) {
        head->so_q0len++;
        so->so_onq = &head->so_q0;
    } else {
        head->so_qlen++;
        so->so_onq = &head->so_q;
    }
    soq(*so->so_onq).insert_tail(so);
}

// Returns false and changes nothing if the socket is not on the queue named by q.
bool soqremque(struct socket* so, int q) {
    struct socket* head = so->so_head;
    if (head == nullptr) return false;
    if (q == SOQ_INCOMPLETE) {
        if (so->so_onq != &head->so_q0) return false;
        head->so_q0len--;
    } else {
        if (so->so_onq != &head->so_q) return false;
        head->so_qlen--;
    }
    soq(*so->so_onq).remove(so);
    so->so_onq = nullptr;
    so->so_head = nullptr;
    return true;
}

// ---- Socket records.

void soinit2(void) {
    socket_cache = pool_cache_init(sizeof(struct socket), 0, 0, 0, "socket", nullptr, SPL_SOFTNET, nullptr, nullptr,
                                   nullptr);
}

// The new socket is not yet shared and has no lock to hold.
struct socket* soget(bool waitok) NO_THREAD_SAFETY_ANALYSIS {
    auto* so = static_cast<struct socket*>(pool_cache_get(socket_cache, waitok ? PR_SLEEPOK : PR_NONBLOCK));
    if (so == nullptr) return nullptr;
    // Zeroing leaves so_lock null, which sosetlock takes as no lock given; it must come before the
    // initialisers below.
    memset(so, 0, sizeof *so);
    soq(so->so_q0).init();
    soq(so->so_q).init();
    cv_init(&so->so_cv, "socket");
    cv_init(&so->so_snd.sb_cv, "netio");
    cv_init(&so->so_rcv.sb_cv, "netio");
    selinit(&so->so_snd.sb_sel);
    selinit(&so->so_rcv.sb_sel);
    // Back pointers let sbwait, sblock and sbunlock find the socket and its lock from the buffer
    // alone.
    so->so_snd.sb_so = so;
    so->so_rcv.sb_so = so;
    return so;
}

// Does not refund reserved buffer space, so sbrelease has to come first, as in sonewconn. No
// thread may still be waiting on the conditions destroyed here.
void soput(struct socket* so) {
    seldestroy(&so->so_snd.sb_sel);
    seldestroy(&so->so_rcv.sb_sel);
    if (so->so_lock != nullptr) (void)mutex_obj_free(so->so_lock);
    cv_destroy(&so->so_cv);
    cv_destroy(&so->so_snd.sb_cv);
    cv_destroy(&so->so_rcv.sb_cv);
    pool_cache_put(socket_cache, so);
}

// ---- The socket lock.

// Not analysed: the lock taken is the one so_lock names at the end, which
// the retry follows while a concurrent reset changes it.
void solock(struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* lock = so->so_lock;
    mutex_enter(lock);
    // so_lock was read without holding anything, so it may have changed while this thread waited
    // for the mutex.
    if (so->so_lock != lock) solockretry(so, lock);
}

void sounlock(struct socket* so) { mutex_exit(so->so_lock); }

bool solocked(const struct socket* so) { return mutex_owned(so->so_lock); }

// True only when both sockets share one lock and the caller holds it; two different locks, even
// both held, give false.
bool solocked2(const struct socket* so1, const struct socket* so2) {
    return so1->so_lock == so2->so_lock && mutex_owned(so1->so_lock);
}

// The mutex held changes as the loop follows so_lock.
void solockretry(struct socket* so, kmutex_t* lock) NO_THREAD_SAFETY_ANALYSIS {
    while (lock != so->so_lock) {
        mutex_exit(lock);
        lock = so->so_lock;
        mutex_enter(lock);
    }
}

// The lock is taken only when the creator gave the socket none.
void sosetlock(struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    if (so->so_lock == nullptr) {
        kmutex_t* lock = softnet_lock;
        // Takes the reference that soput later drops.
        mutex_obj_hold(lock);
        so->so_lock = lock;
        mutex_enter(lock);
    }
}

// Sleepers on all three conditions went to sleep with the old mutex, so each is woken to notice
// the change and move over through solockretry. The reference counts of both mutexes are left to
// the caller.
void solockreset(struct socket* so, kmutex_t* lock) {
    so->so_lock = lock;
    cv_broadcast(&so->so_snd.sb_cv);
    cv_broadcast(&so->so_rcv.sb_cv);
    cv_broadcast(&so->so_cv);
}

// Waits on so_cv for a state change, with signals ending the sleep only if catch_p is set. The
// lock is followed as in sbwait, even when an error is returned.
int sowait(struct socket* so, bool catch_p, int timo) {
    kmutex_t* lock = so->so_lock;
    const int error = catch_p ? cv_timedwait_sig(&so->so_cv, lock, timo) : cv_timedwait(&so->so_cv, lock, timo);
    if (so->so_lock != lock) solockretry(so, lock);
    return error;
}
