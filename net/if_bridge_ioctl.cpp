// The bridge interface's ioctl hook: the generic interface requests and the
// driver-specific requests carrying one of the bridge commands, the member
// bookkeeping they share with member detach, and the forwarding queue's
// sysctl handlers.

#include "net/if_bridgevar.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/sockio.h"
#include "sys/systm.h"
#include "sys/time.h"


namespace {

using members = ilist<&bridge_member::bif_next>;

// These tell drvspec what to do around a handler: read the argument from the user first, write it
// back afterwards, or demand authorisation. kCopyOut also fixes the request form: a command with
// it is accepted only as SIOCGDRVSPEC, one without it only as SIOCSDRVSPEC.
constexpr uint8_t kCopyIn = 0x1;
constexpr uint8_t kCopyOut = 0x2;
constexpr uint8_t kPriv = 0x4;

// The handler gets a zero-filled kernel buffer, not the user's pointer; bc_argsize is the exact
// length the user must state. The list commands carry a second user pointer inside that buffer and
// copy to it themselves.
struct bridge_control {
    int (*bc_func)(struct bridge_state* sc, void* arg);
    uint32_t bc_argsize;
    uint8_t bc_flags;
};

inline bool running(const struct bridge_state* sc) { return (sc->sc_if.if_flags & IFF_RUNNING) != 0; }

// Called after a change to a setting or to the members. On a bridge that is not running the new
// value is only stored.
inline void restart_stp(struct bridge_state* sc) {
    if (running(sc)) bstp_initialization(sc);
}

// Names in request records are user bytes: whatever was sent, the name
// ends within the field.
inline const char* req_name(char (&name)[IFNAMSIZ]) {
    // Changes the request itself: a name filling all 16 bytes is cut to 15 characters, and the
    // string functions then stop inside the field.
    name[IFNAMSIZ - 1] = '\0';
    return name;
}

// Leaves the name alone: a single query already holds it, and the list command writes it
// separately.
void fill_member_req(const struct bridge_member* bif, struct bridge_member_req* req) {
    req->ifbr_ifsflags = bif->bif_flags;
    req->ifbr_state = bif->bif_state;
    req->ifbr_priority = bif->bif_priority;
    // The narrowing loses nothing for the costs stored in this file: 55 on add, or the single byte
    // taken by bridge_ioctl_sifcost.
    req->ifbr_path_cost = static_cast<uint8_t>(bif->bif_path_cost);
    req->ifbr_portno = static_cast<uint8_t>(bif->bif_ifp->if_index);
}

}  // namespace

// Every refusal comes before the interface is touched, and a failure after the allocation frees
// the record, so an error leaves no half-made member. Must run at the network level, as the member
// list has no lock of its own.
extern "C" int bridge_ioctl_add(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_member_req*>(arg);
    struct ifnet* ifs = ifunit(req_name(req->ifbr_ifsname));
    if (ifs == nullptr) return ENOENT;
    // Members must share the bridge's MTU: with the bridge at 1500, an interface set to 9000 is
    // refused.
    if (ifs->if_mtu != sc->sc_if.if_mtu) return EINVAL;
    // Two errors tell the cases apart: EEXIST for a member of this bridge, EBUSY for a member of
    // another. An interface has one if_bridge pointer, so it can belong to one bridge at a time.
    if (ifs->if_bridge == sc) return EEXIST;
    if (ifs->if_bridge != nullptr) return EBUSY;
    // bridge_delete_member puts back ether_input without having saved the old hook, so only an
    // interface that uses it now may join.
    if (ifs->if_input != ether_input) return EINVAL;
    // Filled whole, so no field of the spanning tree starts as garbage.
    auto* bif = static_cast<struct bridge_member*>(kmem_intr_zalloc(sizeof(struct bridge_member), KM_NONBLOCK));
    if (bif == nullptr) return ENOMEM;
    if (ifs->if_type != IFT_ETHER) {
        kmem_intr_free(bif, sizeof(*bif));
        return EINVAL;
    }
    // The interface must also receive frames addressed to stations behind other members.
    // bridge_ioctl_del gives this request back, so the two calls have to stay paired.
    if (const int error = ifpromisc(ifs, 1); error != 0) {
        kmem_intr_free(bif, sizeof(*bif));
        return error;
    }
    bif->bif_ifp = ifs;
    // The default sets learning and discovery (0x1 | 0x2 = 0x3) but not the spanning tree, which
    // has to be asked for through bridge_ioctl_sifflags.
    bif->bif_flags = BRIDGE_MEMBER_DEFAULT;
    bif->bif_priority = BRIDGE_MEMBER_PRIORITY;
    bif->bif_path_cost = BRIDGE_MEMBER_COST;
    // Both back pointers are set before if_input is switched below, so that bridge_input finds the
    // member complete from its first frame.
    ifs->if_bridge = sc;
    ifs->if_bridgeif = bif;
    members(sc->sc_iflist).insert_head(bif);
    ifs->if_input = bridge_input;
    if (running(sc))
        bstp_initialization(sc);
    else
        bstp_stop(sc);
    return 0;
}

