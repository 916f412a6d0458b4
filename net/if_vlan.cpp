// IEEE 802.1Q VLAN interfaces (net/if_vlanvar.h).  A configured VLAN is an
// Ethernet interface of its own with its parent's address: its frames
// leave the parent tagged (in software, or by the parent's hardware through
// a packet tag), and the parent's frames of its identifier arrive on it.
// Everything that changes the VLAN list or a VLAN's parent runs at the
// network level, which keeps vlan_input (the parent's receive path) out.

#include "net/if_vlanvar.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "netinet/if_inarp.h"
#include "netinet6/in6_ifattach.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// The pad test and the pad buffer in vlan_start share this one length, so a frame can ask for no
// more zero bytes than the buffer holds.
constexpr int kTaggedMin = ETHER_MIN_LEN;  // 60 bytes and the tag, without the check sequence
// 14 bytes of Ethernet header and 4 of tag make 18. Both directions edit these bytes in place, so
// they must lie in the first mbuf before a pointer to them is taken.
constexpr int kVlanHeader = static_cast<int>(sizeof(struct ether_vlan_header));

using vlan_list = ilist<&vlan_state::ifv_list>;
vlan_list vlans() { return vlan_list(ifv_list); }
using mcast_list = ilist<&vlan_mcast_entry::mc_entries>;
mcast_list mcasts(struct vlan_state* ifv) { return mcast_list(ifv->ifv_mc_listhead.lh_first); }

// if_softc is set by vlan_clone_create, so this holds only for interfaces made there. A parent
// interface must not be passed in.
struct vlan_state* ifv_of(struct ifnet* ifp) { return static_cast<struct vlan_state*>(ifp->if_softc); }

const uint8_t vlan_zero_pad_buff[kTaggedMin] = {};

// The VLAN's own Ethernet record of the range lo..hi, or null.
struct ether_multi* find_range(struct vlan_state* ifv, const uint8_t* lo, const uint8_t* hi) {
    // Both ends must match exactly. A single group is a range whose two ends are equal, and an
    // address inside a wider range does not find that range.
    for (struct ether_multi* enm = ifv->ifv_ec.ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next)
        if (libkern::memcmp(enm->enm_addrlo, lo, ETHER_ADDR_LEN) == 0 &&
            libkern::memcmp(enm->enm_addrhi, hi, ETHER_ADDR_LEN) == 0)
            return enm;
    return nullptr;
}

// Null has two meanings here: the address gives no multicast range, or the range has no record on
// this VLAN.
struct ether_multi* range_of(struct vlan_state* ifv, const struct sockaddr* sa) {
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    if (ether_multiaddr(sa, lo, hi) != 0) return nullptr;
    return find_range(ifv, lo, hi);
}

// Onto the parent's send queue, under its lock when it has one; false,
// counted as the queue's drop, when it is full.
bool snd_enqueue(struct ifnet* p, struct mbuf* m) NO_THREAD_SAFETY_ANALYSIS {
    // The lock spans both the full test and the insertion, so another sender cannot take the last
    // slot between them. On false the frame still belongs to the caller, who must free it.
    kmutex_t* qlock = p->if_snd.ifq_lock;
    if (qlock != nullptr) mutex_enter(qlock);
    const bool full = IF_QFULL(&p->if_snd);
    if (full)
        IF_DROP(&p->if_snd);
    else
        if_enqueue_tail(&p->if_snd, m);
    if (qlock != nullptr) mutex_exit(qlock);
    return !full;
}

// Brings the parent's promiscuous request into line with the VLAN's IFF_PROMISC flag. IFVF_PROMISC
// remembers whether this VLAN holds a request, so repeated calls with unchanged flags leave the
// parent alone. The VLAN must have a parent.
int vlan_set_promisc(struct ifnet* ifp) {
    struct vlan_state* ifv = ifv_of(ifp);
    int error = 0;
    if ((ifp->if_flags & IFF_PROMISC) != 0) {
        if ((ifv->ifv_flags & IFVF_PROMISC) == 0) {
            error = ifpromisc(ifv->ifv_p, 1);
            // The mark follows success only. After a refusal the next flags change tries again,
            // and vlan_unconfig does not withdraw a request that was not granted.
            if (error == 0) ifv->ifv_flags |= IFVF_PROMISC;
        }
    } else if ((ifv->ifv_flags & IFVF_PROMISC) != 0) {
        error = ifpromisc(ifv->ifv_p, 0);
        if (error == 0) ifv->ifv_flags &= ~IFVF_PROMISC;
    }
    return error;
}

