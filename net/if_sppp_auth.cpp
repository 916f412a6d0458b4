// Authentication of the synchronous PPP engine: PAP (RFC 1334) and CHAP
// with MD5 (RFC 1994), each in either role.  As authenticator this side
// checks the peer against the peer credentials (hisauth); as peer it proves
// itself with the local ones (myauth).  Input and the timers raise the
// level to network priority themselves.
//
// Choices where the protocol description leaves room:
// - The CHAP authenticator starts on the peer credentials naming CHAP, as
//   PAP's does: those are what the Response is checked against and what
//   LCP asked the peer to use.
// - After this side has been accepted (PAP Ack, CHAP Success) it waits for
//   its own authenticator side by the started bit of the protocol the peer
//   credentials name, so that links with different protocols in the two
//   directions reach the network phase in either order of completion.
// - A received PAP secret is never logged; the own request's bytes are
//   logged by the sender without its data.

#include <stddef.h>
#include <stdint.h>

#include "crypto/md5.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_spppvar.h"
#include "sys/cprng.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

#define PAP_REQ 1
#define PAP_ACK 2
#define PAP_NAK 3

#define CHAP_CHALLENGE 1
#define CHAP_RESPONSE 2
#define CHAP_SUCCESS 3
#define CHAP_FAILURE 4

#define CHAP_RECHALLENGE_BASE 300  // seconds, plus 0..510 in steps of 2

namespace {

// The texts travel without their terminating NUL, hence the minus one: 8 bytes for the welcome and
// 9 for the failure. Both lengths fit the single length byte that a PAP Ack or Nak puts before its
// text; CHAP sends the same texts with no length byte.
constexpr char kWelcome[] = "Welcome!";
constexpr char kFailed[] = "Failed...";
constexpr size_t kWelcomeLen = sizeof kWelcome - 1;
constexpr size_t kFailedLen = sizeof kFailed - 1;
static_assert(kWelcomeLen == 8 && kFailedLen == 9);

const char* ifname(const struct sppp* sp) { return sp->pp_if.if_xname; }

// The received packet as one contiguous run of bytes: the first buffer
// when it holds everything, a copy otherwise.
class packet {
public:
    // Leaves the data pointer null when the packet is empty or when the copy can't be allocated,
    // so every user must test data() before code(), ident() or len(). In the contiguous case the
    // pointer leads into the mbuf itself, so m must outlive this object.
    explicit packet(struct mbuf* m) : total_(m->m_pkthdr.pktlen) {
        if (total_ <= 0) return;
        if (m->m_len >= total_) {
            p_ = mtod(m, uint8_t*);
            return;
        }
        // The allocation may not sleep because the input routines run at network priority. A
        // failure here ends with the packet being dropped by the caller's null check.
        copy_ = static_cast<uint8_t*>(kern_malloc(static_cast<size_t>(total_), M_NONBLOCK));
        if (copy_ == nullptr) return;
        m_copydata(m, 0, total_, copy_);
        p_ = copy_;
    }
    ~packet() { kern_free(copy_); }
    // The destructor frees copy_, so a copied object would free the same block twice.
    packet(const packet&) = delete;
    packet& operator=(const packet&) = delete;

