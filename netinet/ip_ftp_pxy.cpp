// The FTP proxy: follows the control connection of a translated FTP
// session line by line, tracks the login, rewrites the address of PORT and
// EPRT commands and 227 replies, normalises 229 replies and opens the way
// for the announced data connection.
//
// Lines are parsed from a 160-byte buffer per direction.  A line is only
// rewritten when it lies wholly in the current segment: the bytes of an
// earlier segment are gone.

#include "netinet/ip_ftp_pxy.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "netinet6/ip6.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

// Feeds both directions of a translated FTP control connection through a per-side line buffer and
// changes address-bearing lines in the packet. The in and out hooks pick the sending side, then
// ipf_p_ftp_process checks sequence numbers, buffers the payload and has lines judged before the
// client or server handler runs. The two sides meet in the session's ftpinfo_t: client commands
// set the login state and remembered command, and server replies are read against them. A
// recognised PORT, EPRT, 227 or 229 line is first rewritten in the packet, then a NAT session and
// state entry are made for the data connection. Handlers return the change in length, or an error
// code that ends processing of the segment.
ipf_rule ftppxyfr;

// The state table may be linked without its early-deletion entry point;
// entries then age out on their own.
__attribute__((weak)) void ipf_state_setpending(ipf_main_soft* softc, ipf_state_entry* is);

namespace {

bool ftp_loaded;

// This is a template: each instance gets its own copy in ipf_p_ftp_soft_create, and the same
// sizeof is used to copy and to free it. The debug value is a bit mask, tested bit by bit, hence
// its range up to 0x7f.
const ipf_tuneable ipf_ftp_tuneables[] = {
    IPF_TUNE_ROW(ipf_ftp_softc, ipf_p_ftp_pasvonly, "ftp_pasvonly", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_ftp_softc, ipf_p_ftp_insecure, "ftp_insecure", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_ftp_softc, ipf_p_ftp_pasvrdr, "ftp_pasvrdr", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_ftp_softc, ipf_p_ftp_forcepasv, "ftp_forcepasv", 0, 1, 0, nullptr),
    IPF_TUNE_ROW(ipf_ftp_softc, ipf_p_ftp_debug, "ftp_debug", 0, 0x7f, 0, nullptr),
    IPF_TUNE_ROW(ipf_ftp_softc, ipf_p_ftp_single_xfer, "ftp_single_xfer", 0, 1, 0, nullptr),
    IPF_TUNE_END,
};

// Only s is folded to upper case, so kw must already be in capitals. There is no end check: the
// caller must hold n readable bytes, which ipf_p_ftp_client ensures by testing dlen >= 5 first.
bool upper_eq(const char* s, const char* kw, int n)
{
	for (int i = 0; i < n; i++) {
		char c = s[i];
		if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
		if (c != kw[i]) return false;
	}
	return true;
}

unsigned U(uint32_t v) { return static_cast<unsigned>(v); }
bool isdig(char c) { return c >= '0' && c <= '9'; }
bool isalpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a formatted line, or -1 when it did not fit.
int fitlen(int n) { return n > 0 && n < FTP_BUFSZ ? n : -1; }

ipf_nat_soft* nat_softc(ipf_main_soft* softc) { return static_cast<ipf_nat_soft*>(softc->nat_soft); }

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

void ipf_p_ftp_main_load(void)
{
	// The one rule shared by the probes of data connections: pass, quick, keep state. It is static
	// storage, so it starts with a reference of its own.
	libkern::memset(&ftppxyfr, 0, sizeof(ftppxyfr));
	ftppxyfr.fr_ref = 1;
	ftppxyfr.fr_flags = FR_INQUE | FR_PASS | FR_QUICK | FR_KEEPSTATE;
	ipf_mutex_init(&ftppxyfr.fr_lock);
	// Set last, once the lock exists: unload destroys the lock only when this is true, which also
	// makes a second unload harmless.
	ftp_loaded = true;
}

void ipf_p_ftp_main_unload(void)
{
	if (ftp_loaded) {
		mutex_destroy(&ftppxyfr.fr_lock);
		ftp_loaded = false;
	}
}

// Builds the instance's settings and links its tuneables. A failure at any step frees what the
// earlier steps made, in reverse order, and returns null, so the caller never sees a half-built
// block.
void* ipf_p_ftp_soft_create(ipf_main_soft* softc)
{
	auto* softf = static_cast<ipf_ftp_softc*>(ipf_proxy_zalloc(sizeof(ipf_ftp_softc)));
	if (softf == nullptr) return nullptr;
	// With this on, a 227 or 229 reply is acted on only when the client's last valid command was
	// PASV or EPSV respectively.
	softf->ipf_p_ftp_forcepasv = 1;
	softf->ipf_p_ftp_tune = ipf_tune_array_copy(softf, sizeof(ipf_ftp_tuneables), ipf_ftp_tuneables);
	if (softf->ipf_p_ftp_tune == nullptr) {
		ipf_proxy_kfree(softf, sizeof(*softf));
		return nullptr;
	}
	if (ipf_tune_array_link(softc, softf->ipf_p_ftp_tune) == -1) {
		kmem_free(softf->ipf_p_ftp_tune, sizeof(ipf_ftp_tuneables));
		ipf_proxy_kfree(softf, sizeof(*softf));
		return nullptr;
	}
	return softf;
}

void ipf_p_ftp_soft_destroy(ipf_main_soft* softc, void* arg)
{
	auto* softf = static_cast<ipf_ftp_softc*>(arg);
	if (softf == nullptr) return;
	if (softf->ipf_p_ftp_tune != nullptr) {
		// Unlinked before it is freed, since the instance's tuneable list would otherwise still
		// point into the freed array.
		ipf_tune_array_unlink(softc, softf->ipf_p_ftp_tune);
		kmem_free(softf->ipf_p_ftp_tune, sizeof(ipf_ftp_tuneables));
	}
	ipf_proxy_kfree(softf, sizeof(*softf));
}

// Attaches the parser state to a new proxy session. Both buffers start empty, with read and write
// pointers at the start, and the login begins at FTPXY_START. Returns -1 when there is no memory,
// before the session is touched.
int ipf_p_ftp_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	auto* ftp = static_cast<ftpinfo_t*>(ipf_proxy_zalloc(sizeof(ftpinfo_t)));
	if (ftp == nullptr) return -1;
	aps->aps_data = ftp;
	aps->aps_psize = sizeof(ftpinfo_t);
	for (ftpside_t& s : ftp->ftp_side) s.ftps_rptr = s.ftps_wptr = s.ftps_buf;
	ftp->ftp_passok = FTPXY_START;
	ftp->ftp_incok = 0;
	if (fin->pi_dp != nullptr) {
		const auto* tcp = static_cast<const tcphdr*>(fin->pi_dp);
		aps->aps_sport = tcp->th_sport;
		aps->aps_dport = tcp->th_dport;
	}
	return 0;
}

// Retires the data connection of an earlier command, if there is one, by handing its NAT session
// and state entry to their setpending routines. Called when the session ends and before another
// data connection takes its place.
void ipf_p_ftp_setpending(ipf_main_soft* softc, ftpinfo_t* ftp)
{
	if (ftp->ftp_pendnat != nullptr) ipf_nat_setpending(softc, ftp->ftp_pendnat);
	// An unlinked weak function has a null address, so this test must come before the call.
	if (ftp->ftp_pendstate != nullptr && &ipf_state_setpending != nullptr) {
		rw_enter(&softc->state_table_lock, RW_READER);
		// Tested again under the lock, because the pointer may have been cleared between the first
		// look and getting the lock.
		if (ftp->ftp_pendstate != nullptr) ipf_state_setpending(softc, ftp->ftp_pendstate);
		rw_exit(&softc->state_table_lock);
	}
}

