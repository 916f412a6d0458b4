// Registers and commands of the SoundBlaster DSP and its mixers.
#pragma once

// Port offsets from the card base.
#define SBP_MIXER_ADDR 0x04
#define SBP_MIXER_DATA 0x05
#define SBP_DSP_RESET 0x06
#define SBP_DSP_READ 0x0a
#define SBP_DSP_WRITE 0x0c   // write: command/data; read: bit 7 busy
#define SBP_DSP_RSTAT 0x0e   // bit 7 data available; reading acks an 8-bit DMA interrupt
#define SBP_DSP_IRQACK16 0x0f
#define SBP_NPORT 0x10

#define SB_DSP_BUSY 0x80
#define SB_DSP_READY 0x80
#define SB_MAGIC 0xaa  // answer to a reset

// DSP commands.
#define SB_DSP_WDMA 0x14         // single-cycle 8-bit play
#define SB_DSP_WDMA_LOOP 0x1c    // auto-initialising 8-bit play
#define SB_DSP_RDMA 0x24
#define SB_DSP_RDMA_LOOP 0x2c
#define SB_DSP_TIMECONST 0x40
#define SB_DSP16_OUTPUTRATE 0x41
#define SB_DSP16_INPUTRATE 0x42
#define SB_DSP_BLOCKSIZE 0x48
#define SB_DSP_HS_OUTPUT 0x90
#define SB_DSP_HS_INPUT 0x98
#define SB_DSP_RECORD_MONO 0xa0
#define SB_DSP_RECORD_STEREO 0xa8
#define SB_DSP16_RECORD_MONO16 0xa4   // Jazz16 16-bit mono
#define SB_DSP16_RECORD_STEREO16 0xac  // Jazz16 16-bit stereo
#define SB_DSP16_WDMA_16 0xb6
#define SB_DSP16_RDMA_16 0xbe
#define SB_DSP16_WDMA_8 0xc6
#define SB_DSP16_RDMA_8 0xce
#define SB_DSP_HALT 0xd0
#define SB_DSP_SPKR_ON 0xd1
#define SB_DSP_SPKR_OFF 0xd3
#define SB_DSP_CONT 0xd4
#define SB_DSP16_HALT 0xd5
#define SB_DSP16_CONT 0xd6
#define SB_DSP_VERSION 0xe1
#define JAZZ16_READ_VER 0xfa
#define JAZZ16_SET_DMAINTR 0xfb
#define JAZZ16_VER_JAZZ 0x12

// SB16 DSP mode byte.
#define SB_DSP16_SIGNED 0x10
#define SB_DSP16_STEREO 0x20

// Jazz16 configuration port and its magic bytes.
#define JAZZ16_CONFIG_PORT 0x201
#define JAZZ16_WAKEUP 0xaf
#define JAZZ16_SETBASE 0x50

// Mixer registers.
#define SBP_MIX_RESET 0x00
#define SBP_1335_MASTER_VOL 0x02
#define SBP_1335_MIDI_VOL 0x06
#define SBP_1335_CD_VOL 0x08
#define SBP_1335_VOICE_VOL 0x0a
#define SBP_VOICE_VOL 0x04
#define SBP_MIC_VOL 0x0a
#define SBP_RECORD_SOURCE 0x0c
#define SBP_STEREO 0x0e
#define SBP_MASTER_VOL 0x22
#define SBP_FM_VOL 0x26
#define SBP_CD_VOL 0x28
#define SBP_LINE_VOL 0x2e
#define SBP_MIC 0x00
#define SBP_CD 0x02
#define SBP_LINE 0x06
#define SBP_FILTER_ON 0x00
#define SBP_FILTER_OFF 0x20
#define SBP_IFILTER_LOW 0x08
#define SBP_IFILTER_HIGH 0x09
#define SBP_IFILTER_MASK 0x28
#define SBP_PLAY_STEREO 0x02

#define SB16P_MASTER_L 0x30
#define SB16P_VOICE_L 0x32
#define SB16P_FM_L 0x34
#define SB16P_CD_L 0x36
#define SB16P_LINE_L 0x38
#define SB16P_MIC_L 0x3a
#define SB16P_PCSPEAKER 0x3b
#define SB16P_OSWITCH 0x3c
#define SB16P_ISWITCH_L 0x3d
#define SB16P_ISWITCH_R 0x3e
#define SB16P_INPUT_GAIN_L 0x3f
#define SB16P_OUTPUT_GAIN_L 0x41
#define SB16P_AGC 0x43
#define SB16P_TREBLE_L 0x44
#define SB16P_BASS_L 0x46
#define SB16P_IRQ_SETUP 0x80
#define SB16P_DMA_SETUP 0x81
#define SB16P_IRQ_STATUS 0x82
#define SB16P_IRQ_STATUS_8 0x01
#define SB16P_IRQ_STATUS_16 0x02
#define SB16P_IRQ_STATUS_MPU 0x04
#define SB16P_DMA_MASK 0xeb
#define SB16P_IRQ_MASK 0x0f

// Output switches (register 0x3c) and input switches (0x3d left, 0x3e right).
#define SB16P_SW_MIC 0x01
#define SB16P_SW_CD_R 0x02
#define SB16P_SW_CD_L 0x04
#define SB16P_SW_CD (SB16P_SW_CD_L | SB16P_SW_CD_R)
#define SB16P_SW_LINE_R 0x08
#define SB16P_SW_LINE_L 0x10
#define SB16P_SW_LINE (SB16P_SW_LINE_L | SB16P_SW_LINE_R)
#define SB16P_SW_FM_R 0x20
#define SB16P_SW_FM_L 0x40

// Time constants: rate = 1000000 / (256 - tc) frames x channels.
#define SB_TIMECONST(chan_rate) (256 - 1000000 / (chan_rate))
