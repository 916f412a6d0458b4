// DMA-able memory for host controllers: whole blocks for transfer buffers,
// 64-byte fragments of 4096-byte blocks for small controller structures,
// and a per-controller reserve for when normal DMA memory cannot be had.
//
// The free lists are global, shared by every bus, and guarded by one
// adaptive mutex: allocation and usb_freemem may not be called with a spin
// lock held (in particular not under a bus lock) or from interrupt
// context.  Allocation never sleeps for memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/bus_defs.h>

#include "dev/usb/usbdi.h"

struct extent;
struct device;

struct usb_dma_block {
    bus_dma_tag_t tag;
    bus_dmamap_t map;
    void* kaddr;
    bus_dma_segment_t* segs;
    int nsegs;
    int nsegs_alloc;
    size_t size;
    size_t align;
    int flags;
#define USB_DMA_FULLBLOCK 0x0001  // handed out whole
#define USB_DMA_RESERVE 0x0002    // taken from a controller's reserve
    struct usb_dma_block* next;   // on the free block list
};

// A reference into a block: its kernel address is the block's plus the
// offset.
typedef struct {
    struct usb_dma_block* block;
    uint32_t offs;
} usb_dma_t;

#define KERNADDR(dma, o) ((void*)((char*)(dma)->block->kaddr + (dma)->offs + (o)))
#define DMAADDR(dma, o) usb_dmaaddr((dma), (o))

#define USB_MEM_SMALL 64
#define USB_MEM_CHUNKS 64
#define USB_MEM_BLOCK (USB_MEM_SMALL * USB_MEM_CHUNKS)
#define USB_MEM_RESERVE (256 * 1024)

// Flags of usb_allocmem_flags.
#define USBMALLOC_MULTISEG 0x1

struct usb_dma_reserve {
    bus_dma_tag_t dtag;
    bus_dmamap_t map;
    void* vaddr;  // null: no reserve
    bus_addr_t paddr;
    size_t size;
    struct extent* extent;
    struct device* dv;
    bus_dma_segment_t seg;
};

void usb_mem_init(void);
// What is out of the free lists: whole blocks and 64-byte fragments
// handed out and not yet given back (a leak shows as a count that stays up).
struct usb_mem_use {
    unsigned blocks;
    unsigned frags;
};
struct usb_mem_use usb_mem_in_use(void);
[[nodiscard]] usbd_status usb_allocmem(struct usbd_bus* bus, size_t size, size_t align, usb_dma_t* p);
[[nodiscard]] usbd_status usb_allocmem_flags(struct usbd_bus* bus, size_t size, size_t align, usb_dma_t* p,
                                             int flags);
void usb_freemem(struct usbd_bus* bus, usb_dma_t* p);
bus_addr_t usb_dmaaddr(const usb_dma_t* dma, unsigned offset);
void usb_syncmem_map(const usb_dma_t* p, bus_addr_t offset, bus_size_t len, int ops);
// Coherent memory (every block this allocator maps) needs no sync: told
// here, so the syncs of the transfer paths cost no call.
inline void usb_syncmem(const usb_dma_t* p, bus_addr_t offset, bus_size_t len, int ops) {
    if ((p->block->map->map_flags & _BUS_DMAMAP_COHERENT) == 0) usb_syncmem_map(p, offset, len, ops);
}

int usb_setup_reserve(struct device* dv, struct usb_dma_reserve* rs, bus_dma_tag_t dtag, size_t size);
usbd_status usb_reserve_allocm(struct usb_dma_reserve* rs, usb_dma_t* dma, uint32_t size);
void usb_reserve_freem(struct usb_dma_reserve* rs, usb_dma_t* dma);