extern "C" int bridge_ioctl_del(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_member_req*>(arg);
    struct bridge_member* bif = bridge_lookup_member(sc, req_name(req->ifbr_ifsname));
    if (bif == nullptr) return ENOENT;
    // Kept aside because bridge_delete_member frees bif, while the interface is still needed for
    // the steps after it.
    struct ifnet* ifs = bif->bif_ifp;
    bridge_delete_member(sc, bif);
    if (ifs->if_type == IFT_ETHER) (void)ifpromisc(ifs, 0);
    // Address entries point straight at the interface, so those behind it go too, static ones
    // included; otherwise brt_ifp would outlive the membership.
    bridge_rtdelete_if(sc, ifs);
    restart_stp(sc);
    return 0;
}

namespace {

int bridge_ioctl_gifflags(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_member_req*>(arg);
    struct bridge_member* bif = bridge_lookup_member(sc, req_name(req->ifbr_ifsname));
    if (bif == nullptr) return ENOENT;
    fill_member_req(bif, req);
    return 0;
}

int bridge_ioctl_sifflags(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_member_req*>(arg);
    struct bridge_member* bif = bridge_lookup_member(sc, req_name(req->ifbr_ifsname));
    if (bif == nullptr) return ENOENT;
    // Refused before anything is stored, so the old flags survive the error.
    if ((req->ifbr_ifsflags & BRIDGE_MEMBER_STP) != 0 && bif->bif_ifp->if_type != IFT_ETHER) return EINVAL;
    // Replaces the whole flag word rather than adding to it: sending only BRIDGE_MEMBER_STP turns
    // learning and discovery off. To change one flag, read the word first and send it back
    // altered.
    bif->bif_flags = req->ifbr_ifsflags;
    restart_stp(sc);
    return 0;
}

int bridge_ioctl_scache(struct bridge_state* sc, void* arg) {
    sc->sc_brtmax = static_cast<union bridge_setting*>(arg)->ifbs_u32;
    // A lower limit takes effect at once instead of waiting for entries to age; raising it removes
    // nothing.
    bridge_rttrim(sc);
    return 0;
}

int bridge_ioctl_gcache(struct bridge_state* sc, void* arg) {
    static_cast<union bridge_setting*>(arg)->ifbs_u32 = sc->sc_brtmax;
    return 0;
}

// Works in two calls: one with a zero or short length learns the size needed, the next fetches the
// records. The list is walked twice, which gives the same count only because the caller holds the
// network level and nothing between the walks sleeps.
int bridge_ioctl_gifs(struct bridge_state* sc, void* arg) {
    auto* bml = static_cast<struct bridge_member_list*>(arg);
    uint32_t count = 0;
    for (struct bridge_member* bif = sc->sc_iflist.lh_first; bif != nullptr; bif = bif->bif_next.le_next) count++;
    // Each record takes 24 bytes, so three members need 72. A user offering 48 gets 72 back,
    // success and no records, and must compare the lengths to notice.
    const uint32_t needed = count * sizeof(struct bridge_member_req);
    if (bml->ifbml_len == 0 || bml->ifbml_len < needed) {
        bml->ifbml_len = needed;
        return 0;
    }
    if (count == 0) {
        bml->ifbml_len = 0;
        return 0;
    }
    // Collected first: a copy-out may sleep, and the member list may change
    // meanwhile.
    auto* recs = static_cast<struct bridge_member_req*>(kmem_intr_zalloc(needed, KM_NONBLOCK));
    if (recs == nullptr) return ENOMEM;
    struct bridge_member_req* r = recs;
    for (struct bridge_member* bif = sc->sc_iflist.lh_first; bif != nullptr; bif = bif->bif_next.le_next, r++) {
        libkern::strlcpy(r->ifbr_ifsname, bif->bif_ifp->if_xname, sizeof(r->ifbr_ifsname));
        fill_member_req(bif, r);
    }
    int error = 0;
    uint32_t done = 0;
    auto* ubuf = static_cast<uint8_t*>(bml->ifbml_buf);
    for (uint32_t i = 0; i < count; i++) {
        error = copyout(&recs[i], ubuf + done, sizeof(recs[i]));
        if (error != 0) break;
        done += sizeof(recs[i]);
    }
    kmem_intr_free(recs, needed);
    // On success this equals needed, even if the user's buffer was larger. After a failed copyout
    // drvspec does not write the argument back, so the user sees only the error.
    bml->ifbml_len = done;
    return error;
}

// Unlike the member list, this never reports the size needed: a short buffer is filled with as
// many whole records as fit, newest entries first. A user who gets a full buffer back should retry
// with a larger one.
int bridge_ioctl_rts(struct bridge_state* sc, void* arg) {
    auto* bal = static_cast<struct bridge_addr_list*>(arg);
    if (bal->ifbal_len == 0) return 0;
    // Rounds down to whole records of 28 bytes: a 100-byte buffer has room for 3, and 84 is
    // returned if the table holds that many.
    uint32_t room = bal->ifbal_len / sizeof(struct bridge_addr_req);
    // Bounds the allocation by the table, not by a length the user chose.
    if (room > sc->sc_brtcnt) room = sc->sc_brtcnt;
    if (room == 0) {
        bal->ifbal_len = 0;
        return 0;
    }
    const size_t bytes = room * sizeof(struct bridge_addr_req);
    auto* recs = static_cast<struct bridge_addr_req*>(kmem_intr_zalloc(bytes, KM_NONBLOCK));
    if (recs == nullptr) return ENOMEM;
    // The table lock is a spin lock: copy out only after it is released.
    uint32_t n = 0;
    mutex_enter(sc->sc_rtlist_lock);
    // The count was read without the lock, so the table may have grown or shrunk since. The test
    // on n keeps the walk inside recs, and n, not room, says how many records were filled.
    for (struct bridge_rtnode* brt = sc->sc_rtlist.lh_first; brt != nullptr && n < room;
         brt = brt->brt_list.le_next, n++) {
        struct bridge_addr_req* r = &recs[n];
        libkern::strlcpy(r->ifba_ifsname, brt->brt_ifp->if_xname, sizeof(r->ifba_ifsname));
        // A static entry does not expire; its field stays 0 from the zeroed allocation. For others
        // the user gets the seconds left, not a point in time: expiry 2200 at uptime 2000 reads as
        // 200.
        if ((brt->brt_flags & BRIDGE_ADDR_STATIC) == 0)
            r->ifba_expire = static_cast<uint32_t>(brt->brt_expire - static_cast<uint64_t>(time_uptime));
        r->ifba_flags = brt->brt_flags;
        libkern::memcpy(r->ifba_dst, brt->brt_addr, ETHER_ADDR_LEN);
    }
    mutex_exit(sc->sc_rtlist_lock);
    int error = 0;
    uint32_t done = 0;
    auto* ubuf = static_cast<uint8_t*>(bal->ifbal_buf);
    for (uint32_t i = 0; i < n; i++) {
        error = copyout(&recs[i], ubuf + done, sizeof(recs[i]));
        if (error != 0) break;
        done += sizeof(recs[i]);
    }
    kmem_intr_free(recs, bytes);
    bal->ifbal_len = done;
    return error;
}

int bridge_ioctl_saddr(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_addr_req*>(arg);
    struct bridge_member* bif = bridge_lookup_member(sc, req_name(req->ifba_ifsname));
    if (bif == nullptr) return ENOENT;
    // Passing 1 for setflags makes the given flags replace those of an entry already learned, and
    // restarts or clears its expiry. A new address can still fail with ENOSPC when the table is
    // full.
    return bridge_rtupdate(sc, req->ifba_dst, bif->bif_ifp, 1, req->ifba_flags);
}

int bridge_ioctl_sto(struct bridge_state* sc, void* arg) {
    // Applies to expiry times computed from now on; entries already in the table keep theirs.
    sc->sc_brttimeout = static_cast<union bridge_setting*>(arg)->ifbs_u32;
    return 0;
}

int bridge_ioctl_gto(struct bridge_state* sc, void* arg) {
    static_cast<union bridge_setting*>(arg)->ifbs_u32 = sc->sc_brttimeout;
    return 0;
}

int bridge_ioctl_daddr(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_addr_req*>(arg);
    // Lookup and removal share one hold of the lock, so that the timer cannot free the entry
    // between them.
    mutex_enter(sc->sc_rtlist_lock);
    struct bridge_rtnode* brt = bridge_rtnode_lookup(sc, req->ifba_dst);
    if (brt != nullptr) bridge_rtnode_destroy(sc, brt);
    mutex_exit(sc->sc_rtlist_lock);
    // brt may already be freed here; it is only compared with null, not followed.
    return brt != nullptr ? 0 : ENOENT;
}

int bridge_ioctl_flush(struct bridge_state* sc, void* arg) {
    // The flags field is reused as a switch: zero removes the dynamic entries, any other value the
    // static ones as well. The name in the request is ignored.
    bridge_rtflush(sc, static_cast<int>(static_cast<struct bridge_member_req*>(arg)->ifbr_ifsflags));
    return 0;
}

int bridge_ioctl_gpri(struct bridge_state* sc, void* arg) {
    static_cast<union bridge_setting*>(arg)->ifbs_u16 = sc->sc_bridge_priority;
    return 0;
}

int bridge_ioctl_spri(struct bridge_state* sc, void* arg) {
    sc->sc_bridge_priority = static_cast<union bridge_setting*>(arg)->ifbs_u16;
    restart_stp(sc);
    return 0;
}

// Spanning-tree times are held in 1/256 s but exchanged in whole seconds: 5120 reads as 20, and a
// fraction is dropped.
int get_time(uint16_t value, void* arg) {
    static_cast<union bridge_setting*>(arg)->ifbs_u8 = static_cast<uint8_t>(value / 256);
    return 0;
}

// Takes the address of the field so that three commands can share it. The largest input, 255,
// becomes 65280 and still fits 16 bits; zero is refused and leaves the old time in place.
int set_time(struct bridge_state* sc, uint16_t* slot, void* arg) {
    const uint8_t secs = static_cast<union bridge_setting*>(arg)->ifbs_u8;
    if (secs == 0) return EINVAL;
    *slot = static_cast<uint16_t>(secs * 256);
    restart_stp(sc);
    return 0;
}

int bridge_ioctl_ght(struct bridge_state* sc, void* arg) { return get_time(sc->sc_bridge_hello_time, arg); }
int bridge_ioctl_sht(struct bridge_state* sc, void* arg) { return set_time(sc, &sc->sc_bridge_hello_time, arg); }
int bridge_ioctl_gfd(struct bridge_state* sc, void* arg) { return get_time(sc->sc_bridge_forward_delay, arg); }
int bridge_ioctl_sfd(struct bridge_state* sc, void* arg) {
    return set_time(sc, &sc->sc_bridge_forward_delay, arg);
}
int bridge_ioctl_gma(struct bridge_state* sc, void* arg) { return get_time(sc->sc_bridge_max_age, arg); }
int bridge_ioctl_sma(struct bridge_state* sc, void* arg) { return set_time(sc, &sc->sc_bridge_max_age, arg); }

int bridge_ioctl_sifprio(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_member_req*>(arg);
    struct bridge_member* bif = bridge_lookup_member(sc, req_name(req->ifbr_ifsname));
    if (bif == nullptr) return ENOENT;
    bif->bif_priority = req->ifbr_priority;
    restart_stp(sc);
    return 0;
}

int bridge_ioctl_sifcost(struct bridge_state* sc, void* arg) {
    auto* req = static_cast<struct bridge_member_req*>(arg);
    struct bridge_member* bif = bridge_lookup_member(sc, req_name(req->ifbr_ifsname));
    if (bif == nullptr) return ENOENT;
    // The request holds the cost in one byte, so 255 is the highest that can be set here.
    bif->bif_path_cost = req->ifbr_path_cost;
    restart_stp(sc);
    return 0;
}

constexpr uint32_t kReq = sizeof(struct bridge_member_req);
constexpr uint32_t kAddr = sizeof(struct bridge_addr_req);
constexpr uint32_t kSet = sizeof(union bridge_setting);
constexpr uint32_t kList = sizeof(struct bridge_member_list);
static_assert(sizeof(struct bridge_addr_list) == kList, "both lists are the same size");

// Indexed directly by the user's command number, so the rows must stay in the order of enum
// bridge_command; a swapped row would run the wrong handler with the wrong size and privilege.
const struct bridge_control bridge_control_table[BRIDGE_CMD_COUNT] = {
    {bridge_ioctl_add, kReq, kCopyIn | kPriv},
    {bridge_ioctl_del, kReq, kCopyIn | kPriv},
    {bridge_ioctl_gifflags, kReq, kCopyIn | kCopyOut},
    {bridge_ioctl_sifflags, kReq, kCopyIn | kPriv},
    {bridge_ioctl_scache, kSet, kCopyIn | kPriv},
    {bridge_ioctl_gcache, kSet, kCopyOut},
    {bridge_ioctl_gifs, kList, kCopyIn | kCopyOut},
    {bridge_ioctl_rts, kList, kCopyIn | kCopyOut},
    {bridge_ioctl_saddr, kAddr, kCopyIn | kPriv},
    {bridge_ioctl_sto, kSet, kCopyIn | kPriv},
    {bridge_ioctl_gto, kSet, kCopyOut},
    {bridge_ioctl_daddr, kAddr, kCopyIn | kPriv},
    {bridge_ioctl_flush, kReq, kCopyIn | kPriv},
    {bridge_ioctl_gpri, kSet, kCopyOut},
    {bridge_ioctl_spri, kSet, kCopyIn | kPriv},
    {bridge_ioctl_ght, kSet, kCopyOut},
    {bridge_ioctl_sht, kSet, kCopyIn | kPriv},
    {bridge_ioctl_gfd, kSet, kCopyOut},
    {bridge_ioctl_sfd, kSet, kCopyIn | kPriv},
    {bridge_ioctl_gma, kSet, kCopyOut},
    {bridge_ioctl_sma, kSet, kCopyIn | kPriv},
    {bridge_ioctl_sifprio, kReq, kCopyIn | kPriv},
    {bridge_ioctl_sifcost, kReq, kCopyIn | kPriv},
};

// Checks everything it can from the table before touching user memory, then runs the handler on a
// kernel copy. Only the handler runs at splnet; the copies of the argument itself stay outside.
int drvspec(struct bridge_state* sc, u_long cmd, struct if_drvspec_req* ifd) {
    const bool get = cmd == SIOCGDRVSPEC;
    // Has to come before the table is indexed; the last valid number is 22.
    if (ifd->ifd_cmd >= BRIDGE_CMD_COUNT) return EINVAL;
    const struct bridge_control* bc = &bridge_control_table[ifd->ifd_cmd];
    if ((bc->bc_flags & kPriv) != 0) {
        const int error = kauth_authorize_network(
            kauth_cred_get(), KAUTH_NETWORK_INTERFACE_BRIDGE,
            get ? KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_GETPRIV : KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_SETPRIV,
            &sc->sc_if, ifd, nullptr);
        if (error != 0) return error;
    }
    // Comparing the two truth values rejects both mismatches: a get request for a setting command
    // and a set request for a reading one.
    if (get != ((bc->bc_flags & kCopyOut) != 0)) return EINVAL;
    if (ifd->ifd_len != bc->bc_argsize || ifd->ifd_len > BRIDGE_CMD_ARGMAX) return EINVAL;

    // Zeroed because commands without kCopyIn copy out more than they write: the priority handler
    // fills 2 of the 4 bytes, and the rest must not carry old stack contents. The alignment lets
    // handlers cast the bytes to their record types.
    alignas(8) uint8_t args[BRIDGE_CMD_ARGMAX] = {};
    if ((bc->bc_flags & kCopyIn) != 0) {
        if (const int error = copyin(ifd->ifd_data, args, ifd->ifd_len); error != 0) return error;
    }
    const int s = splnet();
    int error = bc->bc_func(sc, args);
    splx(s);
    if (error == 0 && (bc->bc_flags & kCopyOut) != 0) error = copyout(args, ifd->ifd_data, ifd->ifd_len);
    return error;
}

}  // namespace

