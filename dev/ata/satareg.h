// Serial ATA status and control registers (SStatus, SControl, SError).
#pragma once

#include <stdint.h>

// SStatus.
#define SStatus_DET_mask 0x0000000fu  // device detection
#define SStatus_DET_NODEV 0x0         // no device
#define SStatus_DET_DEV_NE 0x1        // device present, no communication
#define SStatus_DET_DEV 0x3           // device present, communication established
#define SStatus_DET_OFFLINE 0x4       // PHY offline
#define SStatus_SPD_mask 0x000000f0u  // current speed
#define SStatus_SPD_shift 4
#define SStatus_IPM_mask 0x00000f00u

// SControl.
#define SControl_DET_INIT 0x1    // interface reset
#define SControl_IPM_NONE 0x300  // partial and slumber states disabled

// SError: write ones to clear.
#define SError_ALL 0xffffffffu