    const uint8_t* data() const { return p_; }
    // The smaller of the packet and its length field (while it has one).
    int len() const {
        // Below a full header the length field can't be read, so the real size is returned and the
        // callers' minimum checks reject it. Otherwise 40 received bytes with a field of 12 give
        // 12, which drops padding, and a field of 60 gives 40, which keeps parsing inside the
        // buffer. A field smaller than the header is returned as it stands, and the callers reject
        // that too.
        if (total_ < static_cast<int>(sizeof(struct lcp_header))) return total_;
        const int field = (p_[2] << 8) | p_[3];
        return field < total_ ? field : total_;
    }
    uint8_t code() const { return p_[0]; }
    uint8_t ident() const { return p_[1]; }
    // The length exactly as the peer claimed it, for log lines only; bounds checks must use len().
    int len_field() const { return total_ >= 4 ? ((p_[2] << 8) | p_[3]) : 0; }

private:
    uint8_t* p_ = nullptr;
    uint8_t* copy_ = nullptr;
    int total_;
};

// True when this side's own LCP options include the authentication protocol, that is, when it
// demands that the peer authenticate.
bool lcp_asked_auth(const struct sppp* sp) { return (sp->lcp.opts & (1u << LCP_OPT_AUTH_PROTO)) != 0; }

// Maps a protocol to its bit in lcp.protos, which the tlu routines below set and the tld routines
// clear. 0 means there is no authenticator side to wait for.
uint32_t started_bit(uint16_t proto) {
    if (proto == PPP_PAP) return 1u << IDX_PAP;
    if (proto == PPP_CHAP) return 1u << IDX_CHAP;
    return 0;
}

// This side has just been accepted by the peer.  It moves on unless its
// own authenticator side still has to accept the peer.
void accepted_by_peer(struct sppp* sp) {
    // Clearing PP_NEEDAUTH comes before the early return below, because the tlu routines stop
    // while it is set. Say the peer uses CHAP and this side PAP. If the Ack comes first, the CHAP
    // bit is still missing and this returns; sppp_chap_tlu later finds the flag clear and enters
    // the network phase. If CHAP finishes first, its tlu sets the bit and stops at the flag, and
    // the Ack then moves on from here.
    sp->pp_auth_failures = 0;
    sp->pp_flags &= ~static_cast<uint32_t>(PP_NEEDAUTH);
    const uint32_t bit = started_bit(sp->hisauth.proto);
    if (lcp_asked_auth(sp) && bit != 0 && (sp->lcp.protos & bit) == 0) return;
    // A periodic re-challenge of an established link changes no phase.
    if (sp->pp_phase == SPPP_PHASE_NETWORK) return;
    sppp_phase_network(sp);
}

// Hashes the identifier, the secret and the challenge value, in that order. Both roles use it: to
// build this side's Response and to recompute what the peer's Response should hold. The secret's
// length is passed in, so it isn't treated as a NUL-terminated string.
void chap_digest(uint8_t ident, const char* secret, size_t secret_len, const uint8_t* value, size_t value_len,
                 uint8_t out[MD5_DIGEST_LENGTH]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, &ident, 1);
    MD5Update(&ctx, secret, static_cast<uint32_t>(secret_len));
    MD5Update(&ctx, value, static_cast<uint32_t>(value_len));
    MD5Final(out, &ctx);
}

// ---- PAP.