// Marks the data connection's entries but leaves the ftpinfo_t itself attached to aps_data.
void ipf_p_ftp_del(ipf_main_soft* softc, ipf_proxy_session* aps)
{
	auto* ftp = static_cast<ftpinfo_t*>(aps->aps_data);
	if (ftp != nullptr) ipf_p_ftp_setpending(softc, ftp);
}

// ---------------------------------------------------------------------------
// Numbers

int ipf_p_ftp_atoi(char** ptr, const char* end)
{
	// Reads two decimal numbers parted by a comma as one 16-bit value, high byte first: "4,1"
	// gives 4 * 256 + 1 = 1025. A missing first comma, or data that ends before it, sets *ptr to
	// null; callers must test that, because the 0 returned is also a valid value.
	char* s = *ptr;
	uint8_t i = 0, j = 0;
	while (s < end && isdig(*s)) i = static_cast<uint8_t>(i * 10 + (*s++ - '0'));
	if (s >= end || *s != ',') {
		*ptr = nullptr;
		return 0;
	}
	s++;
	while (s < end && isdig(*s)) j = static_cast<uint8_t>(j * 10 + (*s++ - '0'));
	// Steps over whatever follows the second number. Between address pairs that is the comma;
	// after the port it is the ')' or CR, which is why callers step back by one before looking for
	// the line end.
	if (s < end) s++;
	*ptr = s;
	return (i << 8) | j;
}

// ---------------------------------------------------------------------------
// Data connections

namespace {

// The probe of the first segment of a data connection: a SYN with the given
// ports, in `dir`, between src and dst.
void syn_probe(ipf_pktinfo* probe, const ipf_pktinfo* fin, tcphdr* tcp, uint16_t dport, int dir)
{
	// Must come first: it fills the probe from the control packet, and the lines below then
	// replace the parts that belong to the new connection.
	ipf_proxy_probe(probe, fin);
	libkern::memset(tcp, 0, sizeof(*tcp));
	// The header holds the port in network order, while pi_data below holds it in host order.
	tcp->th_dport = htons(dport);
	tcp->th_win = htons(8192);
	tcp->th_off = 5;
	tcp->th_flags = TH_SYN;
	// The probe borrows the caller's header, so tcp has to live as long as the probe is in use.
	// Its length is 5 words of 4 bytes, matching th_off.
	probe->pi_dp = tcp;
	probe->pi_dlen = sizeof(tcphdr);
	probe->pi_plen = probe->pi_hlen + sizeof(tcphdr);
	// Source port 0 stands for not yet known: neither the commands nor the replies name it. The
	// callers pass SI_W_SPORT along with it.
	probe->pi_data[0] = 0;
	probe->pi_data[1] = dport;
	probe->pi_tcpf = TH_SYN;
	probe->pi_fr = &ftppxyfr;
	probe->pi_out = dir;
}

void free_rule(ipf_nat_rule* np)
{
	mutex_destroy(&np->in_lock);
	ipf_nat_rule_free(np);
}

// NAT session and state entry for a data connection, from the probe.
int open_data(ipf_main_soft* softc, ipf_pktinfo* probe, ipf_nat_rule* np, ftpinfo_t* ftp, uint32_t flags, int dir,
              const ipf_addr* indst)
{
	ipf_nat_soft* softn = nat_softc(softc);
	ipf_nat_session* nat2;
	// Held across the add, and released before the per-session lock is taken below.
	mutex_spin_enter(&softn->ipf_nat_new);
	if (probe->pi_v == 6)
		nat2 = ipf_nat6_add(probe, np, &ftp->ftp_pendnat, flags, dir);
	else
		nat2 = ipf_nat_add(probe, np, &ftp->ftp_pendnat, flags, dir);
	mutex_spin_exit(&softn->ipf_nat_new);
	if (nat2 == nullptr) {
		// No session took the rule, so it is still owned here. Callers must not touch np after
		// this function, whatever it returns.
		free_rule(np);
		return APR_ERR(1);
	}
	(void)ipf_nat_proto(probe, nat2, IPN_TCP);
	mutex_spin_enter(&nat2->nat_lock);
	ipf_nat_update(probe, nat2);
	mutex_spin_exit(&nat2->nat_lock);
	probe->pi_ifp = nullptr;
	// For an inbound session the state entry is made with the address the destination is
	// translated to: the control session's original source for PORT and EPRT, its new destination
	// for 227 and 229.
	if (nat2->nat_dir == NAT_INBOUND && indst != nullptr) probe->pi_dst = *indst;
	// When the state entry can't be made, the new NAT session is retired again, but 0 is still
	// returned: the line has already been changed in the packet, and the caller has to report its
	// new length.
	if (ipf_state_add(softc, probe, &ftp->ftp_pendstate, SI_W_SPORT) != 0) ipf_nat_setpending(softc, nat2);
	return 0;
}

}  // namespace

// Opens the way for an active transfer, where the server connects to the port the client
// announced. By now the command has been rewritten, so 0 covers both "opened" and "nothing
// opened", and the caller reports the length change either way. APR_ERR(1) means that no rule or
// NAT session could be made.
int ipf_p_ftp_addport(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                      int nport, int inc)
{
	(void)dlen;
	(void)inc;
	ipf_main_soft* softc = fin->pi_main_soft;
	if (ftp->ftp_pendnat != nullptr || ftp->ftp_pendstate != nullptr) {
		// With single transfers the running data connection wins and the new port is ignored;
		// otherwise the old connection is retired and the new one goes ahead.
		if (softf->ipf_p_ftp_single_xfer != 0) {
			if (softf->ipf_p_ftp_debug & 0x02)
				printf("ipf_p_ftp_addport:xfer active %p/%p\n", static_cast<void*>(ftp->ftp_pendnat),
				       static_cast<void*>(ftp->ftp_pendstate));
			return 0;
		}
		ipf_p_ftp_setpending(softc, ftp);
	}
	// Keeps a command from opening the way to a privileged port. "3,255" is 1023 and is refused,
	// "4,0" is 1024 and is accepted.
	if (nport < 1024) {
		if (softf->ipf_p_ftp_debug & 0x01) printf("ipf_p_ftp_addport:sp(%d) < 1024\n", nport);
		return 0;
	}
	ipf_pktinfo probe;
	tcphdr tcp;
	ipf_proxy_probe(&probe, fin);
	const auto* ctl = static_cast<const tcphdr*>(fin->pi_dp);
	probe.pi_data[0] = static_cast<uint32_t>(nport);
	// The server's data port is by custom the one below its control port: control port 21 gives
	// 20. The port announced by the client goes in the other slot.
	probe.pi_data[1] = static_cast<uint16_t>(ntohs(ctl->th_dport) - 1);
	probe.pi_src = nat->nat_ndst;
	probe.pi_dst = nat->nat_nsrc;
	ipf_nat_session* found;
	if (nat->nat_dir == NAT_OUTBOUND) {
		found = probe.pi_v == 6 ? ipf_nat6_outlookup(&probe, IPN_TCP | NAT_SEARCH, nat->nat_pr[1], &nat->nat_osrc,
		                                             &nat->nat_odst)
		                        : ipf_nat_outlookup(&probe, IPN_TCP | NAT_SEARCH, nat->nat_pr[1], nat->nat_osrc.in4,
		                                            nat->nat_odst.in4);
	} else {
		found = probe.pi_v == 6 ? ipf_nat6_inlookup(&probe, IPN_TCP | NAT_SEARCH, nat->nat_pr[0], &nat->nat_odst,
		                                            &nat->nat_osrc)
		                        : ipf_nat_inlookup(&probe, IPN_TCP | NAT_SEARCH, nat->nat_pr[0], nat->nat_odst.in4,
		                                           nat->nat_osrc.in4);
	}
	// A matching session already exists, for instance because the command was sent twice, so
	// nothing is added.
	if (found != nullptr) return 0;

	ipf_nat_rule* np = ipf_proxy_rule_rev(nat);
	if (np == nullptr) return APR_ERR(1);
	np->in_use = 0;
	// The server opens this connection, so it runs against the direction of the control
	// connection. That is also why the rule comes from ipf_proxy_rule_rev.
	const int dir = nat->nat_dir == NAT_INBOUND ? 1 : 0;
	syn_probe(&probe, fin, &tcp, static_cast<uint16_t>(nport), dir);
	// syn_probe starts again from the control packet, so the addresses have to be set after it.
	probe.pi_src = nat->nat_ndst;
	probe.pi_dst = nat->nat_nsrc;
	return open_data(softc, &probe, np, ftp, IPN_TCP | SI_SLAVE | SI_W_SPORT, dir, &nat->nat_osrc);
}

