// The "httpready" accept filter (module "accf_httpready"): a connection is
// handed to the listener once a whole HTTP request header has arrived, or
// as soon as its data cannot be one (another method, another version), or
// when no more can come (the peer stopped sending, the buffer is full).
// Whoever accepts it then sees whatever arrived.
//
// Three upcalls follow each other on a held connection: the method
// (sohashttpget), the version (soparsehttpvers, skipped when
// net.inet.accf.http.parsehttpversion is 0) and the end of the header
// (soishttpconnected).  Each runs from the receive buffer's wake-up with
// the socket lock held and must not sleep.

#include <limits.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

namespace {

constexpr int kCtlNet = 4;
constexpr int kNetInet = 2;
constexpr int kInetAccf = 4096;
constexpr int kAccfHttp = 2;
constexpr int kHttpParseVersion = 1;

int parse_http_version = 1;
struct sysctllog* httpready_log;

// A read position in a receive buffer: in an mbuf of a record, going on
// into the records after it.
class sbcursor {
public:
    sbcursor(struct mbuf* m, struct mbuf* npkt, int offset) : m_(m), npkt_(npkt), off_(offset) { settle(); }
    bool at_end() const { return m_ == nullptr; }
    char get() const { return mtod(m_, const char*)[off_]; }
    void advance() {
        off_++;
        settle();
    }

private:
    // Past the mbufs used up (and the empty ones).
    void settle() {
        while (m_ != nullptr && off_ >= m_->m_len) {
            off_ -= m_->m_len;
            if (m_->m_next != nullptr) {
                m_ = m_->m_next;
            } else {
                m_ = npkt_;
                if (npkt_ != nullptr) npkt_ = npkt_->m_nextpkt;
            }
        }
    }