// Ties an unconfigured VLAN to parent p. ifv_p is set only after the last step that returns early,
// so an error from those steps leaves the VLAN unconfigured. An error from the final promiscuous
// request comes back with the VLAN already configured.
int vlan_config(struct vlan_state* ifv, struct ifnet* p, uint16_t tag) {
    struct ifnet* ifp = &ifv->ifv_if;
    if (ifv->ifv_p != nullptr) return EBUSY;
    if (p->if_type != IFT_ETHER) return EPROTONOSUPPORT;
    struct ethercom* ec = ifp_to_ec(p);

    ifv->ifv_msw = &vlan_ether_multisw;
    ifv->ifv_encaplen = ETHER_VLAN_ENCAP_LEN;
    ifv->ifv_mintu = VLAN_MINMTU;

    // The count covers each VLAN on the parent, whether or not it can take longer frames, because
    // vlan_unconfig lowers it for each. Only the first VLAN switches the capability on.
    if (ec->ec_nvlans++ == 0 && (ec->ec_capabilities & ETHERCAP_VLAN_MTU) != 0) {
        ec->ec_capenable |= ETHERCAP_VLAN_MTU;
        // A parent that is already up is handed its flags again, so that its driver gets a chance
        // to act on the new capability.
        if ((p->if_flags & IFF_UP) != 0) {
            const int error = if_flags_set(p, p->if_flags);
            if (error != 0) {
                // Undoes the count taken above. Otherwise the parent would never get back to zero
                // VLANs and would keep the capability enabled.
                if (--ec->ec_nvlans == 0) ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
                return error;
            }
        }
    }
    // A parent that can carry the 4 extra bytes costs the VLAN nothing: 1500 stays 1500. Otherwise
    // the tag comes out of the payload, and a parent MTU of 1500 gives the VLAN 1496.
    ifv->ifv_mtufudge = (ec->ec_capabilities & ETHERCAP_VLAN_MTU) != 0 ? 0 : ETHER_VLAN_ENCAP_LEN;

    if ((ec->ec_capabilities & ETHERCAP_VLAN_HWTAGGING) != 0) {
        ec->ec_capenable |= ETHERCAP_VLAN_HWTAGGING;
        ifp->if_capabilities = p->if_capabilities & 0x7ff80;
    }

    // Attached with the parent's link address. The assignments below come after this call so that
    // the VLAN's own header length, MTU, flags and type stand over whatever the attachment set.
    ether_ifattach(ifp, reinterpret_cast<const uint8_t*>(CLLADDR(p->if_sadl)));

    // From here on the VLAN counts as configured: vlan_input can match it, and vlan_set_promisc at
    // the end relies on this pointer.
    ifv->ifv_p = p;
    ifp->if_hdrlen = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
    ifp->if_mtu = p->if_mtu - static_cast<uint64_t>(ifv->ifv_mtufudge);
    // The VLAN starts out up or down as its parent is at this moment. Later changes of the
    // parent's flags are not copied here.
    ifp->if_flags = static_cast<short>(p->if_flags & (IFF_UP | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST));
    ifp->if_type = p->if_type;
    ifv->ifv_tag = tag;
    // vlan_input delivers only to a VLAN that is both up and running, so this flag opens the
    // receive side.
    ifp->if_flags |= IFF_RUNNING;
    return vlan_set_promisc(ifp);
}

