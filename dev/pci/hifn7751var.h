// The Hifn 7751-family driver's records: the DMA area shared with the
// chip, sessions, per-request commands and the device record.
//
// Locks: sc_mtx (spin, SPL_VM) guards everything of a chip: sessions,
// rings, submission, the interrupt and its completions (crypto_done is
// called with it held), the idle tick and the RNG.  hifnstats is shared
// by every chip and only counted under some chip's lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/bus_defs.h>

#include "dev/pci/hifn7751reg.h"
#include "dev/pci/pcivar.h"
#include "opencrypto/cryptodev.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/mutex.h"
#include "sys/rnd.h"

struct mbuf;
struct uio;
struct hifn_command;

#define HIFN_DMA_AREA_SIZE 0x2c00
#define HIFN_SESSIONS_MAX 2048
#define HIFN_RNG_WORDS_MAX 64
#define HIFN_MAP_CACHE 8           // idle request maps kept
#define HIFN_MAP_CACHE_BYTES 8192  // the largest map kept

// The DMA area: one page-aligned segment mapped once at attach.
struct hifn_dma {
    struct hifn_desc cmdr[HIFN_D_CMD_RSIZE + 1];
    struct hifn_desc srcr[HIFN_D_SRC_RSIZE + 1];
    struct hifn_desc dstr[HIFN_D_DST_RSIZE + 1];
    struct hifn_desc resr[HIFN_D_RES_RSIZE + 1];
    struct hifn_command* hifn_commands[HIFN_D_RES_RSIZE];
    uint8_t command_bufs[HIFN_D_CMD_RSIZE][HIFN_MAX_COMMAND];
    uint8_t result_bufs[HIFN_D_CMD_RSIZE][HIFN_MAX_RESULT];
    uint32_t slop[HIFN_D_CMD_RSIZE];
    uint64_t test_src, test_dst;
    // Host-only ring state.
    int cmdi, srci, dsti, resi;
    int cmdu, srcu, dstu, resu;
    int cmdk, srck, dstk, resk;
};
#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(struct hifn_dma, srcr) == 200);
static_assert(offsetof(struct hifn_dma, dstr) == 848);
static_assert(offsetof(struct hifn_dma, resr) == 1496);
static_assert(offsetof(struct hifn_dma, hifn_commands) == 1696);
static_assert(offsetof(struct hifn_dma, command_bufs) == 1792);
static_assert(offsetof(struct hifn_dma, result_bufs) == 10144);
static_assert(offsetof(struct hifn_dma, slop) == 11104);
static_assert(offsetof(struct hifn_dma, test_src) == 11200);
static_assert(offsetof(struct hifn_dma, test_dst) == 11208);
static_assert(offsetof(struct hifn_dma, cmdi) == 11216);
static_assert(sizeof(struct hifn_dma) == HIFN_DMA_AREA_SIZE);
#endif

// Session states.
#define HS_STATE_FREE 0
#define HS_STATE_USED 1  // keys not on the chip
#define HS_STATE_KEY 2   // keys loaded

struct hifn_session {
    int hs_state;
    int hs_prev_op;  // direction of the last cipher request: 1 encrypt, 0 decrypt
    uint8_t hs_iv[HIFN_MAX_IV_LENGTH];
};

#define HIFN_SESSION(sid) ((sid) & 0x000007ff)
#define HIFN_SID(crd, ses) (((crd) << 28) | ((ses) & 0x7ff))

// One request on its way through the chip.
struct hifn_command {
    uint16_t session_num;
    uint16_t base_masks, cry_masks, mac_masks;
    uint8_t iv[HIFN_MAX_IV_LENGTH], mac[HIFN_MAC_KEY_LENGTH];
    const uint8_t* ck;  // cipher key
    int cklen;
    int ivlen;
    int sloplen, slopidx;
    bus_dmamap_t src_map, dst_map;
    struct mbuf* src_m;
    struct uio* src_io;
    struct mbuf* dst_m;
    struct uio* dst_io;
    struct cryptop* crp;
    struct cryptodesc* enccrd;
    struct cryptodesc* maccrd;
    struct hifn_softc* softc;
};

struct hifn_stats {
    uint64_t hst_ibytes;
    uint64_t hst_obytes;
    uint32_t hst_ipackets;
    uint32_t hst_opackets;
    uint32_t hst_invalid;
    uint32_t hst_nomem;
    uint32_t hst_abort;
};

struct hifn_softc {
    device_t sc_dv;
    void* sc_ih;
    uint32_t sc_dmaier;
    int sc_drammodel;  // 0 SRAM, 1 DRAM
    bus_space_tag_t sc_st0, sc_st1;
    bus_space_handle_t sc_sh0, sc_sh1;
    bus_size_t sc_iosz0, sc_iosz1;
    bus_dma_tag_t sc_dmat;
    struct hifn_dma* sc_dma;
    bus_dmamap_t sc_dmamap;
    bus_dma_segment_t sc_dmasegs[1];
    int32_t sc_cid;
    int sc_maxses;
    int sc_ramsize;
    int sc_flags;
    callout_t sc_rngto, sc_tickto;
    struct krndsource sc_rnd_source;
    int sc_rnghz;
    int sc_rng_need;
    int sc_c_busy, sc_s_busy, sc_d_busy, sc_r_busy;
    int sc_active;
    pci_chipset_handle sc_pci_pc;
    pcitag_t sc_pci_tag;
    int sc_waw_lastgroup;
    bus_size_t sc_waw_lastreg;
    // Request maps kept for reuse: making one allocates its bounce buffer.
    bus_dmamap_t sc_maps[HIFN_MAP_CACHE];
    bus_size_t sc_map_sizes[HIFN_MAP_CACHE];
    int sc_nmaps;
    bool sc_rng_attached;
    bool sc_attached;
    kmutex_t sc_mtx;
    struct hifn_session sc_sessions[HIFN_SESSIONS_MAX];
};

extern "C" {
extern struct hifn_stats hifnstats;
extern struct cfattach hifn_ca;

int hifn_newsession(void* arg, uint32_t* sidp, struct cryptoinit* cri);
int hifn_freesession(void* arg, uint64_t tid);
int hifn_process(void* arg, struct cryptop* crp, int hint);
int hifn_intr(void* arg);
void hifn_tick(void* arg);
void hifn_rng(void* arg);
void hifn_rng_get(size_t bytes, void* arg);
}
