// The packet capture device and the kernel side of the capture hooks.
//
// Every open makes an independent descriptor behind its own file; only
// open goes through the device switch.  A descriptor bound to an
// interface gets every packet its interface's driver taps, runs its filter
// over it and appends what is accepted to its store buffer, behind a
// 20-byte capture header at a 4-byte offset.  A full store buffer becomes
// the hold buffer, which a read hands to the user whole.
//
// Locks and levels: net/bpfdesc.h.  The taps run at the network level and
// take no lock; every thread-side change of what the taps look at is made
// with that level raised.
#include "net/bpfdesc.h"

#include <machine/atomic.h>
#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "sys/ilist.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/once.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Numbers are spelled out here and handed to the sysctl tree and to sockaddr families further
// down; kCtlNet is the parent under which the "bpf" node is created.
constexpr int kCtlNet = 4;
constexpr int kBpfMaxBufSizeLimit = 16777216;  // net.bpf.maxbufsize's ceiling
// Capture header lengths come out between 20 and 23 bytes, so even a buffer of this smallest size
// keeps at least 9 bytes for packet data.
constexpr int kBpfMinBufSize = 32;
constexpr int kAfHdrCmplt = 30;  // the frame carries its own source address
constexpr int kAfLink = 18;
constexpr int kAfInet = 2;
// Larger than a plain sockaddr on purpose: bpf_write_locked copies a link header of up to 16 bytes
// into sa_data. It must also stay below 256, because it is stored in the one-byte sa_len.
constexpr size_t kDstAddrSize = 128;
constexpr size_t kPeerNameMax = 14;

}  // namespace

extern "C" {
// bpf_bufsize is the size a new descriptor starts with. bpf_maxbufsize caps only what BIOCSBLEN
// may ask for; lowering it leaves open descriptors as they are.
int bpf_bufsize = 32768;
int bpf_maxbufsize = 1048576;
// Every open descriptor, linked through bd_list and guarded by bpf_mtx. This is separate from the
// per-attachment list linked through bd_next, which holds only bound descriptors.
struct bpf_descriptor_list bpf_list;
kmutex_t bpf_mtx;
// Guards bpf_iflist and the binding of descriptors to attachments. Requests, writes and closes
// hold it for their whole run. Where both locks are needed it is taken before bpf_mtx, as in
// _bpfdetach.
kmutex_t bpf_iflist_lock;
struct bpf_attachment* bpf_iflist;
// Totals over all descriptors. Flushing or rebinding one descriptor clears its own counters but
// not these.
struct bpf_capture_stats bpf_gstats;
struct sysctllog* bpf_sysctllog;
}