// Takes the VLAN off its parent and gives it back the shape vlan_clone_create left it in, so it
// can be configured again. It leaves the VLAN on the list; unlinking is up to vlan_clone_destroy.
void vlan_unconfig(struct ifnet* ifp) {
    struct vlan_state* ifv = ifv_of(ifp);
    struct ifnet* p = ifv->ifv_p;
    // Makes a second call harmless: destroying a VLAN without a parent, or clearing one twice,
    // ends here.
    if (p == nullptr) return;

    // Must run while ifv_p is still set, because the purge sends its delete requests to the
    // parent.
    ifv->ifv_msw->vmsw_purgemulti(ifv);
    // Destruction and a departing parent end the request too: a parent
    // left counting it would stay promiscuous for good.
    if ((ifv->ifv_flags & IFVF_PROMISC) != 0) (void)ifpromisc(p, 0);

    if (p->if_type == IFT_ETHER) {
        struct ethercom* ec = ifp_to_ec(p);
        // Pairs with the increment in vlan_config. With two VLANs on the parent, the first to
        // leave takes the count to 1 and changes nothing; the second takes it to 0 and drops the
        // capability.
        if (--ec->ec_nvlans == 0) {
            ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
            if ((p->if_flags & IFF_UP) != 0) (void)if_flags_set(p, p->if_flags);
        }
    }
    // The VLAN's own attachment goes whatever the parent has become since.
    ether_ifdetach(ifp);
    // Set again after the detach so that a later SIOCSETVLAN still reaches vlan_ioctl. The type,
    // address length and link address likewise return to those of a fresh clone.
    ifp->if_ioctl = vlan_ioctl;
    ifp->if_type = IFT_L2VLAN;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);

    ifp->if_mtu = 0;
    // Cleared before the calls below. Should one of them come back through vlan_ioctl, it finds no
    // parent and touches none.
    ifv->ifv_p = nullptr;
    ifv->ifv_flags = 0;
    in6_ifdetach(ifp);
    if ((ifp->if_flags & IFF_PROMISC) != 0) (void)ifpromisc(ifp, 0);
    if_down(ifp);
    ifp->if_capabilities = 0;
    ifp->if_capenable = 0;
    ifp->if_flags &= static_cast<short>(~(IFF_UP | IFF_RUNNING));
}

// Handles both directions of the set request: an empty parent name unconfigures, any other name
// configures. The caller, vlan_ioctl, already holds the network level.
int vlan_set(struct ifnet* ifp, u_long cmd, struct ifreq* ifr) {
    struct vlan_state* ifv = ifv_of(ifp);
    int error = kauth_authorize_network(curlwp->l_cred, KAUTH_NETWORK_INTERFACE,
                                        KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp, reinterpret_cast<void*>(cmd),
                                        nullptr);
    // Permission is settled before the user's record is read or anything is changed.
    if (error != 0) return error;
    struct vlan_config_req vlr;
    error = copyin(ifr->ifr_ifru.ifru_data, &vlr, sizeof(vlr));
    if (error != 0) return error;
    // The record's name need not be terminated; no interface name is
    // longer than 15 characters.
    vlr.vlr_parent[IFNAMSIZ - 1] = '\0';

    if (vlr.vlr_parent[0] == '\0') {
        // Only a request this VLAN holds is withdrawn: one its parent refused
        // would take away another holder's.
        if (ifv->ifv_p != nullptr && (ifv->ifv_flags & IFVF_PROMISC) != 0) {
            // Withdrawn here so that a failure can be reported to the caller. On failure the mark
            // stays set, vlan_unconfig tries once more, and the VLAN is unconfigured all the same.
            error = ifpromisc(ifv->ifv_p, 0);
            if (error == 0) ifv->ifv_flags &= ~IFVF_PROMISC;
        }
        vlan_unconfig(ifp);
        return error;
    }
    // Keeps the identifier within 12 bits: 4095 passes and 4096 is refused. The tag word that
    // vlan_start writes therefore has its upper four bits zero.
    if (vlr.vlr_tag > EVL_VLID_MAX) return EINVAL;
    struct ifnet* p = ifunit(vlr.vlr_parent);
    if (p == nullptr) return ENOENT;
    return vlan_config(ifv, p, vlr.vlr_tag);
}

