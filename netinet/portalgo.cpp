// Ephemeral port selection (netinet/portalgo.h): six algorithms after
// RFC 6056, each with its own cursors, drawing from the pcb's range,
// skipping reserved ports and accepting the first port that no pcb or
// TIME_WAIT vestige of the table holds and that the caller may bind.
//
// IPv6 pcbs draw from their own ranges, cursors and reserve bitmap; one
// bound to an IPv4-mapped address competes with the IPv4 pcbs.

#include "netinet/portalgo.h"

#include "lib/libkern/libkern.h"

#include "crypto/md5.h"
#include "lib/libkern/libkern.h"
#include "lib/libkern/random.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_var.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

namespace {

using algo_fn = int (*)(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);

// Each algorithm runs the same course: pcb_getports gives the range and a cursor, candidates are
// made one after another, at most as many as the range has ports, and check_suitable_port accepts
// or refuses them. portalgo_randport picks the row of algos from the pcb's own choice or the
// per-family default that the sysctl handlers set. The cursors are static, shared between pcbs and
// moved without a lock here, so callers must be serialised. The two hash algorithms can also
// succeed with port 0, when the foreign end is not yet known.
int algo_qel(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);
int algo_random_start(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);
int algo_random_pick(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);
int algo_hash(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);
int algo_doublehash(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);
int algo_randinc(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred);

// Ties the name seen through sysctl to the function that does the work.
struct algo_row {
    const char* name;
    algo_fn func;
};

// The position in this table is the algorithm number used by portalgo_randport, the sysctl
// handlers and the cursor array, so the rows must keep the order of the PORTALGO_ constants.
constexpr algo_row algos[PORTALGO_NALGOS] = {
    {"qel", algo_qel},
    {"random_start", algo_random_start},
    {"random_pick", algo_random_pick},
    {"hash", algo_hash},
    {"doublehash", algo_doublehash},
    {"randinc", algo_randinc},
};

// The six names, one blank apart.
constexpr size_t kAvailableLen = [] {
    // Each name counts one byte extra, for the blank after it or, for the last, the null. The
    // lengths 3, 12, 11, 4, 10 and 7 make 47, and six more bytes give 53.
    size_t n = 0;
    for (const algo_row& a : algos) n += __builtin_strlen(a.name) + 1;
    return n;
}();
// An array cannot be returned from a function, so the text travels in a struct to be built at
// compile time.
struct available_text {
    char s[kAvailableLen];
};
constexpr available_text available = [] {
    available_text t = {};
    size_t at = 0;
    for (size_t i = 0; i < PORTALGO_NALGOS; i++) {
        // The blank goes before each name but the first, so none trails and the null lands on the
        // last of the counted bytes.
        if (i != 0) t.s[at++] = ' ';
        for (const char* c = algos[i].name; *c != '\0'; c++) t.s[at++] = *c;
    }
    t.s[at] = '\0';
    return t;
}();

// Counters of the doublehash algorithm, which uses these in place of its slot in
// portalgo_next_ephemeral. They are shared by both address families and both socket types.
uint16_t dhtable[8];

// This cast and the next rely on the header standing at the start of both pcb types. The family
// has to be checked first, or fields of the wrong type would be read.
inline struct inpcb* as_inpcb(struct pcb_header* ph) { return reinterpret_cast<struct inpcb*>(ph); }
inline struct in6pcb* as_in6pcb(struct pcb_header* ph) { return reinterpret_cast<struct in6pcb*>(ph); }

// The pcb's range, the table's last port of it and this algorithm's
// cursor.
int pcb_getports(struct pcb_header* ph, uint16_t* lastport, uint16_t* mymin, uint16_t* mymax,
                 uint16_t** cursor, int algo) {
    // kind, family and range are each 0 or 1 and select a block of six cursors. A stream socket on
    // IPv4 in the anonymous range has 0 + 0 + 6, so its qel cursor is slot 6; datagram, IPv6,
    // anonymous and algorithm 5 give 24 + 12 + 6 + 5 = 47, the last slot.
    int kind;
    switch (ph->socket->so_type) {
        case SOCK_STREAM:
            kind = 0;
            break;
        case SOCK_DGRAM:
            kind = 1;
            break;
        default:
            return EPFNOSUPPORT;
    }
    int family, range;
    int lo, hi;
    if (ph->family == AF_INET) {
        family = 0;
        struct inpcb* inp = as_inpcb(ph);
        // A pcb that asked for a low port draws from the privileged range and has separate
        // cursors, so the two ranges do not disturb each other.
        if (inp->flags & PCBF_LOW_PORT) {
            lo = lowportmin;
            hi = lowportmax;
            *lastport = ph->table->last_low_port;
            range = 0;
        } else {
            lo = anonportmin;
            hi = anonportmax;
            *lastport = ph->table->last_port;
            range = 1;
        }
    } else if (ph->family == AF_INET6) {
        family = 1;
        if (as_in6pcb(ph)->flags & IN6PCBF_LOW_PORT) {
            lo = ip6_lowportmin;
            hi = ip6_lowportmax;
            *lastport = ph->table->last_low_port;
            range = 0;
        } else {
            lo = ip6_anonportmin;
            hi = ip6_anonportmax;
            *lastport = ph->table->last_port;
            range = 1;
        }
    } else {
        return EAFNOSUPPORT;
    }
    // The limits are settings that may be stored in either order; swapping them guarantees mymin
    // <= mymax for the arithmetic in the callers.
    if (lo > hi) {
        const int t = lo;
        lo = hi;
        hi = t;
    }
    *mymin = static_cast<uint16_t>(lo);
    *mymax = static_cast<uint16_t>(hi);
    *cursor = &portalgo_next_ephemeral[kind * 24 + family * 12 + range * 6 + algo];
    return 0;
}

// Both ends count: 49152 to 65535 gives 16384, and 600 to 1023 gives 424. The full range 0 to
// 65535 would be 65536, which wraps to 0 in 16 bits, so callers have to cope with a count of 0.
inline uint16_t range_count(uint16_t mymin, uint16_t mymax) { return static_cast<uint16_t>(mymax + 1 - mymin); }

// Free of pcbs and vestiges, not reserved, and the caller may bind it.
bool check_suitable_port6(uint16_t port, struct pcb_header* ph, kauth_cred_t cred) {
    // One bit per port, 32 to a word: port 8080 is word 252, bit 16. This cheap test comes before
    // the table lookup and the authorisation call.
    if (inet6_reserve[port / 32] & (1u << (port % 32))) return false;
    struct in6pcb* p = as_in6pcb(ph);
    struct socket* so = ph->socket;
    // The wildcard flag for the lookup is dropped if the socket allows reuse of addresses or
    // ports, or if it is a listening socket of a connection-oriented protocol.
    int wild = 1;
    if (so->so_options & (SO_REUSEADDR | SO_REUSE_PORT))
        wild = 0;
    else if ((so->so_proto->pr_flags & PR_CONNREQUIRED) != 0 && (so->so_options & SO_ACCEPTCONN) != 0)
        wild = 0;
    // The lookup reports a TIME_WAIT remnant through this struct and not through its return value,
    // so a null result alone does not mean the port is free.
    struct vtw_match vestige = {};
    const struct in6_addr* la = &in6pcb_laddr(p);
    // A mapped address carries its IPv4 address in the last 32 bits, already in network order, and
    // is checked with the IPv4 lookup so that it cannot take a port an IPv4 pcb holds.
    if (IN6_IS_ADDR_V4MAPPED(la)) {
        struct in_addr v4;
        v4.s_addr = la->s6_addr32[3];
        if (in_pcblookup_port(ph->table, v4, htons(port), wild, &vestige) != nullptr || vestige.valid) return false;
    } else if (in6_pcblookup_port(ph->table, la, htons(port), wild, &vestige) != nullptr || vestige.valid) {
        return false;
    }
    // The authorisation call wants the complete address that would be bound, with the port in
    // network order.
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = *la;
    // Low ports are asked for as a separate, privileged request, so the listener can refuse them
    // to ordinary users. A result of 0 means allowed.
    const int req = (p->flags & IN6PCBF_LOW_PORT) ? KAUTH_REQ_NETWORK_BIND_PRIVPORT : KAUTH_REQ_NETWORK_BIND_PORT;
    return kauth_authorize_network(cred, KAUTH_NETWORK_BIND, req, so, &sin6, nullptr) == 0;
}

// Sends IPv6 pcbs to their own check and refuses unknown families. For IPv4 the order is the same:
// reserve bitmap, pcbs and vestiges, then authorisation, but the lookup is always made with the
// wildcard flag set.
bool check_suitable_port(uint16_t port, struct pcb_header* ph, kauth_cred_t cred) {
    if (ph->family == AF_INET6) return check_suitable_port6(port, ph, cred);
    if (ph->family != AF_INET) return false;
    if (inet4_reserve[port / 32] & (1u << (port % 32))) return false;
    struct inpcb* inp = as_inpcb(ph);
    struct vtw_match vestige = {};
    if (in_pcblookup_port(ph->table, inpcb_laddr(inp), htons(port), 1, &vestige) != nullptr || vestige.valid)
        return false;
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, &inpcb_laddr(inp), htons(port));
    const int req = (inp->flags & PCBF_LOW_PORT) ? KAUTH_REQ_NETWORK_BIND_PRIVPORT : KAUTH_REQ_NETWORK_BIND_PORT;
    return kauth_authorize_network(cred, KAUTH_NETWORK_BIND, req, ph->socket, &sin, nullptr) == 0;
}

