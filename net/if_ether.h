// Ethernet framing: the frame header, the Ethernet part of a driver's
// interface record, multicast ranges, and the input, output and ioctl
// hooks every Ethernet interface uses (net/if_ethersubr.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"

struct ifmedia;
struct mbuf;
struct rtentry;
struct sockaddr;
struct lwp;
struct sysctlnode;

#define ETHER_ADDR_LEN 6
#define ETHER_TYPE_LEN 2
#define ETHER_CRC_LEN 4
#define ETHER_HDR_LEN (ETHER_ADDR_LEN * 2 + ETHER_TYPE_LEN)  // 14
#define ETHER_MIN_LEN 64
#define ETHER_MAX_LEN 1518
#define ETHER_MAX_LEN_JUMBO 9018
#define ETHER_VLAN_ENCAP_LEN 4
#define ETHER_PPPOE_ENCAP_LEN 8
#define ETHERMTU (ETHER_MAX_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN)  // 1500
#define ETHERMIN (ETHER_MIN_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN)  // 46
#define ETHERMTU_JUMBO (ETHER_MAX_LEN_JUMBO - ETHER_HDR_LEN - ETHER_CRC_LEN)  // 9000

// Below this the type field is an 802.3 length.
#define ETHER_LENGTH_LIMIT 0x05eb

#define ETHERTYPE_IP 0x0800
#define ETHERTYPE_ARP 0x0806
#define ETHERTYPE_REVARP 0x8035
#define ETHERTYPE_ATALK 0x809b
#define ETHERTYPE_AARP 0x80f3
#define ETHERTYPE_VLAN 0x8100
#define ETHERTYPE_IPV6 0x86dd
#define ETHERTYPE_SLOWPROTOCOLS 0x8809
#define ETHERTYPE_MPLS 0x8847
#define ETHERTYPE_PPPOEDISC 0x8863
#define ETHERTYPE_PPPOE 0x8864

// Slow-protocol subtypes.
#define SLOWPROTOCOLS_SUBTYPE_LACP 1
#define SLOWPROTOCOLS_SUBTYPE_MARKER 2
#define SLOWPROTOCOLS_SUBTYPE_MAX 10

// Families of ether_output beyond sys/socket.h's: a destination holding a
// whole Ethernet header in its data bytes.
#ifndef pseudo_AF_HDRCMPLT
#define pseudo_AF_HDRCMPLT 30
#endif

// Packet flags of the driver's: the frame still carries its check
// sequence; received only because the interface is promiscuous.
#define M_HASFCS M_LINK0
#define M_PROMISC M_LINK1

// Packet tag of a frame whose 802.1Q tag the hardware removed.
#define PACKET_TAG_VLAN 1

struct ether_header {
    uint8_t ether_dhost[ETHER_ADDR_LEN];
    uint8_t ether_shost[ETHER_ADDR_LEN];
    uint16_t ether_type;  // network order
} __attribute__((packed));
#define ether_frame_header ether_header
static_assert(sizeof(struct ether_header) == 14, "Ethernet header is 14 bytes");

// 802.1Q encapsulation: the 14-byte header's type is 0x8100.
struct ether_vlan_header {
    uint8_t evl_dhost[ETHER_ADDR_LEN];
    uint8_t evl_shost[ETHER_ADDR_LEN];
    uint16_t evl_encap_proto;  // 0x8100
    uint16_t evl_tag;          // VLAN identifier in the low 12 bits
    uint16_t evl_proto;        // the inner type
} __attribute__((packed));
static_assert(sizeof(struct ether_vlan_header) == 18, "tagged header is 18 bytes");
#define EVL_VLANOFTAG(tag) ((tag) & 0x0fff)

#define ETHER_IS_MULTICAST(addr) (((addr)[0] & 0x01) != 0)
#define ETHER_IS_LOCAL(addr) (((addr)[0] & 0x02) != 0)

// One multicast range of an interface; low == high for a single group.
struct ether_multi {
    uint8_t enm_addrlo[ETHER_ADDR_LEN];
    uint8_t enm_addrhi[ETHER_ADDR_LEN];
    u_int enm_refcount;
    struct {
        struct ether_multi* le_next;
        struct ether_multi** le_prev;
    } enm_list;
};
#define ether_mcast_entry ether_multi

// Ethernet capabilities.
#define ETHERCAP_VLAN_MTU 0x1
#define ETHERCAP_VLAN_HWTAGGING 0x2
#define ETHERCAP_JUMBO_MTU 0x4

struct ethercom;
typedef int (*ether_cb_t)(struct ethercom* ec);

