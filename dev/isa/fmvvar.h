// The FMV-18x board layer: the model from the board registers above the
// chip's 16 ports, the station address from the ID ROM, then the MB86960
// core.
#pragma once

#include <stdint.h>

#include "sys/bus.h"

struct mb86960_state;

// Board registers, offsets in the board's I/O range.
constexpr unsigned FE_FMV0 = 0x10;  // board type in bits 0-2
constexpr unsigned FE_FMV1 = 0x11;  // revision in bits 0-3
constexpr unsigned FE_FMV3 = 0x13;  // interrupt control
constexpr unsigned FE_FMV4 = 0x14;  // ID ROM: the station address, 6 bytes
constexpr unsigned FE_FMV10 = 0x1a;
constexpr unsigned FMV_NPORTS = 0x20;

constexpr uint8_t FE_FMV0_MEDIA = 0x07;
constexpr uint8_t FE_FMV1_REV = 0x0f;
constexpr uint8_t FE_FMV3_IRQENB = 0x80;

// Model codes of fmv_detect; 0 when the board is none of these.
enum : int {
    FE_TYPE_FMV181 = 1,
    FE_TYPE_FMV181A = 2,
    FE_TYPE_FMV182 = 3,
    FE_TYPE_FMV182A = 4,
    FE_TYPE_FMV183 = 5,
    FE_TYPE_FMV184 = 6,
};

// The model code 0-6, with the ID ROM's address in enaddr.
int fmv_detect(bus_space_tag_t iot, bus_space_handle_t ioh, uint8_t* enaddr);
// The model's name, or nullptr for code 0 or an unknown code.
const char* fmv_model_name(int type);
// Identifies the board and attaches the interface: 0, or 1 (with the
// message) for a board of no known model, whose chip is left untouched.
int fmv_attach(struct mb86960_state* sc);