// A foreign address and port to hash: otherwise the choice waits.
bool iscompletetuple(struct pcb_header* ph) {
    if (ph->family == AF_INET6) {
        struct in6pcb* p = as_in6pcb(ph);
        // Both the port and the address must be known. The result is also kept in defer_port, so
        // the pcb remembers that its local port is still to be chosen, and a later complete call
        // clears the mark.
        const bool complete = p->foreign_port != 0 && !IN6_IS_ADDR_UNSPECIFIED(&in6pcb_faddr(p));
        p->defer_port = complete ? 0 : 1;
        return complete;
    }
    if (ph->family != AF_INET) return false;
    struct inpcb* inp = as_inpcb(ph);
    const bool complete = inp->foreign_port != 0 && inpcb_faddr(inp).s_addr != INADDR_ANY;
    inp->defer_port = complete ? 0 : 1;
    return complete;
}

// A 16-bit hash of the pcb's addresses and foreign port under a fresh
// random key.
uint16_t Fhash(struct pcb_header* ph) {
    // A new key is drawn on each call, so two calls for the same pcb give unrelated values.
    // Callers that need one offset for a whole search must call once and keep it.
    uint8_t key[16];
    (void)cprng_fast(key, sizeof key);
    MD5_CTX ctx;
    MD5Init(&ctx);
    if (ph->family == AF_INET) {
        struct inpcb* inp = as_inpcb(ph);
        MD5Update(&ctx, &inpcb_laddr(inp), 4);
        MD5Update(&ctx, &inpcb_faddr(inp), 4);
        MD5Update(&ctx, &inp->foreign_port, 2);
    } else if (ph->family == AF_INET6) {
        struct in6pcb* p = as_in6pcb(ph);
        MD5Update(&ctx, &in6pcb_laddr(p), 16);
        MD5Update(&ctx, &in6pcb_faddr(p), 16);
        MD5Update(&ctx, &p->foreign_port, 2);
    }
    // The key goes in last, after the fields of the family, whose sizes are 4, 4 and 2 bytes or
    // 16, 16 and 2.
    MD5Update(&ctx, key, sizeof key);
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &ctx);
    // Copying into words avoids an unaligned or aliased read of the digest. The four words and
    // then the two halves are folded together by xor, so all 128 bits affect the 16 that are
    // returned.
    uint32_t w[4];
    memcpy(w, digest, sizeof w);
    const uint32_t x = w[0] ^ w[1] ^ w[2] ^ w[3];
    return static_cast<uint16_t>((x ^ (x >> 16)) & 0xffff);
}

