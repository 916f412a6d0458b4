// The TFTP proxy's records and steps, shared with its tests.
#pragma once

#include <stdint.h>

#include "netinet/ip_proxy.h"

struct ipf_rule;

inline constexpr uint16_t TFTP_RRQ = 1;
inline constexpr uint16_t TFTP_WRQ = 2;
inline constexpr uint16_t TFTP_ACK = 4;
inline constexpr uint16_t TFTP_ERROR = 5;

// The private record of one session (100 bytes on the board).
struct tftpinfo_t {
	int ti_lastcmd;
	int ti_nextblk;
	int ti_lastblk;
	int ti_lasterror;
	char ti_filename[80];
	ipf_nat_rule* ti_rule;  // back channels are made from it; owned
};
#if defined(__arm__)
static_assert(sizeof(tftpinfo_t) == 100);
#endif

struct ipf_tftp_softc {
	int ipf_p_tftp_readonly;
	ipf_tuneable* ipf_p_tftp_tune;
};

extern ipf_rule tftpfr;

int ipf_p_tftp_client(ipf_tftp_softc* softt, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_tftp_server(ipf_tftp_softc* softt, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
int ipf_p_tftp_backchannel(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat);
