// Socket options: the option record and its helpers, the socket-level
// options of sosetopt and sogetopt, and the hand-over of every other
// level to the protocol's control output.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/unpcb.h"


namespace {

// Option values travel between callers and the socket in a struct sockopt, whose value sits in the
// record's own small buffer or in a kmem block. A caller initialises the record, passes it to
// sosetopt or sogetopt, and destroys it afterwards. Both functions hold the socket lock while the
// socket-level switch or the protocol's pr_ctloutput runs, and drop it before returning. The
// setters read the record through sockopt_get and sockopt_getint, which insist on an exact size;
// the getters fill it through sockopt_set, which allocates when the record is still empty.
constexpr int kInlineMax = sizeof(((struct sockopt*)nullptr)->sopt_buf);
constexpr int kIntMax = 0x7fffffff;

// Bits set and cleared as they are.
constexpr int kBitOptions = SO_DEBUG | SO_REUSEADDR | SO_KEEPALIVE | SO_DONTROUTE | SO_BROADCAST |
                            SO_USE_LOOPBACK | SO_OOBINLINE | SO_REUSE_PORT | SO_OLD_TIMESTAMP | SO_NO_SIGPIPE |
                            SO_RECV_TIMESTAMP;

// The name must be a single bit: name & (name - 1) is zero for a power of two, while 0x0c gives
// 0x08 and is refused even if both of its bits are listed. The bound of 0x2000 also keeps the
// casts to short in setopt_socket from changing the value.
bool is_bit_option(int name) {
    return name > 0 && name <= 0x2000 && (name & (name - 1)) == 0 && (name & kBitOptions) != 0;
}

int tick_usec() { return 1000000 / hz; }

// Room for a value of len bytes: inline up to 4, else kmem.
int sopt_alloc(struct sockopt* sopt, size_t len, int kmflags) {
    if (len <= static_cast<size_t>(kInlineMax)) {
        sopt->sopt_data = sopt->sopt_buf;
    } else {
        sopt->sopt_data = kmem_zalloc(len, kmflags);
        if (sopt->sopt_data == nullptr) return ENOMEM;
    }
    // Set after the storage exists, so a failed allocation leaves an empty record and
    // sockopt_destroy has nothing to free.
    sopt->sopt_size = len;
    return 0;
}

// The time is stored as whole ticks. At hz = 100, 1 s 500000 us becomes 100 + 500000 / 10000 = 150
// ticks.
int set_timeout(struct sockbuffer* sb, int64_t sec, int64_t usec) {
    if (usec < 0 || usec >= 1000000 || sec < 0) return EDOM;
    const int64_t ut = tick_usec();
    // The limit is tested by division before sec * hz is formed, so a huge sec cannot overflow the
    // product or the int in sb_timeo.
    if (sec > (kIntMax - usec / ut) / hz) return EDOM;
    int64_t ticks = sec * hz + usec / ut;
    // A short nonzero time would otherwise round to 0, the value that a zero timeout stores: 5000
    // us at hz = 100 becomes 1 tick.
    if (ticks == 0 && usec != 0) ticks = 1;
    sb->sb_timeo = static_cast<int>(ticks);
    return 0;
}

// Times come back at tick precision: at hz = 100, 15000 us was stored as 1 tick and reads back as
// 10000 us.
void get_timeout(const struct sockbuffer* sb, int64_t* sec, int32_t* usec) {
    *sec = sb->sb_timeo / hz;
    *usec = (sb->sb_timeo % hz) * tick_usec();
}

// ENOPROTOOPT from here is not final, since sosetopt then still offers the option to the protocol.
int setopt_socket(struct socket* so, struct sockopt* sopt) REQUIRES(*so->so_lock) {
    const int name = sopt->sopt_name;
    if (is_bit_option(name)) {
        int optval;
        if (sockopt_getint(sopt, &optval) != 0) return EINVAL;
        if (optval != 0)
            so->so_options |= static_cast<short>(name);
        else
            so->so_options &= static_cast<short>(~name);
        return 0;
    }
    switch (name) {
        case SO_LINGER: {
            struct linger lg;
            if (sockopt_get(sopt, &lg, sizeof lg) != 0) return EINVAL;
            // The first two bounds fit the value to the u_short so_linger, and the last keeps
            // linger times hz within an int. A refused value leaves both the old time and the flag
            // alone.
            if (lg.l_linger < 0 || lg.l_linger > 65535 || lg.l_linger > kIntMax / hz) return EDOM;
            so->so_linger = static_cast<u_short>(lg.l_linger);
            if (lg.l_onoff != 0)
                so->so_options |= SO_LINGER;
            else
                so->so_options &= ~SO_LINGER;
            return 0;
        }
        case SO_SNDBUF:
        case SO_RCVBUF:
        case SO_SNDLOWAT:
        case SO_RCVLOWAT: {
            int optval;
            if (sockopt_getint(sopt, &optval) != 0) return EINVAL;
            // Refused before the cast to u_long, where -1 would turn into a huge size.
            if (optval < 1) return EINVAL;
            struct sockbuffer* sb = (name == SO_SNDBUF || name == SO_SNDLOWAT) ? &so->so_snd : &so->so_rcv;
            if (name == SO_SNDBUF || name == SO_RCVBUF) {
                // A local stream's send limit also carries its peer's back-pressure.
                const bool local = name == SO_SNDBUF && so->so_proto != nullptr &&
                                   so->so_proto->pr_domain == &unixdomain;
                const u_long cc = static_cast<u_long>(optval);
                if ((local ? unp_sndbuf_reserve(so, cc) : sbreserve(sb, cc, so)) == 0) return ENOBUFS;
                // A size chosen by the caller ends automatic sizing, but not if the reservation
                // was refused.
                sb->sb_flags &= ~SB_AUTOSIZE;
            } else {
                // A low-water mark is cut down to the high-water mark: 9000 asked of a buffer with
                // sb_hiwat 8192 stores 8192.
                sb->sb_lowat = optval < static_cast<long>(sb->sb_hiwat) ? optval : static_cast<long>(sb->sb_hiwat);
            }
            return 0;
        }
        case SO_SNDTIMEO:
        case SO_RCVTIMEO: {
            struct timeval tv;
            if (sockopt_get(sopt, &tv, sizeof tv) != 0) return EINVAL;
            return set_timeout(name == SO_SNDTIMEO ? &so->so_snd : &so->so_rcv, tv.tv_sec, tv.tv_usec);
        }
        case SO_OLD_SNDTIMEO:
        case SO_OLD_RCVTIMEO: {
            struct timeval50 otv;
            if (sockopt_get(sopt, &otv, sizeof otv) != 0) return EINVAL;
            return set_timeout(name == SO_OLD_SNDTIMEO ? &so->so_snd : &so->so_rcv, otv.tv_sec, otv.tv_usec);
        }
        default:
            return ENOPROTOOPT;
    }
}

int getopt_socket(struct socket* so, struct sockopt* sopt) REQUIRES(*so->so_lock) {
    const int name = sopt->sopt_name;
    // The masked bit is reported as 1 or 0, not as its own value. SO_ACCEPTCONN is readable here
    // but is not in kBitOptions, so setopt_socket does not set it.
    if (is_bit_option(name) || name == SO_ACCEPTCONN) return sockopt_setint(sopt, (so->so_options & name) ? 1 : 0);
    switch (name) {
        case SO_ACCEPT_FILTER:
            return accept_filt_getopt(so, sopt);
        case SO_LINGER: {
            struct linger lg = {(so->so_options & SO_LINGER) ? 1 : 0, so->so_linger};
            return sockopt_set(sopt, &lg, sizeof lg);
        }
        case SO_SNDBUF:
            return sockopt_setint(sopt, static_cast<int>(so->so_snd.sb_hiwat));
        case SO_RCVBUF:
            return sockopt_setint(sopt, static_cast<int>(so->so_rcv.sb_hiwat));
        case SO_SNDLOWAT:
            return sockopt_setint(sopt, static_cast<int>(so->so_snd.sb_lowat));
        case SO_RCVLOWAT:
            return sockopt_setint(sopt, static_cast<int>(so->so_rcv.sb_lowat));
        case SO_ERROR: {
            // Reading consumes the pending error; a second read gives 0 unless a new one has been
            // recorded.
            const int error = so->so_error;
            so->so_error = 0;
            return sockopt_setint(sopt, error);
        }
        case SO_TYPE:
            return sockopt_setint(sopt, so->so_type);
        case SO_DROPPED_COUNT:
            return sockopt_setint(sopt, static_cast<int>(so->so_rcv.sb_overflowed));
        case SO_SNDTIMEO:
        case SO_RCVTIMEO: {
            struct timeval tv;
            // Cleared whole, so that any padding in the struct does not carry stack contents to
            // the caller.
            memset(&tv, 0, sizeof tv);
            int64_t sec;
            int32_t usec;
            get_timeout(name == SO_SNDTIMEO ? &so->so_snd : &so->so_rcv, &sec, &usec);
            tv.tv_sec = sec;
            tv.tv_usec = usec;
            return sockopt_set(sopt, &tv, sizeof tv);
        }
        case SO_OLD_SNDTIMEO:
        case SO_OLD_RCVTIMEO: {
            int64_t sec;
            int32_t usec;
            get_timeout(name == SO_OLD_SNDTIMEO ? &so->so_snd : &so->so_rcv, &sec, &usec);
            struct timeval50 otv = {static_cast<int32_t>(sec), usec};
            return sockopt_set(sopt, &otv, sizeof otv);
        }
        default:
            return ENOPROTOOPT;
    }
}

}  // namespace