namespace {

// Stays -1 until bpf_modcmd gets a character major; bpf_stat builds st_dev from it.
int bpf_cmajor = -1;

inline int curpid() {
    struct lwp* const l = curlwp;
    return (l != nullptr && l->l_proc != nullptr) ? static_cast<int>(l->l_proc->p_pid) : 0;
}

// ---- The common steps; the network level is raised by the caller.

// A hold buffer a read is still copying out stays put: that read hands it
// back when done, so the buffer never becomes the store buffer under it.
void reset_d(struct bpf_descriptor* d) {
    if (d->bd_hbuf != nullptr && d->bd_hbuf_readers == 0) {
        d->bd_fbuf = d->bd_hbuf;
        d->bd_hbuf = nullptr;
        d->bd_hlen = 0;
    }
    // Setting the length to 0 is enough to drop the stored packets, since records are found only
    // through bd_slen. The per-descriptor counters restart too, so statistics cover the time since
    // the last flush, bind or filter change.
    d->bd_slen = 0;
    d->bd_rcount = 0;
    d->bd_dcount = 0;
    d->bd_ccount = 0;
}

// There are two buffers for three slots: one is always the store buffer, the other is either hold
// or free. The caller must have checked that the free slot is filled (equally, that hold is
// empty); otherwise the store pointer would become null and the old hold buffer would be lost.
inline void rotate_buffers(struct bpf_descriptor* d) {
    d->bd_hbuf = d->bd_sbuf;
    d->bd_hlen = d->bd_slen;
    d->bd_sbuf = d->bd_fbuf;
    d->bd_slen = 0;
    d->bd_fbuf = nullptr;
}

// Reaches all kinds of waiter: sleepers in bpf_read, which sleep on d itself, the SIGIO owner, and
// poll or kqueue users through bd_sel. The signal is left to the soft interrupt instead of being
// sent from within the tap.
void bpf_wakeup(struct bpf_descriptor* d) {
    wakeup(d);
    if (d->bd_async) softint_schedule(d->bd_sih);
    selnotify(&d->bd_sel, 0, 0);
}

// The word behind bif_driverp holds bp exactly while the attachment has listeners; bpf_detachd
// sets it back to null with the last one. The caller must have detached d from any earlier
// attachment, because bd_next can sit on one list only.
void bpf_attachd(struct bpf_descriptor* d, struct bpf_attachment* bp) {
    d->bd_bif = bp;
    d->bd_next = bp->bif_dlist;
    bp->bif_dlist = d;
    *bp->bif_driverp = bp;
}

void bpf_timed_out(void* arg) {
    auto* const d = static_cast<struct bpf_descriptor*>(arg);
    const int s = splnet();
    // The state is looked at again with the level raised: a read or request may have set it to
    // idle just before the callout ran, and the expiry then means nothing.
    if (d->bd_state == BPF_WAITING) {
        d->bd_state = BPF_TIMED_OUT;
        // With nothing stored there is nothing to report yet. The state stays BPF_TIMED_OUT, and
        // catchpacket then wakes the waiters at the next packet it stores.
        if (d->bd_slen != 0) bpf_wakeup(d);
    }
    splx(s);
}

void bpf_softintr(void* arg) {
    auto* const d = static_cast<struct bpf_descriptor*>(arg);
    // bd_async is tested again because FIOASYNC may have turned signals off between the scheduling
    // and this run.
    if (d->bd_async) fownsignal(d->bd_pgid, SIGIO, 0, 0, nullptr);
}

// Stops a waiting time-out; every read, request and close starts idle.
void stop_timeout(struct bpf_descriptor* d) {
    const int s = splnet();
    if (d->bd_state == BPF_WAITING) callout_stop(&d->bd_callout);
    d->bd_state = BPF_IDLE;
    splx(s);
}

// ---- Capture.

void bpf_mcpy(void* dst, const struct mbuf* m, size_t len) {
    auto* p = static_cast<uint8_t*>(dst);
    while (len > 0) {
        // The caller promises that the chain holds at least len bytes. A shorter one means a wrong
        // packet length, and the copy stops the system instead of reading through a null pointer.
        if (m == nullptr) panic("bpf_mcpy");
        // Takes the smaller of this mbuf's data and what is still wanted. Empty mbufs give 0 and
        // are just stepped over.
        const size_t n = m->m_len > 0 ? (static_cast<size_t>(m->m_len) < len ? static_cast<size_t>(m->m_len) : len) : 0;
        memcpy(p, m->m_data, n);
        p += n;
        len -= n;
        m = m->m_next;
    }
}

void catchpacket(struct bpf_descriptor* d, const uint8_t* pkt, uint32_t snaplen, uint32_t wirelen, bool chain,
                 const struct timespec* ts) {
    // Counted before the room check, so bd_ccount includes accepted packets that are then dropped;
    // the number actually stored is bd_ccount - bd_dcount.
    d->bd_ccount++;
    bpf_gstats.bs_capt++;
    const uint32_t linkhdr = d->bd_bif->bif_hdrlen;
    // Pads the capture header so that the data behind the link header starts on a 4-byte boundary.
    // For a 14-byte link header: 14 + 20 + 3 = 37, rounded down to 36, minus 14 gives 22. The
    // frame starts at offset 22 and its payload at 36.
    const uint32_t hdrlen = ((linkhdr + sizeof(struct bpf_capture_header) + 3) & ~3u) - linkhdr;
    const uint32_t bufsize = static_cast<uint32_t>(d->bd_bufsize);
    // The filter's return value is the number of bytes wanted and may be far larger than the
    // packet, hence the smaller of the two. The sum is made in 64 bits so that adding the header
    // cannot wrap.
    uint64_t total = static_cast<uint64_t>(hdrlen) + (snaplen < wirelen ? snaplen : wirelen);
    // A packet larger than a whole buffer is cut to fit. With a 32-byte buffer and a 22-byte
    // header, 10 bytes of it are kept, while bh_datalen still gives the full length.
    if (total > bufsize) total = bufsize;
    // Records begin at aligned offsets, so a store length of 82 puts the next one at 84. The
    // padding is not added to bd_slen until another record follows.
    uint32_t start = BPF_WORDALIGN(static_cast<uint32_t>(d->bd_slen));
    bool wake = false;
    if (start + total > bufsize) {
        if (d->bd_fbuf == nullptr) {
            // Hold buffer unread and no room left: the packet is lost.
            d->bd_dcount++;
            bpf_gstats.bs_drop++;
            return;
        }
        // The record does not fit behind the others, but the free buffer is there: the full one
        // becomes the hold buffer for a reader, and this packet opens the new store buffer at 0.
        // Because total was capped above, it fits there.
        rotate_buffers(d);
        wake = true;
        // A reader in immediate mode, or one whose time-out has run out, gets a partly filled
        // buffer, so each stored packet must wake it. Otherwise waiters are left asleep until a
        // buffer fills.
        start = 0;
    } else if (d->bd_immediate || d->bd_state == BPF_TIMED_OUT) {
        wake = true;
    }
    uint8_t* const rec = d->bd_sbuf + start;
    const uint32_t caplen = total > hdrlen ? static_cast<uint32_t>(total) - hdrlen : 0;
    // Only the five fields: the rest of the buffer keeps its (zeroed or
    // earlier) bytes.
    auto* const h = reinterpret_cast<struct bpf_capture_header*>(rec);
    h->bh_sec = static_cast<uint32_t>(ts->tv_sec);
    h->bh_usec = static_cast<uint32_t>(ts->tv_nsec / 1000);
    h->bh_caplen = caplen;
    h->bh_datalen = wirelen;
    h->bh_hdrlen = static_cast<uint16_t>(hdrlen);
    if (chain)
        bpf_mcpy(rec + hdrlen, reinterpret_cast<const struct mbuf*>(pkt), caplen);
    else
        memcpy(rec + hdrlen, pkt, caplen);
    // Published last, when header and data are in place. An exact end is stored, not an aligned
    // one, so the reader is not given padding after the final record.
    d->bd_slen = static_cast<int>(start + total);
    if (wake) bpf_wakeup(d);
}

// Offers one packet to every descriptor on bp.  A flat packet has buflen
// bytes at pkt; a chain is given by its first mbuf (chain true).
void bpf_deliver(struct bpf_attachment* bp, const uint8_t* pkt, uint32_t wirelen, uint32_t buflen, bool chain,
                 bool outgoing_mtap) {
    // A buffer length of 0 tells the interpreter "mbuf chain": an empty
    // flat packet goes in as an empty chain instead.
    struct mbuf empty;
    if (!chain && buflen == 0) {
        // The zeroed mbuf has length 0 and no successor. It lives on this stack frame, which is
        // enough because nothing keeps the pointer after the loop.
        memset(&empty, 0, sizeof empty);
        pkt = reinterpret_cast<const uint8_t*>(&empty);
        chain = true;
    }
    struct timespec ts;
    bool stamped = false;
    for (struct bpf_descriptor* d = bp->bif_dlist; d != nullptr; d = d->bd_next) {
        // Only taps that know the direction pass outgoing_mtap. Packets from _bpf_tap come with
        // false and reach descriptors that have turned off seeing sent packets as well.
        if (outgoing_mtap && d->bd_seesent == 0) continue;
        // Counts what was offered to the filter, whether or not it accepts; bd_ccount is the count
        // after the filter.
        d->bd_rcount++;
        bpf_gstats.bs_recv++;
        uint32_t mem[BPF_MEMWORDS];
        struct bpf_run_args args = {pkt, wirelen, chain ? 0u : buflen, mem, nullptr};
        const uint32_t slen =
            d->bd_jitcode != nullptr ? d->bd_jitcode(nullptr, &args) : bpf_filter_ext(nullptr, d->bd_filter, &args);
        // The filter's answer is the number of bytes to keep, and 0 rejects the packet.
        if (slen == 0) continue;
        // The clock is read only once a filter accepts, and once per packet. Packets nobody wants
        // cost no clock read, and every descriptor that takes this one records the same time.
        if (!stamped) {
            nanotime(&ts);
            stamped = true;
        }
        catchpacket(d, pkt, slen, wirelen, chain, &ts);
    }
}

uint32_t chain_length(const struct mbuf* m) {
    // A packet header already carries the total, which saves the walk. Chains without one, such as
    // those led by a stack mbuf in the taps below, are added up.
    if (m->m_flags & M_PKTHDR) return static_cast<uint32_t>(m->m_pkthdr.pktlen);
    uint32_t n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len > 0 ? static_cast<uint32_t>(m->m_len) : 0;
    return n;
}

// A received packet is known by its rcvif. An mbuf without a packet header counts as outgoing,
// which is why the taps that lead with a stack mbuf pass the real packet for the direction.
inline bool incoming(const struct mbuf* m) { return (m->m_flags & M_PKTHDR) && m->m_pkthdr.rcvif != nullptr; }

// A frame written with feedback is captured once, as its input copy.
inline bool written_with_feedback(struct mbuf* m) {
    // bpf_write_locked sets M_LINK1 on the frame it sends, after the input copy was made. The copy
    // therefore lacks the flag, has rcvif set, and passes. The flag is cleared at the first tap,
    // so it suppresses one capture only.
    if ((m->m_flags & M_LINK1) && !incoming(m)) {
        m->m_flags &= ~M_LINK1;
        return true;
    }
    return false;
}

// m's packet, its direction taken from dir.
void mtap_dir(struct bpf_attachment* bp, const struct mbuf* m, const struct mbuf* dir) {
    const uint32_t wirelen = chain_length(m);
    const bool out = !incoming(dir);
    // When the first mbuf holds the whole packet it is offered as flat memory, which the filter
    // and the copy handle more directly. Otherwise the chain itself goes in, with buffer length 0
    // as its mark.
    if (m->m_len >= 0 && static_cast<uint32_t>(m->m_len) >= wirelen)
        bpf_deliver(bp, reinterpret_cast<const uint8_t*>(m->m_data), wirelen, static_cast<uint32_t>(m->m_len), false,
                    out);
    else
        bpf_deliver(bp, reinterpret_cast<const uint8_t*>(m), wirelen, 0, true, out);
}

void _bpf_tap(void* arg, const uint8_t* pkt, unsigned int len) {
    bpf_deliver(static_cast<struct bpf_attachment*>(arg), pkt, len, len, false, false);
}

void _bpf_mtap(void* arg, struct mbuf* m) {
    if (written_with_feedback(m)) return;
    mtap_dir(static_cast<struct bpf_attachment*>(arg), m, m);
}

void _bpf_mtap2(void* arg, const void* data, unsigned int dlen, struct mbuf* m) {
    if (written_with_feedback(m)) return;
    // A temporary mbuf on the stack puts the caller's bytes in front of m without copying or
    // changing the chain. With dlen 4 and a 60-byte packet, listeners see 64 bytes. It is valid
    // because the capture copies all it keeps before returning.
    struct mbuf mh;
    memset(&mh, 0, sizeof mh);
    mh.m_next = m;
    mh.m_data = static_cast<char*>(const_cast<void*>(data));
    mh.m_len = static_cast<int>(dlen);
    bpf_deliver(static_cast<struct bpf_attachment*>(arg), reinterpret_cast<const uint8_t*>(&mh),
                chain_length(m) + dlen, 0, true, !incoming(m));
}

void _bpf_mtap_af(void* arg, uint32_t af, struct mbuf* m) {
    struct mbuf mh;
    memset(&mh, 0, sizeof mh);
    // The address family goes in as a 4-byte pseudo link header in host byte order, stored in the
    // mbuf's own data area. The direction still comes from m, since mh has no packet header.
    memcpy(mh.m_dat, &af, sizeof af);
    mh.m_next = m;
    mh.m_data = mh.m_dat;
    mh.m_len = sizeof af;
    mtap_dir(static_cast<struct bpf_attachment*>(arg), &mh, m);
}

// One direction byte followed by 15 bytes taken from chdr.
constexpr int kSlipHdrLen = 16;

void _bpf_mtap_sl_in(void* arg, const uint8_t* chdr, struct mbuf** mp) {
    struct mbuf* m = *mp;
    // Uses the room in front of the data when there is enough, and keeps both the mbuf length and
    // the packet length right. Otherwise m_prepend adds an mbuf, and the head of the chain
    // changes.
    if (M_LEADINGSPACE(m) >= kSlipHdrLen) {
        m->m_data -= kSlipHdrLen;
        m->m_len += kSlipHdrLen;
        if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen += kSlipHdrLen;
    } else {
        m = m_prepend(m, kSlipHdrLen, MBUF_NOWAIT);
        *mp = m;
        // m_prepend has freed the chain when it fails. The caller learns this from the null just
        // stored in *mp and must not touch its old pointer.
        if (m == nullptr) return;
    }
    auto* const hp = reinterpret_cast<uint8_t*>(m->m_data);
    hp[0] = 0;  // incoming
    memcpy(hp + 1, chdr, kSlipHdrLen - 1);
    const int s = splnet();
    _bpf_mtap(arg, m);
    splx(s);
    // Takes the pseudo header off again, so the caller goes on with the same packet data, though
    // perhaps with a new first mbuf in *mp.
    m_adj(m, kSlipHdrLen);
}

void _bpf_mtap_sl_out(void* arg, const uint8_t* chdr, struct mbuf* m) {
    struct mbuf mh;
    // Unlike the incoming case, the header sits in a stack mbuf and the packet is left alone.
    memset(&mh, 0, sizeof mh);
    mh.m_dat[0] = 1;  // outgoing
    memcpy(mh.m_dat + 1, chdr, kSlipHdrLen - 1);
    mh.m_next = m;
    mh.m_data = mh.m_dat;
    mh.m_len = kSlipHdrLen;
    const int s = splnet();
    mtap_dir(static_cast<struct bpf_attachment*>(arg), &mh, m);
    splx(s);
    // This tap owns m and frees it, so the caller must hand over a chain it no longer needs and
    // not use it afterwards.
    m_freem(m);
}

// ---- Attachments.

void _bpfattach(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen, void** driverp) {
    // Attaching has no way to report an error, so a failed allocation is fatal. One interface may
    // attach several times with different link types, each time with its own driverp.
    auto* const bp = static_cast<struct bpf_attachment*>(kmem_zalloc(sizeof(struct bpf_attachment), KM_NONBLOCK));
    if (bp == nullptr) panic("bpfattach");
    bp->bif_dlist = nullptr;
    bp->bif_driverp = driverp;
    bp->bif_dlt = dlt;
    bp->bif_hdrlen = hdrlen;
    bp->bif_ifp = ifp;
    mutex_enter(&bpf_iflist_lock);
    bp->bif_next = bpf_iflist;
    bpf_iflist = bp;
    *driverp = nullptr;
    mutex_exit(&bpf_iflist_lock);
}

void _bpfdetach(struct ifnet* ifp) {
    mutex_enter(&bpf_iflist_lock);
    mutex_enter(&bpf_mtx);
    // The walk follows bd_list, while bpf_detachd changes only bd_next and the attachment's list,
    // so detaching inside the loop is fine. The descriptors stay open but unbound, and a write to
    // one then gives ENXIO.
    for (struct bpf_descriptor* d = bpf_list.lh_first; d != nullptr; d = d->bd_list.le_next) {
        if (d->bd_bif == nullptr || d->bd_bif->bif_ifp != ifp) continue;
        const int s = splnet();
        d->bd_promisc = 0;  // the interface is going: it is not told
        bpf_detachd(d);
        splx(s);
    }
    mutex_exit(&bpf_mtx);
    // Starts over from the head after each removal until no attachment of ifp is left, since an
    // interface can have one per link type. They can be freed now because the loop above emptied
    // their listener lists.
    for (;;) {
        struct bpf_attachment** pp = &bpf_iflist;
        while (*pp != nullptr && (*pp)->bif_ifp != ifp) pp = &(*pp)->bif_next;
        struct bpf_attachment* const bp = *pp;
        if (bp == nullptr) break;
        *pp = bp->bif_next;
        kmem_free(bp, sizeof *bp);
    }
    mutex_exit(&bpf_iflist_lock);
}

void _bpf_change_type(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen) {
    mutex_enter(&bpf_iflist_lock);
    // Picks the attachment that feeds the interface's own if_bpf pointer, not additional ones with
    // another driverp. Its absence means the driver never attached, and is fatal.
    struct bpf_attachment* bp = bpf_iflist;
    while (bp != nullptr && bp->bif_driverp != &ifp->if_bpf) bp = bp->bif_next;
    if (bp == nullptr) panic("bpf_change_type");
    bp->bif_dlt = dlt;
    bp->bif_hdrlen = hdrlen;
    mutex_exit(&bpf_iflist_lock);
}

// ---- Control requests.  Each runs with bpf_iflist_lock held.

void bind_name(char name[IFNAMSIZ]) {
    // The name comes from the request and may fill all its bytes; this terminates it before strcmp
    // reads it.
    name[IFNAMSIZ - 1] = '\0';
    bool digit = false;
    // A name with a digit after its first character, such as "wm0", is taken as complete and left
    // unchanged.
    for (int i = 1; i < IFNAMSIZ - 1 && name[i] != '\0'; i++)
        if (name[i] >= '0' && name[i] <= '9') digit = true;
    if (digit) return;
    for (int i = 0; i < IFNAMSIZ - 1; i++) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) name[i] = '0';
    }
}

