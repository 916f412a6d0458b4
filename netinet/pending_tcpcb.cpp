// Weak placeholders of the TCP routines and settings the connection-block
// code calls before their own files land; each does the least.

#include "netinet/tcp_var.h"

#include "netinet/tcp_reass.h"
#include "netinet/tcp_timer.h"
#include "sys/callout.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"

extern "C" {

// Supplies fallback symbols for the linker: a strong definition of the same name elsewhere in the
// program replaces the weak one without a duplicate-symbol error. Variables carry their default
// right away, apart from the keepalive settings, which stay 0 until tcp_timer_init fills them. The
// reassembly-entry pair does real work, taking memory from kmem and giving it back.
__attribute__((weak)) int tcp_mssdflt = 536;
__attribute__((weak)) int tcp_do_rfc1323 = 1;
__attribute__((weak)) int tcp_do_win_scale = 1;
__attribute__((weak)) int tcp_do_timestamps = 1;
__attribute__((weak)) int tcp_compat_42 = 0;
__attribute__((weak)) int tcp_init_win = 4;
__attribute__((weak)) int tcp_mss_ifmtu = 0;
__attribute__((weak)) int tcp_rttlocal = 0;
__attribute__((weak)) int tcp_msl_enable = 1;
__attribute__((weak)) int tcp_msl_loop = 2;
__attribute__((weak)) int tcp_msl_local = 10;
__attribute__((weak)) int tcp_msl_remote = 60;
__attribute__((weak)) int syn_cache_count = 0;
// The array holds ten characters and the terminating null; "newreno" takes eight of the eleven
// bytes.
__attribute__((weak)) char tcp_congctl_global_name[11] = "newreno";

__attribute__((weak)) uint32_t tcp_now = 0;
__attribute__((weak)) int tcp_keepinit = 0;
__attribute__((weak)) int tcp_keepidle = 0;
__attribute__((weak)) int tcp_keepintvl = 0;
__attribute__((weak)) int tcp_keepcnt = 0;
__attribute__((weak)) callout_t tcp_slowtimo_ch;

__attribute__((weak)) void tcp_usrreq_init(void) {}
// Zero means "not set", so a value stored before this call survives, and calling it again changes
// nothing.
__attribute__((weak)) void tcp_timer_init(void) {
    if (tcp_keepinit == 0) tcp_keepinit = TCPTV_KEEP_INIT;
    if (tcp_keepidle == 0) tcp_keepidle = TCPTV_KEEP_IDLE;
    if (tcp_keepintvl == 0) tcp_keepintvl = TCPTV_KEEPINTVL;
    if (tcp_keepcnt == 0) tcp_keepcnt = TCPTV_KEEPCNT;
}
__attribute__((weak)) void tcp_slowtimo(void*) {}
__attribute__((weak)) void tcp_timer_rexmt(void*) {}
__attribute__((weak)) void tcp_timer_persist(void*) {}
__attribute__((weak)) void tcp_timer_keep(void*) {}
__attribute__((weak)) void tcp_timer_2msl(void*) {}
// The extern is needed because a const object at namespace scope is otherwise internal in C++, and
// a weak symbol must be external. Handlers are found by position, so their order matters.
extern __attribute__((weak)) void (*const tcp_timer_funcs[TCPT_NTIMERS])(void*) = {
    tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep, tcp_timer_2msl};

__attribute__((weak)) void syn_cache_init(void) {}
__attribute__((weak)) void syn_cache_cleanup(struct tcpcb*) {}
__attribute__((weak)) void syn_cache_unreach(const struct sockaddr*, const struct sockaddr*, struct tcphdr*) {}

__attribute__((weak)) void tcp_congctl_init(void) {}
// Reports success without attaching any algorithm to the connection.
__attribute__((weak)) int tcp_congctl_select(struct tcpcb*, const char*) { return 0; }
__attribute__((weak)) void tcp_congctl_release(struct tcpcb*) {}

__attribute__((weak)) void tcpipqent_init(void) {}
// KM_NONBLOCK means the allocation may fail rather than sleep, so callers must expect null. The
// entry comes back zeroed.
__attribute__((weak)) struct tcp_reass_entry* tcpipqent_alloc(void) {
    return static_cast<struct tcp_reass_entry*>(kmem_intr_zalloc(sizeof(struct tcp_reass_entry), KM_NONBLOCK));
}
// The size given here must equal the one used by tcpipqent_alloc, since kmem keeps no record of it
// for the caller.
__attribute__((weak)) void tcpipqent_free(struct tcp_reass_entry* e) {
    kmem_intr_free(e, sizeof(struct tcp_reass_entry));
}

__attribute__((weak)) void tcp_sack_init(void) {}
__attribute__((weak)) void tcp_free_sackholes(struct tcpcb*) {}

__attribute__((weak)) int vtw_earlyinit(void) { return 0; }

// Sends nothing: a reset owed by a drop does not go out.
__attribute__((weak)) int tcp_output(struct tcpcb*) { return 0; }

}  // extern "C"
