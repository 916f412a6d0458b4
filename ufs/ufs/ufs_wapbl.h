// Journal transactions around metadata changes: on a journaled mount
// UFS_WAPBL_BEGIN opens one (0 or the error) and UFS_WAPBL_END closes it;
// on other mounts both do nothing.
#pragma once

#include "sys/mount.h"

struct wapbl;

extern "C" {
int wapbl_begin(struct wapbl* wl, const char* file, int line);
void wapbl_end(struct wapbl* wl);
}

#ifndef UFS_WAPBL_BEGIN
#define UFS_WAPBL_BEGIN(mp) ((mp)->mnt_wapbl != nullptr ? wapbl_begin((mp)->mnt_wapbl, __FILE__, __LINE__) : 0)
#endif
#ifndef UFS_WAPBL_END
#define UFS_WAPBL_END(mp)                                           \
    do {                                                            \
        if ((mp)->mnt_wapbl != nullptr) wapbl_end((mp)->mnt_wapbl); \
    } while (0)
#endif