int bpf_setif(struct bpf_descriptor* d, const char* reqname) {
    char name[IFNAMSIZ];
    memcpy(name, reqname, IFNAMSIZ);
    bind_name(name);
    struct bpf_attachment* bp = bpf_iflist;
    for (; bp != nullptr; bp = bp->bif_next) {
        struct ifnet* const ifp = bp->bif_ifp;
        // Of an interface's attachments only the one behind if_bpf is chosen here. The others are
        // reached afterwards with bpf_setdlt.
        if (ifp == nullptr || strcmp(ifp->if_xname, name) != 0 || bp->bif_driverp != &ifp->if_bpf) continue;
        break;
    }
    if (bp == nullptr) return ENXIO;
    // Buffers are made at the first binding and kept over later ones. Both are allocated before
    // either is stored, so a failure leaves the descriptor as it was, with no buffers and its size
    // still changeable.
    if (d->bd_sbuf == nullptr) {
        const size_t size = static_cast<size_t>(d->bd_bufsize);
        auto* const fbuf = static_cast<uint8_t*>(kmem_zalloc(size, KM_NONBLOCK));
        if (fbuf == nullptr) return ENOBUFS;
        auto* const sbuf = static_cast<uint8_t*>(kmem_zalloc(size, KM_NONBLOCK));
        if (sbuf == nullptr) {
            kmem_free(fbuf, size);
            return ENOBUFS;
        }
        const int s = splnet();
        d->bd_fbuf = fbuf;
        d->bd_sbuf = sbuf;
        d->bd_slen = 0;
        d->bd_hlen = 0;
        splx(s);
    }
    const int s = splnet();
    // Binding again to the same attachment keeps the binding and any promiscuous mode, and only
    // discards what was captured. Changing the attachment gives promiscuous mode up, through
    // bpf_detachd.
    if (bp != d->bd_bif) {
        if (d->bd_bif != nullptr) bpf_detachd(d);
        bpf_attachd(d, bp);
    }
    reset_d(d);
    splx(s);
    return 0;
}