namespace {

// The line at the read pointer of `f`, as it stands in the packet; -1 when
// it began in an earlier segment.
int line_off(const ftpside_t* f, const ipf_ftp_pkt* pk)
{
	// base is the payload offset of the buffer's first byte, negative when the buffer starts with
	// bytes of an earlier segment. With base -10, a line at buffer offset 0 is refused, while one
	// at offset 12 lies at payload offset 2.
	const int at = static_cast<int>(f->ftps_rptr - f->ftps_buf) + pk->base;
	if (at < 0) return -1;
	// delta moves the offset past the growth or shrinkage of lines already rewritten in this
	// packet.
	return pk->payoff + at + pk->delta;
}

// Replaces the line at the read pointer (olen bytes) by nlen bytes of text.
// 0 or -1 (packet unchanged).
int put_line(ipf_pktinfo* fin, const ftpside_t* f, ipf_ftp_pkt* pk, int olen, const char* text, int nlen)
{
	const int off = line_off(f, pk);
	if (off < 0) return -1;
	if (ipf_proxy_replace(fin, off, olen, text, nlen) != 0) return -1;
	// Updated only after the replacement worked. If a 25-byte line becomes 28 bytes, later lines
	// and later copies from the packet are found 3 bytes further on. The side's buffer keeps the
	// old text.
	pk->delta += nlen - olen;
	return 0;
}

// Skips an optional ')' at s, steps back from LF; true when CR LF stands there.
bool crlf_at(char*& s, const char* end, bool paren, bool dot)
{
	if (paren && s < end && *s == ')') s++;
	if (dot && s < end && *s == '.') s++;
	if (s < end && *s == '\n') s--;
	// s is a reference and is left on the CR, so callers add 2 to reach the end of the line and
	// get the old length with CR LF included.
	return s + 1 < end && s[0] == '\r' && s[1] == '\n';
}

}  // namespace

// Parses "PORT a,b,c,d,p,q", checks the address, puts the translated one in its place and then
// opens the data connection. Malformed lines return 0 and pass on unchanged. The result is
// otherwise the change in length.
int ipf_p_ftp_port(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[0];
	const int dbg = softf->ipf_p_ftp_debug;
	if (dlen < IPF_MINPORTLEN) {
		if (dbg & 0x20) printf("ipf_p_ftp_port:dlen(%d) < IPF_MINPORTLEN\n", dlen);
		return 0;
	}
	char* const end = f->ftps_wptr;
	// Past "PORT ". For "10,1,2,3,4,1" the three calls give 0x0a01, 0x0203 and 1025, so the
	// address is 0x0a010203.
	char* s = f->ftps_rptr + 5;
	const uint32_t a1 = static_cast<uint32_t>(ipf_p_ftp_atoi(&s, end)) << 16;
	if (s == nullptr) {
		if (dbg & 0x08) printf("ipf_p_ftp_port:ipf_p_ftp_atoi(%d) failed\n", 1);
		return 0;
	}
	const uint32_t a2 = static_cast<uint32_t>(ipf_p_ftp_atoi(&s, end));
	if (s == nullptr) {
		if (dbg & 0x08) printf("ipf_p_ftp_port:ipf_p_ftp_atoi(%d) failed\n", 2);
		return 0;
	}
	const uint32_t a = a1 | a2;
	// A client may announce only its own address: the original source of an outbound session, the
	// new source of an inbound one. Another host's address is an error, not just an ignored line,
	// so no data connection is set up towards a third party.
	if ((nat->nat_dir == NAT_OUTBOUND && a != ntohl(nat->nat_osrcip)) ||
	    (nat->nat_dir == NAT_INBOUND && a != ntohl(nat->nat_nsrcip))) {
		if (dbg & 0x02) printf("ipf_p_ftp_port:%s != nat->nat_inip\n", "a1");
		return APR_ERR(1);
	}
	const int port = ipf_p_ftp_atoi(&s, end);
	if (s == nullptr) {
		if (dbg & 0x08) printf("ipf_p_ftp_port:ipf_p_ftp_atoi(%d) failed\n", 3);
		return 0;
	}
	// atoi left us past the character after the digits: back to it.
	s--;
	if (!crlf_at(s, end, true, false)) {
		if (dbg & 0x08) printf("ipf_p_ftp_port:missing %s\n", "cr-lf");
		return 0;
	}
	s += 2;
	const int olen = static_cast<int>(s - f->ftps_rptr);
	const unsigned src = ntohl(fin->pi_src.i6[0]);
	char newbuf[FTP_BUFSZ];
	const int nlen = fitlen(snprintf(newbuf, FTP_BUFSZ, "%s %u,%u,%u,%u,%u,%u\r\n", "PORT", (src >> 24) & 0xff, (src >> 16) & 0xff,
	                     (src >> 8) & 0xff, src & 0xff, (port >> 8) & 0xff, port & 0xff));
	// A line that would not fit the buffer is left as the client sent it.
	if (nlen < 0) return 0;
	const int inc = nlen - olen;
	// The IP length field has 16 bits, so a rewrite must not push the packet past 65535.
	if (static_cast<int>(fin->pi_plen) + inc > 65535) {
		if (dbg & 0x02) printf("ipf_p_ftp_port:inc(%d) + ip->ip_len > 65535\n", inc);
		return 0;
	}
	// Done before ipf_p_ftp_addport: if the text can't be replaced, for instance because the line
	// began in an earlier segment, no data connection is opened for an address the server will
	// never be told.
	if (put_line(fin, f, pk, olen, newbuf, nlen) != 0) return 0;
	f->ftps_cmd = FTPXY_C_PORT;
	const int rv = ipf_p_ftp_addport(softf, fin, nat, ftp, dlen, port, inc);
	if (ipf_ftp_exit(rv)) return rv;
	return inc;
}

