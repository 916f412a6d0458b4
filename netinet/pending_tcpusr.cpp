// Temporary weak definitions of what the user requests and the sysctl
// tree call before the rest of TCP is in the tree; each does the least.

#include "net/inet6_standin.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

extern "C" {

// Backs the user requests and the sysctl tree with variables to show and routines to call. Nearly
// everything starts at zero, as static storage without an initialiser does, so a sysctl read shows
// 0 or an empty string until something is stored. Creating a connection block fails, which keeps
// an attach from getting further, while output and cleanup calls report success or do nothing.
__attribute__((weak)) struct inpcb_table tcbtable;
__attribute__((weak)) struct percpu* tcpstat_percpu;
__attribute__((weak)) int tcp_do_rfc1948;
__attribute__((weak)) void tcp_tcpcb_template(void) {}
// Null is the failure result, the same as when no memory is left for a connection block.
__attribute__((weak)) struct tcpcb* tcp_newtcpcb(int, void*) { return nullptr; }
__attribute__((weak)) struct mbuf* tcp_template(struct tcpcb*) { return nullptr; }
// Unlike tcp_close below, this hands the block back, so the caller goes on treating the connection
// as present.
__attribute__((weak)) struct tcpcb* tcp_drop(struct tcpcb* tp, int) { return tp; }
__attribute__((weak)) struct tcpcb* tcp_close(struct tcpcb*) { return nullptr; }
__attribute__((weak)) void tcp_statinc(unsigned int) {}
__attribute__((weak)) tcp_seq tcp_new_iss(struct tcpcb*, tcp_seq) { return 0; }

__attribute__((weak)) uint32_t tcp_now;
__attribute__((weak)) int tcp_keepinit;
__attribute__((weak)) int tcp_keepidle;
__attribute__((weak)) int tcp_keepintvl;
__attribute__((weak)) int tcp_keepcnt;
__attribute__((weak)) int tcp_delack_ticks;

__attribute__((weak)) int tcp_output(struct tcpcb*) { return 0; }
__attribute__((weak)) int tcp_cwm;
__attribute__((weak)) int tcp_cwm_burstsize;
// Both name buffers are zero-filled and therefore read as empty strings.
__attribute__((weak)) char tcp_congctl_global_name[TCPCC_MAXLEN];
__attribute__((weak)) char tcp_congctl_avail[TCPCC_AVAIL_LEN];
// Refuses whatever name is given, so a request to change the algorithm fails and the connection
// keeps what it had.
__attribute__((weak)) int tcp_congctl_select(struct tcpcb*, const char*) { return EINVAL; }
__attribute__((weak)) int tcp_do_abc;
__attribute__((weak)) int tcp_abc_aggressive;

__attribute__((weak)) int tcp_sack_tp_maxholes;
__attribute__((weak)) int tcp_sack_globalmaxholes;
__attribute__((weak)) int tcp_sack_globalholes;
__attribute__((weak)) int tcp_syn_cache_limit;
__attribute__((weak)) int tcp_syn_bucket_limit;

__attribute__((weak)) int tcp4_vtw_enable;
__attribute__((weak)) int tcp6_vtw_enable;
__attribute__((weak)) int tcp_vtw_entries;
__attribute__((weak)) int tcp_msl_enable;
__attribute__((weak)) int tcp_msl_loop;
__attribute__((weak)) int tcp_msl_local;
__attribute__((weak)) int tcp_msl_remote;
__attribute__((weak)) int tcp_msl_remote_threshold;
__attribute__((weak)) int vtw_add(int, struct tcpcb*) { return 0; }
// Passes the node on as it is, which makes it a plain read or write of the value behind it with no
// further action.
__attribute__((weak)) int sysctl_tcp_vtw_enable(SYSCTLFN_ARGS) { return sysctl_lookup(SYSCTLFN_CALL(rnode)); }

__attribute__((weak)) void in6_purgeif(struct ifnet*) {}

}  // extern "C"