int bpf_setdlt(struct bpf_descriptor* d, unsigned int dlt) {
    if (d->bd_bif == nullptr) return EINVAL;
    if (d->bd_bif->bif_dlt == dlt) return 0;
    struct ifnet* const ifp = d->bd_bif->bif_ifp;
    struct bpf_attachment* bp = bpf_iflist;
    while (bp != nullptr && !(bp->bif_ifp == ifp && bp->bif_dlt == dlt)) bp = bp->bif_next;
    if (bp == nullptr) return EINVAL;
    const int s = splnet();
    // Remembered first because bpf_detachd drops the promiscuous request and clears the flag. It
    // is asked for anew below, so that a change of link type does not silently lose it.
    const bool promisc = d->bd_promisc != 0;
    bpf_detachd(d);
    bpf_attachd(d, bp);
    reset_d(d);
    if (promisc) {
        // A failure here is only logged: the new link type already holds, and bd_promisc stays 0
        // so that a later detach does not release a request that was never granted.
        const int error = ifpromisc(ifp, 1);
        if (error == 0)
            d->bd_promisc = 1;
        else
            printf("%s: bpf_setdlt: ifpromisc failed (%d)\n", ifp->if_xname, error);
    }
    splx(s);
    return 0;
}

int bpf_getdltlist(struct bpf_descriptor* d, struct bpf_link_type_list* bfl) {
    if (d->bd_bif == nullptr) return EINVAL;
    struct ifnet* const ifp = d->bd_bif->bif_ifp;
    auto* const list = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(bfl->bfl_list));
    uint32_t n = 0;
    int error = 0;
    for (struct bpf_attachment* bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) {
        if (bp->bif_ifp != ifp) continue;
        // A null list asks only for the count, so a user can call once to size the array and again
        // to fill it.
        if (list != nullptr) {
            // The array is too short: the call ends with ENOMEM, with the entries so far copied
            // out and bfl_len unchanged.
            if (n >= bfl->bfl_len) return ENOMEM;
            const uint32_t dlt = bp->bif_dlt;
            const int e = copyout(&dlt, list + n, sizeof dlt);
            // The first copy error is kept and the walk goes on, so bfl_len still gets the full
            // count.
            if (e != 0 && error == 0) error = e;
        }
        n++;
    }
    bfl->bfl_len = n;
    return error;
}

int bpf_setf(struct bpf_descriptor* d, const struct bpf_filter_program* prog) {
    const uint32_t len = prog->bf_len;
    if (prog->bf_insns == 0 && len != 0) return EINVAL;
    if (len > BPF_MAXINSNS) return EINVAL;
    struct bpf_instruction* fcode = nullptr;
    bpfjit_func_t jcode = nullptr;
    // A zero length leaves both pointers null, which removes the current filter.
    if (prog->bf_insns != 0 && len != 0) {
        const size_t size = len * sizeof(struct bpf_instruction);
        // The new program is fetched, checked and compiled before the network level is raised,
        // because copying from user space and this allocation may sleep. Until the exchange below,
        // packets are judged by the old filter, and a bad program leaves that one in force.
        fcode = static_cast<struct bpf_instruction*>(kmem_alloc(size, KM_SLEEPOK));
        if (copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(prog->bf_insns)), fcode, size) != 0 ||
            !bpf_validate(fcode, static_cast<int>(len))) {
            kmem_free(fcode, size);
            return EINVAL;
        }
        // Makes the instructions visible before the pointer to them is stored.
        membar_exit();
        if (bpf_jit) jcode = bpf_jit_generate(nullptr, fcode, len);
    }
    // Program, length and compiled code change together with taps held off, so no packet runs a
    // mixture. The reset removes packets the old filter chose. The old program is freed only after
    // the exchange, when no tap can pick it up any more.
    const int s = splnet();
    struct bpf_instruction* const old = d->bd_filter;
    const uint32_t oldlen = d->bd_filter_len;
    const bpfjit_func_t oldj = d->bd_jitcode;
    d->bd_filter = fcode;
    d->bd_filter_len = fcode != nullptr ? len : 0;
    d->bd_jitcode = jcode;
    reset_d(d);
    splx(s);
    if (old != nullptr) kmem_free(old, oldlen * sizeof(struct bpf_instruction));
    if (oldj != nullptr) bpf_jit_freecode(oldj);
    return 0;
}

// seconds * hz + microseconds / tick, refused when it does not fit the
// tick count, is negative or is no time value (a second or more of
// microseconds) rather than wrapped or read as seconds.
int set_timeout(struct bpf_descriptor* d, int64_t sec, int64_t usec) {
    if (sec < 0 || usec < 0 || usec >= 1000000) return EINVAL;
    const int64_t limit = 0x7fffffff;
    // Tested before multiplying, which keeps sec * hz within the tick limit. At hz 100, the
    // largest accepted value is 21474836 seconds.
    if (sec > limit / hz) return EINVAL;
    const int64_t ticks = sec * hz + usec / tick;
    if (ticks > limit) return EINVAL;
    d->bd_rtout = static_cast<uint32_t>(ticks);
    // A nonzero time shorter than a tick becomes one tick, because 0 means no time limit to the
    // read's sleep. At hz 100 with a tick of 10000 microseconds, 1.5 s gives 100 + 50 = 150 ticks,
    // and 5 ms gives 1.
    if (d->bd_rtout == 0 && usec != 0) d->bd_rtout = 1;
    return 0;
}

