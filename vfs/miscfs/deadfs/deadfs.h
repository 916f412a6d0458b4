// Dead vnodes: the operations of every reclaimed vnode, which fail
// harmlessly, release what the caller handed over and read end-of-file on
// terminals; and the type of dead_mount, which panics on any use.
#pragma once

#include "sys/mount.h"
#include "sys/vnode.h"

extern "C" {
extern int (**dead_vnodeop_p)(void*);
extern const struct vnodeopv_desc dead_vnodeop_opv_desc;
extern struct vfsops dead_vfsops;

int dead_default_error(void* v);
int dead_lookup(void* v);
int dead_open(void* v);
int dead_read(void* v);
int dead_write(void* v);
int dead_ioctl(void* v);
int dead_poll(void* v);
int dead_remove(void* v);
int dead_link(void* v);
int dead_rename(void* v);
int dead_rmdir(void* v);
int dead_inactive(void* v);
int dead_bmap(void* v);
int dead_strategy(void* v);
int dead_print(void* v);
int dead_getpages(void* v);
int dead_putpages(void* v);
}
