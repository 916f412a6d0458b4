// The filter's packet log: eight in-memory logs, one per device minor, the
// record writer every module logs through, and the device read of whole
// records (netinet/ip_log.h).
#include "netinet/ip_log.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

namespace {

using recq = basic_isimpleq<&ipf_log_rec::ipl_next>;

constexpr uint32_t magic[IPL_LOGSIZE] = {IPL_MAGIC, IPL_MAGIC_NAT, IPL_MAGIC_STATE, IPL_MAGIC,
                                         IPL_MAGIC, IPL_MAGIC,     IPL_MAGIC,       IPL_MAGIC};

constexpr ipf_tuneable ipf_log_tuneables[] = {
    IPF_TUNE_ROW(ipf_log_softc, ipl_suppress, "log_suppress", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_log_softc, ipl_logall, "log_all", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_log_softc, ipl_logsize, "log_size", 0, IPF_LOG_SIZE_MAX, 0, nullptr),
    IPF_TUNE_END,
};

ipf_log_softc* log_soft(ipf_main_soft* softc) {
    return softc != nullptr ? static_cast<ipf_log_softc*>(softc->log_soft) : nullptr;
}

recq records(ipf_log_minor& lg) { return recq(lg.ipl_head, lg.ipl_tail); }

// A pointer's identity for comparisons inside the kernel only.
uint32_t ident32(const void* p) {
    const uint64_t v = reinterpret_cast<uintptr_t>(p);
    return static_cast<uint32_t>(v ^ (v >> 32));
}

// The description's first IPF_LOG_FOLDLEN bytes as they are laid out in
// the authorization record, with the pointer slots holding identities.
void fold_key(const ipf_pktinfo* fin, uint8_t key[IPF_LOG_FOLDLEN]) {
    ipf_pktinfo_rec rec;
    ipf_pktinfo_export(nullptr, fin, &rec);
    rec.pr_main_soft = ident32(fin->pi_main_soft);
    rec.pr_ifp = ident32(fin->pi_ifp);
    rec.pr_fr = ident32(fin->pi_fr);
    memcpy(key, &rec, IPF_LOG_FOLDLEN);
}

size_t chain_len(const mbuf* m) {
    size_t n = 0;
    for (; m != nullptr; m = m->m_next) n += static_cast<size_t>(m->m_len);
    return n;
}

// Copies the first `len` bytes of a chain; what the chain lacks is zero.
void copy_chain(const mbuf* m, size_t len, uint8_t* dst) {
    size_t done = 0;
    for (; m != nullptr && done < len; m = m->m_next) {
        size_t n = static_cast<size_t>(m->m_len);
        if (n > len - done) n = len - done;
        memcpy(dst + done, mtod(m, const uint8_t*), n);
        done += n;
    }
    if (done < len) memset(dst + done, 0, len - done);
}

// Header bytes beyond the IP header logged for each protocol.
size_t l4_header_bytes(const ipf_pktinfo* fin) {
    if (fin->pi_flx & PI_FRAGBODY) return 0;
    size_t n = 0;
    const auto* dp = static_cast<const uint8_t*>(fin->pi_dp);
    switch (fin->pi_p) {
        case 6:  // TCP
            n = 20;
            break;
        case 17:  // UDP
            n = 8;
            break;
        case 1:  // ICMP: errors quote a header
            if (fin->pi_dlen >= 1 && dp != nullptr) {
                const uint8_t type = dp[0];
                n = (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) ? 36 : 28;
            } else {
                n = 28;
            }
            break;
        case 58:  // ICMPv6
            if (fin->pi_dlen >= 1 && dp != nullptr)
                n = dp[0] >= 128 ? 8 : 16;
            else
                n = 16;
            break;
        default:
            return 0;
    }
    return n < fin->pi_dlen ? n : fin->pi_dlen;
}

void wake_readers(ipf_main_soft* softc, ipf_log_minor& lg, int unit) {
    wakeup(&lg.ipl_tail);
    selnotify(&softc->selinfo[unit], 0, 0);
}

// Frees every record; the minor's lock is held.
uint32_t clear_locked(ipf_log_minor& lg) {
    const uint32_t used = lg.ipl_used;
    recq q = records(lg);
    while (ipf_log_rec* rec = q.remove_head()) kern_free(rec);
    q.init();
    lg.ipl_last = nullptr;
    lg.ipl_used = 0;
    lg.ipl_havelast = false;
    return used;
}

}  // namespace