int bpf_ioctl_locked(struct bpf_descriptor* d, unsigned long cmd, void* addr) {
    auto* const uval = static_cast<uint32_t*>(addr);
    switch (cmd) {
    case BIOCGBLEN:
        *uval = static_cast<uint32_t>(d->bd_bufsize);
        return 0;
    case BIOCSBLEN: {
        // Buffers once made keep their size until close: a size change
        // could only reach them through a reallocation under a reader.
        if (d->bd_bif != nullptr || d->bd_sbuf != nullptr) return EINVAL;
        uint32_t size = *uval;
        // The size is fitted into the allowed range, not refused, and the value chosen is written
        // back so the user learns what size every read must have.
        if (size > static_cast<uint32_t>(bpf_maxbufsize)) size = static_cast<uint32_t>(bpf_maxbufsize);
        if (size < kBpfMinBufSize) size = kBpfMinBufSize;
        *uval = size;
        d->bd_bufsize = static_cast<int>(size);
        return 0;
    }
    case BIOCSETF:
        return bpf_setf(d, static_cast<const struct bpf_filter_program*>(addr));
    case BIOCFLUSH: {
        const int s = splnet();
        reset_d(d);
        splx(s);
        return 0;
    }
    case BIOCPROMISC: {
        if (d->bd_bif == nullptr) return EINVAL;
        int error = 0;
        const int s = splnet();
        // bd_promisc records that this descriptor holds one request on the interface. Asking twice
        // must not add a second one, as bpf_detachd gives back just one.
        if (d->bd_promisc == 0) {
            error = ifpromisc(d->bd_bif->bif_ifp, 1);
            if (error == 0) d->bd_promisc = 1;
        }
        splx(s);
        return error;
    }
    case BIOCGDLT:
        if (d->bd_bif == nullptr) return EINVAL;
        *uval = d->bd_bif->bif_dlt;
        return 0;
    case BIOCGETIF:
    case OBIOCGETIF:
        if (d->bd_bif == nullptr) return EINVAL;
        memcpy(addr, d->bd_bif->bif_ifp->if_xname, IFNAMSIZ);
        return 0;
    case BIOCSETIF:
    case OBIOCSETIF:
        return bpf_setif(d, static_cast<const char*>(addr));
    case OBIOCSRTIMEOUT: {
        const auto* const tv = static_cast<const struct bpf_timeout_old*>(addr);
        return set_timeout(d, tv->tv_sec, tv->tv_usec);
    }
    case BIOCSRTIMEOUT: {
        const auto* const tv = static_cast<const struct bpf_timeout*>(addr);
        return set_timeout(d, tv->tv_sec, tv->tv_usec);
    }
    // The time is rebuilt from ticks and comes back rounded: at hz 100, a 5 ms limit reads as
    // 10000 microseconds.
    case OBIOCGRTIMEOUT: {
        auto* const tv = static_cast<struct bpf_timeout_old*>(addr);
        tv->tv_sec = static_cast<int32_t>(d->bd_rtout / static_cast<uint32_t>(hz));
        tv->tv_usec = static_cast<int32_t>((d->bd_rtout % static_cast<uint32_t>(hz)) * static_cast<uint32_t>(tick));
        return 0;
    }
    case BIOCGRTIMEOUT: {
        auto* const tv = static_cast<struct bpf_timeout*>(addr);
        tv->tv_sec = d->bd_rtout / static_cast<uint32_t>(hz);
        tv->tv_usec = static_cast<int32_t>((d->bd_rtout % static_cast<uint32_t>(hz)) * static_cast<uint32_t>(tick));
        return 0;
    }
    case OBIOCGSTATS: {
        auto* const bs = static_cast<struct bpf_capture_stats_old*>(addr);
        bs->bs_recv = d->bd_rcount;
        bs->bs_drop = d->bd_dcount;
        return 0;
    }
    case BIOCGSTATS: {
        auto* const bs = static_cast<struct bpf_capture_stats*>(addr);
        memset(bs, 0, sizeof *bs);
        bs->bs_recv = d->bd_rcount;
        bs->bs_drop = d->bd_dcount;
        bs->bs_capt = d->bd_ccount;
        return 0;
    }
    case BIOCIMMEDIATE:
        d->bd_immediate = static_cast<uint8_t>(*uval);
        return 0;
    case BIOCVERSION: {
        auto* const bv = static_cast<struct bpf_version_record*>(addr);
        bv->bv_major = BPF_MAJOR_VERSION;
        bv->bv_minor = BPF_MINOR_VERSION;
        return 0;
    }
    case BIOCGHDRCMPLT:
        *uval = static_cast<uint32_t>(d->bd_hdrcmplt);
        return 0;
    case BIOCSHDRCMPLT:
        d->bd_hdrcmplt = *uval != 0 ? 1 : 0;
        return 0;
    case BIOCSDLT:
        return bpf_setdlt(d, *uval);
    case BIOCGDLTLIST:
        return bpf_getdltlist(d, static_cast<struct bpf_link_type_list*>(addr));
    case BIOCGSEESENT:
        *uval = static_cast<uint32_t>(d->bd_seesent);
        return 0;
    case BIOCSSEESENT:
        d->bd_seesent = static_cast<int>(*uval);
        return 0;
    case BIOCGFEEDBACK:
        *uval = static_cast<uint32_t>(d->bd_feedback);
        return 0;
    case BIOCSFEEDBACK:
        d->bd_feedback = static_cast<int>(*uval);
        return 0;
    case FIONREAD: {
        // Both lengths are read with taps held off; a buffer exchange between the two reads would
        // count the same packets twice or not at all.
        const int s = splnet();
        int n = d->bd_slen;
        if (d->bd_hbuf != nullptr) n += d->bd_hlen;
        splx(s);
        *static_cast<int*>(addr) = n;
        return 0;
    }
    // Nothing to record in the descriptor: bpf_read looks at FNONBLOCK in the file's own flags.
    case FIONBIO:
        return 0;
    case FIOASYNC:
        d->bd_async = *static_cast<int*>(addr);
        return 0;
    case FIOSETOWN:
    case FOWN_TIOCSPGRP:
        return fsetown(&d->bd_pgid, cmd, addr);
    case FIOGETOWN:
    case FOWN_TIOCGPGRP:
        return fgetown(d->bd_pgid, cmd, addr);
    default:
        return EINVAL;
    }
}

// ---- File operations.

int bpf_ioctl(struct file* fp, unsigned long cmd, void* addr) {
    auto* const d = static_cast<struct bpf_descriptor*>(fp->f_data);
    d->bd_pid = curpid();
    // Any request ends a pending time-out and also forgets one that has already run out, so a
    // following poll starts a new one.
    stop_timeout(d);
    mutex_enter(&bpf_iflist_lock);
    const int error = bpf_ioctl_locked(d, cmd, addr);
    mutex_exit(&bpf_iflist_lock);
    return error;
}