extern "C" {

int bridge_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_softc);
    // Taken before splnet, since drvspec raises the level itself around the handler only.
    if (cmd == SIOCSDRVSPEC || cmd == SIOCGDRVSPEC) return drvspec(sc, cmd, static_cast<struct if_drvspec_req*>(data));

    const int s = splnet();
    int error = ifioctl_common(ifp, cmd, data);
    // The common handler has already run, so if_flags is the state asked for. The bridge is
    // started or stopped only when IFF_UP and IFF_RUNNING disagree; repeating a request does
    // nothing.
    if (cmd == SIOCSIFFLAGS) {
        if (error == 0) {
            const short flags = ifp->if_flags;
            if ((flags & IFF_UP) != 0 && (flags & IFF_RUNNING) == 0)
                error = ifp->if_init(ifp);
            else if ((flags & IFF_UP) == 0 && (flags & IFF_RUNNING) != 0)
                ifp->if_stop(ifp, 1);
        }
    } else if (cmd == SIOCSIFMTU) {
        // ENETRESET from the common handler means the value was accepted and the driver may need a
        // reset; the bridge needs none, so it counts as success.
        if (error == ENETRESET) error = 0;
    }
    splx(s);
    return error;
}

// Compares whole names along the list, so name must be terminated; request handlers pass it
// through req_name first.
struct bridge_member* bridge_lookup_member(struct bridge_state* sc, const char* name) {
    for (struct bridge_member* bif = sc->sc_iflist.lh_first; bif != nullptr; bif = bif->bif_next.le_next)
        if (libkern::strcmp(bif->bif_ifp->if_xname, name) == 0) return bif;
    return nullptr;
}

