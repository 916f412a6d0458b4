// What the download, the initialisation and their host tests share beyond
// aic7xxxvar.h: the image the download reads (the built-in one unless a
// test puts its own in place), the download constants and the patch walk
// over a given image.
#pragma once

#include <stdint.h>

#include "dev/ic/aic7xxxvar.h"

#define AHC_DOWNLOAD_CONSTS 7
#define AHC_MAX_CRITICAL_SECTIONS 16
#define AHC_MAX_CS_STEPS 2000
// Levels of the SCB pool's areas (struct ahc_scb_data init_level).
#define AHC_POOL_HSCBS 1
#define AHC_POOL_SENSE 2
// The saved EEPROM image: 32 words.
#define AHC_SEEP_CONFIG_SIZE 64

struct ahc_seq_image {
    const uint8_t* program;  // 4 bytes per instruction, little-endian
    unsigned ninstr;
    const struct ahc_patch* patches;
    unsigned npatches;
    const struct ahc_critical_section_range* critical;  // stored addresses
    unsigned ncritical;
};

// Makes img the image the download reads (NULL: the built-in one) and
// returns the one it replaces.
const struct ahc_seq_image* ahc_seq_image_set(const struct ahc_seq_image* img);
// The seven download constants for this adapter.
void ahc_download_constants(struct ahc_adapter_state* ahc, uint8_t consts[AHC_DOWNLOAD_CONSTS]);
// ahc_check_patch over img's table.
int ahc_check_patch_in(struct ahc_adapter_state* ahc, const struct ahc_seq_image* img,
                       const struct ahc_patch** start_patch, unsigned start_instr, unsigned* skip_addr);
// Step 9 of ahc_init: every target's settings from the BIOS scratch bytes
// (or the defaults), with the disconnect and Ultra masks found before.
void ahc_init_targets(struct ahc_adapter_state* ahc, uint16_t discenable, uint16_t ultraenb);