int bpf_read(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    auto* const d = static_cast<struct bpf_descriptor*>(fp->f_data);
    getnanotime(&d->bd_atime);
    // A read must ask for exactly one buffer's size. The hold buffer is handed over whole, so a
    // smaller request would cut records apart.
    if (uio->uio_resid != static_cast<size_t>(d->bd_bufsize)) return EINVAL;
    int s = splnet();
    if (d->bd_state == BPF_WAITING) callout_stop(&d->bd_callout);
    // Saved before the state goes back to idle. It tells the loop that a poll has already waited
    // out the limit, so stored packets are handed over without another wait.
    const bool timed_out = d->bd_state == BPF_TIMED_OUT;
    d->bd_state = BPF_IDLE;
    // Left with a hold buffer in place, at once or after an exchange. While bd_hbuf is null the
    // other buffer is free, as rotate_buffers needs. A plain wake-up goes round again, since
    // another reader may have taken the buffer first.
    while (d->bd_hbuf == nullptr) {
        if (fp->f_flag & FNONBLOCK) {
            if (d->bd_slen == 0) {
                splx(s);
                return EWOULDBLOCK;
            }
            rotate_buffers(d);
            break;
        }
        if ((d->bd_immediate || timed_out) && d->bd_slen != 0) {
            rotate_buffers(d);
            break;
        }
        // A bd_rtout of 0 sleeps without limit. The sleep lets the network level down, so taps can
        // fill the buffers meanwhile.
        const int error = tsleep(d, PCATCH, "bpf", static_cast<int>(d->bd_rtout));
        if (error == EINTR || error == ERESTART) {
            splx(s);
            return error;
        }
        if (error == EWOULDBLOCK) {
            // On time-out, a hold buffer that has appeared is taken first, then whatever is
            // stored. With neither, the read succeeds with 0 bytes.
            if (d->bd_hbuf != nullptr) break;
            if (d->bd_slen == 0) {
                splx(s);
                return 0;
            }
            rotate_buffers(d);
            break;
        }
        if (error != 0) {
            splx(s);
            return error;
        }
    }
    uint8_t* const buf = d->bd_hbuf;
    const size_t len = static_cast<size_t>(d->bd_hlen);
    // The copy to user space may sleep, so it runs at the lower level. The reader count keeps
    // reset_d from freeing the hold slot during it, and allows several reads to copy the same
    // buffer.
    d->bd_hbuf_readers++;
    splx(s);
    const int error = uiomove(buf, len, uio);
    s = splnet();
    d->bd_hbuf_readers--;
    // The last reader gives the buffer back as the free one, which lets catchpacket exchange
    // buffers again. This happens after a failed copy too, so those packets are not offered a
    // second time.
    if (d->bd_hbuf == buf && d->bd_hbuf_readers == 0) {
        d->bd_fbuf = buf;
        d->bd_hbuf = nullptr;
        d->bd_hlen = 0;
    }
    splx(s);
    return error;
}

// How a frame written by a user is taken apart: the address family for the output routine, the
// bytes of link header, and the bytes left free before the frame.
struct framing {
    int family;
    unsigned int hlen;
    unsigned int align;
};

bool framing_of(unsigned int dlt, struct framing* f) {
    switch (dlt) {
    case DLT_NULL: *f = {0, 0, 0}; return true;
    // The gap and the header add up to an aligned payload: 2 + 14 = 16 here, and likewise 5 + 3 =
    // 8 and 2 + 6 = 8 for the other two gaps. A link type not listed cannot be written to, and the
    // write returns EIO.
    case DLT_EN10MB: *f = {0, 14, 2}; return true;
    case DLT_ARCNET: *f = {0, 3, 5}; return true;
    case DLT_SLIP: *f = {kAfInet, 0, 0}; return true;
    case DLT_PPP: *f = {0, 0, 0}; return true;
    case DLT_FDDI: *f = {kAfLink, 16, 0}; return true;
    case DLT_ECONET: *f = {0, 6, 2}; return true;
    default: return false;
    }
}

// The bound interface stays attached throughout: bpf_iflist_lock is held.
int bpf_write_locked(struct bpf_descriptor* d, struct uio* uio) {
    if (d->bd_bif == nullptr) return ENXIO;
    getnanotime(&d->bd_mtime);
    if (uio->uio_resid == 0) return 0;
    struct ifnet* const ifp = d->bd_bif->bif_ifp;
    struct framing f;
    if (!framing_of(d->bd_bif->bif_dlt, &f)) return EIO;
    const uint64_t len = uio->uio_resid;
    // The limit applies to the payload, not the frame: with an MTU of 1500 and a 14-byte header,
    // up to 1514 bytes pass. The first test also keeps the unsigned subtraction from wrapping.
    if (len < f.hlen || len - f.hlen > ifp->if_mtu) return EMSGSIZE;
    // The frame is built in one mbuf, at most one cluster, so that the link header can be read
    // straight from the start of the data.
    if (len + f.align > MCLBYTES) return EIO;

    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    // A null rcvif marks the frame as outgoing for the taps.
    m->m_pkthdr.rcvif = nullptr;
    if (len + f.align > MHLEN) {
        m_clget(m, MBUF_WAIT);
        // m_clget reports failure only by leaving M_EXT unset.
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return ENOBUFS;
        }
    }
    m->m_data += f.align;
    int error = uiomove(m->m_data, static_cast<size_t>(len), uio);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    m->m_len = static_cast<int>(len);
    m->m_pkthdr.pktlen = static_cast<int>(len);
    // The input copy is taken whole: the interface's input reads the link
    // header like any received frame's.
    struct mbuf* mc = nullptr;
    // Copied before the link header is cut off and before M_LINK1 is set. If the copy fails the
    // frame is still sent, without the flag, and is then captured on its way out like any other.
    if (d->bd_feedback) {
        mc = m_dup(m, 0, M_COPYALL, MBUF_NOWAIT);
        if (mc != nullptr) mc->m_pkthdr.rcvif = ifp;
    }

    union {
        struct sockaddr sa;
        uint8_t bytes[kDstAddrSize];
    } dst;
    memset(&dst, 0, sizeof dst);
    dst.sa.sa_len = static_cast<uint8_t>(kDstAddrSize);
    dst.sa.sa_family = static_cast<sa_family_t>(f.family);
    if (f.hlen != 0) {
        // The link header travels to the output routine inside the address, and the mbuf is moved
        // on to the payload. The routine puts a header in front again.
        memcpy(dst.sa.sa_data, m->m_data, f.hlen);
        m->m_data += f.hlen;
        m->m_len -= static_cast<int>(f.hlen);
    }
    m->m_pkthdr.pktlen = static_cast<int>(len - f.hlen);
    if (static_cast<uint64_t>(m->m_pkthdr.pktlen) > ifp->if_mtu) {
        m_freem(m);
        if (mc != nullptr) m_freem(mc);
        return EMSGSIZE;
    }
    if (d->bd_hdrcmplt) dst.sa.sa_family = kAfHdrCmplt;
    if (mc != nullptr) m->m_flags |= M_LINK1;

    const int s = splsoftnet();
    // if_output takes over m whether it succeeds or not, so it is not freed here. The input copy
    // still belongs to this function until if_input takes it or the error branch frees it.
    error = ifp->if_output(ifp, m, &dst.sa, nullptr);
    if (mc != nullptr) {
        if (error == 0) {
            // No driver receives this copy, so none taps it on its way in:
            // the device does, as a driver's receive path would, before
            // the interface's input takes it.
            const int sn = splnet();
            _bpf_mtap(d->bd_bif, mc);
            splx(sn);
            ifp->if_input(ifp, mc);
        } else {
            m_freem(mc);
        }
    }
    splx(s);
    return error;
}

int bpf_write(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    auto* const d = static_cast<struct bpf_descriptor*>(fp->f_data);
    mutex_enter(&bpf_iflist_lock);
    const int error = bpf_write_locked(d, uio);
    mutex_exit(&bpf_iflist_lock);
    return error;
}