void pap_request(struct sppp* sp, const packet& pk) {
    const uint8_t* p = pk.data();
    const int len = pk.len();
    const bool dbg = sppp_debug(sp);
    if (sp->hisauth.name == nullptr || sp->hisauth.secret == nullptr) {
        kern::printf("%s: pap request without his name and his secret being set\n", ifname(sp));
        return;
    }
    // The fixed part is 6 bytes: the header and two length bytes. For name "bob" and a 6-byte
    // secret, len is 15, p[4] is 3, the secret length sits at p[8] and the secret starts at p+9.
    // The second length byte is read only once the name is known to fit; with len 5 the limit is
    // -1, so even an empty name is rejected.
    const int name_len = p[4];
    const int secret_len = name_len <= len - 6 ? p[5 + name_len] : 0;
    if (name_len > len - 6 || secret_len > len - 6 - name_len) {
        if (dbg) {
            log(LOG_DEBUG, "%s: pap corrupted input <%s id=0x%x len=%d", ifname(sp),
                sppp_auth_type_name(PPP_PAP, pk.code()), pk.ident(), pk.len_field());
            addlog(">\n");
        }
        return;
    }
    const char* name = reinterpret_cast<const char*>(p + 5);
    const uint8_t* secret = p + 6 + name_len;
    if (dbg) {
        log(LOG_DEBUG, "%s: pap input(%s) <%s id=0x%x len=%d name=", ifname(sp),
            sppp_state_name(sp->state[IDX_PAP]), sppp_auth_type_name(PPP_PAP, pk.code()), pk.ident(),
            pk.len_field());
        sppp_print_string(name, static_cast<u_short>(name_len));
        addlog(">\n");
    }
    // The lengths are compared first, so each memcmp stays within both strings and a mere prefix
    // doesn't match.
    const bool match = name_len == sp->hisauth.name_len && secret_len == sp->hisauth.secret_len &&
                       memcmp(name, sp->hisauth.name, static_cast<size_t>(name_len)) == 0 &&
                       memcmp(secret, sp->hisauth.secret, static_cast<size_t>(secret_len)) == 0;
    if (!match) {
        sp->pp_auth_failures++;
        // The Nak is queued before tld, which closes LCP and with it the link the answer has to
        // cross. After the identifier come pairs of length and data, closed by a zero length; the
        // lengths are spelt as size_t throughout.
        const uint8_t mlen = kFailedLen;
        sppp_auth_send(&pap, sp, PAP_NAK, pk.ident(), size_t{1}, &mlen, kFailedLen, kFailed, size_t{0});
        pap.tld(sp);
        return;
    }
    const int state = sp->state[IDX_PAP];
    // A correct request in Opened state is acknowledged again, since the peer repeats it when the
    // first Ack was lost. Only the first one, in Req-Sent, changes the state and runs tlu. In
    // other states a correct request gets no answer.
    if (state == STATE_REQ_SENT || state == STATE_OPENED) {
        const uint8_t mlen = kWelcomeLen;
        sppp_auth_send(&pap, sp, PAP_ACK, pk.ident(), size_t{1}, &mlen, kWelcomeLen, kWelcome, size_t{0});
    }
    if (state == STATE_REQ_SENT) {
        sppp_cp_change_state(&pap, sp, STATE_OPENED);
        pap.tlu(sp);
    }
}

// The message of an Ack or Nak, when its length byte fits the packet.
void pap_message(const packet& pk) {
    const int len = pk.len();
    const int mlen = pk.data()[4];
    if (len > 5 && mlen <= len - 5) {
        addlog(": ");
        sppp_print_string(reinterpret_cast<const char*>(pk.data() + 5), static_cast<u_short>(mlen));
    }
}

// ---- CHAP.

void chap_challenge(struct sppp* sp, const packet& pk) {
    const uint8_t* p = pk.data();
    const int len = pk.len();
    const bool dbg = sppp_debug(sp);
    if (sp->myauth.secret == nullptr || sp->myauth.name == nullptr) {
        sp->pp_auth_failures++;
        kern::printf("%s: chap input without my name and my secret being set\n", ifname(sp));
        return;
    }
    // A packet of the bare header has no value-size byte either.
    const int value_len = len >= 5 ? p[4] : 0;
    // Whatever follows the value is the name. With len 26 and a value size of 16 the name has 5
    // bytes. A value size beyond the packet makes this negative, and so does a bare header: 4 - 5
    // - 0 is -1.
    const int name_len = len - 5 - value_len;
    if (name_len < 0) {
        if (dbg) {
            log(LOG_DEBUG, "%s: chap corrupted challenge <%s id=0x%x len=%d", ifname(sp),
                sppp_auth_type_name(PPP_CHAP, pk.code()), pk.ident(), pk.len_field());
            if (len > 4) sppp_print_bytes(p + 4, static_cast<u_short>(len - 4));
            addlog(">\n");
        }
        return;
    }
    const uint8_t* value = p + 5;
    if (dbg) {
        log(LOG_DEBUG, "%s: chap input <%s id=0x%x len=%d name=", ifname(sp),
            sppp_auth_type_name(PPP_CHAP, pk.code()), pk.ident(), pk.len_field());
        sppp_print_string(reinterpret_cast<const char*>(value + value_len), static_cast<u_short>(name_len));
        addlog(" value-size=%d value=", value_len);
        sppp_print_bytes(value, static_cast<u_short>(value_len));
        addlog(">\n");
    }
    uint8_t digest[MD5_DIGEST_LENGTH];
    // The digest covers the Challenge's identifier, and the Response carries that same identifier,
    // so the authenticator can match the two.
    chap_digest(pk.ident(), sp->myauth.secret, sp->myauth.secret_len, value, static_cast<size_t>(value_len), digest);
    const uint8_t dsize = MD5_DIGEST_LENGTH;
    sppp_auth_send(&chap, sp, CHAP_RESPONSE, pk.ident(), size_t{1}, &dsize, size_t{MD5_DIGEST_LENGTH}, digest,
                   static_cast<size_t>(sp->myauth.name_len), sp->myauth.name, size_t{0});
}

