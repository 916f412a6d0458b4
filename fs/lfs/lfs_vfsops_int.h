// Pieces of the mount code shared between its files and its host tests.
#pragma once

#include <stdint.h>

#include "fs/lfs/lfs.h"

struct lfs_fs;
struct mount;
struct vnode;

// Sleep priorities the mount code uses.
#define LFS_PRIBIO 16
#define LFS_PVM 4

// What the writer thread counts as too much: locked buffers and their
// bytes, against the buffer cache of the moment.
uint32_t lfs_writerd_max_bufs(int nbufs);
uint64_t lfs_writerd_max_bytes(uint64_t lowater);
// Directory-operation vnodes one file system may hold before the writer
// thread checkpoints it.
uint32_t lfs_writerd_max_dirops(const struct lfs_superblock* sb);

// Buffer memory a writable mount needs: EFBIG when the buffer cache's low
// mark leaves too little for one segment-writer pass.
int lfs_bufmem_check(const struct lfs_superblock* sb, uint64_t lowater);

// The default of reserved_segs, when the superblock leaves it 0.
uint32_t lfs_default_reserved_segs(uint32_t min_free_segs);

// Entries of the inode map as the ifile's size gives them.
uint64_t lfs_ifile_nentries(const struct lfs_fs* fs);

// Starts the one writer thread unless it runs already.
void lfs_writerd_start(void);

// Counts kept by the reservation code, read here under lfs_lock.
extern int locked_queue_count;
extern long locked_queue_bytes;
extern int lfs_subsys_pages;
extern uint32_t lfs_dirvcount;