// Walks down the range from where the last search stopped, so a port just handed out comes up
// again only after the others.
int algo_qel(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    uint16_t last, mymin, mymax, *next;
    const int error = pcb_getports(ph, &last, &mymin, &mymax, &next, algo);
    if (error != 0) return error;
    const uint16_t count = range_count(mymin, mymax);
    for (uint32_t i = 0; i < count; i++) {
        // A cursor outside the range, such as the initial 0 or one left behind by a changed range,
        // restarts at mymax. Stepping below mymin has the same effect: after 49152 the cursor is
        // 49151, and the next candidate is 65535.
        const uint16_t cand = (*next >= mymin && *next < mymax) ? *next : mymax;
        *next = static_cast<uint16_t>(cand - 1);
        if (check_suitable_port(cand, ph, cred)) {
            *port = cand;
            return 0;
        }
    }
    // This code passes through portalgo_randport unchanged, whereas EINVAL becomes EADDRINUSE
    // there.
    return EAGAIN;
}

// Draws one random starting point and then walks upwards, wrapping from mymax to mymin, so each
// port of the range is tried once.
int algo_random_start(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    uint16_t last, mymin, mymax, *next;
    const int error = pcb_getports(ph, &last, &mymin, &mymax, &next, algo);
    if (error != 0) return error;
    const uint16_t count = range_count(mymin, mymax);
    // Guards the modulo below against division by zero.
    if (count == 0) return EINVAL;
    *next = static_cast<uint16_t>(mymin + cprng_fast32() % count);
    for (uint32_t i = 0; i < count; i++) {
        if (check_suitable_port(*next, ph, cred)) {
            *port = *next;
            return 0;
        }
        *next = *next == mymax ? mymin : static_cast<uint16_t>(*next + 1);
    }
    return EINVAL;
}

