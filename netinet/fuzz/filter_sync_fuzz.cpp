// libFuzzer target: writes of arbitrary bytes into the filter's
// synchronisation device (netinet/ip_sync.cpp, ipf_sync_write).  The
// services around it are small doubles here (kern_malloc over malloc with
// a count of live blocks, one thread, no sleeping), so AddressSanitizer
// sees every byte the write path touches and a forged record that reached
// a pointer would fault.
//
// Input: one control byte, then the bytes written.  Control bits 0 and 1
// make the NAT and state tables refuse what they are given; bits 2-7,
// when not 0, make the (n-1)th allocation from then on fail.  After each
// write both entry tables are emptied (command 65) and what the tables
// took is freed: every allocation must be back.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_state.h"
#include "netinet/ip_sync.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/uio.h"

// ---- Doubles of the services the synchronisation uses.

struct cpu_info cpu_info_store;  // one CPU; interrupt levels are only numbers here
bool kpreempt(uintptr_t) { return false; }

namespace {
long live_blocks;
int fail_after = -1;
bool nat_refuses, state_refuses;
std::vector<ipf_nat_session*> nat_taken;
std::vector<ipf_state_entry*> states_taken;
}  // namespace

extern "C" {

void* kern_malloc(size_t size, int flags) {
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) fail_after--;
    void* p = malloc(size);
    if (p == nullptr) return nullptr;
    if (flags & M_ZEROFILL) memset(p, 0, size);
    live_blocks++;
    return p;
}
void kern_free(void* p) {
    if (p == nullptr) return;
    live_blocks--;
    free(p);
}

[[noreturn]] void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "panic: ");
    vfprintf(stderr, fmt, ap);
    va_end(ap);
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
bool mutex_owned(const kmutex_t*) { return true; }

void rw_init(krwlock_t* rw) { rw->rw_owner = 0; }
void rw_destroy(krwlock_t*) {}
void rw_vector_enter(krwlock_t*, const krw_t) { abort(); }
void rw_vector_exit(krwlock_t*) { abort(); }
void rw_downgrade(krwlock_t* rw) {
    // A writer becomes one reader (the shape the lock's fast paths expect).
    rw->rw_owner = RW_READ_INCR;
}

void wakeup(const void*) {}
int mtsleep(const void*, int, const char*, int, struct kmutex*) { return EINTR; }
void selnotify(struct selinfo*, int, long) {}

}  // extern "C"

int uiomove(void* buf, size_t n, struct uio* uio) {
    // Kernel-space transfers over one segment.
    struct iovec* iov = uio->uio_iov;
    if (n > uio->uio_resid) n = uio->uio_resid;
    if (n > iov->iov_len) abort();
    if (uio->uio_rw == UIO_WRITE)
        memcpy(buf, iov->iov_base, n);
    else
        memcpy(iov->iov_base, buf, n);
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
    uio->uio_resid -= n;
    uio->uio_offset += static_cast<off_t>(n);
    return 0;
}

// The filter's peers.
void ipf_mutex_init(kmutex_t* m) { mutex_init(m, MUTEX_DEFAULT, SPL_NET); }
int ipf_priv_check(struct lwp*) { return 0; }
ipf_rule* ipf_getrulen(ipf_main_soft*, int, const char*, uint32_t) { return nullptr; }
int ipf_derefrule(ipf_main_soft*, ipf_rule** frp) {
    *frp = nullptr;
    return 0;
}

void ipf_nat_session_to_wire(const ipf_nat_session*, ipf_nat_session_wire* w, const kauth_cred_t) {
    memset(w, 0, sizeof(*w));
}
// The restore form: everything a peer sent, every kernel field the
// synchronisation was to clear checked here.
void ipf_nat_session_from_wire(const ipf_nat_session_wire* w, ipf_nat_session* nat) {
    const auto* b = reinterpret_cast<const uint8_t*>(w);
    for (size_t i = 0; i < ipf_sync_nat_off::kernel_end; i++)
        if (b[i] != 0) abort();
    if (w->nat_ref != 0 || w->nat_ifnames[0][15] != 0 || w->nat_ifnames[1][15] != 0) abort();
    memset(static_cast<void*>(nat), 0, sizeof(*nat));
    nat->nat_dir = w->nat_dir;
    nat->nat_tqe.qe_die = w->nat_tqe.qe_die;
    memcpy(nat->nat_ifnames, w->nat_ifnames, sizeof(nat->nat_ifnames));
}
int ipf_nat_insert(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session* nat) {
    if (nat_refuses) return -1;
    nat_taken.push_back(nat);
    return 0;
}
void ipf_nat_setqueue(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session* nat) {
    if (nat->nat_dir != 0 && nat->nat_dir != 1 && nat->nat_dir != 4 && nat->nat_dir != 5) abort();
}

