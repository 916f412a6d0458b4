// Id maps and credential mapping of umap (fs/umapfs/umap.h).

#include "fs/umapfs/umap.h"

#include "sys/systm.h"

extern "C" {

// Translates ids by linear search and rewrites a credential with the results. Both searches stop
// at the first match, one going from column 0 to column 1 and the other back. umap_mapids passes
// over special credentials, then runs the effective user id through the user map and the group ids
// through the group map.
uint32_t umap_findid(uint32_t id, const uint32_t map[][2], int n) {
    for (int i = 0; i < n; i++)
        if (map[i][0] == id) return map[i][1];
    return UMAP_NOMAP;
}

// With entries {10, 500} and {11, 500}, both users map down to 500, but 500 always maps back to
// 10, the earlier entry.
uint32_t umap_reverse_findid(uint32_t id, const uint32_t map[][2], int n) {
    for (int i = 0; i < n; i++)
        if (map[i][1] == id) return map[i][0];
    return UMAP_NOMAP;
}

// No credential, and the file system's own, carry no ids to map.
bool umap_cred_special(kauth_cred_t cred) {
    const uintptr_t c = reinterpret_cast<uintptr_t>(cred);
    return cred == nullptr || c == static_cast<uintptr_t>(-1) || c == static_cast<uintptr_t>(-2);
}

void umap_mapids(struct mount* v_mount, kauth_cred_t credp) {
    if (umap_cred_special(credp)) return;
    const struct umap_mount* ump = MOUNTTOUMAPMOUNT(v_mount);

    uint32_t uid = umap_findid(kauth_cred_geteuid(credp), ump->info_mapdata, ump->info_nentries);
    kauth_cred_seteuid(credp, uid == UMAP_NOMAP ? UMAP_NOBODY_UID : uid);
    uint32_t gid = umap_findid(kauth_cred_getegid(credp), ump->info_gmapdata, ump->info_gnentries);
    kauth_cred_setegid(credp, gid == UMAP_NOMAP ? UMAP_NOBODY_GID : gid);

    gid_t groups[KAUTH_NGROUPS];
    u_int ngroups = kauth_cred_ngroups(credp);
    if (ngroups > KAUTH_NGROUPS) ngroups = KAUTH_NGROUPS;
    // The new list is built in full before it replaces the old one. An unmapped group keeps its
    // slot as 65534 instead of being dropped, so the count stays the same.
    for (u_int i = 0; i < ngroups; i++) {
        gid = umap_findid(kauth_cred_group(credp, i), ump->info_gmapdata, ump->info_gnentries);
        groups[i] = gid == UMAP_NOMAP ? UMAP_NOBODY_GID : gid;
    }
    // Same count, from kernel space: cannot fail.
    if (kauth_cred_setgroups(credp, groups, ngroups, static_cast<uid_t>(-1), UIO_SYSSPACE) != 0)
        panic("umap_mapids: setgroups");
}

}  // extern "C"