int ipf_log_pkt(ipf_pktinfo* fin, uint32_t pass) {
    mbuf* m = fin->pi_m;
    if (m == nullptr) return -1;
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr) return -1;

    size_t hlen = 0;
    if (fin->pi_dp != nullptr && fin->pi_ip != nullptr) {
        const ptrdiff_t d = static_cast<const char*>(fin->pi_dp) - reinterpret_cast<const char*>(fin->pi_ip);
        if (d > 0) hlen = static_cast<size_t>(d);
    }
    hlen += l4_header_bytes(fin);

    size_t body = 0;
    if (pass & IPF_LOG_BODY) {
        if (fin->pi_plen > hlen) body = fin->pi_plen - hlen;
        if (!softl->ipl_logall && body > IPF_LOG_BODY_MAX) body = IPF_LOG_BODY_MAX;
    }

    ipf_log_pktbody ipfl;
    memset(&ipfl, 0, sizeof(ipfl));
    ipfl.fl_rule = fin->pi_rule;
    ipfl.fl_pass = pass;
    ipfl.fl_flags = fin->pi_flx;
    ipfl.fl_loglevel = 0xffff;
    if (const ipf_rule* fr = fin->pi_fr) {
        ipfl.fl_logtag = fr->fr_logtag;
        ipfl.fl_loglevel = static_cast<uint16_t>(fr->fr_loglevel);
    }
    // The tag is 16 bytes; the slot's last 4 stay zero rather than read
    // past it.
    if (fin->pi_nattag != nullptr) memcpy(ipfl.fl_nattag, fin->pi_nattag, 16);
    ipfl.fl_plen = static_cast<uint8_t>(body & 0xff);
    memcpy(ipfl.fl_group, fin->pi_group, sizeof(ipfl.fl_group));
    ipfl.fl_hlen = static_cast<uint8_t>(hlen > 255 ? 255 : hlen);
    ipfl.fl_dir = static_cast<uint8_t>(fin->pi_out);
    ipfl.fl_breason = static_cast<uint8_t>(fin->pi_reason);
    ipfl.fl_family = static_cast<uint8_t>(fin->pi_family);
    if (fin->pi_ifp != nullptr) strlcpy(ipfl.fl_ifname, fin->pi_ifp->if_xname, sizeof(ipfl.fl_ifname));

    // Never more than the chain holds.
    size_t pkt = hlen + body;
    const size_t have = chain_len(m);
    if (pkt > have) pkt = have;

    void* items[2] = {&ipfl, m};
    size_t lens[2] = {sizeof(ipfl), pkt};
    int types[2] = {IPF_LOG_ITEM_MEM, IPF_LOG_ITEM_CHAIN};
    return ipf_log_items(softc, IPL_LOGIPF, fin, items, lens, types, 2);
}

