// Disk wedges: named ranges of a parent disk's sectors presented as disk
// devices of their own ("dk0", "dk1", ...; block and character major 168).
//
// The two records below are exchanged with user programs through the
// parent's add, delete and list requests and the wedge's info request;
// their layouts are fixed on every build.
#pragma once

#include <stddef.h>
#include <stdint.h>


struct device;
struct disk;
struct lwp;
struct vnode;

#define DKWEDGE_MAJOR 168

// Sizes of the text fields, terminating NUL included.
#define DKW_DEVNAMELEN 16
#define DKW_WNAMELEN 128
#define DKW_PARENTLEN 16
#define DKW_PTYPELEN 32

// Partition type names the kernel itself looks at.
#define DKW_PTYPE_SWAP "swap"

// One wedge as user programs see it (208 bytes, little-endian).
struct dkwedge_record {
    char wr_devname[DKW_DEVNAMELEN];  // "dk3"; set by add and info, the key of delete
    uint8_t wr_wname[DKW_WNAMELEN];   // UTF-8 wedge name; byte 127 forced to 0
    char wr_parent[DKW_PARENTLEN];    // "wd0"; byte 15 forced to 0
    int64_t wr_offset;                // first sector, in the parent's sectors
    uint64_t wr_size;                 // length, in the parent's sectors
    char wr_ptype[DKW_PTYPELEN];      // partition type name; byte 31 forced to 0
};
static_assert(sizeof(struct dkwedge_record) == 208, "wedge record");
static_assert(offsetof(struct dkwedge_record, wr_wname) == 16, "wedge record");
static_assert(offsetof(struct dkwedge_record, wr_parent) == 144, "wedge record");
static_assert(offsetof(struct dkwedge_record, wr_offset) == 160, "wedge record");
static_assert(offsetof(struct dkwedge_record, wr_size) == 168, "wedge record");
static_assert(offsetof(struct dkwedge_record, wr_ptype) == 176, "wedge record");

// The argument of the list request (16 bytes).  wl_buf is a user address.
struct dkwedge_listreq {
    uint32_t wl_buf;       // user array of struct dkwedge_record
    uint32_t wl_bufsize;   // its size in bytes
    uint32_t wl_nwedges;   // out: wedges the parent has
    uint32_t wl_ncopied;   // out: records copied
};
static_assert(sizeof(struct dkwedge_listreq) == 16, "wedge list request");

// A partition-map reader.  ddm_discover reads the parent through rawvp with
// dkwedge_read and creates wedges with dkwedge_add; 0 means it recognised
// the map.  Methods are kept sorted by ddm_priority, lowest first.
struct dkwedge_discovery_method {
    struct dkwedge_discovery_method* ddm_next;
    struct dkwedge_discovery_method** ddm_prevp;
    const char* ddm_name;
    int ddm_priority;
    int (*ddm_discover)(struct disk* parent, struct vnode* rawvp);
};

// State of a wedge (sc_state).
#define DKW_STATE_LARVAL 0
#define DKW_STATE_RUNNING 1
#define DKW_STATE_DYING 2
#define DKW_STATE_DEAD 666

extern "C" {
// Discovery runs only when this is non-zero (0 at start-up).
extern int dkwedge_autodiscover;

// From the start-up sequence, once.
void dkwedge_init(void);
// 0 or ENODEV, EINVAL, EBUSY, EEXIST, ENOMEM, ENOTSUP (a parent whose
// sectors are not 512 bytes); wr_devname names the new wedge.
[[nodiscard]] int dkwedge_add(struct dkwedge_record* dkw);
// Deletes the wedge wr_devname of wr_parent: 0, ESRCH, or EBUSY while open.
int dkwedge_del(struct dkwedge_record* dkw);
// Deletes every wedge of pdk, forced (open ones are closed).
void dkwedge_delall(struct disk* pdk);
int dkwedge_list(struct disk* pdk, struct dkwedge_listreq* dkwl, struct lwp* l);
void dkwedge_discover(struct disk* pdk);
// A synchronous read of the parent for discovery methods; blkno in
// 512-byte units.
int dkwedge_read(struct disk* pdk, struct vnode* rawvp, int64_t blkno, void* buf, size_t len);
struct device* dkwedge_find_by_wname(const char* wname);
struct device* dkwedge_find_partition(struct device* parent, int64_t startblk, uint64_t nblks);
void dkwedge_print_wnames(void);
// The parent's name, or null when dev is not a configured wedge.
const char* dkwedge_get_parent_name(uint64_t dev);
}