namespace {
struct fuzz_state {
    uint8_t rec[IPF_SYNC_STATELEN];
    ipf_sync_list* link;
};
}  // namespace
ipf_state_entry* ipf_state_sync_make(ipf_main_soft*, const uint8_t* rec, ipf_rule*) {
    for (size_t i = 0; i < ipf_sync_state_off::kernel_end; i++)
        if (rec[i] != 0) abort();
    uint32_t w;
    memcpy(&w, rec + ipf_sync_state_off::ref, 4);
    if (w != 0) abort();
    for (size_t d = 0; d < 3; d++) {
        memcpy(&w, rec + ipf_sync_state_off::dests + 36 * d, 4);
        if (w != 0) abort();
    }
    auto* st = static_cast<fuzz_state*>(kern_malloc(sizeof(fuzz_state), M_ZEROFILL));
    if (st == nullptr) return nullptr;
    memcpy(st->rec, rec, sizeof(st->rec));
    return reinterpret_cast<ipf_state_entry*>(st);
}
int ipf_state_insert(ipf_main_soft*, ipf_state_entry* is, int) {
    if (state_refuses) return -1;
    states_taken.push_back(is);
    return 0;
}
void ipf_state_deref(ipf_main_soft*, ipf_state_entry** isp) {
    kern_free(*isp);
    *isp = nullptr;
}
void ipf_state_sync_setlink(ipf_state_entry* is, ipf_sync_list* sl) { reinterpret_cast<fuzz_state*>(is)->link = sl; }
void ipf_state_setqueue(ipf_main_soft*, ipf_state_entry*, int) {}
int ipf_state_sync_export(const ipf_state_entry*, uint8_t*) { return -1; }
int ipf_state_sync_tcp(ipf_state_entry* is, ipf_sync_updbody* body, bool set) {
    if (set) memcpy(reinterpret_cast<fuzz_state*>(is)->rec + ipf_sync_state_off::tcp0, &body->sup_tcp0, 12);
    return 0;
}

// ---- The target.

namespace {
ipf_main_soft softc;
ipf_sync_softc* softs;
char nat_context;

void setup() {
    static struct lwp fuzz_lwp;
    curcpu()->ci_curlwp = &fuzz_lwp;
    softc.nat_soft = &nat_context;
    softs = static_cast<ipf_sync_softc*>(ipf_sync_soft_create(&softc));
    if (softs == nullptr || ipf_sync_soft_init(&softc, softs) != 0) abort();
    softc.sync_soft = softs;
}

void flush(int table) {
    int arg = table;
    if (ipf_sync_ioctl(&softc, &arg, SIOCIPFFL_SYNC, IPF_FWRITE, 0, curlwp) != 0) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (softs == nullptr) setup();
    if (size < 1) return 0;
    const long start = live_blocks;
    nat_refuses = data[0] & 1;
    state_refuses = data[0] & 2;
    fail_after = (data[0] >> 2) != 0 ? (data[0] >> 2) - 1 : -1;

    std::vector<uint8_t> in(data + 1, data + size);
    struct iovec iov = {in.data(), in.size()};
    struct uio u = {};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_resid = in.size();
    u.uio_rw = UIO_WRITE;
    const int error = ipf_sync_write(&softc, &u);
    if (error == 0 && u.uio_resid != 0) abort();  // success uses all the data
    fail_after = -1;

    flush(IPF_SYNC_FLUSH_NAT);
    flush(IPF_SYNC_FLUSH_STATE);
    for (ipf_nat_session* nat : nat_taken) {
        if (nat->nat_sync != nullptr) abort();  // the table forgot it
        kern_free(nat);
    }
    nat_taken.clear();
    for (ipf_state_entry* is : states_taken) {
        if (reinterpret_cast<fuzz_state*>(is)->link != nullptr) abort();
        kern_free(is);
    }
    states_taken.clear();
    if (live_blocks != start) abort();
    return 0;
}
