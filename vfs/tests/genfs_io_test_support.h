// What the board test and the benchmark of the generic page I/O share
// (vfs/tests/genfs_io_test_support.cpp): the test file system formatted on
// the RAM block device with the paging completions running, and page
// access through pager mappings.
#pragma once

#include <stddef.h>

#include "sys/vnode.h"

struct vm_page;

namespace genio_test {

// Formats and mounts the test file system on a fresh device; starts the
// "aiodoned" queue and the buffer cache's soft interrupt once.
void setup(size_t bytes, int bshift);
// Unmounts and closes the device.
void teardown();
// VOP_GETPAGES of n pages at off, synchronous, the lock taken.
int get(struct vnode* vp, off_t off, int n, int prot, struct vm_page** pgs);
void unbusy(struct vnode* vp, struct vm_page** pgs, int n);
// A busy page's contents, through a pager mapping; copy_to also marks the
// page dirty.
void copy_from(struct vm_page* pg, void* out);
void copy_to(struct vm_page* pg, const void* in);
// Reads a 1 MiB file of contiguous blocks in 64 KiB requests; the strategy
// calls it took (-1: the data read was wrong).
int sequential_megabyte_read();

}  // namespace genio_test
