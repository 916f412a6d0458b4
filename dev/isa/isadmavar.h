// The two cascaded i8237 DMA controllers: the state the ISA bus keeps for
// them at the start of the board's ISA chipset and the calls drivers make.
// Channels 0-3 move bytes, 4-7 16-bit words; channel 4 carries the first
// controller.  The masks are plain words: callers of start, abort, count
// and done hold off the channel's own interrupt handler (drivers run at
// their device's level); only freeze and thaw raise the level themselves.
#pragma once

#include <stdint.h>

#include "sys/bus.h"
#include "sys/device.h"

#define ISADMA_MODE_READ 0x1    // device to memory
#define ISADMA_MODE_DEMAND 0x2  // demand rather than single transfers
#define ISADMA_MODE_LOOP 0x4    // auto-initialise at terminal count

#define ISA_DMA_MAXSIZE_8BIT 0x10000
#define ISA_DMA_MAXSIZE_16BIT 0x20000

struct proc;

struct isadma_state {
    device_t isd_dev;  // names the messages (the ISA bus)
    bus_space_tag_t isd_bst;
    bus_space_handle_t isd_dma1h;   // controller 1, 16 byte ports at 0x00
    bus_space_handle_t isd_dma2h;   // controller 2, 32 ports at 0xc0
    bus_space_handle_t isd_dmapgh;  // page registers, 15 ports at 0x80
    bus_dma_tag_t isd_dmat;
    bus_dmamap_t isd_dmamaps[8];
    bus_size_t isd_dmalength[8];  // bytes of the transfer last started
    bus_size_t isd_maxsize[8];
    uint32_t isd_drqmap;       // reserved channels
    uint32_t isd_dmareads;     // current transfer is device to memory
    uint32_t isd_dmafinished;  // terminal counts seen in the status registers
    uint32_t isd_masked;       // channels that should be masked
    int isd_frozen;            // freeze depth
    int isd_initialized;
    uint32_t isd_dmaloops;  // current transfer auto-initialises
};

// One block from _isa_malloc.
struct isa_mem {
    struct isadma_state* isadma;
    int chan;
    bus_size_t size;
    bus_addr_t addr;
    void* kva;
    struct isa_mem* next;
};
extern struct isa_mem* isa_mem_head;

extern "C" {
void _isa_dmainit(struct isadma_state* ids, bus_space_tag_t bst, bus_dma_tag_t dmat, device_t dev);
void _isa_dmadestroy(struct isadma_state* ids);
int _isa_dmacascade(struct isadma_state* ids, int chan);
int _isa_dmacascade_stop(struct isadma_state* ids, int chan);
int _isa_drq_alloc(struct isadma_state* ids, int chan);
int _isa_drq_free(struct isadma_state* ids, int chan);
int _isa_drq_isfree(struct isadma_state* ids, int chan);
bus_size_t _isa_dmamaxsize(struct isadma_state* ids, int chan);
int _isa_dmamap_create(struct isadma_state* ids, int chan, bus_size_t size, int flags);
void _isa_dmamap_destroy(struct isadma_state* ids, int chan);
int _isa_dmastart(struct isadma_state* ids, int chan, void* addr, bus_size_t nbytes, struct proc* p,
                  int flags, int busdmaflags);
void _isa_dmaabort(struct isadma_state* ids, int chan);
// Bytes not yet moved by the channel's transfer.
bus_size_t _isa_dmacount(struct isadma_state* ids, int chan);
int _isa_dmafinished(struct isadma_state* ids, int chan);
void _isa_dmadone(struct isadma_state* ids, int chan);
void _isa_dmafreeze(struct isadma_state* ids);
void _isa_dmathaw(struct isadma_state* ids);
int _isa_dmamem_alloc(struct isadma_state* ids, int chan, bus_size_t size, bus_addr_t* addrp, int flags);
void _isa_dmamem_free(struct isadma_state* ids, int chan, bus_addr_t addr, bus_size_t size);
int _isa_dmamem_map(struct isadma_state* ids, int chan, bus_addr_t addr, bus_size_t size, void** kvap,
                    int flags);
void _isa_dmamem_unmap(struct isadma_state* ids, int chan, void* kva, size_t size);
paddr_t _isa_dmamem_mmap(struct isadma_state* ids, int chan, bus_addr_t addr, bus_size_t size, off_t off,
                         int prot, int flags);
void* _isa_malloc(struct isadma_state* ids, int chan, size_t size, int flags);
void _isa_free(void* addr, int type);
paddr_t _isa_mappage(void* mem, off_t off, int prot);
}