namespace {

// A decimal number of at most `max` (empty: 0) ending at `delim`.
bool eprt_num(char*& s, const char* end, unsigned max, char delim, unsigned* v)
{
	unsigned n = 0;
	while (s < end && isdig(*s)) {
		n = n * 10 + static_cast<unsigned>(*s++ - '0');
		// Checked after every digit, so n can't overflow however long the digits run: with max
		// 255, "256" goes 2, 25, 256 and stops there. *v is written only on success.
		if (n > max) return false;
	}
	if (s >= end || *s != delim) return false;
	s++;
	*v = n;
	return true;
}

// The common end of both EPRT forms: s is past the port's delimiter and
// newbuf (nlen bytes, or nlen < 0 when it did not fit) the rewritten line.
// The cr-lf is checked before the fit so a short line reports as before.
int eprt_rewrite(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                 ipf_ftp_pkt* pk, const char* fn, char* s, unsigned port, const char* newbuf, int nlen)
{
	ftpside_t* f = &ftp->ftp_side[0];
	const int dbg = softf->ipf_p_ftp_debug;
	char* const end = f->ftps_wptr;
	if (!(s + 1 < end && s[0] == '\r' && s[1] == '\n')) {
		if (dbg & 0x08) printf("%s:missing %s\n", fn, "cr-lf");
		return 0;
	}
	s += 2;
	const int olen = static_cast<int>(s - f->ftps_rptr);
	if (nlen < 0) return 0;
	const int inc = nlen - olen;
	if (static_cast<int>(fin->pi_plen) + inc > 65535) {
		if (dbg & 0x02) printf("%s:inc(%d) + ip->ip_len > 65535\n", fn, inc);
		return 0;
	}
	// Same order as for PORT: the packet is changed first, then the data connection is opened for
	// the announced port.
	if (put_line(fin, f, pk, olen, newbuf, nlen) != 0) return 0;
	f->ftps_cmd = FTPXY_C_EPRT;
	const int rv = ipf_p_ftp_addport(softf, fin, nat, ftp, dlen, static_cast<int>(port), inc);
	if (ipf_ftp_exit(rv)) return rv;
	return inc;
}

}  // namespace

int ipf_p_ftp_eprt4(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                    ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[0];
	char* const end = f->ftps_wptr;
	const char delim = f->ftps_rptr[5];
	char* s = f->ftps_rptr + 8;
	unsigned b[4], port;
	// The first three numbers must end at a dot, the fourth at the delimiter, which leaves s on
	// the first digit of the port.
	for (int i = 0; i < 4; i++)
		if (!eprt_num(s, end, 255, i < 3 ? '.' : delim, &b[i])) return 0;
	if (!eprt_num(s, end, 65535, delim, &port)) return 0;
	const unsigned a = nat->nat_dir == NAT_INBOUND ? ntohl(nat->nat_odstip) : ntohl(fin->pi_src.i6[0]);
	char newbuf[FTP_BUFSZ];
	const int nlen = fitlen(snprintf(newbuf, FTP_BUFSZ, "%s %c1%c%u.%u.%u.%u%c%u%c\r\n", "EPRT", delim, delim, (a >> 24) & 0xff,
	                     (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, delim, port, delim));
	return eprt_rewrite(softf, fin, nat, ftp, dlen, pk, "ipf_p_ftp_eprt4", s, port, newbuf, nlen);
}

int ipf_p_ftp_eprt6(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                    ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[0];
	char* const end = f->ftps_wptr;
	const char delim = f->ftps_rptr[5];
	char* s = f->ftps_rptr + 8;
	// The address text is passed over, not parsed, because the packet's source address is what
	// gets written. Running out of data or meeting a NUL leaves the line alone.
	while (s < end && *s != '|') {
		if (*s == '\0') return 0;
		s++;
	}
	if (s >= end) return 0;
	s++;
	unsigned port;
	if (!eprt_num(s, end, 65535, delim, &port)) return 0;
	unsigned w[4];
	// Each 32-bit word prints as two groups: 0x20010db8 becomes "2001:db8". Zeros are not
	// shortened to "::", so eight groups are written.
	for (int i = 0; i < 4; i++) w[i] = ntohl(fin->pi_src.i6[i]);
	char newbuf[FTP_BUFSZ];
	const int nlen = fitlen(snprintf(newbuf, FTP_BUFSZ, "EPRT %c2%c%x:%x:%x:%x:%x:%x:%x:%x|%d|\r\n", delim, delim, w[0] >> 16, w[0] & 0xffff,
	                     w[1] >> 16, w[1] & 0xffff, w[2] >> 16, w[2] & 0xffff, w[3] >> 16, w[3] & 0xffff,
	                     static_cast<int>(port)));
	return eprt_rewrite(softf, fin, nat, ftp, dlen, pk, "ipf_p_ftp_eprt6", s, port, newbuf, nlen);
}

// Picks the form by the family digit, 1 for IPv4 and 2 for IPv6, and requires it to match the
// packet's own version. Lines with a delimiter other than '|' or a mismatched family return 0 and
// stay as they are. The length test has to come before bytes 5 to 7 are read.
int ipf_p_ftp_eprt(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[0];
	if (dlen < IPF_MINEPRTLEN) {
		if (softf->ipf_p_ftp_debug & 0x08) printf("ipf_p_ftp_eprt:dlen(%d) < IPF_MINEPRTLEN\n", dlen);
		return 0;
	}
	const char* s = f->ftps_rptr;
	if (s[5] != '|' || s[7] != '|') return 0;
	if (s[6] == '1' && fin->pi_v == 4) return ipf_p_ftp_eprt4(softf, fin, nat, ftp, dlen, pk);
	if (s[6] == '2' && fin->pi_v == 6) return ipf_p_ftp_eprt6(softf, fin, nat, ftp, dlen, pk);
	return 0;
}

// Common end of the 227 and 229 handlers. The client opens this connection, so unlike
// ipf_p_ftp_addport it uses a forward rule and the NAT direction of the control session.
int ipf_p_ftp_pasvreply(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int port,
                        const char* newmsg, int nlen, int olen, ipf_ftp_pkt* pk)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ftpside_t* f = &ftp->ftp_side[1];
	// A new passive reply replaces any earlier data connection; ftp_single_xfer is not consulted
	// here.
	ipf_p_ftp_setpending(softc, ftp);
	const int inc = nlen - olen;
	if (static_cast<int>(fin->pi_plen) + inc > 65535) {
		if (softf->ipf_p_ftp_debug & 0x02) printf("ipf_p_ftp_pasv:inc(%d) + ip->ip_len > 65535\n", inc);
		return 0;
	}
	// The reply is changed first: a line that cannot be put back leaves
	// everything as it was.
	if (put_line(fin, f, pk, olen, newmsg, nlen) != 0) return 0;
	ipf_nat_rule* np = ipf_proxy_rule_fwd(nat);
	if (np == nullptr) return APR_ERR(1);
	np->in_use = 0;
	ipf_pktinfo probe;
	tcphdr tcp;
	// The reply travels from server to client and the data connection's SYN the other way, so the
	// probe's direction is the opposite of this packet's.
	const int dir = fin->pi_out ? 0 : 1;
	syn_probe(&probe, fin, &tcp, static_cast<uint16_t>(port), dir);
	// The addresses as the client sends them, before translation.
	probe.pi_src = nat->nat_osrc;
	probe.pi_dst = nat->nat_odst;
	const int rv = open_data(softc, &probe, np, ftp, IPN_TCP | SI_W_SPORT, nat->nat_dir, &nat->nat_ndst);
	if (rv != 0) return rv;
	return inc;
}