int vlan_get(struct ifnet* ifp, struct ifreq* ifr) {
    struct vlan_state* ifv = ifv_of(ifp);
    struct vlan_config_req vlr;
    // Clears the whole record first, so no leftover stack bytes reach the user. An unconfigured
    // VLAN reads back as an empty name and tag 0.
    libkern::memset(&vlr, 0, sizeof(vlr));
    if (ifv->ifv_p != nullptr) {
        (void)kern::snprintf(vlr.vlr_parent, sizeof(vlr.vlr_parent), "%s", ifv->ifv_p->if_xname);
        vlr.vlr_tag = ifv->ifv_tag;
    }
    return copyout(&vlr, ifr->ifr_ifru.ifru_data, sizeof(vlr));
}

}  // namespace

extern "C" {

struct vlan_state* ifv_list;
struct if_clone vlan_cloner = IF_CLONE_INITIALIZER("vlan", vlan_clone_create, vlan_clone_destroy);
const struct vlan_multisw vlan_ether_multisw = {vlan_ether_addmulti, vlan_ether_delmulti, vlan_ether_purgemulti};

// The list has to be ready before the cloner is registered, since vlan_clone_create inserts into
// it.
void vlanattach(int) {
    vlans().init();
    if_clone_attach(&vlan_cloner);
}

// The record may be slept for, so no null check follows. The interface is embedded in it, and both
// are freed together in vlan_clone_destroy.
int vlan_clone_create(struct if_clone* ifc, int unit) {
    auto* ifv = static_cast<struct vlan_state*>(kmem_zalloc(sizeof(struct vlan_state), KM_SLEEPOK));
    struct ifnet* ifp = &ifv->ifv_if;
    mcasts(ifv).init();
    {
        splnet_scope s;
        // The zeroed record has no parent, so vlan_input and vlan_ifdetach pass over it although
        // its interface is not filled in yet.
        vlans().insert_head(ifv);
    }
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = ifv;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_start = vlan_start;
    ifp->if_ioctl = vlan_ioctl;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    // The look of an unconfigured VLAN. vlan_unconfig restores the same type, lengths and link
    // address, so the two places must be changed together.
    ifp->if_type = IFT_L2VLAN;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);
    return 0;
}

// The order matters: off the list, off the parent, detached from the interface layer, and only
// then freed. The first two steps share one stretch at the network level, so the receive path
// cannot meet a half-removed VLAN.
int vlan_clone_destroy(struct ifnet* ifp) {
    struct vlan_state* ifv = ifv_of(ifp);
    {
        splnet_scope s;
        vlan_list::remove(ifv);
        vlan_unconfig(ifp);
    }
    if_detach(ifp);
    kmem_free(ifv, sizeof(*ifv));
    return 0;
}

// Called when parent p goes away. Its VLANs survive unconfigured and can be given another parent.
// The plain loop is enough because vlan_unconfig does not unlink the entries it visits.
void vlan_ifdetach(struct ifnet* p) {
    splnet_scope s;
    for (struct vlan_state* ifv : vlans())
        if (ifv->ifv_p == p) vlan_unconfig(&ifv->ifv_if);
}

bool vlan_tag_configured(struct ifnet* p, uint16_t tag) {
    for (struct vlan_state* ifv : vlans())
        if (ifv->ifv_p == p && ifv->ifv_tag == tag) return true;
    return false;
}