// Makes a fresh random draw for each try, so the same port may come up more than once within a
// search. The cursor merely holds the current candidate.
int algo_random_pick(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    uint16_t last, mymin, mymax, *next;
    const int error = pcb_getports(ph, &last, &mymin, &mymax, &next, algo);
    if (error != 0) return error;
    const uint16_t count = range_count(mymin, mymax);
    for (uint32_t i = 0; i < count; i++) {
        *next = static_cast<uint16_t>(mymin + cprng_fast32() % count);
        if (check_suitable_port(*next, ph, cred)) {
            *port = *next;
            return 0;
        }
    }
    return EINVAL;
}

// Adds a hashed offset to a running counter, so the candidates climb through the range by one from
// a place that depends on the hash.
int algo_hash(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    uint16_t last, mymin, mymax, *next;
    int error = pcb_getports(ph, &last, &mymin, &mymax, &next, algo);
    if (error != 0) return error;
    // Port 0 with a success result means "not chosen yet"; iscompletetuple has set defer_port so
    // the choice can be made once the foreign end is known.
    if (!iscompletetuple(ph)) {
        *port = 0;
        return 0;
    }
    // Plain int keeps n + offset from wrapping at 16 bits before the modulo. With mymin 49152,
    // count 16384, counter 5 and offset 40000, 40005 % 16384 is 7237 and the candidate is 56389.
    const int count = range_count(mymin, mymax);
    const int offset = Fhash(ph);
    for (int i = 0; i < count; i++) {
        const int n = *next;
        const auto cand = static_cast<uint16_t>(mymin + (n + offset) % count);
        *next = static_cast<uint16_t>(n + 1);
        if (check_suitable_port(cand, ph, cred)) {
            *port = cand;
            return 0;
        }
    }
    return EINVAL;
}

// Works like algo_hash, but takes its counter from one of the eight in dhtable, so searches that
// land on different counters do not advance each other.
int algo_doublehash(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    uint16_t last, mymin, mymax, *next;
    const int error = pcb_getports(ph, &last, &mymin, &mymax, &next, algo);
    if (error != 0) return error;
    if (!iscompletetuple(ph)) {
        *port = 0;
        return 0;
    }
    // A zero in the first counter stands for a table that is not filled yet; all eight then get
    // random starting values.
    if (dhtable[0] == 0)
        for (uint16_t& c : dhtable) c = static_cast<uint16_t>(libkern::random() & 0xffff);
    const int count = range_count(mymin, mymax);
    const int offset = Fhash(ph);
    // The mask keeps the index within the eight entries. This is a second hash under its own key,
    // so the index does not follow from the offset.
    const unsigned idx = Fhash(ph) & 7u;
    for (int i = 0; i < count; i++) {
        const int n = dhtable[idx];
        const auto cand = static_cast<uint16_t>(mymin + (n + offset) % count);
        // Stored before the check, so a refused candidate also moves the counter on and the next
        // try differs.
        dhtable[idx] = static_cast<uint16_t>(n + 1);
        if (check_suitable_port(cand, ph, cred)) {
            *port = cand;
            return 0;
        }
    }
    return EINVAL;
}

