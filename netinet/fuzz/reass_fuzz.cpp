// libFuzzer target: IPv4 reassembly (netinet/ip_reass.cpp) fed a sequence
// of datagrams as input hands them over, with slow-timer ticks between
// them.  The services around it are small doubles here (mbufs in one
// piece of malloc'd storage, the pool cache and kern_malloc over malloc,
// one thread), so AddressSanitizer sees every byte the code touches and
// LeakSanitizer every mbuf or queue it keeps.
//
// Input: records of a 2-byte big-endian length and that many bytes of an
// IPv4 datagram; a length of 0 is one slow-timer tick, 0xffff a drain.
// Every reassembled datagram is checked: its header's total length, the
// packet length and the bytes in its chain agree, the fragment field is 0.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <machine/cpu.h>

#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// ---- Doubles of the services reassembly uses.

int nmbclusters = 4096;
struct cpu_info cpu_info_store;  // one CPU; interrupt levels are only numbers here
bool kpreempt(uintptr_t) { return false; }

extern "C" {

void ip_statinc(u_int) {}

void* kern_malloc(size_t size, int flags) {
    void* p = malloc(size);
    if (p != nullptr && (flags & M_ZEROFILL)) memset(p, 0, size);
    return p;
}
void kern_free(void* p) { free(p); }

[[noreturn]] void panic(const char* fmt, ...) {
    fprintf(stderr, "panic: %s\n", fmt);
    abort();
}
void kern_assert(const char* fmt, ...) {
    fprintf(stderr, "assertion: %s\n", fmt);
    abort();
}

void mutex_init(kmutex_t* mtx, int, int) { mtx->u.mtxa_owner = 0; }
void mutex_destroy(kmutex_t*) {}
void mutex_vector_enter(kmutex_t*) { abort(); }  // never contended: one thread
void mutex_vector_exit(kmutex_t*) { abort(); }
int mutex_tryenter(kmutex_t* mtx) {
    if (mtx->u.mtxa_owner != 0) return 0;
    mtx->u.mtxa_owner = reinterpret_cast<unsigned long>(curlwp);
    return 1;
}
bool mutex_owned(const kmutex_t* mtx) { return mtx->u.mtxa_owner == reinterpret_cast<unsigned long>(curlwp); }

}  // extern "C"

namespace kern {
int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}
}  // namespace kern

int sysctl_createv(struct sysctllog**, int, const struct sysctlnode**, const struct sysctlnode**, int, int,
                   const char*, const char*, sysctlfn, uint64_t, void*, size_t, ...) {
    return 0;
}

// The pool cache's groups stay empty, so every get and put takes the slow
// path, which is malloc and free here.
size_t fuzz_item_size;
pool_cache_t pool_cache_init(size_t size, unsigned int, unsigned int, int, const char*, struct pool_allocator*, int,
                             int (*)(void*, void*, int), void (*)(void*, void*), void*) {
    static struct pool_cache pc;
    static struct pcg empty;
    fuzz_item_size = size;
    pc.pc_cpus[0] = &pc.pc_cpu0;
    pc.pc_cpu0.cc_current = pc.pc_cpu0.cc_previous = &empty;
    pc.pc_cpu0.cc_cache = &pc;
    return &pc;
}
bool pool_cache_get_slow(struct pool_cache_cpu*, int s, void** objectp, paddr_t* pap, int) {
    splx(s);
    *objectp = malloc(fuzz_item_size);
    if (pap != nullptr) *pap = POOL_PADDR_INVALID;
    return false;
}
bool pool_cache_put_slow(struct pool_cache_cpu*, int s, void* object) {
    splx(s);
    free(object);
    return false;
}

// An mbuf whose data is malloc'd storage of its own (kept in m_owner).
struct mbuf* fuzz_mbuf(const uint8_t* data, int len) {
    auto* m = static_cast<struct mbuf*>(calloc(1, sizeof(struct mbuf)));
    char* buf = static_cast<char*>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
    memcpy(buf, data, static_cast<size_t>(len));
    m->m_owner = buf;
    m->m_data = buf;
    m->m_len = len;
    m->m_flags = M_PKTHDR;
    m->m_type = MT_DATA;
    m->m_pkthdr.pktlen = len;
    return m;
}

struct mbuf* m_free(struct mbuf* m) {
    struct mbuf* n = m->m_next;
    free(m->m_owner);
    free(m);
    return n;
}
void m_freem(struct mbuf* m) {
    while (m != nullptr) m = m_free(m);
}
void m_cat(struct mbuf* m, struct mbuf* n) {
    while (m->m_next != nullptr) m = m->m_next;
    m->m_next = n;
}
// Front trim only: reassembly cuts overlaps from the front.
void m_adj(struct mbuf* m, int len) {
    if (len < 0) abort();
    int left = len;
    for (struct mbuf* t = m; t != nullptr && left > 0; t = t->m_next) {
        const int n = t->m_len < left ? t->m_len : left;
        t->m_len -= n;
        t->m_data += n;
        left -= n;
    }
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen -= len - left;
}

namespace {

struct lwp fuzz_lwp;

void check_datagram(struct mbuf* m) {
    const auto* ip = mtod(m, const struct ip*);
    int bytes = 0;
    for (struct mbuf* t = m; t != nullptr; t = t->m_next) bytes += t->m_len;
    if (m->m_len < static_cast<int>(sizeof(struct ip))) abort();
    if (bytes != m->m_pkthdr.pktlen) abort();
    if (ntohs(ip->ip_len) != bytes) abort();
    if (ip->ip_off != 0) abort();
    if ((ip->ip_hl << 2) > m->m_len) abort();
    if (bytes > IP_MAXPACKET) abort();
}

// What input has checked before it hands a datagram over.
void input(const uint8_t* p, int n) {
    if (n < static_cast<int>(sizeof(struct ip))) return;
    const int hlen = (p[0] & 0xf) << 2;
    const int len = p[2] << 8 | p[3];
    if ((p[0] >> 4) != 4 || hlen < 20 || hlen > n || len < hlen || len > n) return;
    const int off = p[6] << 8 | p[7];
    if ((off & (IP_MF | IP_OFFMASK)) == 0) return;  // not a fragment
    struct mbuf* m = fuzz_mbuf(p, len);
    struct mbuf* mp = m;
    if (ip_reass_packet(&mp, mtod(m, struct ip*)) != 0) {
        m_freem(m);
        return;
    }
    if (mp != nullptr) {
        check_datagram(mp);
        m_freem(mp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once;
    if (!once) {
        curcpu()->ci_curlwp = &fuzz_lwp;
        ip_reass_init();
        once = true;
    }
    ip_maxfragpackets = 200;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n == 0) {
            ip_reass_slowtimo();
        } else if (n == 0xffff) {
            ip_reass_drain();
        } else {
            const size_t take = n < size - at ? n : size - at;
            input(data + at, static_cast<int>(take));
            at += take;
        }
    }
    // Everything still queued ages out, so nothing outlives the input.
    for (int i = 0; i <= IPFRAGTTL; i++) ip_reass_slowtimo();
    return 0;
}
