// Declarations of the services the buffer cache uses before their owners
// exist (vfs/vfs_bio_standin.cpp); each owner's header takes its part over
// when it lands.
#pragma once

#include <machine/timespec.h>

struct vnode;
struct buf;

extern "C" {
// Syncer: the delays (seconds) after which a dirty vnode is written, by
// kind, and its wheel.
extern time_t filedelay;
extern time_t dirdelay;
extern time_t metadelay;
void vn_syncer_add_to_worklist(struct vnode* vp, int delay);
void vn_syncer_remove_from_worklist(struct vnode* vp);
// File-system transactions: the copy-on-write hooks of a block about to
// be modified; 0 or an error.
int fscow_run(struct buf* bp, bool data_valid);
}