// ---- The option record.

void sockopt_init(struct sockopt* sopt, int level, int name, size_t size) {
    memset(sopt, 0, sizeof *sopt);
    sopt->sopt_level = level;
    sopt->sopt_name = name;
    // A failed allocation is not returned: callers that asked for a nonzero size must test
    // sopt_data for null.
    if (size != 0) (void)sopt_alloc(sopt, size, KM_SLEEPOK);
}

void sockopt_destroy(struct sockopt* sopt) {
    // An inline value is part of the record and must not reach kmem_free. The clearing afterwards
    // means that a second destroy frees nothing.
    if (sopt->sopt_data != nullptr && sopt->sopt_data != sopt->sopt_buf) kmem_free(sopt->sopt_data, sopt->sopt_size);
    memset(sopt, 0, sizeof *sopt);
}

int sockopt_set(struct sockopt* sopt, const void* buf, size_t len) {
    // An empty record takes the size of the value, while one that has a size accepts just that
    // size. The allocation must not sleep, because getopt_socket comes here with the socket lock
    // held.
    if (sopt->sopt_size == 0) {
        const int error = sopt_alloc(sopt, len, KM_NONBLOCK);
        if (error != 0) return error;
    }
    if (sopt->sopt_size != len) return EINVAL;
    if (len != 0) memcpy(sopt->sopt_data, buf, len);
    return 0;
}