int bpf_poll(struct file* fp, int events) {
    auto* const d = static_cast<struct bpf_descriptor*>(fp->f_data);
    const int s = splnet();
    d->bd_pid = curpid();
    // Writing is always reported as possible.
    int revents = events & POLLOUT;
    if (events & (POLLIN | POLLRDNORM)) {
        if (d->bd_hlen != 0 ||
            ((d->bd_immediate || d->bd_state == BPF_TIMED_OUT) && d->bd_slen != 0)) {
            revents |= events & (POLLIN | POLLRDNORM);
        } else {
            selrecord(curlwp, &d->bd_sel);
            // The timer starts only from idle, so repeated polls do not keep pushing the limit
            // back. After it has run out, the state remains until a read or request clears it, and
            // stored packets count as readable.
            if (d->bd_rtout != 0 && d->bd_state == BPF_IDLE) {
                callout_reset(&d->bd_callout, static_cast<int>(d->bd_rtout), bpf_timed_out, d);
                d->bd_state = BPF_WAITING;
            }
        }
    }
    splx(s);
    return revents;
}

void filt_bpfrdetach(struct knote* kn) {
    auto* const d = static_cast<struct bpf_descriptor*>(kn->kn_hook);
    // Taps walk this list through selnotify, so it is changed only with them held off.
    const int s = splnet();
    islist<&knote::kn_selnext>(d->bd_sel.sel_klist).remove(kn);
    splx(s);
}

int filt_bpfread(struct knote* kn, long) {
    auto* const d = static_cast<struct bpf_descriptor*>(kn->kn_hook);
    int64_t n = d->bd_hlen;
    // Stored bytes count only in immediate mode; otherwise a read would not hand them over yet.
    // The same sum is reported as the event's data.
    if (d->bd_immediate) n += d->bd_slen;
    kn->kn_kevent.data = n;
    return n > 0;
}

// The attach slot is null because bpf_kqfilter links the knote itself.
const struct filterops bpfread_filtops = {1, nullptr, filt_bpfrdetach, filt_bpfread};

int bpf_kqfilter(struct file* fp, struct knote* kn) {
    auto* const d = static_cast<struct bpf_descriptor*>(fp->f_data);
    if (kn->kn_kevent.filter != 0) return EINVAL;  // the read filter only
    kn->kn_hook = d;
    kn->kn_fop = &bpfread_filtops;
    const int s = splnet();
    islist<&knote::kn_selnext>(d->bd_sel.sel_klist).insert_head(kn);
    splx(s);
    return 0;
}

int bpf_stat(struct file* fp, struct stat* st) {
    const auto* const d = static_cast<const struct bpf_descriptor*>(fp->f_data);
    memset(st, 0, sizeof *st);
    // The process that last opened, polled, closed or made a request on the descriptor serves as
    // the minor number.
    st->st_dev = devsw_dev(static_cast<uint32_t>(bpf_cmajor), static_cast<uint32_t>(d->bd_pid));
    // The file type of a character device, with no permission bits.
    st->st_mode = 0x2000;
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    st->st_atimespec = d->bd_atime;
    st->st_mtimespec = d->bd_mtime;
    st->st_ctimespec = d->bd_btime;
    st->st_birthtimespec = d->bd_btime;
    return 0;
}

int bpf_close(struct file* fp) {
    auto* const d = static_cast<struct bpf_descriptor*>(fp->f_data);
    d->bd_pid = curpid();
    mutex_enter(&bpf_iflist_lock);
    // Stopping the timer and leaving the attachment come first. After that no tap can reach d, and
    // the buffers and filter can be freed at normal level.
    const int s = splnet();
    if (d->bd_state == BPF_WAITING) callout_stop(&d->bd_callout);
    d->bd_state = BPF_IDLE;
    if (d->bd_bif != nullptr) bpf_detachd(d);
    splx(s);
    mutex_exit(&bpf_iflist_lock);
    const size_t size = static_cast<size_t>(d->bd_bufsize);
    // Buffers are made in pairs, so a null store buffer means there are none. Each sits in exactly
    // one slot and is freed once.
    if (d->bd_sbuf != nullptr) {
        kmem_free(d->bd_sbuf, size);
        if (d->bd_hbuf != nullptr) kmem_free(d->bd_hbuf, size);
        if (d->bd_fbuf != nullptr) kmem_free(d->bd_fbuf, size);
    }
    if (d->bd_filter != nullptr) kmem_free(d->bd_filter, d->bd_filter_len * sizeof(struct bpf_instruction));
    if (d->bd_jitcode != nullptr) bpf_jit_freecode(d->bd_jitcode);
    mutex_enter(&bpf_mtx);
    // Off the global list before d is freed, as the peers sysctl and _bpfdetach walk it under this
    // lock.
    ilist<&bpf_descriptor::bd_list>(bpf_list.lh_first).remove(d);
    mutex_exit(&bpf_mtx);
    // Waits for a handler that is already running, which still uses d. The soft interrupt likewise
    // has d as its argument and must go before the memory does.
    callout_halt(&d->bd_callout, nullptr);
    callout_destroy(&d->bd_callout);
    seldestroy(&d->bd_sel);
    softint_disestablish(d->bd_sih);
    kmem_free(d, sizeof *d);
    fp->f_data = nullptr;
    return 0;
}

int bpfopen(dev_t, int flags, int, struct lwp* l) {
    struct file* fp;
    int fd;
    // Done first, so a failure here has nothing to undo.
    const int error = fd_allocfile(&fp, &fd);
    if (error != 0) return error;
    auto* const d = static_cast<struct bpf_descriptor*>(kmem_zalloc(sizeof(struct bpf_descriptor), KM_SLEEPOK));
    d->bd_bufsize = bpf_bufsize;
    // Sent packets are captured by default. Buffers, binding and filter start out null from the
    // zeroed allocation.
    d->bd_seesent = 1;
    d->bd_feedback = 0;
    d->bd_pid = (l != nullptr && l->l_proc != nullptr) ? static_cast<int>(l->l_proc->p_pid) : curpid();
    getnanotime(&d->bd_btime);
    d->bd_atime = d->bd_btime;
    d->bd_mtime = d->bd_btime;
    callout_init(&d->bd_callout, 0);
    selinit(&d->bd_sel);
    d->bd_sih = softint_establish(SOFTINT_CLOCK, bpf_softintr, d);
    d->bd_jitcode = nullptr;
    mutex_enter(&bpf_mtx);
    ilist<&bpf_descriptor::bd_list>(bpf_list.lh_first).insert_head(d);
    mutex_exit(&bpf_mtx);
    // From here on the new file works through bpf_fileops with d as its data, and bpf_close
    // releases it.
    return fd_clone(fp, static_cast<unsigned>(fd), flags, &bpf_fileops, d);
}

// ---- Module and sysctl.

int doinit(void) {
    mutex_init(&bpf_mtx, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&bpf_iflist_lock, MUTEX_DEFAULT, SPL_NONE);
    ilist<&bpf_descriptor::bd_list>(bpf_list.lh_first).init();
    bpf_gstats.bs_recv = 0;
    bpf_gstats.bs_drop = 0;
    bpf_gstats.bs_capt = 0;
    return 0;
}

// Both bpfilterattach and the module's start ask for this set-up. Running it a second time would
// reinitialise locks in use and empty the descriptor list.
ONCE_DECL(bpf_once)