int ipf_log_items(ipf_main_soft* softc, int unit, ipf_pktinfo* fin, void** items, size_t* lens, int* types,
                  int count) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || !softl->ipl_enabled || unit < 0 || unit >= IPL_LOGSIZE || count < 0) return -1;
    ipf_log_minor& lg = softl->ipl_minor[unit];

    size_t len = sizeof(ipf_log_header);
    for (int i = 0; i < count; i++) len += lens[i];

    // The key is made outside the lock; it only reads the description.
    uint8_t key[IPF_LOG_FOLDLEN];
    const bool fold = fin != nullptr && softl->ipl_suppress != 0;
    if (fold && !(fin->pi_flx & PI_FRAGBODY)) fold_key(fin, key);

    // The record is made and filled before the lock is taken: the packet
    // path holds it only to count, fold and link.
    ipf_log_rec* rec = nullptr;
    if (len <= softl->ipl_logsize)
        rec = static_cast<ipf_log_rec*>(kern_malloc(offsetof(ipf_log_rec, ipl_hdr) + len, M_NONBLOCK));
    if (rec != nullptr) {
        ipf_log_header& h = rec->ipl_hdr;
        memset(&h, 0, sizeof(h));
        h.ipl_magic = lg.ipl_magic;
        h.ipl_count = 1;
        timeval tv;
        microtime(&tv);
        h.ipl_sec = static_cast<uint64_t>(tv.tv_sec);
        h.ipl_usec = static_cast<uint32_t>(tv.tv_usec);
        h.ipl_dsize = static_cast<uint32_t>(len);
        auto* p = reinterpret_cast<uint8_t*>(&h + 1);
        for (int i = 0; i < count; i++) {
            if (types[i] == IPF_LOG_ITEM_CHAIN)
                copy_chain(static_cast<const mbuf*>(items[i]), lens[i], p);
            else
                memcpy(p, items[i], lens[i]);
            p += lens[i];
        }
    }

    mutex_enter(&lg.ipl_mutex);
    const uint32_t seq = ++lg.ipl_seq;
    if (rec == nullptr || lg.ipl_used + len > softl->ipl_logsize) {
        lg.ipl_failures++;
        mutex_exit(&lg.ipl_mutex);
        kern_free(rec);
        return -1;
    }
    rec->ipl_hdr.ipl_seqnum = seq;

    if (fold) {
        if (fin->pi_flx & PI_FRAGBODY) {
            lg.ipl_havelast = false;
        } else if (lg.ipl_last != nullptr && lg.ipl_havelast && lg.ipl_lasthash == fin->pi_crc &&
                   memcmp(lg.ipl_lastdesc, key, IPF_LOG_FOLDLEN) == 0) {
            lg.ipl_last->ipl_hdr.ipl_count++;
            mutex_exit(&lg.ipl_mutex);
            kern_free(rec);
            return 0;
        } else {
            memcpy(lg.ipl_lastdesc, key, IPF_LOG_FOLDLEN);
            lg.ipl_lasthash = fin->pi_crc;
            lg.ipl_havelast = true;
        }
    }

    records(lg).insert_tail(rec);
    lg.ipl_last = rec;
    lg.ipl_logok++;
    lg.ipl_used += static_cast<uint32_t>(len);
    mutex_exit(&lg.ipl_mutex);
    wake_readers(softc, lg, unit);
    return 0;
}

int ipf_log_read(ipf_main_soft* softc, int unit, struct uio* uio) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || !softl->ipl_enabled) {
        softc->last_error = 40007;
        return 0;
    }
    if (unit < 0 || unit >= IPL_LOGSIZE) {
        softc->last_error = 40001;
        return ENXIO;
    }
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_resid < sizeof(ipf_log_header)) {
        softc->last_error = 40002;
        return EINVAL;
    }
    if (uio->uio_resid > softl->ipl_logsize) {
        softc->last_error = 40005;
        return EINVAL;
    }

    ipf_log_minor& lg = softl->ipl_minor[unit];
    int error = 0;
    mutex_enter(&lg.ipl_mutex);
    lg.ipl_readers++;
    while (lg.ipl_head == nullptr) {
        error = mtsleep(&lg.ipl_tail, PCATCH, "ipl sleep", 0, &lg.ipl_mutex);
        if (error != 0) {
            softc->last_error = 40004;
            goto out;
        }
        if (!softl->ipl_enabled) {
            softc->last_error = 40008;
            error = EIO;
            goto out;
        }
    }

    // Whole records only; each is off the list while the lock is dropped
    // for the copy, so no writer folds into it meanwhile.
    while (ipf_log_rec* rec = lg.ipl_head) {
        const uint32_t dsize = rec->ipl_hdr.ipl_dsize;
        if (dsize > uio->uio_resid) break;
        recq q = records(lg);
        q.remove_head();
        lg.ipl_used -= dsize;
        if (lg.ipl_last == rec) {
            lg.ipl_last = nullptr;
            lg.ipl_havelast = false;
        }
        mutex_exit(&lg.ipl_mutex);
        error = uiomove(&rec->ipl_hdr, dsize, uio);
        mutex_enter(&lg.ipl_mutex);
        if (error != 0) {
            records(lg).insert_head(rec);
            lg.ipl_used += dsize;
            softc->last_error = 40006;
            break;
        }
        kern_free(rec);
    }
    if (lg.ipl_head == nullptr) {
        records(lg).init();
        lg.ipl_last = nullptr;
        lg.ipl_used = 0;
    }
out:
    lg.ipl_readers--;
    mutex_exit(&lg.ipl_mutex);
    return error;
}