    struct mbuf* m_;
    struct mbuf* npkt_;
    int off_;
};

// 1 when at most max characters of cmp match the data from offset on: the
// end of cmp is a match, the end of the data a mismatch.  0 otherwise.
int mbufstrncmp(struct mbuf* m, struct mbuf* npkt, int offset, int max, const char* cmp) {
    sbcursor c(m, npkt, offset);
    for (; max > 0 && *cmp != '\0'; max--, cmp++, c.advance())
        if (c.at_end() || c.get() != *cmp) return 0;
    return 1;
}

int mbufstrcmp(struct mbuf* m, struct mbuf* npkt, int offset, const char* cmp) {
    return mbufstrncmp(m, npkt, offset, INT_MAX, cmp);
}

bool sbfull(const struct sockbuffer* sb) { return sb->sb_cc >= sb->sb_hiwat || sb->sb_mbcnt >= sb->sb_mbmax; }

// Nothing more will arrive, or nothing more fits: waiting is pointless.
bool cannot_grow(const struct socket* so) REQUIRES(*so->so_lock) {
    return (so->so_state & SS_CANTRCVMORE) || sbfull(&so->so_rcv);
}

void release(struct socket* so) REQUIRES(*so->so_lock) {
    so->so_upcall = nullptr;
    so->so_upcallarg = nullptr;
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    soisconnected(so);
}

void soishttpconnected(struct socket* so, void* arg, int events, int waitflag) REQUIRES(*so->so_lock);
void soparsehttpvers(struct socket* so, void* arg, int events, int waitflag) REQUIRES(*so->so_lock);

void sohashttpget(struct socket* so, void* arg, int events, int waitflag) REQUIRES(*so->so_lock) {
    if (cannot_grow(so)) {
        release(so);
        return;
    }
    const int cc = static_cast<int>(so->so_rcv.sb_cc);
    if (cc < 2) return;
    struct mbuf* m = so->so_rcv.sb_mb;
    const char* rest;
    switch (sbcursor(m, m->m_nextpkt, 0).get()) {
    case 'G':
        rest = "ET ";
        break;
    case 'H':
        rest = "EAD ";
        break;
    default:
        release(so);
        return;
    }
    const int have = cc - 1;
    if (have < static_cast<int>(strlen(rest))) {
        if (mbufstrncmp(m, m->m_nextpkt, 1, have, rest) != 1) release(so);
        return;
    }
    if (mbufstrcmp(m, m->m_nextpkt, 1, rest) != 1) {
        release(so);
        return;
    }
    if (parse_http_version != 0)
        soparsehttpvers(so, arg, events, waitflag);
    else
        soishttpconnected(so, arg, events, waitflag);
}

// The version follows the second run of spaces (method, target, version).
void soparsehttpvers(struct socket* so, void* arg, int events, int waitflag) REQUIRES(*so->so_lock) {
    if (cannot_grow(so)) {
        release(so);
        return;
    }
    const int cc = static_cast<int>(so->so_rcv.sb_cc);
    struct mbuf* m = so->so_rcv.sb_mb;
    int runs = 0;
    bool in_spaces = false;
    sbcursor c(m, m->m_nextpkt, 0);
    for (int i = 0; !c.at_end(); i++, c.advance()) {
        const char ch = c.get();
        if (ch == ' ') {
            if (!in_spaces) runs++;
            in_spaces = true;
            continue;
        }
        in_spaces = false;
        if (ch == '\r' || ch == '\n') {
            release(so);
            return;
        }
        if (runs < 2) continue;
        const int left = cc - i;
        if (left < 8) {
            if (mbufstrncmp(m, m->m_nextpkt, i, left, "HTTP/1.") == 1)
                so->so_upcall = soparsehttpvers;
            else
                release(so);
            return;
        }
        if (mbufstrcmp(m, m->m_nextpkt, i, "HTTP/1.0") == 1 || mbufstrcmp(m, m->m_nextpkt, i, "HTTP/1.1") == 1)
            soishttpconnected(so, arg, events, waitflag);
        else
            release(so);
        return;
    }
    so->so_upcall = soparsehttpvers;
}

// The header ends with an empty line: LF LF, or LF CR LF.  It is looked
// for in all the data that has arrived, not only at its end: a client may
// send more right behind the header (a second request, or a body), and
// the connection must not then wait until the buffer fills or the client
// gives up.  Held data only grows, so each search goes on where the last
// one stopped; the upcall argument, which this filter has no other use
// for, keeps that offset.
void soishttpconnected(struct socket* so, void* arg, int, int) REQUIRES(*so->so_lock) {
    if (cannot_grow(so)) {
        release(so);
        return;
    }
    const uintptr_t cc = so->so_rcv.sb_cc;
    uintptr_t from = reinterpret_cast<uintptr_t>(arg);
    // Two bytes back, so an end split over two arrivals is still seen.
    from = from >= 2 && from <= cc ? from - 2 : 0;
    struct mbuf* m = so->so_rcv.sb_mb;
    if (m != nullptr) {
        char prev1 = '\0', prev2 = '\0';
        for (sbcursor c(m, m->m_nextpkt, static_cast<int>(from)); !c.at_end(); c.advance()) {
            const char ch = c.get();
            if (ch == '\n' && (prev1 == '\n' || (prev1 == '\r' && prev2 == '\n'))) {
                release(so);
                return;
            }
            prev2 = prev1;
            prev1 = ch;
        }
    }
    so->so_upcallarg = reinterpret_cast<void*>(cc);
    so->so_upcall = soishttpconnected;
}

struct accept_filter accf_http_filter = {"httpready", sohashttpget, nullptr, nullptr, {nullptr, nullptr}, 0};

int httpready_sysctl_setup() {
    const struct sysctlnode* node = nullptr;
    int error = sysctl_createv(&httpready_log, 0, nullptr, &node, 0, SYSCTL_T_NODE, "http", "HTTP accept filter",
                               nullptr, 0, nullptr, 0, kCtlNet, kNetInet, kInetAccf, kAccfHttp, SYSCTL_PATH_END);
    if (error == 0)
        error = sysctl_createv(&httpready_log, 0, &node, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_INT,
                               "parsehttpversion", "Parse http version so that non 1.x requests work", nullptr, 0,
                               &parse_http_version, sizeof parse_http_version, kHttpParseVersion,
                               SYSCTL_PATH_END);
    return error;
}

}  // namespace

void accf_httpattach(int) {}

extern "C" int accf_httpready_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        int error = accept_filt_add(&accf_http_filter);
        if (error != 0) return error;
        error = httpready_sysctl_setup();
        if (error != 0) {
            sysctl_teardown(&httpready_log);
            (void)accept_filt_del(&accf_http_filter);
        }
        return error;
    }
    case MODULE_CMD_FINI: {
        const int error = accept_filt_del(&accf_http_filter);
        if (error != 0) return error;
        sysctl_teardown(&httpready_log);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_accf_httpready = {MODULE_API_VERSION, MODULE_CLASS_MISC, accf_httpready_modcmd,
                                                 "accf_httpready", nullptr};