// Moves the cursor forward by a random step of 1 to 500, so successive ports climb without being
// predictable by adding one.
int algo_randinc(int algo, uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    uint16_t last, mymin, mymax, *next;
    const int error = pcb_getports(ph, &last, &mymin, &mymax, &next, algo);
    if (error != 0) return error;
    const uint16_t count = range_count(mymin, mymax);
    if (count == 0) return EINVAL;
    // Zero is the value of a cursor that has not been used, and it is replaced by a random start.
    if (*next == 0) *next = static_cast<uint16_t>(cprng_fast32());
    for (uint32_t i = 0; i < count; i++) {
        *next = static_cast<uint16_t>(*next + 1 + cprng_fast32() % 500);
        // The cursor runs over all 16 bits and is reduced to the range only here. A cursor of 1000
        // with a step of 250 becomes 1250, which gives port 50402 in a range starting at 49152.
        const auto cand = static_cast<uint16_t>(mymin + *next % count);
        if (check_suitable_port(cand, ph, cred)) {
            *port = cand;
            return 0;
        }
    }
    return EINVAL;
}

// Reads or sets an algorithm by name. The lookup works on a local buffer, and the setting changes
// only once the new name has matched a row, so an unknown name returns EINVAL and leaves it alone.
int selected_handler(SYSCTLFN_ARGS, int* selected) {
    char newalgo[16] = {};
    // An index outside the table, as PORTALGO_DEFAULT may be, is shown as row 0 and not used to
    // index the array.
    const int cur = (*selected >= 0 && *selected < PORTALGO_NALGOS) ? *selected : 0;
    strlcpy(newalgo, algos[cur].name, sizeof newalgo);
    // The copy lets data pointer and size be redirected for this request without altering the
    // shared node.
    struct sysctlnode node = *rnode;
    node.sysctl_data = newalgo;
    node.sysctl_size = sizeof newalgo;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A null newp marks a plain read, which is complete at this point.
    if (error != 0 || newp == nullptr) return error;
    if (strncmp(newalgo, algos[cur].name, sizeof newalgo) == 0) return 0;
    int result = EINVAL;
    // The lock keeps the selection from changing under network code that runs with softnet_lock
    // held.
    mutex_enter(softnet_lock);
    for (int i = 0; i < PORTALGO_NALGOS; i++) {
        if (strncmp(newalgo, algos[i].name, sizeof newalgo) == 0) {
            *selected = i;
            result = 0;
            break;
        }
    }
    mutex_exit(softnet_lock);
    return result;
}

// Points a copy of the node at the bitmap itself, so a write goes straight into the words that the
// port checks read.
int reserve_handler(SYSCTLFN_ARGS, uint32_t* bitmap) {
    struct sysctlnode node = *rnode;
    node.sysctl_data = bitmap;
    node.sysctl_size = PORTALGO_RESERVE_WORDS * sizeof(uint32_t);
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

}  // namespace