int ipf_log_clear(ipf_main_soft* softc, int unit) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || unit < 0 || unit >= IPL_LOGSIZE) return 0;
    ipf_log_minor& lg = softl->ipl_minor[unit];
    mutex_enter(&lg.ipl_mutex);
    const uint32_t used = clear_locked(lg);
    mutex_exit(&lg.ipl_mutex);
    return static_cast<int>(used);
}

int ipf_log_canread(ipf_main_soft* softc, int unit) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || unit < 0 || unit >= IPL_LOGSIZE) return 0;
    return softl->ipl_minor[unit].ipl_head != nullptr;
}

int ipf_log_bytesused(ipf_main_soft* softc, int unit) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || unit < 0 || unit >= IPL_LOGSIZE) return 0;
    return static_cast<int>(softl->ipl_minor[unit].ipl_used);
}

uint32_t ipf_log_failures(ipf_main_soft* softc, int unit) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || unit < 0 || unit >= IPL_LOGSIZE) return 0;
    return softl->ipl_minor[unit].ipl_failures;
}

uint32_t ipf_log_logok(ipf_main_soft* softc, int unit) {
    ipf_log_softc* softl = log_soft(softc);
    if (softl == nullptr || unit < 0 || unit >= IPL_LOGSIZE) return 0;
    return softl->ipl_minor[unit].ipl_logok;
}

int ipf_log_main_load(void) { return 0; }
int ipf_log_main_unload(void) { return 0; }

void* ipf_log_soft_create(ipf_main_soft* softc) {
    auto* softl = static_cast<ipf_log_softc*>(kern_malloc(sizeof(ipf_log_softc), M_NONBLOCK | M_ZEROFILL));
    if (softl == nullptr) return nullptr;
    softl->ipl_tune = ipf_tune_array_copy(softl, sizeof(ipf_log_tuneables), ipf_log_tuneables);
    if (softl->ipl_tune == nullptr) {
        kern_free(softl);
        return nullptr;
    }
    if (ipf_tune_array_link(softc, softl->ipl_tune) == -1) {
        kmem_free(softl->ipl_tune, sizeof(ipf_log_tuneables));
        kern_free(softl);
        return nullptr;
    }
    for (int i = 0; i < IPL_LOGSIZE; i++) softl->ipl_minor[i].ipl_magic = magic[i];
    softl->ipl_suppress = 1;
    softl->ipl_logall = 0;
    softl->ipl_logsize = IPF_LOG_SIZE_DEFAULT;
    softl->ipl_enabled = 0;
    return softl;
}

int ipf_log_soft_init(ipf_main_soft*, void* arg) {
    auto* softl = static_cast<ipf_log_softc*>(arg);
    for (ipf_log_minor& lg : softl->ipl_minor) {
        records(lg).init();
        lg.ipl_last = nullptr;
        lg.ipl_used = 0;
        lg.ipl_havelast = false;
        ipf_mutex_init(&lg.ipl_mutex);
    }
    softl->ipl_enabled = 1;
    return 0;
}

int ipf_log_soft_fini(ipf_main_soft*, void* arg) {
    auto* softl = static_cast<ipf_log_softc*>(arg);
    if (!softl->ipl_enabled) return 0;
    softl->ipl_enabled = 0;
    for (int i = IPL_LOGSIZE - 1; i >= 0; i--) {
        ipf_log_minor& lg = softl->ipl_minor[i];
        mutex_enter(&lg.ipl_mutex);
        clear_locked(lg);
        // Readers see the log disabled once woken; wait until all have gone.
        while (lg.ipl_readers > 0) {
            wakeup(&lg.ipl_tail);
            mutex_exit(&lg.ipl_mutex);
            kpause("iplfini", false, 1, nullptr);
            mutex_enter(&lg.ipl_mutex);
        }
        mutex_exit(&lg.ipl_mutex);
        mutex_destroy(&lg.ipl_mutex);
    }
    return 0;
}

void ipf_log_soft_destroy(ipf_main_soft* softc, void* arg) {
    auto* softl = static_cast<ipf_log_softc*>(arg);
    if (softl == nullptr) return;
    if (softl->ipl_tune != nullptr) {
        ipf_tune_array_unlink(softc, softl->ipl_tune);
        kmem_free(softl->ipl_tune, sizeof(ipf_log_tuneables));
        softl->ipl_tune = nullptr;
    }
    kern_free(softl);
}