int sockopt_setint(struct sockopt* sopt, int val) { return sockopt_set(sopt, &val, sizeof val); }

int sockopt_get(const struct sockopt* sopt, void* buf, size_t len) {
    if (sopt->sopt_size != len) return EINVAL;
    if (len != 0) memcpy(buf, sopt->sopt_data, len);
    return 0;
}

int sockopt_getint(const struct sockopt* sopt, int* valp) {
    if (sopt->sopt_size != sizeof(int)) return EINVAL;
    memcpy(valp, sopt->sopt_data, sizeof(int));
    return 0;
}

// Takes over m, which is freed on success and on both failures.
int sockopt_setmbuf(struct sockopt* sopt, struct mbuf* m) {
    size_t len = 0;
    if (m->m_flags & M_PKTHDR)
        len = static_cast<size_t>(m->m_pkthdr.pktlen);
    else
        for (struct mbuf* n = m; n != nullptr; n = n->m_next) len += static_cast<size_t>(n->m_len);
    if (sopt->sopt_size == 0) {
        const int error = sopt_alloc(sopt, len, KM_NONBLOCK);
        if (error != 0) {
            m_freem(m);
            return ENOMEM;
        }
    }
    if (sopt->sopt_size != len) {
        m_freem(m);
        return EINVAL;
    }
    m_copydata(m, 0, static_cast<int>(len), sopt->sopt_data);
    m_freem(m);
    return 0;
}

// The caller owns the returned mbuf, which holds a copy of the value. Null means that the value
// exceeds one cluster or that no mbuf or cluster was to be had.
struct mbuf* sockopt_getmbuf(const struct sockopt* sopt) {
    if (sopt->sopt_size > MCLBYTES) return nullptr;
    struct mbuf* m = m_get(MBUF_NOWAIT, MT_SOOPTS);
    if (m == nullptr) return nullptr;
    if (sopt->sopt_size > MLEN) {
        m_clget(m, MBUF_NOWAIT);
        // m_clget reports failure by leaving M_EXT unset.
        if ((m->m_flags & M_EXT) == 0) {
            (void)m_free(m);
            return nullptr;
        }
    }
    memcpy(mtod(m, void*), sopt->sopt_data, sopt->sopt_size);
    m->m_len = static_cast<int>(sopt->sopt_size);
    return m;
}

// ---- Setting and reading.

int sosetopt(struct socket* so, struct sockopt* sopt) {
    int error;
    if (sopt->sopt_level == SOL_SOCKET && sopt->sopt_name == SO_ACCEPT_FILTER) {
        // Finding the filter may load its module, so it is looked up
        // before the lock is taken; the call returns with it held.
        error = accept_filt_setopt(so, sopt);
    } else {
        solock(so);
        error = sopt->sopt_level == SOL_SOCKET ? setopt_socket(so, sopt) : ENOPROTOOPT;
    }
    // The protocol is also shown socket-level options that were accepted or unknown above, while
    // an error such as EINVAL stops here. Its own ENOPROTOOPT is ignored, so an option already set
    // stays a success.
    if ((error == 0 || error == ENOPROTOOPT) && so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr) {
        const int perror = so->so_proto->pr_ctloutput(PRCO_SETOPT, so, sopt);
        if (perror != ENOPROTOOPT) error = perror;
    }
    sounlock(so);
    return error;
}

int sogetopt(struct socket* so, struct sockopt* sopt) {
    solock(so);
    int error;
    if (sopt->sopt_level != SOL_SOCKET)
        error = so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr
                    ? so->so_proto->pr_ctloutput(PRCO_GETOPT, so, sopt)
                    : ENOPROTOOPT;
    else
        error = getopt_socket(so, sopt);
    sounlock(so);
    return error;
}

int so_setsockopt(struct lwp* l, struct socket* so, int level, int name, const void* val, size_t valsize) {
    (void)l;
    struct sockopt sopt;
    sockopt_init(&sopt, level, name, valsize);
    if (valsize != 0 && sopt.sopt_data == nullptr) return ENOMEM;
    if (valsize != 0) memcpy(sopt.sopt_data, val, valsize);
    const int error = sosetopt(so, &sopt);
    sockopt_destroy(&sopt);
    return error;
}
