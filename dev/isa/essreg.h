// Ports, extended registers and mixer registers of the ESS AudioDrive.
#pragma once

// Port offsets from the card base.
#define ESS_MIX_REG_SELECT 0x04
#define ESS_MIX_REG_DATA 0x05
#define ESS_DSP_RESET 0x06
#define ESS_DSP_READ 0x0a
#define ESS_DSP_WRITE 0x0c  // write: command/data; read: status
#define ESS_CLEAR_INTR 0x0e // a read acknowledges the Audio 1 interrupt
#define ESS_NPORT 0x10

// Status bits of port 0xc.
#define ESS_DSP_BUSY 0x80
#define ESS_DSP_READ_READY 0x40
#define ESS_AUDIO1_IRQ 0x01

#define ESS_MAGIC 0xaa  // answer to a reset

// DSP commands.
#define ESS_ACMD_ENABLE_EXT 0xc6
#define ESS_ACMD_READ_XREG 0xc0
#define ESS_ACMD_ENABLE_SPKR 0xd1
#define ESS_ACMD_DISABLE_SPKR 0xd3
#define ESS_ACMD_LEGACY_ID 0xe7

// Extended registers (Audio 1 and configuration).
#define ESS_XCMD_SAMPLE_RATE 0xa1
#define ESS_XCMD_FILTER_CLOCK 0xa2
#define ESS_XCMD_XFER_COUNTLO 0xa4
#define ESS_XCMD_XFER_COUNTHI 0xa5
#define ESS_XCMD_AUDIO_CTRL 0xa8
#define ESS_AUDIO_CTRL_MONITOR 0x08
#define ESS_AUDIO_CTRL_STEREO 0x01
#define ESS_AUDIO_CTRL_MONO 0x02
#define ESS_XCMD_PREAMP_CTRL 0xa9
#define ESS_PREAMP_CTRL_ENABLE 0x04
#define ESS_XCMD_IRQ_CTRL 0xb1
#define ESS_XCMD_DRQ_CTRL 0xb2
#define ESS_XCMD_VOLIN_CTRL 0xb4
#define ESS_XCMD_AUDIO1_CTRL1 0xb7
#define ESS_AUDIO1_CTRL1_FIFO_SIZE 0x04   // 16-bit samples
#define ESS_AUDIO1_CTRL1_FIFO_STEREO 0x08
#define ESS_AUDIO1_CTRL1_FIFO_SIGNED 0x20
#define ESS_AUDIO1_CTRL1_FIFO_CONNECT 0x80
#define ESS_XCMD_AUDIO1_CTRL2 0xb8
#define ESS_AUDIO1_CTRL2_FIFO_ENABLE 0x01
#define ESS_XCMD_DEMAND_CTRL 0xb9
#define ESS_DEMAND_CTRL_DEMAND_4 0x02

// Mixer registers.
#define ESS_MREG_RESET 0x00
#define ESS_MREG_DAC_VOL 0x14
#define ESS_MREG_MIC_VOL 0x1a
#define ESS_MREG_ADC_SOURCE 0x1c
#define ESS_MREG_MASTER_VOL 0x32
#define ESS_MREG_FM_VOL 0x36
#define ESS_MREG_CD_VOL 0x38
#define ESS_MREG_AUXB_VOL 0x3a
#define ESS_MREG_PCSPEAKER_VOL 0x3c
#define ESS_MREG_LINE_VOL 0x3e
#define ESS_MREG_CHIPID 0x40  // four identification bytes, read in a row
#define ESS_MREG_SPATIAL_CTRL 0x50
#define ESS_SPATIAL_CTRL_ENABLE 0x08
#define ESS_SPATIAL_CTRL_RESET 0x04
#define ESS_MREG_SPATIAL_LEVEL 0x52
#define ESS_MREG_VOLUME_CTRL 0x64
#define ESS_MREG_VOLUME_TOGGLE2 0x04
#define ESS_MREG_VOLUME_TOGGLE5 0x20
#define ESS_MREG_VOLUME_LEFT 0x68
#define ESS_MREG_VOLUME_RIGHT 0x69
#define ESS_MREG_MIC_RECORD 0x68
#define ESS_MREG_DAC_RECORD 0x69
#define ESS_MREG_AUXB_RECORD 0x6a
#define ESS_MREG_FM_RECORD 0x6b
#define ESS_MREG_CD_RECORD 0x6c
#define ESS_MREG_LINE_RECORD 0x6e
#define ESS_MREG_SAMPLE_RATE 0x70  // Audio 2
#define ESS_MREG_FILTER_CLOCK 0x72
#define ESS_MREG_MODE 0x71
#define ESS_MREG_XFER_COUNTLO 0x74
#define ESS_MREG_XFER_COUNTHI 0x76
#define ESS_MREG_AUDIO2_CTRL1 0x78
#define ESS_AUDIO2_CTRL1_FIFO_ENABLE 0x01
#define ESS_AUDIO2_CTRL1_DAC_ENABLE 0x02
#define ESS_AUDIO2_CTRL1_XFER_SIZE 0x20  // 16-bit DMA channel
#define ESS_AUDIO2_CTRL1_SET 0xd3
#define ESS_MREG_AUDIO2_CTRL2 0x7a
#define ESS_AUDIO2_CTRL2_FIFO_SIZE 0x01  // 16-bit samples
#define ESS_AUDIO2_CTRL2_CHANNELS 0x02   // stereo
#define ESS_AUDIO2_CTRL2_FIFO_SIGNED 0x04
#define ESS_AUDIO2_CTRL2_IRQ_LATCH 0x08
#define ESS_AUDIO2_CTRL2_MIC_RECORD 0x10
#define ESS_AUDIO2_CTRL2_DMA_ENABLE 0x20
#define ESS_AUDIO2_CTRL2_IRQ2_ENABLE 0x40
#define ESS_AUDIO2_CTRL2_IRQ_STATUS 0x80
#define ESS_MREG_DAC_PLAY 0x7c  // the Audio 2 DAC of the 1888 class
#define ESS_MREG_AUDIO2_DRQ 0x7d
#define ESS_MREG_INTR_ST 0x7f  // the ES1887's shared interrupt routing

// Record sources of the models without a record mixer (mixer 0x1c).
#define ESS_SOURCE_MIC 0
#define ESS_SOURCE_CD 2
#define ESS_SOURCE_LINE 6
#define ESS_SOURCE_MIXER 7
