// AD1848-family codec registers: the four direct ports and the indirect
// registers behind the index port, with the bits the driver uses.
#pragma once

// Direct ports.
#define AD1848_IADDR 0   // index: register number, MCE, INIT, TRD
#define AD1848_IDATA 1   // the selected register
#define AD1848_STATUS 2  // interrupt status; a write clears the interrupt
#define AD1848_PIO 3     // programmed-I/O sample data
#define AD1848_NPORT 4

// Index port.
#define SP_IN_INIT 0x80            // initialising: ignores writes
#define SP_MODE_CHANGE_ENABLE 0x40 // MCE: clock and format may change
#define SP_TRANSFER_REQUEST_DISABLE 0x20
#define SP_IADDR_MASK 0x1f

// Status port.
#define INTERRUPT_STATUS 0x01

// Indirect registers.
#define SP_LEFT_INPUT_CONTROL 0
#define SP_RIGHT_INPUT_CONTROL 1
#define SP_LEFT_AUX1_CONTROL 2
#define SP_RIGHT_AUX1_CONTROL 3
#define SP_LEFT_AUX2_CONTROL 4
#define SP_RIGHT_AUX2_CONTROL 5
#define SP_LEFT_OUTPUT_CONTROL 6
#define SP_RIGHT_OUTPUT_CONTROL 7
#define SP_CLOCK_DATA_FORMAT 8
#define SP_INTERFACE_CONFIG 9
#define SP_PIN_CONTROL 10
#define SP_TEST_AND_INIT 11
#define SP_MISC_INFO 12
#define SP_DIGITAL_MIX 13
#define SP_UPPER_BASE_COUNT 14
#define SP_LOWER_BASE_COUNT 15
#define CS_ALT_FEATURE1 16
#define CS_ALT_FEATURE2 17
#define CS_LEFT_LINE_CONTROL 18
#define CS_RIGHT_LINE_CONTROL 19
#define CS_XREG 23  // extended-register address (CS4236)
#define CS_IRQ_STATUS 24
#define CS_VERSION_ID 25
#define CS_MONO_IO_CONTROL 26
#define CS_REC_FORMAT 28
#define CS_UPPER_REC_CNT 30
#define CS_LOWER_REC_CNT 31

// Register 0/1 (input control).
#define MIC_INPUT 0x80
#define AUX1_INPUT 0x40
#define LINE_INPUT 0x00
#define MIXED_DAC_INPUT 0xc0
#define INPUT_SOURCE_MASK 0xc0
#define INPUT_MIC_GAIN_ENABLE 0x20
#define INPUT_GAIN_MASK 0x0f

// Register 6/7 (DAC output): mute.
#define OUTPUT_MUTE 0x80
// Register 26 (mono): output mute.
#define MONO_OUTPUT_MUTE 0x40
// Register 13 (loopback): digital mix enable.
#define DIGITAL_MIX1_ENABLE 0x01

// Register 8 (clock and data format).
#define FMT_STEREO 0x10
#define CLOCK_XTAL_MASK 0x0f
#define FMT_SHIFT 5
#define FMT_ULINEAR8 0
#define FMT_ULAW 1
#define FMT_TWOS_COMP 2
#define FMT_ALAW 3
#define FMT_ADPCM 5
#define FMT_TWOS_COMP_BE 6

// Register 9 (interface configuration).
#define PLAYBACK_ENABLE 0x01
#define CAPTURE_ENABLE 0x02

// Register 10 (pin control).
#define INTERRUPT_ENABLE 0x02

// Register 11 (test and initialisation).
#define AUTO_CAL_IN_PROG 0x20

// Register 12 (mode and id).
#define MODE2 0x40
#define MODE3 0x60

// Register 24 (alternate feature status).
#define CS_AFS_PI 0x10
#define CS_AFS_CI 0x20

// The CS4236 version register among the extended registers.
#define CS_X_CHIP_VERSION 0x9c
#define CS_XREG_ENABLE 0x08
