// The bridge's address table: which member each Ethernet address lives
// behind, in 1024 hash chains kept in descending address order so that a
// miss stops early, and a newest-first list for aging, trimming and
// listing.  Everything here runs under the bridge's sc_rtlist_lock.

#include "net/if_bridgevar.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/time.h"


extern "C" {
// Seconds between timer runs, read again at each re-arming. An expired entry can therefore stay in
// the table for up to about 300 s more.
int bridge_rtable_prune_period = 300;
}

namespace {

using chain = ilist<&bridge_rtnode::brt_hash>;
using entries = ilist<&bridge_rtnode::brt_list>;

// Looks at the two type bits only, so other flag bits do not matter: 0x4 & 0x3 is 0, still
// dynamic.
inline bool is_dynamic(const struct bridge_rtnode* brt) {
    return (brt->brt_flags & BRIDGE_ADDR_TYPE_MASK) == BRIDGE_ADDR_DYNAMIC;
}

// Each entry sits on two lists and is counted once; all three must change together under the lock,
// which the caller holds. The entry is gone afterwards, so loops read its successor first.
void unlink_and_free(struct bridge_state* sc, struct bridge_rtnode* brt) NO_THREAD_SAFETY_ANALYSIS {
    chain::remove(brt);
    entries::remove(brt);
    sc->sc_brtcnt--;
    pool_put(&bridge_rtnode_pool, brt);
}

// Expects the lock to be held, which lets the timer and the trim call it within their own locked
// sections.
void rtage_locked(struct bridge_state* sc) {
    struct bridge_rtnode* next;
    for (struct bridge_rtnode* brt = sc->sc_rtlist.lh_first; brt != nullptr; brt = next) {
        next = brt->brt_list.le_next;
        // The type test is what spares static entries: their expiry is 0 and would always count as
        // past. A dynamic entry made at uptime 1000 with a 1200 s time-out goes in the first pass
        // at 2200 or later.
        if (is_dynamic(brt) && brt->brt_expire <= static_cast<uint64_t>(time_uptime))
            unlink_and_free(sc, brt);
    }
}

// Puts brt in its chain before the first entry that compares smaller.
int rtnode_insert(struct bridge_state* sc, struct bridge_rtnode* brt) {
    chain bucket(sc->sc_rthash[bridge_rthash(sc, brt->brt_addr)]);
    // Ends up as the neighbour to insert after, as brt itself once it is linked, or null for an
    // empty chain. With 30, 20, 10 in the chain, 15 goes before 10 inside the loop, while 5 runs
    // off the end and goes after 10.
    struct bridge_rtnode* last = nullptr;
    for (struct bridge_rtnode* lbrt : bucket) {
        const int dir = libkern::memcmp(brt->brt_addr, lbrt->brt_addr, ETHER_ADDR_LEN);
        if (dir == 0) return EEXIST;
        if (dir > 0) {
            chain::insert_before(lbrt, brt);
            last = brt;
            break;
        }
        last = lbrt;
    }
    if (last == nullptr)
        bucket.insert_head(brt);
    else if (last != brt)
        chain::insert_after(last, brt);
    // Always at the head, which is what makes this list newest first for bridge_rttrim and the
    // listing command.
    entries(sc->sc_rtlist).insert_head(brt);
    sc->sc_brtcnt++;
    return 0;
}

}  // namespace

