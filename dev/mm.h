// The memory device (major 0) and its start-up step.
#pragma once

#include <stdint.h>

#include "sys/conf.h"
#include "sys/mutex.h"

struct uio;
struct lwp;

extern "C" {
extern kmutex_t dev_mem_lock;  // held while the window maps a page
extern vaddr_t dev_mem_addr;   // the window: address space with no page behind it
extern vaddr_t dev_zero_page;  // a wired zero page, mapped read-only
extern const struct cdevsw mem_cdevsw;
extern dev_t zerodev;          // mapped as anonymous memory (vfs/vfs_vnops.cpp)

void mm_init(void);
int mm_readwrite(dev_t dev, struct uio* uio, int flags);
int mm_ioctl(dev_t dev, unsigned long cmd, void* data, int flags, struct lwp* l);
intptr_t mm_mmap(dev_t dev, int64_t off, int prot);
}
