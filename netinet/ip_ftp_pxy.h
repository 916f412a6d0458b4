// The FTP proxy's records and steps, shared with its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_proxy.h"

struct ipf_nat_session;
struct ipf_state_entry;
struct ipf_rule;

inline constexpr int FTPXY_C_PASV = 1000;
inline constexpr int FTPXY_C_PORT = 1001;
inline constexpr int FTPXY_C_EPSV = 1002;
inline constexpr int FTPXY_C_EPRT = 1003;

inline constexpr int FTPXY_LOGGED_IN = 0;
inline constexpr int FTPXY_START = 1;
inline constexpr int FTPXY_USER_SENT = 2;
inline constexpr int FTPXY_USER_OK = 3;
inline constexpr int FTPXY_PASS_SENT = 4;
inline constexpr int FTPXY_PASS_OK = 5;
inline constexpr int FTPXY_AUTH_SENT = 6;
inline constexpr int FTPXY_AUTH_OK = 7;
inline constexpr int FTPXY_ADAT_SENT = 8;
inline constexpr int FTPXY_ADAT_OK = 9;
inline constexpr int FTPXY_ACCT_SENT = 10;
inline constexpr int FTPXY_ACCT_OK = 11;
inline constexpr int FTPXY_USER2_SENT = 12;
inline constexpr int FTPXY_USER2_OK = 13;
inline constexpr int FTPXY_PASS2_SENT = 14;
inline constexpr int FTPXY_PASS2_OK = 15;

inline constexpr int IPF_MINPORTLEN = 18;
inline constexpr int IPF_MINEPRTLEN = 20;
inline constexpr int IPF_MIN227LEN = 39;
inline constexpr int IPF_MIN229LEN = 47;
inline constexpr int FTP_BUFSZ = 160;

// One direction of the control connection: index 0 the client's commands,
// 1 the server's replies.
struct ftpside_t {
	char* ftps_rptr;  // start of unparsed text
	char* ftps_wptr;  // end of stored text
	void* ftps_ifp;
	uint32_t ftps_seq[2];  // first and one-past-last sequence number of the latest data
	uint32_t ftps_len;
	int ftps_junk;  // 0 valid line, 1 junk, 2 incomplete, 3 inside a multi-line reply
	int ftps_cmds;
	int ftps_cmd;  // client: FTPXY_C_*, server: the last reply code
	char ftps_buf[FTP_BUFSZ];
};

// The private record of one FTP session (408 bytes on the board).
struct ftpinfo_t {
	int ftp_passok;
	int ftp_incok;
	ipf_state_entry* ftp_pendstate;
	ipf_nat_session* ftp_pendnat;
	ftpside_t ftp_side[2];
};
#if defined(__arm__)
static_assert(sizeof(ftpinfo_t) == 408);
#endif

// The proxy's context in one filter instance.
struct ipf_ftp_softc {
	int ipf_p_ftp_pasvonly;
	int ipf_p_ftp_insecure;
	int ipf_p_ftp_pasvrdr;
	int ipf_p_ftp_forcepasv;
	int ipf_p_ftp_debug;
	int ipf_p_ftp_single_xfer;
	ipf_tuneable* ipf_p_ftp_tune;
};

// Where buffered lines stand in the current packet: buffer byte i is
// payload byte i + base; delta is what earlier rewrites of the packet added.
struct ipf_ftp_pkt {
	int payoff;  // payload offset from the IP header
	int base;
	int delta;
};

// Steps return a length change, or an exit code as APR_ERR(n).
inline bool ipf_ftp_exit(int r) { return r >= 0x10000; }

// The rule recorded in the state entries and NAT sessions of data
// connections.
extern ipf_rule ftppxyfr;

int ipf_p_ftp_atoi(char** ptr, const char* end);
int ipf_p_ftp_valid(ipf_ftp_softc* softf, ftpinfo_t* ftp, int side, char* buf, size_t len);
int ipf_p_ftp_client_valid(ipf_ftp_softc* softf, ftpside_t* ftps, char* buf, size_t len);
int ipf_p_ftp_server_valid(ipf_ftp_softc* softf, ftpside_t* ftps, char* buf, size_t len);
int ipf_p_ftp_process(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat,
                      ftpinfo_t* ftp, int rv);
int ipf_p_ftp_client(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                     ipf_ftp_pkt* pk);
int ipf_p_ftp_server(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                     ipf_ftp_pkt* pk);
int ipf_p_ftp_port(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk);
int ipf_p_ftp_eprt(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk);
int ipf_p_ftp_eprt4(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                    ipf_ftp_pkt* pk);
int ipf_p_ftp_eprt6(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                    ipf_ftp_pkt* pk);
int ipf_p_ftp_addport(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                      int nport, int inc);
int ipf_p_ftp_pasv(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk);
int ipf_p_ftp_epsv(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk);
int ipf_p_ftp_pasvreply(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int port,
                        const char* newmsg, int nlen, int olen, ipf_ftp_pkt* pk);
void ipf_p_ftp_setpending(ipf_main_soft* softc, ftpinfo_t* ftp);