extern "C" {

// Mixes the six address bytes with the bridge's key; the unsigned arithmetic wraps by design. The
// key must not change while entries exist, or lookups would search the wrong chains.
uint32_t bridge_rthash(const struct bridge_state* sc, const uint8_t* addr) {
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = sc->sc_rthash_key;
    b += static_cast<uint32_t>(addr[5]) << 8 | addr[4];
    a += static_cast<uint32_t>(addr[3]) << 24 | static_cast<uint32_t>(addr[2]) << 16 |
         static_cast<uint32_t>(addr[1]) << 8 | addr[0];
    a -= b, a -= c, a ^= c >> 13;
    b -= c, b -= a, b ^= a << 8;
    c -= a, c -= b, c ^= b >> 13;
    a -= b, a -= c, a ^= c >> 12;
    b -= c, b -= a, b ^= a << 16;
    c -= a, c -= b, c ^= b >> 5;
    a -= b, a -= c, a ^= c >> 3;
    b -= c, b -= a, b ^= a << 10;
    c -= a, c -= b, c ^= b >> 15;
    // Keeps the low ten bits, giving a chain index from 0 to 1023.
    return c & BRIDGE_RTHASH_MASK;
}

struct bridge_rtnode* bridge_rtnode_lookup(struct bridge_state* sc, const uint8_t* addr) {
    for (struct bridge_rtnode* brt = sc->sc_rthash[bridge_rthash(sc, addr)].lh_first; brt != nullptr;
         brt = brt->brt_hash.le_next) {
        const int dir = libkern::memcmp(addr, brt->brt_addr, ETHER_ADDR_LEN);
        if (dir == 0) return brt;
        // The chain descends, so all that follows is smaller still: looking for 25 in 30, 20, 10
        // stops at 20. An entry inserted out of order could be missed here.
        if (dir > 0) return nullptr;
    }
    return nullptr;
}

void bridge_rtnode_destroy(struct bridge_state* sc, struct bridge_rtnode* brt) { unlink_and_free(sc, brt); }

// Adds an address or moves a known one to dst_if. With setflags zero a known entry keeps its flags
// and expiry. Takes the lock itself, so the caller must not hold it.
int bridge_rtupdate(struct bridge_state* sc, const uint8_t* dst, struct ifnet* dst_if, int setflags,
                    uint8_t flags) {
    mutex_enter(sc->sc_rtlist_lock);
    struct bridge_rtnode* brt = bridge_rtnode_lookup(sc, dst);
    if (brt == nullptr) {
        // The limit stops new addresses only; known ones are still updated in a full table. With a
        // limit of 0 nothing can be added.
        if (sc->sc_brtcnt >= sc->sc_brtmax) {
            mutex_exit(sc->sc_rtlist_lock);
            return ENOSPC;
        }
        brt = static_cast<struct bridge_rtnode*>(pool_get(&bridge_rtnode_pool, PR_NONBLOCK));
        if (brt == nullptr) {
            mutex_exit(sc->sc_rtlist_lock);
            return ENOMEM;
        }
        // Pool memory is not cleared, so the links and padding are zeroed before the fields are
        // filled in.
        libkern::memset(brt, 0, sizeof(*brt));
        brt->brt_expire = static_cast<uint64_t>(time_uptime) + sc->sc_brttimeout;
        brt->brt_flags = BRIDGE_ADDR_DYNAMIC;
        libkern::memcpy(brt->brt_addr, dst, ETHER_ADDR_LEN);
        // On failure the entry was linked nowhere and not counted, so it goes straight back to the
        // pool rather than through unlink_and_free.
        if (rtnode_insert(sc, brt) != 0) {
            pool_put(&bridge_rtnode_pool, brt);
            mutex_exit(sc->sc_rtlist_lock);
            return EEXIST;
        }
    }
    brt->brt_ifp = dst_if;
    if (setflags != 0) {
        brt->brt_flags = flags;
        brt->brt_expire =
            (flags & BRIDGE_ADDR_STATIC) != 0 ? 0 : static_cast<uint64_t>(time_uptime) + sc->sc_brttimeout;
    }
    mutex_exit(sc->sc_rtlist_lock);
    return 0;
}

void bridge_rtage(struct bridge_state* sc) {
    mutex_enter(sc->sc_rtlist_lock);
    rtage_locked(sc);
    mutex_exit(sc->sc_rtlist_lock);
}

void bridge_rtflush(struct bridge_state* sc, int full) {
    mutex_enter(sc->sc_rtlist_lock);
    struct bridge_rtnode* next;
    for (struct bridge_rtnode* brt = sc->sc_rtlist.lh_first; brt != nullptr; brt = next) {
        next = brt->brt_list.le_next;
        // A non-zero full removes static entries as well.
        if (full != 0 || is_dynamic(brt)) unlink_and_free(sc, brt);
    }
    mutex_exit(sc->sc_rtlist_lock);
}

void bridge_timer(void* arg) {
    auto* sc = static_cast<struct bridge_state*>(arg);
    mutex_enter(sc->sc_rtlist_lock);
    rtage_locked(sc);
    // The timer keeps itself going only while the bridge runs; once IFF_RUNNING is clear, the next
    // run ages the table and does not re-arm.
    if ((sc->sc_if.if_flags & IFF_RUNNING) != 0)
        callout_reset(&sc->sc_brcallout, bridge_rtable_prune_period * hz, bridge_timer, sc);
    mutex_exit(sc->sc_rtlist_lock);
}

}  // extern "C"

// For the commands: the limit lowered (newest dynamic entries go first,
// after an aging pass), and every entry behind one interface.
void bridge_rttrim(struct bridge_state* sc) {
    mutex_enter(sc->sc_rtlist_lock);
    if (sc->sc_brtcnt > sc->sc_brtmax) rtage_locked(sc);
    struct bridge_rtnode* next;
    // Stops as soon as the count meets the limit. With a limit of 10 and 14 entries, 2 of them
    // expired, aging leaves 12 and the two newest dynamic ones go. Static entries are passed over,
    // so the count can stay above the limit.
    for (struct bridge_rtnode* brt = sc->sc_rtlist.lh_first; brt != nullptr && sc->sc_brtcnt > sc->sc_brtmax;
         brt = next) {
        next = brt->brt_list.le_next;
        if (is_dynamic(brt)) unlink_and_free(sc, brt);
    }
    mutex_exit(sc->sc_rtlist_lock);
}

void bridge_rtdelete_if(struct bridge_state* sc, struct ifnet* ifp) {
    mutex_enter(sc->sc_rtlist_lock);
    struct bridge_rtnode* next;
    for (struct bridge_rtnode* brt = sc->sc_rtlist.lh_first; brt != nullptr; brt = next) {
        next = brt->brt_list.le_next;
        // Matches by interface alone, whatever the entry's type, so no pointer to a departing
        // member remains in the table.
        if (brt->brt_ifp == ifp) unlink_and_free(sc, brt);
    }
    mutex_exit(sc->sc_rtlist_lock);
}