int ipf_p_ftp_pasv(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk)
{
	const int dbg = softf->ipf_p_ftp_debug;
	ftpside_t* f = &ftp->ftp_side[1];
	// The client side's ftps_cmd holds its last valid command. Any other command resets it, so a
	// 227 that doesn't answer a PASV opens nothing.
	if (softf->ipf_p_ftp_forcepasv != 0 && ftp->ftp_side[0].ftps_cmd != FTPXY_C_PASV) {
		if (dbg & 0x02) printf("ipf_p_ftp_pasv:ftps_cmd(%d) != FTPXY_C_PASV\n", ftp->ftp_side[0].ftps_cmd);
		return 0;
	}
	if (dlen < IPF_MIN227LEN) {
		if (dbg & 0x02) printf("ipf_p_ftp_pasv:dlen(%d) < IPF_MIN227LEN\n", dlen);
		return 0;
	}
	char* s = f->ftps_rptr;
	char* const end = f->ftps_wptr;
	// 24 bytes, up to "Mod": the rest of the wording may vary, as everything up to the first digit
	// is skipped below. Brackets are noted on the way so that the new line gets them only if the
	// old one had them.
	if (libkern::strncmp(s, "227 Entering Passive Mod", 24) != 0) {
		if (dbg & 0x08) printf("ipf_p_ftp_pasv:%d reply wrong\n", 227);
		return 0;
	}
	bool brackets = false;
	s += 24;
	while (s < end && !isdig(*s)) {
		if (*s == '(') brackets = true;
		s++;
	}
	const uint32_t a1 = static_cast<uint32_t>(ipf_p_ftp_atoi(&s, end)) << 16;
	if (s == nullptr) {
		if (dbg & 0x08) printf("ipf_p_ftp_pasv:ipf_p_ftp_atoi(%d) failed\n", 1);
		return 0;
	}
	const uint32_t a = a1 | static_cast<uint32_t>(ipf_p_ftp_atoi(&s, end));
	if (s == nullptr) {
		if (dbg & 0x08) printf("ipf_p_ftp_pasv:ipf_p_ftp_atoi(%d) failed\n", 2);
		return 0;
	}
	// The announced address must be the server's as this side of the translation sees it. Unlike a
	// bad PORT address, a mismatch returns 0: the reply goes through unchanged and nothing is
	// opened.
	if ((nat->nat_dir == NAT_INBOUND && a != ntohl(nat->nat_ndstip)) ||
	    (nat->nat_dir == NAT_OUTBOUND && a != ntohl(nat->nat_odstip))) {
		if (dbg & 0x02) printf("ipf_p_ftp_pasv:%s != nat->nat_oip\n", "a1");
		return 0;
	}
	const int port = ipf_p_ftp_atoi(&s, end);
	if (s == nullptr) {
		if (dbg & 0x08) printf("ipf_p_ftp_pasv:ipf_p_ftp_atoi(%d) failed\n", 3);
		return 0;
	}
	s--;
	// For "4,1).\r\n" the step back above puts s on ')', then the bracket and the dot are skipped
	// and s stands on the CR. The dot is not written back.
	if (!crlf_at(s, end, true, true)) {
		if (dbg & 0x08) printf("ipf_p_ftp_pasv:missing %s", "cr-lf\n");
		return 0;
	}
	s += 2;
	const int olen = static_cast<int>(s - f->ftps_rptr);
	// Behind an inbound session the client must be given the address it connected to, not the
	// server's translated one. For an outbound session the address stays and just the line's form
	// is made uniform.
	const unsigned na = nat->nat_dir == NAT_INBOUND ? ntohl(nat->nat_odstip) : a;
	char newbuf[FTP_BUFSZ];
	const int nlen = fitlen(snprintf(newbuf, FTP_BUFSZ, "%s %s%u,%u,%u,%u,%u,%u%s\r\n", "227 Entering Passive Mode", brackets ? "(" : "",
	                     (na >> 24) & 0xff, (na >> 16) & 0xff, (na >> 8) & 0xff, na & 0xff, (port >> 8) & 0xff,
	                     port & 0xff, brackets ? ")" : ""));
	if (nlen < 0) return 0;
	return ipf_p_ftp_pasvreply(softf, fin, nat, ftp, port, newbuf, nlen, olen, pk);
}

// A 229 reply carries a port but no address, so there is none to compare or translate. The line is
// rewritten in one fixed form, and the port is used to open the data connection.
int ipf_p_ftp_epsv(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                   ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[1];
	if (softf->ipf_p_ftp_forcepasv != 0 && ftp->ftp_side[0].ftps_cmd != FTPXY_C_EPSV) {
		if (softf->ipf_p_ftp_debug & 0x08)
			printf("ipf_p_ftp_epsv:ftps_cmd(%d) != FTPXY_C_EPSV\n", ftp->ftp_side[0].ftps_cmd);
		return 0;
	}
	if (dlen < IPF_MIN229LEN) return 0;
	char* s = f->ftps_rptr;
	char* const end = f->ftps_wptr;
	// 33 bytes, which stops before the final "e"; the digit search steps over that and the opening
	// "(|||". For "(|||1025|)" the port is 1025, then '|' and ')' are skipped before the CR LF
	// test.
	if (libkern::strncmp(s, "229 Entering Extended Passive Mode", 33) != 0) return 0;
	s += 33;
	while (s < end && !isdig(*s)) s++;
	uint16_t port = 0;
	while (s < end && isdig(*s)) port = static_cast<uint16_t>(port * 10 + (*s++ - '0'));
	if (s < end && *s == '|') s++;
	if (!crlf_at(s, end, true, false)) return 0;
	s += 2;
	const int olen = static_cast<int>(s - f->ftps_rptr);
	char newbuf[FTP_BUFSZ];
	const int nlen = fitlen(snprintf(newbuf, FTP_BUFSZ, "%s (|||%u|)\r\n", "229 Entering Extended Passive Mode", port));
	if (nlen < 0) return 0;
	return ipf_p_ftp_pasvreply(softf, fin, nat, ftp, port, newbuf, nlen, olen, pk);
}

// ---------------------------------------------------------------------------
// Lines