extern "C" {

// Defaults for pcbs that have not chosen an algorithm of their own, one for each family.
int inet4_portalgo = PORTALGO_QEL;
int inet6_portalgo = PORTALGO_QEL;
uint32_t inet4_reserve[PORTALGO_RESERVE_WORDS];
uint32_t inet6_reserve[PORTALGO_RESERVE_WORDS];
// One cursor per socket type, family, range and algorithm, 48 in all with six algorithms.
// pcb_getports computes the slot, and its factors 24, 12 and 6 have to change if an algorithm is
// added.
uint16_t portalgo_next_ephemeral[2 * 2 * 2 * PORTALGO_NALGOS];

// Entry point: settles which algorithm applies, runs it and stores the port only on success, so
// *port is untouched after an error. The port is in host order, and 0 means the choice was put
// off.
int portalgo_randport(uint16_t* port, struct pcb_header* ph, kauth_cred_t cred) {
    int algo = ph->port_algo;
    if (algo == PORTALGO_DEFAULT) {
        if (ph->family == AF_INET)
            algo = inet4_portalgo;
        else if (ph->family == AF_INET6)
            algo = inet6_portalgo;
        else
            return EINVAL;
        // The family setting may itself be "default", which would otherwise fail the range check
        // below.
        if (algo == PORTALGO_DEFAULT) algo = PORTALGO_QEL;
    }
    // A pcb's or family's index is used to reach a function pointer, so anything outside the table
    // has to stop here.
    if (algo < 0 || algo >= PORTALGO_NALGOS) return EINVAL;
    uint16_t lport = 0;
    const int error = algos[algo].func(algo, &lport, ph, cred);
    if (error == 0) {
        *port = lport;
        return 0;
    }
    // Every candidate is taken, reserved or refused: no port, rather than
    // one that may be any of those.
    if (error == EINVAL) return EADDRINUSE;
    return error;
}

// Sets the algorithm for one pcb. PORTALGO_DEFAULT is accepted besides the table's indices and
// returns the pcb to the family setting.
int portalgo_algo_index_select(struct pcb_header* ph, int index) {
    if ((index < 0 || index >= PORTALGO_NALGOS) && index != PORTALGO_DEFAULT) return EINVAL;
    ph->port_algo = index;
    return 0;
}

int sysctl_portalgo_available(SYSCTLFN_ARGS) {
    struct sysctlnode node = *rnode;
    // The cast only satisfies the type of the field; portalgo_sysctl_setup creates the node
    // read-only, so the constant text is not written through it.
    node.sysctl_data = const_cast<char*>(available.s);
    node.sysctl_size = sizeof available.s;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

int sysctl_portalgo_selected4(SYSCTLFN_ARGS) { return selected_handler(SYSCTLFN_CALL(rnode), &inet4_portalgo); }
int sysctl_portalgo_selected6(SYSCTLFN_ARGS) { return selected_handler(SYSCTLFN_CALL(rnode), &inet6_portalgo); }
int sysctl_portalgo_reserve4(SYSCTLFN_ARGS) { return reserve_handler(SYSCTLFN_CALL(rnode), inet4_reserve); }
int sysctl_portalgo_reserve6(SYSCTLFN_ARGS) { return reserve_handler(SYSCTLFN_CALL(rnode), inet6_reserve); }

// Creates a parent node under ip and three leaves below it. It stops at the first error, and nodes
// made up to then are not removed here. Any family other than AF_INET6 gets the IPv4 handlers.
int portalgo_sysctl_setup(struct sysctllog** log, const struct sysctlnode* ip, int family) {
    const bool v6 = family == AF_INET6;
    const struct sysctlnode* node = nullptr;
    int error = sysctl_createv(log, 0, &ip, &node, SYSCTL_F_PERMANENT, CTLTYPE_NODE, "anonportalgo",
                               v6 ? "Anonymous port algorithm selection (RFC 6056)"
                                  : "Anonymous Port Algorithm Selection (RFC 6056)",
                               nullptr, 0, nullptr, 0, CTL_CREATE, CTL_EOL);
    if (error != 0) return error;
    error = sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, CTLTYPE_STRING,
                           "available", "available algorithms", sysctl_portalgo_available, 0, nullptr,
                           sizeof available.s, CTL_CREATE, CTL_EOL);
    if (error != 0) return error;
    // The size 16 matches the buffer in selected_handler; the longest name, random_start, needs 13
    // bytes with its null.
    error = sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, CTLTYPE_STRING,
                           "selected", "selected algorithm",
                           v6 ? sysctl_portalgo_selected6 : sysctl_portalgo_selected4, 0, nullptr, 16,
                           CTL_CREATE, CTL_EOL);
    if (error != 0) return error;
    return sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, CTLTYPE_STRUCT,
                          "reserve", "bitmap of reserved ports",
                          v6 ? sysctl_portalgo_reserve6 : sysctl_portalgo_reserve4, 0, nullptr,
                          PORTALGO_RESERVE_WORDS * sizeof(uint32_t), CTL_CREATE, CTL_EOL);
}

}  // extern "C"