// An Ethernet driver's interface record: the interface first.
struct ethercom {
    struct ifnet ec_if;
    struct {
        struct ether_multi* lh_first;
    } ec_multiaddrs;
    int ec_multicnt;
    int ec_capabilities;
    int ec_capenable;
    int ec_nvlans;
    // The PHY layer's record, whose first member is its struct ifmedia;
    // NULL without a PHY layer.
    void* ec_mii;
    ether_cb_t ec_ifflags_cb;
};
#define ether_common ethercom

// Interface record to its Ethernet record, for Ethernet interfaces only.
// One Ethernet address, by halfwords where both lie on even addresses (a
// frame's header does) and byte by byte otherwise: a call to the general
// copy costs more than these moves on every frame.
static inline void ether_addr_put(uint8_t* to, const uint8_t* from) {
    if (((reinterpret_cast<uintptr_t>(to) | reinterpret_cast<uintptr_t>(from)) & 1) == 0) {
        typedef uint16_t __attribute__((may_alias)) half;
        auto* t = reinterpret_cast<half*>(to);
        const auto* f = reinterpret_cast<const half*>(from);
        t[0] = f[0];
        t[1] = f[1];
        t[2] = f[2];
        return;
    }
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
    to[3] = from[3];
    to[4] = from[4];
    to[5] = from[5];
}

static inline struct ethercom* ifp_to_ec(struct ifnet* ifp) { return reinterpret_cast<struct ethercom*>(ifp); }

// The Ethernet capabilities request.
struct eccapreq {
    char eccr_name[IFNAMSIZ];
    int eccr_capabilities;
    int eccr_capenable;
};
static_assert(sizeof(struct eccapreq) == 24, "Ethernet capabilities request is 24 bytes");

#define SIOCGETHERCAP 0xc018698bu

// net.ether.multicast record: 16 bytes.
struct ether_multisysctl {
    uint32_t enm_refcount;
    uint8_t enm_addrlo[ETHER_ADDR_LEN];
    uint8_t enm_addrhi[ETHER_ADDR_LEN];
};
static_assert(sizeof(struct ether_multisysctl) == 16, "multicast record is 16 bytes");

extern "C" {

extern const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN];
extern const uint8_t ether_ipmulticast_min[ETHER_ADDR_LEN];
extern const uint8_t ether_ipmulticast_max[ETHER_ADDR_LEN];
extern const uint8_t ether_ip6multicast_min[ETHER_ADDR_LEN];
extern const uint8_t ether_ip6multicast_max[ETHER_ADDR_LEN];

extern int earlypkts;  // frames given to the entropy pool

void etherinit(void);
void ether_ifattach(struct ifnet* ifp, const uint8_t* lla);
void ether_ifdetach(struct ifnet* ifp);
void ether_input(struct ifnet* ifp, struct mbuf* m);
// Frees m on every failure.
int ether_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
// The packets of one datagram linked by m_nextpkt, to one destination:
// as ether_output on each in turn, the route and link address found once;
// the first error ends the train, the rest freed.
int ether_output_train(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int ether_ioctl(struct ifnet* ifp, u_long cmd, void* data);

int ether_addmulti(const struct sockaddr* sa, struct ethercom* ec);
int ether_delmulti(const struct sockaddr* sa, struct ethercom* ec);
int ether_multiaddr(const struct sockaddr* sa, uint8_t lo[ETHER_ADDR_LEN], uint8_t hi[ETHER_ADDR_LEN]);
void ether_set_ifflags_cb(struct ethercom* ec, ether_cb_t cb);

// "xx:xx:xx:xx:xx:xx" in one static buffer, overwritten by each call.
char* ether_sprintf(const uint8_t* ap);
char* ether_snprintf(char* buf, size_t len, const uint8_t* ap);
// Without final inversion: the register as drivers program their hash.
uint32_t ether_crc32_le(const uint8_t* buf, size_t len);
uint32_t ether_crc32_be(const uint8_t* buf, size_t len);

// net.ether.multicast.<interface index>: the interface's ranges as 16-byte
// records (reference count, low and high address).
int ether_multicast_sysctl(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                           size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

}  // extern "C"

// The text form (six bytes of one or two hexadecimal digits, each
// optionally followed by ':', '-' or '.') into dest: 0; 28 when len is
// below 6, 22 for a byte that does not start with a digit, 55 when the text
// ends early, 63 when text is left after the sixth byte.  The boot-option
// parser declares it too (machine/bootconfig.h).
int ether_aton_r(uint8_t* dest, size_t len, const char* str);

// Hands the address of each joined group to add(addr), in list order, for a
// driver's hash filter; false, with the walk stopped, at the first range,
// which no hash can hold.
template <class F>
inline bool ether_multi_hash_each(struct ethercom* ec, F&& add) {
    for (struct ether_multi* enm = ec->ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
        if (__builtin_memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) return false;
        add(static_cast<const uint8_t*>(enm->enm_addrlo));
    }
    return true;
}