// Common end of a rejected Response: counts the failure, sends the Failure and only then takes the
// link down through tld.
void chap_fail(struct sppp* sp, uint8_t ident) {
    sp->pp_auth_failures++;
    sppp_auth_send(&chap, sp, CHAP_FAILURE, ident, kFailedLen, kFailed, size_t{0});
    chap.tld(sp);
}

// Authenticator role: the checks run from layout to identifier, name, digest size and digest. The
// first two drop the packet silently as malformed or stale; a failure in the last three counts as
// failed authentication and closes the link.
void chap_response(struct sppp* sp, const packet& pk) {
    const uint8_t* p = pk.data();
    const int len = pk.len();
    const bool dbg = sppp_debug(sp);
    if (sp->hisauth.secret == nullptr) {
        kern::printf("%s: chap input without his secret being set\n", ifname(sp));
        return;
    }
    const int value_len = len >= 5 ? p[4] : 0;
    const int name_len = len - 5 - value_len;
    if (name_len < 0) {
        if (dbg) {
            log(LOG_DEBUG, "%s: chap corrupted response <%s id=0x%x len=%d", ifname(sp),
                sppp_auth_type_name(PPP_CHAP, pk.code()), pk.ident(), pk.len_field());
            if (len > 4) sppp_print_bytes(p + 4, static_cast<u_short>(len - 4));
            addlog(">\n");
        }
        return;
    }
    // confid holds the identifier of the latest Challenge. A late answer to an earlier one was
    // computed over a value since overwritten, so it is dropped without counting as a failure.
    if (pk.ident() != sp->confid[IDX_CHAP]) {
        if (dbg)
            log(LOG_DEBUG, "%s: chap dropping response for old ID (got %d, expected %d)\n", ifname(sp), pk.ident(),
                sp->confid[IDX_CHAP]);
        return;
    }
    const uint8_t* value = p + 5;
    const char* name = reinterpret_cast<const char*>(value + value_len);
    // The name is compared only when one is configured; with no peer name set, the secret alone
    // decides.
    if (sp->hisauth.name != nullptr &&
        (name_len != sp->hisauth.name_len || memcmp(name, sp->hisauth.name, static_cast<size_t>(name_len)) != 0)) {
        log(LOG_INFO, "%s: chap response, his name ", ifname(sp));
        sppp_print_string(name, static_cast<u_short>(name_len));
        addlog(" != expected ");
        sppp_print_string(sp->hisauth.name, sp->hisauth.name_len);
        addlog("\n");
        chap_fail(sp, pk.ident());
        return;
    }
    if (dbg) {
        log(LOG_DEBUG, "%s: chap input(%s) <%s id=0x%x len=%d name=", ifname(sp),
            sppp_state_name(sp->state[IDX_CHAP]), sppp_auth_type_name(PPP_CHAP, pk.code()), pk.ident(),
            pk.len_field());
        sppp_print_string(name, static_cast<u_short>(name_len));
        addlog(" value-size=%d value=", value_len);
        sppp_print_bytes(value, static_cast<u_short>(value_len));
        addlog(">\n");
    }
    // This must precede the digest comparison, which reads a full MD5 digest from the value
    // whatever size the packet gave.
    if (value_len != MD5_DIGEST_LENGTH) {
        if (dbg)
            log(LOG_DEBUG, "%s: chap bad hash value length: %d bytes, should be %ld\n", ifname(sp), value_len,
                static_cast<long>(MD5_DIGEST_LENGTH));
        chap_fail(sp, pk.ident());
        return;
    }
    uint8_t digest[MD5_DIGEST_LENGTH];
    // The value comes from myauth.challenge, where sppp_chap_scr stored what it sent, while the
    // secret is the peer's from hisauth.
    chap_digest(pk.ident(), sp->hisauth.secret, sp->hisauth.secret_len, sp->myauth.challenge, AUTHCHALEN, digest);
    if (memcmp(digest, value, MD5_DIGEST_LENGTH) != 0) {
        chap_fail(sp, pk.ident());
        return;
    }
    sp->pp_auth_failures = 0;
    const int state = sp->state[IDX_CHAP];
    if (state == STATE_REQ_SENT || state == STATE_OPENED)
        sppp_auth_send(&chap, sp, CHAP_SUCCESS, pk.ident(), kWelcomeLen, kWelcome, size_t{0});
    // A repeated valid Response in Opened state only gets another Success. The move to Opened,
    // with tlu and its new re-challenge timer, happens once per Challenge answered from Req-Sent.
    if (state == STATE_REQ_SENT) {
        sppp_cp_change_state(&chap, sp, STATE_OPENED);
        chap.tlu(sp);
    }
}