int ipf_p_ftp_client_valid(ipf_ftp_softc* softf, ftpside_t* ftps, char* buf, size_t len)
{
	// The validators' results are stored in ftps_junk: 0 is a whole valid line, 1 junk, 2 a line
	// still incomplete and 3 (server only) inside a multi-line reply. Junk stays junk here until
	// ipf_p_ftp_process has found the end of the line.
	if (ftps->ftps_junk == 1) return 1;
	if (len < 5) {
		if (softf->ipf_p_ftp_debug & 0x02) printf("ipf_p_ftp_client_valid:i(%d) < 5\n", static_cast<int>(len));
		return 2;
	}
	char cmd[5];
	size_t i = 0;
	for (; i < 4 && isalpha_(buf[i]); i++) {
		char c = buf[i];
		cmd[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
	}
	// A verb has three or four letters and is followed by a space or CR: "CWD " stops at i = 3,
	// "PASV\r" at i = 4. The test for 5 bytes above keeps buf[i] within the data.
	if (i < 3 || (buf[i] != ' ' && buf[i] != '\r')) {
		if (softf->ipf_p_ftp_debug & 0x08)
			printf("%s:bad:junk %d len %d/%d c 0x%x buf [%*.*s]\n", "ipf_p_ftp_client_valid", ftps->ftps_junk,
			       static_cast<int>(len), static_cast<int>(len), static_cast<unsigned char>(buf[i]),
			       static_cast<int>(len), static_cast<int>(len), buf);
		return 1;
	}
	cmd[i] = '\0';
	bool crlf = false;
	// Starts at the byte after the verb, because a command without arguments has its CR right
	// there.
	for (size_t k = i; k + 1 < len; k++) {
		if (buf[k] == '\r' && buf[k + 1] == '\n') {
			crlf = true;
			break;
		}
	}
	if (!crlf) return 2;
	// Remembered for the forced-passive tests on the server's replies. Any other command clears
	// it; the PORT and EPRT handlers set their own value later.
	if (i == 4 && libkern::memcmp(cmd, "PASV", 4) == 0)
		ftps->ftps_cmd = FTPXY_C_PASV;
	else if (i == 4 && libkern::memcmp(cmd, "EPSV", 4) == 0)
		ftps->ftps_cmd = FTPXY_C_EPSV;
	else
		ftps->ftps_cmd = 0;
	return 0;
}

// Judges one reply line and, for a final line, stores its number in ftps_cmd. Once a multi-line
// reply has begun, result 3 is kept until a line of three digits and a space arrives.
int ipf_p_ftp_server_valid(ipf_ftp_softc* softf, ftpside_t* ftps, char* buf, size_t len)
{
	if (ftps->ftps_junk == 1) return 1;
	if (len < 5) {
		if (softf->ipf_p_ftp_debug & 0x08) printf("ipf_p_ftp_servert_valid:i(%d) < 5\n", static_cast<int>(len));
		return 2;
	}
	const auto has_crlf = [&](size_t from) {
		// A CR as the last byte doesn't count: its LF may come with the next segment.
		for (size_t k = from; k + 1 < len; k++)
			if (buf[k] == '\r' && buf[k + 1] == '\n') return true;
		return false;
	};
	// A leading space marks a continuation line, which carries no reply code.
	if (buf[0] == ' ') {
		if (!has_crlf(1)) return 2;
		return ftps->ftps_junk == 3 ? 3 : 0;
	}
	if (!(isdig(buf[0]) && isdig(buf[1]) && isdig(buf[2]))) {
		if (softf->ipf_p_ftp_debug & 0x10)
			printf("%s:bad:junk %d len %d/%d c 0x%x buf [%*.*s]\n", "ipf_p_ftp_server_valid", ftps->ftps_junk,
			       static_cast<int>(len), static_cast<int>(len), static_cast<unsigned char>(buf[0]),
			       static_cast<int>(len), static_cast<int>(len), buf);
		return ftps->ftps_junk == 3 ? 3 : 1;
	}
	// "230-" opens a multi-line reply. It is reported at once, without waiting for CR LF, as the
	// caller skips to the line end itself.
	if (buf[3] == '-') return 3;
	if (buf[3] != ' ') return ftps->ftps_junk == 3 ? 3 : 1;
	if (!has_crlf(4)) {
		if (softf->ipf_p_ftp_debug & 0x10)
			printf("ipf_p_ftp_server_valid:junk after cmd[%*.*s]\n", static_cast<int>(len), static_cast<int>(len),
			       buf);
		return 2;
	}
	// "227" gives 2 * 100 + 2 * 10 + 7.
	ftps->ftps_cmd = (buf[0] - '0') * 100 + (buf[1] - '0') * 10 + (buf[2] - '0');
	return 0;
}

int ipf_p_ftp_valid(ipf_ftp_softc* softf, ftpinfo_t* ftp, int side, char* buf, size_t len)
{
	ftpside_t* ftps = &ftp->ftp_side[side];
	return side == 0 ? ipf_p_ftp_client_valid(softf, ftps, buf, len) : ipf_p_ftp_server_valid(softf, ftps, buf, len);
}

namespace {

// Moves the read pointer past the next LF, or to the end of the data when there is none, so the
// caller moves on even from an odd line.
void skip_line(ftpside_t* f)
{
	char* s = f->ftps_rptr;
	while (s < f->ftps_wptr && *s != '\n') s++;
	f->ftps_rptr = s < f->ftps_wptr ? s + 1 : f->ftps_wptr;
}

}  // namespace

// Acts on one complete client command and consumes it. Login commands set ftp_passok to a "sent"
// state and ftp_incok, which allows the next reply to advance the login. PORT and EPRT return the
// change in length; the other commands return 0.
int ipf_p_ftp_client(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                     ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[0];
	const char* rptr = f->ftps_rptr;
	int inc = 0;
	ftp->ftp_incok = 0;
	if (dlen >= 5) {
		const int passok = ftp->ftp_passok;
		if (upper_eq(rptr, "USER ", 5) || upper_eq(rptr, "XAUT ", 5)) {
			// A USER after a successful AUTH or ADAT follows a second set of states, so that the
			// PASS after it is told apart from one in a plain login.
			ftp->ftp_passok = (passok == FTPXY_AUTH_OK || passok == FTPXY_ADAT_OK) ? FTPXY_USER2_SENT
			                                                                       : FTPXY_USER_SENT;
			ftp->ftp_incok = 1;
		} else if (upper_eq(rptr, "AUTH ", 5)) {
			ftp->ftp_passok = FTPXY_AUTH_SENT;
			ftp->ftp_incok = 1;
		} else if (upper_eq(rptr, "PASS ", 5)) {
			// PASS counts only after an accepted USER. Otherwise the state stays put and ftp_incok
			// stays 0, so the reply can't log the session in.
			if (passok == FTPXY_USER_OK) {
				ftp->ftp_passok = FTPXY_PASS_SENT;
				ftp->ftp_incok = 1;
			} else if (passok == FTPXY_USER2_OK) {
				ftp->ftp_passok = FTPXY_PASS2_SENT;
				ftp->ftp_incok = 1;
			}
		} else if (passok == FTPXY_AUTH_OK && upper_eq(rptr, "ADAT ", 5)) {
			ftp->ftp_passok = FTPXY_ADAT_SENT;
			ftp->ftp_incok = 1;
		} else if ((passok == FTPXY_PASS_OK || passok == FTPXY_PASS2_OK) && upper_eq(rptr, "ACCT ", 5)) {
			ftp->ftp_passok = FTPXY_ACCT_SENT;
			ftp->ftp_incok = 1;
		} else if (passok == FTPXY_LOGGED_IN && softf->ipf_p_ftp_pasvonly == 0 && upper_eq(rptr, "PORT ", 5)) {
			inc = ipf_p_ftp_port(softf, fin, nat, ftp, dlen, pk);
		} else if (passok == FTPXY_LOGGED_IN && softf->ipf_p_ftp_pasvonly == 0 && upper_eq(rptr, "EPRT ", 5)) {
			inc = ipf_p_ftp_eprt(softf, fin, nat, ftp, dlen, pk);
		} else if (softf->ipf_p_ftp_insecure != 0 && softf->ipf_p_ftp_pasvonly == 0 && upper_eq(rptr, "PORT ", 5)) {
			inc = ipf_p_ftp_port(softf, fin, nat, ftp, dlen, pk);
		}
	}
	if (softf->ipf_p_ftp_debug & 0x20)
		printf("ipf_p_ftp_client: cmd[%.4s] passok %d incok %d inc %d\n", rptr, ftp->ftp_passok, ftp->ftp_incok, inc);
	// The rewrite touched the packet, not this buffer, so the old line end is still found here.
	skip_line(f);
	return inc;
}

// Acts on one reply line and consumes it. Once logged in, or in insecure mode, it looks for 227
// and 229; before that, the reply's first digit drives the login state.
int ipf_p_ftp_server(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_nat_session* nat, ftpinfo_t* ftp, int dlen,
                     ipf_ftp_pkt* pk)
{
	ftpside_t* f = &ftp->ftp_side[1];
	const char* rptr = f->ftps_rptr;
	int inc = 0;
	if (*rptr == ' ') {
		skip_line(f);
		return 0;
	}
	if (dlen < 4 || !(isdig(rptr[0]) && isdig(rptr[1]) && isdig(rptr[2]))) {
		skip_line(f);
		return 0;
	}
	if (softf->ipf_p_ftp_debug & 0x20) printf("ipf_p_ftp_server_1: cmd[%4.4s] passok %d\n", rptr, ftp->ftp_passok);
	if (ftp->ftp_passok == FTPXY_LOGGED_IN || softf->ipf_p_ftp_insecure != 0) {
		if (libkern::strncmp(rptr, "227 ", 4) == 0)
			inc = ipf_p_ftp_pasv(softf, fin, nat, ftp, dlen, pk);
		else if (libkern::strncmp(rptr, "229 ", 4) == 0)
			inc = ipf_p_ftp_epsv(softf, fin, nat, ftp, dlen, pk);
	} else if (rptr[0] == '4' || rptr[0] == '5') {
		ftp->ftp_passok = FTPXY_START;
	} else if (ftp->ftp_incok != 0) {
		if (rptr[0] == '3') {
			// The states are stepped by arithmetic, here and in the default case below, so the
			// numeric order of the FTPXY_ values is part of the logic. In a plain login, 331 after
			// USER moves one step on and 230 after PASS sets FTPXY_LOGGED_IN.
			ftp->ftp_passok = ftp->ftp_passok == FTPXY_ACCT_SENT ? FTPXY_LOGGED_IN : ftp->ftp_passok + 1;
		} else if (rptr[0] == '2') {
			switch (ftp->ftp_passok) {
			case FTPXY_USER_SENT:
			case FTPXY_PASS_SENT:
			case FTPXY_ACCT_SENT:
			case FTPXY_USER2_SENT:
			case FTPXY_PASS2_SENT:
				ftp->ftp_passok = FTPXY_LOGGED_IN;
				break;
			default:
				ftp->ftp_passok += 3;
				break;
			}
		}
	}
	// One command allows one reply to move the login; a further reply changes nothing until the
	// client sends another login command.
	ftp->ftp_incok = 0;
	if (softf->ipf_p_ftp_debug & 0x20) printf("ipf_p_ftp_server_2: cmd[%4.4s] passok %d\n", rptr, ftp->ftp_passok);
	skip_line(f);
	return inc;
}

// ---------------------------------------------------------------------------
// The stream

int ipf_p_ftp_process(ipf_ftp_softc* softf, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat,
                      ftpinfo_t* ftp, int rv)
{
	const int dbg = softf->ipf_p_ftp_debug;
	// rv names the sending side, 0 for the client and 1 for the server. f is the sender, t its
	// peer, whose recorded numbers the acknowledgement is checked against.
	ftpside_t* f = &ftp->ftp_side[rv];
	ftpside_t* t = &ftp->ftp_side[1 - rv];
	auto* tcp = static_cast<tcphdr*>(fin->pi_dp);
	const uint32_t thseq = ntohl(tcp->th_seq);
	const uint32_t thack = ntohl(tcp->th_ack);
	const uint8_t flags = tcp->th_flags;
	ipf_ftp_pkt pk{0, 0, 0};
	int mlen = ipf_proxy_payload(fin, &pk.payoff);

	if (mlen == 0 && (flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
		// SYN takes one sequence number, so the sender's data starts at thseq + 1, and the
		// acknowledgement tells where the peer's starts.
		f->ftps_seq[0] = thseq + 1;
		t->ftps_seq[0] = thack;
		return 0;
	}
	if (mlen < 0) return 0;

	// The acknowledgement in the other side's own numbers.
	const uint32_t ackoff = static_cast<uint32_t>(ipf_proxy_ackoff(aps, fin->pi_out ? 1 : 0, thack));
	// With an offset of 3 from earlier rewrites, an acknowledgement of 1003 becomes 1000, which
	// compares with the numbers recorded from the peer's own segments.
	const uint32_t rack = thack - ackoff;
	bool ok = false;
	// seq[0] and seq[1] are the start and end of the side's last segment, with 0 for not yet
	// known. An acknowledgement of the end moves the start up to it.
	if (t->ftps_seq[0] == 0) {
		t->ftps_seq[0] = rack;
		ok = true;
	} else if (t->ftps_seq[0] == rack) {
		ok = true;
	} else if (t->ftps_seq[1] == rack) {
		t->ftps_seq[0] = rack;
		ok = true;
	}
	if (!ok && (dbg & 0x04)) printf("%s ok\n", "not");

	if (mlen == 0) {
		// An empty segment must acknowledge one of the two recorded edges. One that carries data
		// is let through even when it doesn't match.
		if ((flags & TH_ACK) && t->ftps_seq[0] != rack && t->ftps_seq[1] != rack) {
			if (dbg & 0x02) {
				printf("%s:seq[0](%u) + (%d) != (%u)\n", "ipf_p_ftp_process", U(t->ftps_seq[0]),
				       static_cast<int>(ackoff), U(thack));
				printf("%s:seq[1](%u) + (%d) != (%u)\n", "ipf_p_ftp_process", U(t->ftps_seq[1]),
				       static_cast<int>(ackoff), U(thack));
			}
			return APR_ERR(1);
		}
		if (flags & TH_FIN) {
			// A FIN after the side's data, or the same FIN again.
			if (thseq == f->ftps_seq[1] || f->ftps_seq[1] == 0) {
				// FIN uses up one sequence number, so the end is one past it. A repeated FIN then
				// passes the test in the branch below.
				f->ftps_seq[0] = thseq;
				f->ftps_seq[1] = thseq + 1;
			} else if (thseq + 1 != f->ftps_seq[1]) {
				if (dbg & 0x02)
					printf("FIN: thseq %x seqoff %d ftps_seq %x\n", U(thseq), 0, U(f->ftps_seq[0]));
				return APR_ERR(1);
			}
		}
		f->ftps_len = 0;
		return 0;
	}

	const uint32_t end = thseq + static_cast<uint32_t>(mlen);
	if (f->ftps_seq[0] != 0 || f->ftps_seq[1] != 0) {
		// With 1000/1030 recorded, a segment starting at 1030 follows on and one starting at 1000
		// is a repeat; both pass. One covering 1040 to 1060 leaves a gap and is refused, as the
		// lines could not be pieced together.
		if (!(thseq == f->ftps_seq[0] || thseq == f->ftps_seq[1] || end == f->ftps_seq[0] || end == f->ftps_seq[1])) {
			if (dbg & 0x02) {
				printf("inc %d sel %d rv %d\n", 0, aps->aps_sel[1 - rv], rv);
				printf("th_seq %x ftps_seq %x/%x\n", U(thseq), U(f->ftps_seq[0]), U(f->ftps_seq[1]));
				printf("ackmin %x ackoff %d\n", U(aps->aps_ackmin[0]), aps->aps_ackoff[0]);
				printf("seqmin %x seqoff %d\n", U(aps->aps_seqmin[0]), aps->aps_seqoff[0]);
			}
			return APR_ERR(1);
		}
	}
	f->ftps_seq[0] = thseq;
	f->ftps_seq[1] = end;
	f->ftps_len = static_cast<uint32_t>(mlen);

	int inc = 0;
	int poff = 0;  // payload bytes copied so far
	while (mlen > 0) {
		// A full buffer holds one line longer than any command or reply:
		// junk, skipped up to its end of line.
		if (f->ftps_wptr - f->ftps_buf == FTP_BUFSZ) {
			if (dbg & 0x10) printf("%s:full buffer\n", "ipf_p_ftp_process");
			f->ftps_rptr = f->ftps_wptr = f->ftps_buf;
			f->ftps_junk = 1;
			// No valid line has been seen on this side yet, so this is not taken for an FTP
			// dialogue. After at least one valid line, the overlong one is merely skipped.
			if (f->ftps_cmds == 0) return APR_ERR(2);
		}
		const int stored = static_cast<int>(f->ftps_wptr - f->ftps_buf);
		int len = FTP_BUFSZ - stored;
		if (len > mlen) len = mlen;
		if (len <= 0) break;
		// poff counts the payload as it arrived, delta what rewriting has added since. After 160
		// bytes and a rewrite that grew a line by 3, the next copy starts at payload offset 163.
		m_copydata(fin->pi_m, fin->pi_ipoff + pk.payoff + pk.delta + poff, len, f->ftps_wptr);
		// Ten bytes left from an earlier segment give base -10 on the first pass. Later on, with
		// 160 bytes copied and 120 of them still held before the next copy, base is 40.
		pk.base = poff - stored;
		poff += len;
		mlen -= len;
		f->ftps_wptr += len;

		// Alternates between parsing whole lines and finding the next line start after an unusable
		// one. It ends when the buffered bytes hold nothing more to act on.
		for (;;) {
			if (f->ftps_junk != 0) {
				const size_t have = static_cast<size_t>(f->ftps_wptr - f->ftps_rptr);
				// The earlier verdict is judged again with the new bytes: an incomplete line may
				// now be whole, and a multi-line reply may have reached its last line.
				f->ftps_junk = ipf_p_ftp_valid(softf, ftp, rv, f->ftps_rptr, have);
				const bool full = f->ftps_wptr - f->ftps_buf == FTP_BUFSZ;
				// A line longer than the buffer can never be parsed: junk.
				if (full && f->ftps_junk == 2) f->ftps_junk = 1;
				if (f->ftps_junk == 1 && full) {
					if (dbg & 0x10) printf("%s:full buffer\n", "ipf_p_ftp_process");
					pk.base += static_cast<int>(f->ftps_wptr - f->ftps_buf);
					f->ftps_rptr = f->ftps_wptr = f->ftps_buf;
					if (f->ftps_cmds == 0) return APR_ERR(2);
					break;
				}
			}
			while (f->ftps_junk == 0 && f->ftps_rptr < f->ftps_wptr) {
				const size_t have = static_cast<size_t>(f->ftps_wptr - f->ftps_rptr);
				f->ftps_junk = ipf_p_ftp_valid(softf, ftp, rv, f->ftps_rptr, have);
				if (f->ftps_junk != 0) break;
				// Counted before the handler runs. A side with a count above 0 is allowed junk
				// later on; one at 0 is not.
				f->ftps_cmds++;
				const int r = rv == 0 ? ipf_p_ftp_client(softf, fin, nat, ftp, static_cast<int>(have), &pk)
				                      : ipf_p_ftp_server(softf, fin, nat, ftp, static_cast<int>(have), &pk);
				if (ipf_ftp_exit(r)) return r;
				inc += r;
			}
			if (f->ftps_cmds == 0 && f->ftps_junk == 1) {
				if (dbg & 0x02) printf("%s:cmds == 0 junk == 1\n", "ipf_p_ftp_process");
				return APR_ERR(2);
			}
			if (f->ftps_junk != 0 && f->ftps_rptr < f->ftps_wptr) {
				char* s = f->ftps_rptr;
				while (s + 1 < f->ftps_wptr && !(s[0] == '\r' && s[1] == '\n')) s++;
				if (s + 1 < f->ftps_wptr) {
					f->ftps_rptr = s + 2;
					// Past the CR LF the next line is judged afresh. Inside a multi-line reply the
					// 3 is kept, so that its text lines are not taken for replies.
					if (f->ftps_junk != 3) f->ftps_junk = 0;
					continue;
				}
			}
			break;
		}
		if (f->ftps_rptr == f->ftps_wptr) {
			pk.base += static_cast<int>(f->ftps_rptr - f->ftps_buf);
			f->ftps_rptr = f->ftps_wptr = f->ftps_buf;
		} else if (f->ftps_rptr != f->ftps_buf) {
			// The unfinished line moves to the front to make room for the rest of it. Pointers and
			// base shift together: offset 40 with base 0 becomes offset 0 with base 40, the same
			// place in the payload.
			const int shift = static_cast<int>(f->ftps_rptr - f->ftps_buf);
			const size_t rest = static_cast<size_t>(f->ftps_wptr - f->ftps_rptr);
			libkern::memmove(f->ftps_buf, f->ftps_rptr, rest);
			f->ftps_rptr = f->ftps_buf;
			f->ftps_wptr = f->ftps_buf + rest;
			pk.base += shift;
		}
	}
	// A FIN sent along with data takes one number after the last byte.
	if (flags & TH_FIN) f->ftps_seq[1] += 1;
	// The total change of all lines in the segment must fit a signed 16-bit number. It is returned
	// as its low 16 bits, so -3 comes back as 65533 and the result is never negative.
	if (inc > INT16_MAX || inc < INT16_MIN) return APR_ERR(2);
	return static_cast<int>(static_cast<uint16_t>(inc));
}

// The client's commands flow from the side that opened the connection:
// outbound packets of an outbound session, inbound ones of an inbound one.
int ipf_p_ftp_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	auto* ftp = static_cast<ftpinfo_t*>(aps->aps_data);
	// Without parser state the packet passes with no change in length.
	if (ftp == nullptr) return 0;
	const int rev = nat->nat_dir == NAT_OUTBOUND ? 0 : 1;
	ftpside_t* f = &ftp->ftp_side[rev];
	// Noted once, from the first packet handled for this side.
	if (f->ftps_ifp == nullptr) f->ftps_ifp = fin->pi_ifp;
	return ipf_p_ftp_process(static_cast<ipf_ftp_softc*>(arg), fin, aps, nat, ftp, rev);
}

// Mirror of the outbound hook with the sides swapped: an inbound packet of an outbound session
// comes from the server, so rev is 0 and side 1 is used.
int ipf_p_ftp_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	auto* ftp = static_cast<ftpinfo_t*>(aps->aps_data);
	if (ftp == nullptr) return 0;
	const int rev = nat->nat_dir == NAT_OUTBOUND ? 0 : 1;
	ftpside_t* f = &ftp->ftp_side[1 - rev];
	if (f->ftps_ifp == nullptr) f->ftps_ifp = fin->pi_ifp;
	return ipf_p_ftp_process(static_cast<ipf_ftp_softc*>(arg), fin, aps, nat, ftp, 1 - rev);
}