// The network level is held over the whole switch, which vlan_set, vlan_unconfig and the multicast
// handlers count on. A request that needs a parent gets EINVAL while there is none.
int vlan_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct vlan_state* ifv = ifv_of(ifp);
    auto* ifr = static_cast<struct ifreq*>(data);
    splnet_scope s;
    switch (cmd) {
    case SIOCSETVLAN:
        return vlan_set(ifp, cmd, ifr);
    case SIOCGETVLAN:
        return vlan_get(ifp, ifr);
    case SIOCADDMULTI:
        return ifv->ifv_p != nullptr ? ifv->ifv_msw->vmsw_addmulti(ifv, ifr) : EINVAL;
    case SIOCDELMULTI:
        return ifv->ifv_p != nullptr ? ifv->ifv_msw->vmsw_delmulti(ifv, ifr) : EINVAL;
    case SIOCSIFFLAGS: {
        // The common code stores the new flags first; vlan_set_promisc then reads them from the
        // interface to decide what to ask of the parent.
        const int error = ifioctl_common(ifp, cmd, data);
        if (error != 0 || ifv->ifv_p == nullptr) return error;
        return vlan_set_promisc(ifp);
    }
    case SIOCSIFMTU: {
        if (ifv->ifv_p == nullptr) return EINVAL;
        const int64_t mtu = ifr->ifr_mtu;
        // With a parent MTU of 1500 the range is 46 to 1500 when ifv_mtufudge is 0, and 42 to 1496
        // when it is 4.
        if (mtu < ifv->ifv_mintu - ifv->ifv_mtufudge ||
            mtu > static_cast<int64_t>(ifv->ifv_p->if_mtu) - ifv->ifv_mtufudge)
            return EINVAL;
        const int error = ifioctl_common(ifp, cmd, data);
        // ENETRESET says the value was stored and the hardware should be set up again. A VLAN has
        // no hardware of its own, so it counts as success.
        return error == ENETRESET ? 0 : error;
    }
    case SIOCSIFCAP: {
        const auto* ifcr = static_cast<const struct if_capreq*>(data);
        // A VLAN may enable only what its parent has enabled at this moment; one bit beyond that
        // refuses the whole request.
        if (ifv->ifv_p == nullptr || (ifcr->ifcr_capenable & ~ifv->ifv_p->if_capenable) != 0) return EINVAL;
        const int error = ifioctl_common(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCINITIFADDR: {
        if (ifv->ifv_p == nullptr) return EINVAL;
        auto* ifa = static_cast<struct ifaddr*>(data);
        // Giving the interface an address also brings it up. Only IPv4 addresses need the ARP
        // set-up that follows.
        ifp->if_flags |= IFF_UP;
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    default:
        return ether_ioctl(ifp, cmd, data);
    }
}

// Joins a group on the VLAN and, for a range new to it, on the parent. Each step that fails undoes
// the ones before it, so the VLAN's own list, the entry list and the parent stay in agreement.
int vlan_ether_addmulti(struct vlan_state* ifv, struct ifreq* ifr) {
    const struct sockaddr* sa = &ifr->ifr_addr;
    // The address is copied into mc_addr by its own stated length, so a length beyond that storage
    // has to be refused first.
    if (sa->sa_len > sizeof(struct sockaddr_storage)) return EINVAL;
    int error = ether_addmulti(sa, &ifv->ifv_ec);
    // ENETRESET marks a new range. Zero means the range was there already and only gained a user,
    // so the parent is asked once per range however often the group is joined.
    if (error != ENETRESET) return error;

    auto* mc = static_cast<struct vlan_mcast_entry*>(kmem_intr_zalloc(sizeof(struct vlan_mcast_entry), KM_NONBLOCK));
    if (mc == nullptr) {
        error = ENOMEM;
    } else {
        // The entry is tied to the record rather than to the address, as vlan_ether_delmulti looks
        // it up by that pointer.
        mc->mc_enm = range_of(ifv, sa);
        libkern::memcpy(&mc->mc_addr, sa, sa->sa_len);
        mcasts(ifv).insert_head(mc);
        error = if_mcast_op(ifv->ifv_p, SIOCADDMULTI, sa);
        if (error == 0) return 0;
        mcast_list::remove(mc);
        kmem_intr_free(mc, sizeof(*mc));
    }
    (void)ether_delmulti(sa, &ifv->ifv_ec);
    return error;
}

// Leaves a group. The parent hears of it only when the last user of the range on this VLAN has
// gone; until then the entry stays.
int vlan_ether_delmulti(struct vlan_state* ifv, struct ifreq* ifr) {
    const struct sockaddr* sa = &ifr->ifr_addr;
    uint8_t lo[ETHER_ADDR_LEN], hi[ETHER_ADDR_LEN];
    int error = ether_multiaddr(sa, lo, hi);
    if (error != 0) return error;
    // Looked up before the delete, which may free the record. Afterwards the pointer serves only
    // for comparison and must not be followed.
    struct ether_multi* enm = find_range(ifv, lo, hi);
    error = ether_delmulti(sa, &ifv->ifv_ec);
    // Without ENETRESET there is either an error or another user of the range left, and the
    // parent's request stands.
    if (error != ENETRESET) return error;

    error = if_mcast_op(ifv->ifv_p, SIOCDELMULTI, sa);
    if (error != 0) {
        (void)ether_addmulti(sa, &ifv->ifv_ec);
        // The restored range is a new record: the entry must follow it, or
        // a later delete would miss the entry and the purge would send the
        // parent a delete too many.
        struct ether_multi* now = find_range(ifv, lo, hi);
        for (struct vlan_mcast_entry* mc : mcasts(ifv))
            if (mc->mc_enm == enm) mc->mc_enm = now;
        return error;
    }
    // The entry is freed inside the loop, hence the safe form of the walk. One range has one
    // entry, so the search stops at the first hit.
    for (struct vlan_mcast_entry* mc : mcasts(ifv).safe()) {
        if (mc->mc_enm != enm) continue;
        mcast_list::remove(mc);
        kmem_intr_free(mc, sizeof(*mc));
        break;
    }
    return 0;
}

// Withdraws each remaining request from the parent, whose errors are ignored because the entries
// must go regardless. It always takes the head, so the loop ends when the list is empty.
void vlan_ether_purgemulti(struct vlan_state* ifv) {
    while (struct vlan_mcast_entry* mc = ifv->ifv_mc_listhead.lh_first) {
        (void)if_mcast_op(ifv->ifv_p, SIOCDELMULTI, reinterpret_cast<const struct sockaddr*>(&mc->mc_addr));
        mcast_list::remove(mc);
        kmem_intr_free(mc, sizeof(*mc));
    }
}

// Drains the VLAN's send queue onto the parent's. A frame that cannot be sent is freed and counted
// as an error, and the loop goes on with the next one.
void vlan_start(struct ifnet* ifp) {
    struct vlan_state* ifv = ifv_of(ifp);
    struct ifnet* p = ifv->ifv_p;
    ifp->if_flags |= static_cast<short>(IFF_OACTIVE);
    while (struct mbuf* m = if_snd_dequeue(ifp)) {
        // Tapped before the tag goes on, so a listener on the VLAN sees the plain Ethernet frame.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        // Frames queued before an unconfigure have nowhere to go.
        if (p == nullptr) {
            ifp->if_oerrors++;
            m_freem(m);
            continue;
        }
        if ((ifp_to_ec(p)->ec_capabilities & ETHERCAP_VLAN_HWTAGGING) != 0) {
            // The frame's bytes stay as they are; the identifier travels beside them in a packet
            // tag for the parent's hardware to insert.
            struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_NOWAIT);
            if (t == nullptr) {
                ifp->if_oerrors++;
                m_freem(m);
                continue;
            }
            *static_cast<uint32_t*>(m_tag_data(t)) = ifv->ifv_tag;
            m_tag_prepend(m, t);
        } else {
            m = m_prepend_len(m, ifv->ifv_encaplen, MBUF_NOWAIT);
            // On failure the prepend has already disposed of the frame, as has the pullup below,
            // so these two paths count the error without freeing.
            if (m == nullptr) {
                kern::printf("%s: unable to prepend encap header", p->if_xname);
                ifp->if_oerrors++;
                continue;
            }
            if (p->if_type == IFT_ETHER) {
                if (m->m_len < kVlanHeader && (m = m_pullup(m, kVlanHeader)) == nullptr) {
                    kern::printf("%s: unable to pullup encap header", p->if_xname);
                    ifp->if_oerrors++;
                    continue;
                }
                auto* b = mtod(m, uint8_t*);
                // The 4 new bytes are at the front and the old header starts at byte 4. Moving its
                // 14 bytes to the start opens the gap for the tag behind the two addresses. Source
                // and target overlap, hence memmove.
                libkern::memmove(b, b + ETHER_VLAN_ENCAP_LEN, ETHER_HDR_LEN);
                const uint16_t inner = be16dec(b + 12);
                // For an IPv4 frame on VLAN 5, bytes 12 to 17 become 81 00, 00 05, 08 00: the VLAN
                // type, the tag and the original type.
                be16enc(b + 12, ETHERTYPE_VLAN);
                be16enc(b + 14, ifv->ifv_tag);
                be16enc(b + 16, inner);
                // The length here includes the tag. A 42-byte frame is now 46 bytes and gets 18
                // zero bytes; one of 60 bytes is now 64 and gets none.
                if (m->m_pkthdr.pktlen < kTaggedMin &&
                    m_append(m, kTaggedMin - m->m_pkthdr.pktlen, vlan_zero_pad_buff) == 0) {
                    // A runt the switch would discard once it drops the tag.
                    ifp->if_oerrors++;
                    m_freem(m);
                    continue;
                }
            }
        }

        // Length and flags are read now because once queued the frame belongs to the parent and
        // may be gone.
        const int len = m->m_pkthdr.pktlen;
        const bool mcast = (m->m_flags & M_MCAST) != 0;
        const bool full = !snd_enqueue(p, m);
        if (full) {
            m_freem(m);
            ifp->if_oerrors++;
            continue;
        }
        ifp->if_opackets++;
        p->if_obytes += static_cast<uint64_t>(len);
        if (mcast) p->if_omcasts++;
        // An idle, running parent is started at once. One marked active is not called again; the
        // frame waits in its queue.
        if ((p->if_flags & (IFF_RUNNING | IFF_OACTIVE)) == IFF_RUNNING) p->if_start(p);
    }
    ifp->if_flags &= static_cast<short>(~IFF_OACTIVE);
}

// Finds the VLAN for a tagged frame from parent p and passes it on as an untagged frame received
// there. The identifier comes from the packet tag if hardware stripped it, otherwise from the
// frame itself.
void vlan_input(struct ifnet* p, struct mbuf* m) {
    int vid = -1;  // matches no VLAN
    bool in_frame = false;
    if (struct m_tag* t = m_tag_find(m, PACKET_TAG_VLAN, nullptr)) {
        // Only the low 12 bits name the VLAN; the priority bits above them are dropped, so 0x6005
        // gives 5.
        vid = static_cast<int>(EVL_VLANOFTAG(*static_cast<uint32_t*>(m_tag_data(t))));
        m_tag_delete(m, t);
    } else if (p->if_type == IFT_ETHER) {
        if (m->m_len < kVlanHeader && (m = m_pullup(m, kVlanHeader)) == nullptr) {
            kern::printf("%s: no memory for VLAN header, dropping packet.\n", p->if_xname);
            return;
        }
        auto* b = mtod(m, uint8_t*);
        // Puts the inner type over the VLAN type, directly behind the addresses. Bytes 14 and 15
        // are untouched, so the tag can still be read on the next line.
        libkern::memcpy(b + 12, b + 16, ETHER_TYPE_LEN);
        vid = EVL_VLANOFTAG(be16dec(b + 14));
        in_frame = true;
    }

    struct vlan_state* ifv = nullptr;
    for (struct vlan_state* v : vlans())
        if (v->ifv_p == p && v->ifv_tag == vid) {
            ifv = v;
            break;
        }
    struct ifnet* ifp = ifv != nullptr ? &ifv->ifv_if : nullptr;
    // No VLAN of this identifier, or one that is down: the frame is dropped and counted on the
    // parent as of unknown protocol.
    if (ifp == nullptr || (ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        m_freem(m);
        p->if_noproto++;
        return;
    }

    // The reverse of the move in vlan_start: the 14-byte header slides up over the tag, then 4
    // bytes are trimmed from the front. A frame whose tag came in a packet tag has no such gap.
    if (in_frame) {
        auto* b = mtod(m, uint8_t*);
        libkern::memmove(b + ETHER_VLAN_ENCAP_LEN, b, ETHER_HDR_LEN);
        m_adj(m, ETHER_VLAN_ENCAP_LEN);
    }

    // From here the frame counts as received on the VLAN, so the layers above see the VLAN and not
    // its parent.
    m->m_pkthdr.rcvif = ifp;
    ifp->if_ipackets++;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    // The mark was made for the parent's reception; the VLAN's own input starts without it.
    m->m_flags &= ~M_PROMISC;
    ifp->if_input(ifp, m);
}

}  // extern "C"
