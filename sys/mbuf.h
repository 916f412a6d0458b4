// Network buffers: the mbuf chain format, its allocator and the chain
// operations every protocol, interface driver and socket routine uses.
//
// A chain belongs to one thread, or to whoever holds the lock of the queue
// or socket buffer it sits on; nothing here takes a lock.  The only shared
// state is the reference count of shared external storage (atomic) and the
// per-CPU type counters (updated at splvm).  The allocating operations are
// callable from interrupt level 5 and below with MBUF_NOWAIT.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine/types.h"

struct ifnet;
struct m_tag;
struct vm_page;
struct pool_cache;

// ---- Sizes.  They are fixed for the system; msize and mclbytes are
// ---- reported by kern.mbuf.
#define MSIZE 256      // one struct mbuf
#define MLEN 224       // inline data of a plain mbuf
#define MHLEN 200      // inline data of a packet-header mbuf
#define MCLBYTES 2048  // one cluster
#define MINCLSIZE (MHLEN + MLEN + 1)  // from this many bytes a cluster beats two mbufs
#define MAXPULLUP MHLEN  // largest m_pullup / m_copyup

// Wait argument of every allocating operation.
#define MBUF_WAIT 0    // may sleep; fails at the cluster limit rather than waiting
#define MBUF_NOWAIT 1  // never sleeps; NULL when nothing can be had

// Length argument of m_copym and friends: to the end of the chain.
#define M_COPYALL (-1)

// ---- Flag bits of m_flags (printed by m_print under the names after M_).
#define M_EXT 0x00000001u         // external storage attached
#define M_PKTHDR 0x00000002u      // first mbuf of a packet; m_pkthdr valid
#define M_EOR 0x00000004u         // end of record
#define M_PROTO1 0x00000008u      // protocol-private
#define M_AUTHIPHDR 0x00000010u   // IP header authenticated
#define M_DECRYPTED 0x00000020u   // packet was decrypted
#define M_LOOP 0x00000040u        // packet looped back
#define M_AUTHIPDGM 0x00000080u   // IP datagram authenticated
#define M_BCAST 0x00000100u       // received as link-level broadcast
#define M_MCAST 0x00000200u       // received as link-level multicast
#define M_CANFASTFWD 0x00000400u  // may be fast-forwarded
#define M_ANYCAST6 0x00000800u    // IPv6 anycast destination
#define M_LINK0 0x00001000u       // link-layer private, 0 to 7
#define M_LINK1 0x00002000u
#define M_LINK2 0x00004000u
#define M_LINK3 0x00008000u
#define M_LINK4 0x00010000u
#define M_LINK5 0x00020000u
#define M_LINK6 0x00040000u
#define M_LINK7 0x00080000u
#define M_EXT_CLUSTER 0x01000000u  // storage is a cluster of "mclpl"
#define M_EXT_PAGES 0x02000000u    // storage is a run of pages (ext_pgs valid)
#define M_EXT_ROMAP 0x04000000u    // storage mapped read-only
#define M_EXT_RW 0x08000000u       // storage may be written in place

// Flags that travel with a packet header when it is moved or copied.
#define M_COPYFLAGS 0x00007ff6u
// Storage flags copied to an mbuf that shares another's storage.
#define M_EXTCOPYFLAGS 0xff000001u

// ---- Checksum-offload flags of m_pkthdr.csum_flags.
#define M_CSUM_TCPv4 0x00000001u
#define M_CSUM_UDPv4 0x00000002u
#define M_CSUM_TCP_UDP_BAD 0x00000004u
#define M_CSUM_DATA 0x00000008u
#define M_CSUM_TCPv6 0x00000010u
#define M_CSUM_UDPv6 0x00000020u
#define M_CSUM_IPv4 0x00000040u
#define M_CSUM_IPv4_BAD 0x00000080u
#define M_CSUM_TSOv4 0x00000100u
#define M_CSUM_TSOv6 0x00000200u
#define M_CSUM_NO_PSEUDOHDR 0x80000000u

// ---- Mbuf types (m_type); mbuftypes[] holds their trace labels.
#define MT_FREE 0     // "mbfree": back in its pool
#define MT_DATA 1     // "mbdata"
#define MT_HEADER 2   // "mbheader"
#define MT_SONAME 3   // "mbsoname": socket address
#define MT_SOOPTS 4   // "mbsopts": socket option value
#define MT_FTABLE 5   // "mbftable": fragment reassembly table
#define MT_CONTROL 6  // "mbcontrol": ancillary data
#define MT_OOBDATA 7  // "mboobdata"
#define MT_NTYPES 8
#define MBSTAT_TYPES 256  // per-type counters kept (and reported)

extern const char* const mbuftypes[MT_NTYPES];

// The packet header, present with M_PKTHDR.
struct pkthdr {
    struct ifnet* rcvif;    // receiving interface, NULL for locally made packets
    struct m_tag* tags;     // head of the tag list
    int pktlen;             // total bytes of the packet
    uint32_t csum_flags;    // M_CSUM_*
    uint32_t csum_data;     // checksum offset or partial sum
    uint32_t segsz;         // TSO segment size
};