// Needs no walk, as the interface points back at its member record. The test also covers an
// interface in no bridge or in another one, whose if_bridgeif must not be used with sc.
struct bridge_member* bridge_lookup_member_if(struct bridge_state* sc, struct ifnet* member_ifp) {
    if (member_ifp->if_bridge != sc) return nullptr;
    return static_cast<struct bridge_member*>(member_ifp->if_bridgeif);
}

// Undoes only the links made on add and frees bif. Promiscuous mode, address entries and the
// spanning tree are left to bridge_ioctl_del, so calling this alone leaves them behind.
void bridge_delete_member(struct bridge_state* sc, struct bridge_member* bif) {
    struct ifnet* ifs = bif->bif_ifp;
    ifs->if_input = ether_input;
    ifs->if_bridge = nullptr;
    ifs->if_bridgeif = nullptr;
    members::remove(bif);
    kmem_intr_free(bif, sizeof(*bif));
}

void bridge_ifdetach(struct ifnet* ifp) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_bridge);
    if (sc == nullptr) return;
    // Builds the same request a user would send, so a vanishing interface goes through the full
    // removal path. The level is raised here because drvspec is not involved.
    struct bridge_member_req req {};
    libkern::strlcpy(req.ifbr_ifsname, ifp->if_xname, sizeof(req.ifbr_ifsname));
    const int s = splnet();
    (void)bridge_ioctl_del(sc, &req);
    splx(s);
}

int bridge_sysctl_fwdq_items(SYSCTLFN_ARGS) {
    // The node's data must be the bridge's own state, since the queue is reached through it; the
    // two handlers below rely on the same.
    auto* sc = static_cast<struct bridge_state*>(rnode->sysctl_data);
    return sysctl_pktq_count(SYSCTLFN_CALL(rnode), sc->sc_fwd_pktq, PKTQ_NITEMS);
}

int bridge_sysctl_fwdq_maxlen(SYSCTLFN_ARGS) {
    auto* sc = static_cast<struct bridge_state*>(rnode->sysctl_data);
    return sysctl_pktq_maxlen(SYSCTLFN_CALL(rnode), sc->sc_fwd_pktq);
}

int bridge_sysctl_fwdq_drops(SYSCTLFN_ARGS) {
    auto* sc = static_cast<struct bridge_state*>(rnode->sysctl_data);
    return sysctl_pktq_count(SYSCTLFN_CALL(rnode), sc->sc_fwd_pktq, PKTQ_DROPS);
}

}  // extern "C"
