// Services the reboot and crash-dump paths call before their owners
// exist (reboot_standin.cpp), declared with their own names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cons.h"

typedef int64_t daddr_t;

// Device switches: the block device's switch entry (null: none), its
// size in blocks (-1 when unknown) and its dump routine.
struct bdevsw;
const struct bdevsw* bdevsw_lookup(dev_t dev);
int bdev_size(dev_t dev);
int bdev_dump(dev_t dev, daddr_t blkno, void* va, size_t size);

// Hook lists: the shutdown hooks.
void doshutdownhooks(void);
// Power management: tell every device the system goes down.
bool pmf_system_shutdown(int howto);
// File systems: sync and unmount them all.
void vfs_shutdown(void);
