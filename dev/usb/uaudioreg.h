// USB Audio Class 1.0: class codes, descriptor subtypes, requests and the
// control selectors of the audio-control and audio-streaming interfaces.
// Class-specific descriptors are read by byte offset within their bLength.
#pragma once

#define UICLASS_AUDIO 0x01
#define UISUBCLASS_AUDIOCONTROL 0x01
#define UISUBCLASS_AUDIOSTREAM 0x02
#define UISUBCLASS_MIDISTREAM 0x03

#define UAUDIO_VERSION 0x0100

// Audio-control interface descriptor subtypes.
#define UDESCSUB_AC_HEADER 1
#define UDESCSUB_AC_INPUT 2
#define UDESCSUB_AC_OUTPUT 3
#define UDESCSUB_AC_MIXER 4
#define UDESCSUB_AC_SELECTOR 5
#define UDESCSUB_AC_FEATURE 6
#define UDESCSUB_AC_PROCESSING 7
#define UDESCSUB_AC_EXTENSION 8

// Audio-streaming interface and endpoint descriptor subtypes.
#define AS_GENERAL 1
#define FORMAT_TYPE 2
#define FORMAT_TYPE_I 1
#define UDESCSUB_AS_EP_GENERAL 1

// Type I format tags.
#define UA_FMT_PCM 1
#define UA_FMT_PCM8 2
#define UA_FMT_ALAW 4
#define UA_FMT_MULAW 5

// Terminal types.
#define UAT_STREAM 0x0101
#define UATI_MICROPHONE 0x0201
#define UATO_SPEAKER 0x0301
#define UATO_HEADPHONES 0x0302

// Class requests.
#define UAUDIO_SET_CUR 0x01
#define UAUDIO_GET_CUR 0x81
#define UAUDIO_GET_MIN 0x82
#define UAUDIO_GET_MAX 0x83
#define UAUDIO_GET_RES 0x84

// Feature unit controls (bit control - 1 of each channel's bitmap).
#define MUTE_CONTROL 1
#define VOLUME_CONTROL 2
#define BASS_CONTROL 3
#define MID_CONTROL 4
#define TREBLE_CONTROL 5
#define GRAPHIC_EQUALIZER_CONTROL 6
#define AGC_CONTROL 7
#define DELAY_CONTROL 8
#define BASS_BOOST_CONTROL 9

// Endpoint controls.
#define SAMPLING_FREQ_CONTROL 0x01

// Processing unit types and controls.
#define UPDOWNMIX_PROCESS 1
#define UA_PROC_ENABLE_MASK 1
#define UA_PROC_MASK(n) (1 << ((n) - 1))
#define UD_ENABLE_CONTROL 1
#define UD_MODE_SELECT_CONTROL 2
#define XX_ENABLE_CONTROL 1

// Endpoint synchronisation types (bmAttributes bits 2-3).
#define UE_ISO_TYPE 0x0c
#define UE_ISO_ASYNC 0x04
#define UE_ISO_ADAPT 0x08
#define UE_ISO_SYNC 0x0c
#define UE_GET_ISO_TYPE(a) ((a) & UE_ISO_TYPE)
