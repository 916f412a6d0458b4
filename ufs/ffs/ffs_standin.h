// What the fast file system calls of the journal engine, the snapshot,
// quota and extended-attribute code beyond the prototypes of the extern
// headers, as stand-ins until the journal/snapshot/quota/extended-
// attribute code exists (ufs/ffs/ffs_standin.cpp).  With them no journal
// is started or replayed, no snapshot is listed, no quota is on and
// extended attributes are never started.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct fs;
struct mount;
struct vnode;
struct wapbl;
struct wapbl_replay;

extern "C" {

// The global force switch of unmounts: forced flushes are honoured only
// while it is on.
extern int doforce;

// 0, or EROFS with a log line when this build cannot keep what the
// superblock asks for consistent on a writable mount: listed snapshots or
// in-file-system quotas.
int ffs_standin_rw_allowed(struct fs* fs);

// The journal engine, reached only with a journal or replay attached.
int wapbl_replay_write(struct wapbl_replay* wr, struct vnode* devvp);
void wapbl_replay_stop(struct wapbl_replay* wr);
void wapbl_replay_free(struct wapbl_replay* wr);
int wapbl_flush(struct wapbl* wl, int wait);

// Quota hooks of unmount and sync.
int quota1_umount(struct mount* mp, int flags);
int quota2_umount(struct mount* mp, int flags);
int qsync(struct mount* mp);

}
