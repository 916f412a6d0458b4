// ISA Plug-and-Play: the bus state, the configuration records drivers of
// the "isapnp" attribute receive, and the operations on them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/isa/isapnpreg.h"
#include "sys/bus.h"
#include "sys/device.h"

struct isa_chipset;
typedef struct isa_chipset* isa_chipset_tag_t;
struct isa_attach_info;

// One I/O, memory or 32-bit memory resource.
struct isapnp_region {
    bus_space_handle_t h;
    uint32_t base;     // the chosen address
    uint32_t minbase;
    uint32_t maxbase;
    uint32_t length;
    uint32_t align;    // step between candidate bases
    uint8_t flags;     // the descriptor's information byte
};

// One interrupt or DMA resource.
struct isapnp_pin {
    uint8_t num;    // the chosen interrupt or channel
    uint8_t flags;  // low nibble: descriptor flags; high nibble: trigger type chosen
    uint16_t bits;  // bit n: value n allowed
};
static_assert(sizeof(struct isapnp_pin) == 4);

// One logical-device configuration.
struct isapnp_attach_info {
    bus_space_tag_t ipi_iot;
    bus_space_tag_t ipi_memt;
    bus_dma_tag_t ipi_dmat;
    isa_chipset_tag_t ipi_ic;
    struct isapnp_attach_info* ipi_sibling;
    struct isapnp_attach_info* ipi_child;  // only while parsing
    char ipi_devident[32];
    char ipi_devlogic[16];
    char ipi_devcompat[16];
    char ipi_devstring[16];
    uint8_t ipi_pref;
    uint8_t ipi_unused;
    uint8_t ipi_nio;
    uint8_t ipi_nirq;
    uint8_t ipi_ndrq;
    uint8_t ipi_nmem;
    uint8_t ipi_nmem32;
    struct isapnp_region ipi_io[ISAPNP_NUM_IO];
    struct isapnp_region ipi_mem[ISAPNP_NUM_MEM];
    struct isapnp_region ipi_mem32[ISAPNP_NUM_MEM32];
    struct isapnp_pin ipi_irq[ISAPNP_NUM_IRQ];
    struct isapnp_pin ipi_drq[ISAPNP_NUM_DRQ];
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct isapnp_attach_info) == 656);
#endif

// The softc of `isapnp`.
struct isapnp_bus_state {
    device_t sc_dev;
    int sc_read_port;  // 0 when none
    bus_space_tag_t sc_iot;
    bus_space_tag_t sc_memt;
    isa_chipset_tag_t sc_ic;
    bus_dma_tag_t sc_dmat;
    bus_space_handle_t sc_addr_ioh;
    bus_space_handle_t sc_wrdata_ioh;
    bus_space_handle_t sc_read_ioh;
    uint32_t sc_unused;
    uint8_t sc_ncards;
    uint8_t sc_id[ISAPNP_MAX_CARDS][ISAPNP_SERIAL_SIZE];
};

struct isapnp_matchinfo {
    const char* name;
    int variant;
};

// A driver's identifier table.
struct isapnp_devinfo {
    const struct isapnp_matchinfo* devlogic;
    int nlogic;
    const struct isapnp_matchinfo* devcompat;
    int ncompat;
};

extern struct cfattach isapnp_ca;

// Register access through the mapped ports.
static inline void isapnp_write_reg(struct isapnp_bus_state* sc, uint8_t reg, uint8_t v) {
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, reg);
    bus_space_write_1(sc->sc_iot, sc->sc_wrdata_ioh, 0, v);
}
static inline uint8_t isapnp_read_reg(struct isapnp_bus_state* sc, uint8_t reg) {
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, reg);
    return bus_space_read_1(sc->sc_iot, sc->sc_read_ioh, 0);
}

// The initiation key: two zeros, then the 32-byte key sequence from 0x6a.
void isapnp_init(struct isapnp_bus_state* sc);
// One step of the key and isolation sequence.
static constexpr uint8_t isapnp_lfsr_next(uint8_t v) {
    return static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
}

int isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void isapnp_attach(device_t parent, device_t self, void* aux);
void isapnp_callback(device_t self);
int isapnp_findcard(struct isapnp_bus_state* sc);
int isapnp_print(void* aux, const char* pnp);
int isapnp_submatch(device_t parent, struct cfdata* cf, const int* locs, void* aux);
[[nodiscard]] int isapnp_config(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa);
void isapnp_unconfig(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa);
[[nodiscard]] int isapnp_testconfig(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa,
                                    int alloc);
int isapnp_devmatch(const struct isapnp_attach_info* ipa, const struct isapnp_devinfo* dinfo, int* variant);
void isapnp_id_to_vendor(char* v, const uint8_t* id);
// Writes the configuration of `ipa` into logical device `n` of the awake card.
void isapnp_configure(struct isapnp_bus_state* sc, int n, const struct isapnp_attach_info* ipa);

// Resource data.
struct isapnp_attach_info* isapnp_get_resource(struct isapnp_bus_state* sc, int c);
int isapnp_wait_status(struct isapnp_bus_state* sc);
struct isapnp_attach_info* isapnp_flatten(struct isapnp_attach_info* card);
void isapnp_free_list(struct isapnp_attach_info* list);

// The port maps of the board's ISA glue.
[[nodiscard]] int isapnp_map(struct isapnp_bus_state* sc);
void isapnp_unmap(struct isapnp_bus_state* sc);
[[nodiscard]] int isapnp_map_readport(struct isapnp_bus_state* sc);
void isapnp_unmap_readport(struct isapnp_bus_state* sc);

// Driver identifier tables.
extern const struct isapnp_devinfo isapnp_ym_devinfo, isapnp_wss_devinfo, isapnp_wdc_devinfo,
    isapnp_tr_devinfo, isapnp_sb_devinfo, isapnp_pcic_devinfo, isapnp_ne_devinfo, isapnp_mpu_devinfo,
    isapnp_le_devinfo, isapnp_gus_devinfo, isapnp_joy_devinfo, isapnp_fmv_devinfo, isapnp_ess_devinfo,
    isapnp_esp_devinfo, isapnp_ep_devinfo, isapnp_cs_devinfo, isapnp_com_devinfo, isapnp_atppc_devinfo,
    isapnp_an_devinfo, isapnp_aic_devinfo, isapnp_aha_devinfo;