// Storage release routine: responsible for the storage and the mbuf.
typedef void (*m_ext_free_t)(struct mbuf* m, void* buf, size_t size, void* arg);

#define M_EXT_NPAGES ((MHLEN - 7 * sizeof(void*)) / sizeof(void*))

// The external-storage descriptor.  Every ext_* field is read through
// ext_ref (the owner), so every sharer sees one reference count; use
// m_ext_of() rather than m->m_ext directly.
struct m_ext {
    struct mbuf* ext_ref;   // the mbuf owning the storage record (itself when owner)
    uint32_t ext_refcnt;    // mbufs using the storage
    uint32_t ext_flags;     // 0 when attached; nothing reads it
    char* ext_buf;          // start of the storage
    m_ext_free_t ext_free;  // NULL: kern_free, unless a cluster
    void* ext_arg;          // argument of ext_free; a cluster's pool cache
    size_t ext_size;        // storage bytes
    union {
        paddr_t ext_paddr;                    // clusters
        struct vm_page* ext_pgs[M_EXT_NPAGES];  // M_EXT_PAGES
    };
};

// One 256-byte buffer: the 32-byte header, then either 224 bytes of inline
// data or the packet header followed by 200 bytes of inline data or the
// storage descriptor.
struct mbuf {
    struct mbuf* m_next;     // next mbuf of the same packet, NULL ends the chain
    struct mbuf* m_nextpkt;  // next packet or record (first mbuf only)
    char* m_data;            // first valid data byte
    void* m_owner;           // per-owner accounting; the allocator never sets it
    int m_len;               // data bytes in this mbuf
    uint32_t m_flags;        // M_* flags
    uint32_t m_paddr;        // physical address of the mbuf (0: untranslated)
    int16_t m_type;          // MT_*
    union {
        struct {
            struct pkthdr m_pkthdr;  // valid with M_PKTHDR
            union {
                struct m_ext m_ext_storage;  // with M_EXT
                char m_pktdat[MHLEN];
            };
        };
        char m_dat[MLEN];
    };
};

#if defined(__arm__)
static_assert(offsetof(struct mbuf, m_dat) == 32, "mbuf header is 32 bytes");
static_assert(sizeof(struct pkthdr) == 24, "packet header is 24 bytes");
static_assert(sizeof(struct m_ext) == MHLEN, "storage descriptor fills the 200-byte area");
static_assert(sizeof(struct mbuf) == MSIZE, "struct mbuf is 256 bytes");
static_assert(offsetof(struct mbuf, m_pktdat) == 56, "packet data follows the packet header");
#endif
static_assert(sizeof(struct m_ext) <= MHLEN, "storage descriptor fits the packet-data area");

// The storage descriptor of m, read through its owner.
static inline struct m_ext* m_ext_of(struct mbuf* m) { return &m->m_ext_storage.ext_ref->m_ext_storage; }
static inline const struct m_ext* m_ext_of(const struct mbuf* m) {
    return &m->m_ext_storage.ext_ref->m_ext_storage;
}

#define mtod(m, t) ((t)((m)->m_data))

// Read-only: external storage that is not EXT_RW, mapped read-only or shared.
static inline bool M_READONLY(const struct mbuf* m) {
    if ((m->m_flags & M_EXT) == 0) return false;
    return (m->m_flags & (M_EXT_RW | M_EXT_ROMAP)) != M_EXT_RW || m_ext_of(m)->ext_refcnt > 1;
}
// Bytes free before the data (0 for read-only storage).
int M_LEADINGSPACE(const struct mbuf* m);
// Bytes free after the data (0 for read-only storage).
int M_TRAILINGSPACE(const struct mbuf* m);

// ---- Statistics.  The exported record is 540 bytes: seven 32-bit counters
// ---- (only m_drain is kept) and the per-type counts truncated to 16 bits.
struct mbstat {
    uint32_t m_mbufs;
    uint32_t m_clusters;
    uint32_t m_spare;
    uint32_t m_clfree;
    uint32_t m_drops;
    uint32_t m_wait;
    uint32_t m_drain;  // calls of m_reclaim
    uint16_t m_mtypes[MBSTAT_TYPES];
};
static_assert(sizeof(struct mbstat) == 540, "kern.mbuf.stats record is 540 bytes");

struct mbstat_cpu {
    uint32_t m_mtypes[MBSTAT_TYPES];
};

extern struct mbstat mbstat;
extern int nmbclusters;  // cluster limit
extern int mblowat;      // mbuf pool low-water mark (16)
extern int mcllowat;     // cluster pool low-water mark (8)
extern int max_linkhdr;  // largest link-level header (domain layer)
extern int max_protohdr; // largest protocol header (domain layer)
extern uint32_t MCFail;  // copy failures
extern uint32_t MPFail;  // pull-up failures
extern uint32_t MSFail;  // copy-up failures
extern struct pool_cache* mb_cache;   // "mbpl"
extern struct pool_cache* mcl_cache;  // "mclpl"