// The text of a Success or Failure: the rest of the packet.
void chap_message(const packet& pk) {
    const int len = pk.len();
    if (len > 4) {
        addlog(": ");
        sppp_print_string(reinterpret_cast<const char*>(pk.data() + 4), static_cast<u_short>(len - 4));
    }
}

}  // namespace

extern "C" {

const char* sppp_auth_type_name(u_short proto, u_char type) {
    // Used only for unknown types and overwritten by the next such call, so the result must be
    // printed before the function is called again.
    static char buf[12];
    if (proto == PPP_PAP) {
        switch (type) {
            case PAP_REQ: return "req";
            case PAP_ACK: return "ack";
            case PAP_NAK: return "nak";
        }
    } else if (proto == PPP_CHAP) {
        switch (type) {
            case CHAP_CHALLENGE: return "challenge";
            case CHAP_RESPONSE: return "response";
            case CHAP_SUCCESS: return "success";
            case CHAP_FAILURE: return "failure";
        }
    }
    (void)kern::snprintf(buf, sizeof buf, "0x%x", type);
    return buf;
}

// ---- PAP.

void sppp_pap_input(struct sppp* sp, struct mbuf* m) {
    // Declared before the packet object, so the copy is freed while the level is still raised, on
    // every return path.
    splnet_scope s;
    const packet pk(m);
    if (pk.data() == nullptr) return;
    const int len = pk.len();
    const bool dbg = sppp_debug(sp);
    // Five bytes are the header plus the length byte that all three PAP packets carry next; the
    // handlers read that byte without another check.
    if (len < 5) {
        if (dbg) log(LOG_DEBUG, "%s: pap invalid packet length: %d bytes\n", ifname(sp), len);
        return;
    }
    switch (pk.code()) {
        case PAP_REQ: pap_request(sp, pk); return;
        case PAP_ACK:
            // The peer has answered, so the pending retransmission of this side's request is no
            // longer wanted.
            callout_stop(&sp->pap_my_to_ch);
            if (dbg) {
                log(LOG_DEBUG, "%s: pap success", ifname(sp));
                pap_message(pk);
                addlog("\n");
            }
            accepted_by_peer(sp);
            return;
        case PAP_NAK:
            callout_stop(&sp->pap_my_to_ch);
            sp->pp_auth_failures++;
            if (dbg) {
                log(LOG_INFO, "%s: pap failure", ifname(sp));
                pap_message(pk);
                addlog("\n");
            } else {
                log(LOG_INFO, "%s: pap failure\n", ifname(sp));
            }
            // The authenticator ends the link.
            return;
    }
    // Only codes outside the three cases get here; they are logged in debug mode and otherwise
    // ignored.
    if (dbg) {
        log(LOG_DEBUG, "%s: pap corrupted input <0x%x id=0x%x len=%d", ifname(sp), pk.code(), pk.ident(),
            pk.len_field());
        sppp_print_bytes(pk.data() + 4, static_cast<u_short>(len - 4));
        addlog(">\n");
    }
}

void sppp_pap_open(struct sppp* sp) {
    if (sp->hisauth.proto == PPP_PAP && lcp_asked_auth(sp)) {
        // Authenticator: the timer now waits for the peer's request.
        sp->rst_counter[IDX_PAP] = sp->lcp.max_configure;
        sppp_cp_change_state(&pap, sp, STATE_REQ_SENT);
    }
    // Independent of the block above: a link may authenticate in both directions, and PAP may be
    // used in either one or both. The peer role sends its request at once and sets its own timer,
    // separate from the authenticator's.
    if (sp->myauth.proto == PPP_PAP) {
        pap.scr(sp);
        callout_reset(&sp->pap_my_to_ch, sp->lcp.timeout, sppp_pap_my_TO, sp);
    }
}

void sppp_pap_close(struct sppp* sp) {
    if (sp->state[IDX_PAP] != STATE_CLOSED) sppp_cp_change_state(&pap, sp, STATE_CLOSED);
}

void sppp_pap_TO(void* cookie) {
    struct sppp* sp = static_cast<struct sppp*>(cookie);
    splnet_scope s;
    if (sppp_debug(sp))
        log(LOG_DEBUG, "%s: pap TO(%s) rst_counter = %d\n", ifname(sp), sppp_state_name(sp->state[IDX_PAP]),
            sp->rst_counter[IDX_PAP]);
    // With max_configure at 10, ten expiries bring the counter to 0 and the eleventh to -1, which
    // gives up on the peer. PAP sends nothing on expiry here, since the request has to come from
    // the other side.
    if (--sp->rst_counter[IDX_PAP] < 0) {
        if (sp->state[IDX_PAP] == STATE_REQ_SENT) {
            pap.tld(sp);
            sppp_cp_change_state(&pap, sp, STATE_CLOSED);
        }
        return;
    }
    if (sp->state[IDX_PAP] == STATE_REQ_SENT) sppp_cp_change_state(&pap, sp, STATE_REQ_SENT);
}

// Retransmits the own request once: the timer is not started again.
void sppp_pap_my_TO(void* cookie) {
    struct sppp* sp = static_cast<struct sppp*>(cookie);
    splnet_scope s;
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: pap peer TO\n", ifname(sp));
    pap.scr(sp);
}

// Runs when the peer has been accepted. The protos bit must be set before the PP_NEEDAUTH test: if
// this side is still waiting for its own acceptance, accepted_by_peer finds the bit later and
// enters the network phase.
void sppp_pap_tlu(struct sppp* sp) {
    sp->rst_counter[IDX_PAP] = sp->lcp.max_configure;
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: %s tlu\n", ifname(sp), pap.name);
    sp->pp_auth_failures = 0;
    sp->lcp.protos |= 1u << IDX_PAP;
    if ((sp->pp_flags & PP_NEEDAUTH) != 0) return;
    sppp_phase_network(sp);
}

// Stops both PAP timers before closing LCP, so neither fires for a link going down. It leaves the
// PAP state alone; the timeout routine sets Closed itself afterwards.
void sppp_pap_tld(struct sppp* sp) {
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: pap tld\n", ifname(sp));
    callout_stop(&sp->ch[IDX_PAP]);
    callout_stop(&sp->pap_my_to_ch);
    sp->lcp.protos &= ~(1u << IDX_PAP);
    lcp.Close(sp);
}

void sppp_pap_scr(struct sppp* sp) {
    if (sp->myauth.name == nullptr || sp->myauth.secret == nullptr) {
        kern::printf("%s: pap starting without my name and secret being set\n", ifname(sp));
        return;
    }
    // Every request, the retransmission included, takes a new identifier. The cast keeps the low 8
    // bits, so 255 is followed by 0.
    sp->confid[IDX_PAP] = static_cast<uint8_t>(++sp->pp_seq[IDX_PAP]);
    const uint8_t nlen = sp->myauth.name_len;
    const uint8_t slen = sp->myauth.secret_len;
    sppp_auth_send(&pap, sp, PAP_REQ, sp->confid[IDX_PAP], size_t{1}, &nlen, static_cast<size_t>(nlen),
                   sp->myauth.name, size_t{1}, &slen, static_cast<size_t>(slen), sp->myauth.secret, size_t{0});
}

// ---- CHAP.

void sppp_chap_input(struct sppp* sp, struct mbuf* m) {
    splnet_scope s;
    const packet pk(m);
    if (pk.data() == nullptr) return;
    const int len = pk.len();
    const bool dbg = sppp_debug(sp);
    // One byte less than PAP requires: a Success or Failure may be a bare header without text. The
    // Challenge and Response handlers therefore check for the value-size byte themselves.
    if (len < 4) {
        if (dbg) log(LOG_DEBUG, "%s: chap invalid packet length: %d bytes\n", ifname(sp), len);
        return;
    }
    switch (pk.code()) {
        case CHAP_CHALLENGE: chap_challenge(sp, pk); return;
        case CHAP_SUCCESS:
            if (dbg) {
                log(LOG_DEBUG, "%s: chap success", ifname(sp));
                chap_message(pk);
                addlog("\n");
            }
            accepted_by_peer(sp);
            return;
        case CHAP_FAILURE:
            // Only counted and logged; the state and the link are left as they are.
            sp->pp_auth_failures++;
            if (dbg) {
                log(LOG_INFO, "%s: chap failure", ifname(sp));
                chap_message(pk);
                addlog("\n");
            } else {
                log(LOG_INFO, "%s: chap failure\n", ifname(sp));
            }
            return;
        case CHAP_RESPONSE: chap_response(sp, pk); return;
    }
    if (dbg) {
        log(LOG_DEBUG, "%s: chap unknown input(%s) <0x%x id=0x%xh len=%d", ifname(sp),
            sppp_state_name(sp->state[IDX_CHAP]), pk.code(), pk.ident(), pk.len_field());
        if (len > 4) sppp_print_bytes(pk.data() + 4, static_cast<u_short>(len - 4));
        addlog(">\n");
    }
}

// Only the authenticator acts on opening: it sends the first Challenge, loads the retry counter
// and waits for a Response in Req-Sent.
void sppp_chap_open(struct sppp* sp) {
    if (sp->hisauth.proto == PPP_CHAP && lcp_asked_auth(sp)) {
        chap.scr(sp);
        sp->rst_counter[IDX_CHAP] = sp->lcp.max_configure;
        sppp_cp_change_state(&chap, sp, STATE_REQ_SENT);
    }
    // As peer there is nothing to do until a Challenge comes.
}

void sppp_chap_close(struct sppp* sp) {
    if (sp->state[IDX_CHAP] != STATE_CLOSED) sppp_cp_change_state(&chap, sp, STATE_CLOSED);
}

void sppp_chap_TO(void* cookie) {
    struct sppp* sp = static_cast<struct sppp*>(cookie);
    splnet_scope s;
    if (sppp_debug(sp))
        log(LOG_DEBUG, "%s: chap TO(%s) rst_counter = %d\n", ifname(sp), sppp_state_name(sp->state[IDX_CHAP]),
            sp->rst_counter[IDX_CHAP]);
    // One timer serves two purposes. In Req-Sent it counts unanswered Challenges and gives up
    // below zero. In Opened it marks the next re-challenge; sppp_chap_tlu reloaded the counter,
    // and the Opened case reloads it again so that the new round has its full number of tries.
    if (--sp->rst_counter[IDX_CHAP] < 0) {
        if (sp->state[IDX_CHAP] == STATE_REQ_SENT) {
            chap.tld(sp);
            sppp_cp_change_state(&chap, sp, STATE_CLOSED);
        }
        return;
    }
    switch (sp->state[IDX_CHAP]) {
        case STATE_REQ_SENT:
            // Unlike PAP, the authenticator speaks first, so each retry sends a new Challenge; a
            // Response to the earlier one then fails the identifier check.
            chap.scr(sp);
            sppp_cp_change_state(&chap, sp, STATE_REQ_SENT);
            break;
        case STATE_OPENED:  // the periodic re-challenge
            sp->rst_counter[IDX_CHAP] = sp->lcp.max_configure;
            chap.scr(sp);
            sppp_cp_change_state(&chap, sp, STATE_REQ_SENT);
            break;
    }
}

void sppp_chap_tlu(struct sppp* sp) {
    sp->rst_counter[IDX_CHAP] = sp->lcp.max_configure;
    int secs = 0;
    if ((sp->hisauth.flags & AUTHFLAG_NORECHALLENGE) == 0) {
        // The random byte spreads the interval: 100 gives 300 + 200 = 500 seconds, and the range
        // is 300 to 810. secs stays 0 when re-challenging is switched off, which the log below
        // relies on.
        secs = CHAP_RECHALLENGE_BASE + 2 * static_cast<int>((cprng_fast32() >> 8) & 0xff);
        // The state stays Opened, so the expiry re-challenges.
        callout_reset(&sp->ch[IDX_CHAP], secs * hz, sppp_chap_TO, sp);
    }
    if (sppp_debug(sp)) {
        log(LOG_DEBUG, "%s: chap %s, ", ifname(sp), sp->pp_phase == SPPP_PHASE_NETWORK ? "reconfirmed" : "tlu");
        if (secs != 0)
            addlog("next re-challenge in %d seconds\n", secs);
        else
            addlog("re-challenging supressed\n");
    }
    sp->pp_auth_failures = 0;
    sp->lcp.protos |= 1u << IDX_CHAP;
    if ((sp->pp_flags & PP_NEEDAUTH) != 0) return;
    // Each answered re-challenge comes through here again. The phase test keeps a link that is
    // already up from entering the network phase a second time.
    if (sp->pp_phase != SPPP_PHASE_NETWORK) sppp_phase_network(sp);
}

void sppp_chap_tld(struct sppp* sp) {
    if (sppp_debug(sp)) log(LOG_DEBUG, "%s: chap tld\n", ifname(sp));
    // This also cancels a pending re-challenge. Clearing the protos bit makes accepted_by_peer
    // wait again for a new acceptance.
    callout_stop(&sp->ch[IDX_CHAP]);
    sp->lcp.protos &= ~(1u << IDX_CHAP);
    lcp.Close(sp);
}

// The local name is required even though this side is the authenticator, because it follows the
// value in the Challenge. The random value stays in myauth.challenge and the identifier in confid
// until the next call; chap_response needs both to check the answer.
void sppp_chap_scr(struct sppp* sp) {
    if (sp->myauth.name == nullptr) {
        kern::printf("%s: chap starting without my name being set\n", ifname(sp));
        return;
    }
    (void)cprng_strong(kern_cprng, sp->myauth.challenge, AUTHCHALEN, 0);
    sp->confid[IDX_CHAP] = static_cast<uint8_t>(++sp->pp_seq[IDX_CHAP]);
    const uint8_t clen = AUTHCHALEN;
    sppp_auth_send(&chap, sp, CHAP_CHALLENGE, sp->confid[IDX_CHAP], size_t{1}, &clen, size_t{AUTHCHALEN},
                   sp->myauth.challenge, static_cast<size_t>(sp->myauth.name_len), sp->myauth.name, size_t{0});
}

}  // extern "C"
