// What the UFS inode code needs of subsystems not built yet.  No mount
// carries a journal until the engine exists (mnt_wapbl stays null), so the
// engine's calls are reached only behind that test.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct wapbl;

extern "C" {
int wapbl_begin(struct wapbl* wl, const char* file, int line);
void wapbl_end(struct wapbl* wl);
int wapbl_register_deallocation(struct wapbl* wl, int64_t blk, int len);
void wapbl_register_inode(struct wapbl* wl, uint64_t ino, int mode);
void wapbl_unregister_inode(struct wapbl* wl, uint64_t ino, int mode);

// Print vnodes still in use when they are recycled.
extern int prtactive;
}