// kern.mbuf leaves.
#define KERN_MBUF 39
#define MBUF_MSIZE 1
#define MBUF_MCLBYTES 2
#define MBUF_NMBCLUSTERS 3
#define MBUF_MBLOWAT 4
#define MBUF_MCLLOWAT 5
#define MBUF_STATS 6

// ---- Set-up, drain, statistics.
void mbinit(void);
void m_reclaim(void* arg, int flags);
void mbstat_type_add(int type, int diff);
// The cluster limit the memory allows: never above 16384.
int nmbclusters_limit(void);

// ---- Allocation and release.
struct mbuf* m_get(int how, int type);
struct mbuf* m_gethdr(int how, int type);
struct mbuf* m_getclr(int how, int type);
void m_clget(struct mbuf* m, int how);
struct mbuf* m_getcl(int how, int type, int flags);
struct mbuf* m_free(struct mbuf* m);
void m_freem(struct mbuf* m);
// Each packet of a list linked by m_nextpkt.
void m_freem_packets(struct mbuf* m);
void m_ext_free(struct mbuf* m);
// Makes a kern_malloc block of size bytes m's external storage, released
// with kern_free when the last reference goes.
void m_attach_malloc(struct mbuf* m, void* buf, size_t size);

// ---- Copying.
struct mbuf* m_copym(struct mbuf* m, int off, int len, int how);
struct mbuf* m_dup(struct mbuf* m, int off, int len, int how);
struct mbuf* m_copypacket(struct mbuf* m, int how);
void m_copydata(struct mbuf* m, int off, int len, void* buf);
void m_copyback(struct mbuf* m, int off, int len, const void* buf);
struct mbuf* m_copyback_cow(struct mbuf* m, int off, int len, const void* buf, int how);
[[nodiscard]] int m_makewritable(struct mbuf** mp, int off, int len, int how);

// ---- Reshaping.
void m_cat(struct mbuf* m, struct mbuf* n);
void m_adj(struct mbuf* m, int count);
struct mbuf* m_pullup(struct mbuf* m, int len);
struct mbuf* m_copyup(struct mbuf* m, int len, int dstoff);
struct mbuf* m_split(struct mbuf* m, int len, int how);
struct mbuf* m_prepend(struct mbuf* m, int len, int how);
// Room for len bytes of headers in front of a packet, the one step every
// datagram output path shares: in its first mbuf when that has the leading
// space, else in a new first mbuf; the packet length counts them.  Null,
// the chain freed, when memory is short.
struct mbuf* m_prepend_len(struct mbuf* m, int len, int how);
int m_append(struct mbuf* m, int len, const void* buf);
struct mbuf* m_add(struct mbuf* c, struct mbuf* m);
void m_align(struct mbuf* m, int len);
void m_move_pkthdr(struct mbuf* to, struct mbuf* from);
struct mbuf* m_defrag(struct mbuf* m, int how);

// ---- Inspection and driver interfaces.
int m_apply(struct mbuf* m, int off, int len, int (*f)(void* arg, void* data, unsigned int len), void* arg);
struct mbuf* m_getptr(struct mbuf* m, int loc, int* off);
struct mbuf* m_devget(char* buf, int totlen, int off0, struct ifnet* ifp,
                      void (*copy)(const void* from, void* to, size_t len));
void m_print(const struct mbuf* m, const char* modif, void (*pr)(const char*, ...));

// ---- Packet tags (8-byte header, then the data).
struct m_tag {
    struct m_tag* m_tag_next;  // next tag of the packet
    uint16_t m_tag_id;         // kind, chosen by its module
    uint16_t m_tag_len;        // data bytes that follow
};
#if defined(__arm__)
static_assert(sizeof(struct m_tag) == 8, "tag header is 8 bytes");
#endif

struct m_tag* m_tag_get(int type, int len, int wait);
void m_tag_free(struct m_tag* t);
void m_tag_prepend(struct mbuf* m, struct m_tag* t);
void m_tag_unlink(struct mbuf* m, struct m_tag* t);
void m_tag_delete(struct mbuf* m, struct m_tag* t);
void m_tag_delete_chain(struct mbuf* m, struct m_tag* t);
void m_tag_delete_nonpersistent(struct mbuf* m);
struct m_tag* m_tag_find(const struct mbuf* m, int type, struct m_tag* t);
struct m_tag* m_tag_copy(const struct m_tag* t);
int m_tag_copy_chain(struct mbuf* to, const struct mbuf* from);
void m_tag_init(struct mbuf* m);
struct m_tag* m_tag_first(const struct mbuf* m);
struct m_tag* m_tag_next(const struct mbuf* m, const struct m_tag* t);
// The tag's data bytes.
static inline void* m_tag_data(struct m_tag* t) { return t + 1; }

struct mbuf* m_pulldown(struct mbuf* m, int off, int len, int* offp);

// ---- Checksum.
// The 16-bit Internet checksum of len bytes of the chain m starting off
// bytes in, with a 32-bit initial sum (arch/arm/cpu_in_cksum.cpp).  An
// offset beyond the chain panics.
int cpu_in_cksum(struct mbuf* m, int len, int off, uint32_t initial_sum);