int sysctl_net_bpf_maxbufsize(SYSCTLFN_ARGS) {
    // The new value is received in a local copy through a changed node, so an unacceptable one
    // never reaches bpf_maxbufsize.
    int v = bpf_maxbufsize;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (v < kBpfMinBufSize || v > kBpfMaxBufSizeLimit) return EINVAL;
    bpf_maxbufsize = v;
    return 0;
}

void fill_peer(struct bpf_peer_record* r, const struct bpf_descriptor* d) {
    // Clears the padding and the unused end of the name too, as the whole record is copied out to
    // user space.
    memset(r, 0, sizeof *r);
    r->bde_bufsize = d->bd_bufsize;
    r->bde_promisc = d->bd_promisc;
    r->bde_state = d->bd_state;
    r->bde_immediate = d->bd_immediate;
    r->bde_hdrcmplt = d->bd_hdrcmplt;
    r->bde_seesent = d->bd_seesent;
    r->bde_pid = d->bd_pid;
    r->bde_rcount = d->bd_rcount;
    r->bde_dcount = d->bd_dcount;
    r->bde_ccount = d->bd_ccount;
    if (d->bd_bif != nullptr) {
        const char* const name = d->bd_bif->bif_ifp->if_xname;
        for (size_t i = 0; i < kPeerNameMax && name[i] != '\0'; i++) r->bde_ifname[i] = name[i];
    }
}

int sysctl_net_bpf_peers(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 2) return EINVAL;
    if (kauth_authorize_network(l != nullptr ? l->l_cred : nullptr, KAUTH_NETWORK_INTERFACE,
                                KAUTH_REQ_NETWORK_INTERFACE_GETPRIV, nullptr, nullptr, nullptr) != 0)
        return EPERM;
    // The two trailing name components are the element size and the largest number of elements the
    // caller wants.
    const int elem_size = name[0];
    int elem_count = name[1];
    if (elem_size <= 0 || elem_count < 0) return EINVAL;
    const size_t esize = static_cast<size_t>(elem_size);
    char* dp = static_cast<char*>(oldp);
    size_t left = (dp != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
    size_t needed = 0;
    int error = 0;
    mutex_enter(&bpf_mtx);
    for (struct bpf_descriptor* d = bpf_list.lh_first; d != nullptr; d = d->bd_list.le_next) {
        // A record is copied only while the count and the remaining room allow, but the loop
        // visits all descriptors for the total. With 3 descriptors, 64-byte elements and room for
        // 128, 2 are copied and 192 is reported.
        if (dp != nullptr && elem_count > 0 && left >= esize) {
            struct bpf_peer_record r;
            const int s = splnet();
            fill_peer(&r, d);
            splx(s);
            // A caller with a smaller element size gets the front part of each record. With a
            // larger one, the rest of each element is left unwritten.
            error = copyout(&r, dp, esize < sizeof r ? esize : sizeof r);
            if (error != 0) break;
            dp += esize;
            left -= esize;
        }
        needed += esize;
        // The largest int stands for "no limit" and is not counted down.
        if (elem_count > 0 && elem_count != 0x7fffffff) elem_count--;
    }
    mutex_exit(&bpf_mtx);
    if (oldlenp != nullptr) *oldlenp = needed;
    return error;
}

void sysctl_net_bpf_setup(void) {
    // Failure to create the parent node is not reported; the device then works without its
    // sysctls.
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(&bpf_sysctllog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "bpf", "BPF options",
                       nullptr, 0, nullptr, 0, kCtlNet, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        node == nullptr)
        return;
    (void)sysctl_createv(&bpf_sysctllog, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "maxbufsize", "Maximum size for data capture buffer", sysctl_net_bpf_maxbufsize, 0,
                         &bpf_maxbufsize, sizeof bpf_maxbufsize, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(&bpf_sysctllog, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats",
                         "BPF stats", nullptr, 0, &bpf_gstats, sizeof bpf_gstats, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(&bpf_sysctllog, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "peers",
                         "BPF peers", sysctl_net_bpf_peers, 0, nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

}  // namespace

// The caller must have d bound. Captured data, buffers and filter are kept; only the link to the
// interface goes. The level is raised here as well, which nests harmlessly for callers that have
// already done so.
void bpf_detachd(struct bpf_descriptor* d) {
    struct bpf_attachment* const bp = d->bd_bif;
    const int s = splnet();
    if (d->bd_promisc) {
        // Cleared before the interface is told, so the request is given back only once.
        d->bd_promisc = 0;
        (void)ifpromisc(bp->bif_ifp, 0);
    }
    struct bpf_descriptor** pp = &bp->bif_dlist;
    while (*pp != nullptr && *pp != d) pp = &(*pp)->bd_next;
    if (*pp == nullptr) panic("%s: descriptor not in list", "bpf_detachd");
    *pp = d->bd_next;
    d->bd_next = nullptr;
    // With no listener left the driver's pointer goes back to null, matching what bpf_attachd set.
    if (bp->bif_dlist == nullptr) *bp->bif_driverp = nullptr;
    d->bd_bif = nullptr;
    splx(s);
}

// The working versions of the capture hooks, put in place of the current table by bpf_modcmd.
struct bpf_ops bpf_ops_kernel = {
    .bpf_attach = _bpfattach,
    .bpf_detach = _bpfdetach,
    .bpf_change_type = _bpf_change_type,
    .bpf_tap = _bpf_tap,
    .bpf_mtap = _bpf_mtap,
    .bpf_mtap2 = _bpf_mtap2,
    .bpf_mtap_af = _bpf_mtap_af,
    .bpf_mtap_sl_in = _bpf_mtap_sl_in,
    .bpf_mtap_sl_out = _bpf_mtap_sl_out,
};

extern "C" {

// All use of an open descriptor goes through here, with the descriptor found in the file's f_data.
const struct fileops bpf_fileops = {
    .fo_read = bpf_read,
    .fo_write = bpf_write,
    .fo_ioctl = bpf_ioctl,
    .fo_fcntl = fnullop_fcntl,
    .fo_poll = bpf_poll,
    .fo_stat = bpf_stat,
    .fo_close = bpf_close,
    .fo_kqfilter = bpf_kqfilter,
    .fo_restart = fnullop_restart,
    .fo_mmap = nullptr,
};

// Only d_open does any work; the remaining entries refuse or do nothing, since an open descriptor
// never comes back through the device.
const struct cdevsw bpf_cdevsw = {
    .d_open = bpfopen,
    .d_close = enodev,
    .d_read = enodev,
    .d_write = enodev,
    .d_ioctl = enodev,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

void bpfilterattach(int) { (void)RUN_ONCE(&bpf_once, doinit); }

int bpf_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        (void)RUN_ONCE(&bpf_once, doinit);
        int bmajor = -1, cmajor = -1;
        const int error = devsw_attach("bpf", nullptr, &bmajor, &bpf_cdevsw, &cmajor);
        // EEXIST is accepted as an already registered device, and the start goes on.
        if (error != 0 && error != EEXIST) return error;
        if (cmajor >= 0) bpf_cmajor = cmajor;
        bpf_ops_handover_enter(&bpf_ops_kernel);
        (void)atomic_swap_ptr(&bpf_ops, &bpf_ops_kernel);
        bpf_ops_handover_exit();
        sysctl_net_bpf_setup();
        return 0;
    }
    case MODULE_CMD_FINI:
        // Unloading is refused: bpf_ops points at this module's table, and nothing here puts
        // another one back.
        return EOPNOTSUPP;
    default:
        return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t modinfo_bpf = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, bpf_modcmd, "bpf", nullptr};
