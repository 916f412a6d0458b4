// The TCP tunables and tables the SYN cache reads, at their defaults, for
// its host program, which leaves the other TCP sources out (the test
// file doubles the routines).

#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"

extern "C" {

int tcp_do_rfc1323 = 1;
int tcp_do_sack = 1;
int tcp_do_ecn = 0;
int tcp_init_win = 4;
int tcp_init_win_local = 4;
extern const int tcp_init_win_max[11] = {1460,  1460,  2920,  2920,  4380, 7300,
                                         8760, 10220, 11680, 13140, 14600};
int tcp_keepinit;
uint32_t tcp_now;
extern const int tcp_backoff[TCP_NBACKOFF] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

}  // extern "C"
