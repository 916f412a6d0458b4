// The USB MIDI driver's records: endpoints with their packet buffers,
// jacks (one per cable of an endpoint), and the MIDI devices that pair an
// out jack with an in jack; the quirk rows of devices that are not class
// compliant.
#pragma once

#include <stdint.h>

#include "dev/usb/usbdi.h"
#include "sys/condvar.h"
#include "sys/device.h"
#include "sys/mutex.h"

#define UMIDI_PACKET_SIZE 4
#define UMIDI_MAX_CABLES 16

// Quirk types (1 << (type - 1) in a row's mask).
#define UMQ_TYPE_NONE 0
#define UMQ_TYPE_FIXED_EP 1
#define UMQ_TYPE_YAMAHA 2
#define UMQ_TYPE_MIDIMAN_GARBLE 3
#define UMQ_TYPE_CN_SEQ_PER_EP 4
#define UMQ_TYPE_CN_SEQ_GLOBAL 5
#define UMQ_TYPE_CN_FIXED 6
#define UMQ_TYPE_MD_FIXED 7
#define UMQ_ISTYPE(sc, type) ((sc)->sc_quirk_mask & (1u << ((type) - 1)))

struct umq_fixed_ep {
    uint8_t ep;  // index in the interface
    uint8_t num_jacks;
};
struct umq_fixed_ep_desc {
    uint8_t num_out_ep, num_in_ep;
    struct umq_fixed_ep eps[4];  // out endpoints first
};
struct umq_cn_fixed {
    uint8_t count;
    uint8_t cables[16];  // out jacks first
};
struct umq_md_fixed {
    uint8_t count;
    uint8_t jacks[8][2];  // {out jack, in jack} per MIDI device, 0xFF none
};
struct umidi_quirk_entry {
    int type;
    const void* data;
};
struct umidi_quirk {
    int vendor, product, iface;  // -1: any
    const struct umidi_quirk_entry* quirks;  // ends with UMQ_TYPE_NONE
};

struct umidi_softc;
struct umidi_jack;

struct umidi_endpoint {
    struct umidi_softc* sc;
    int addr;
    usbd_pipe_handle pipe;
    usbd_xfer_handle xfer;
    uint8_t* buffer;     // the transfer's DMA buffer, whole packets
    uint8_t* next_slot;  // the next free packet
    uint32_t buffer_size;
    int num_scheduled;  // jacks waiting to be asked for output
    int num_open;
    int num_jacks;
    bool soliciting;
    void* solicit_cookie;
    bool armed;  // an output transfer is running
    struct umidi_jack* jacks[UMIDI_MAX_CABLES];
    uint16_t this_schedule, next_schedule;
};

struct umidi_jack {
    struct umidi_endpoint* endpoint;
    int cable_number;
    void* arg;
    bool bound;
    bool opened;
    uint8_t* midiman_ppkt;  // the garbled packet still being filled
    void (*out_ready)(void*);
    void (*in_byte)(void*, int);
};

struct umidi_mididev {
    struct umidi_softc* sc;
    device_t mdev;
    struct umidi_jack* in_jack;
    struct umidi_jack* out_jack;
    char* label;
    size_t label_len;
    bool opened;
    bool closing;
    int flags;
};

struct umidi_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    const struct umidi_quirk* sc_quirk;
    uint32_t sc_quirk_mask;
    bool sc_dying;

    int sc_out_num_jacks;
    struct umidi_jack* sc_out_jacks;
    int sc_in_num_jacks;
    struct umidi_jack* sc_in_jacks;
    struct umidi_jack* sc_jacks;

    int sc_num_mididevs;
    struct umidi_mididev* sc_mididevs;

    int sc_out_num_endpoints;
    struct umidi_endpoint* sc_out_ep;
    int sc_in_num_endpoints;
    struct umidi_endpoint* sc_in_ep;
    struct umidi_endpoint* sc_endpoints;
    size_t sc_endpoints_len;
    bool cblnums_global;

    kmutex_t sc_lock;
    kcondvar_t sc_cv;      // output progress
    kcondvar_t sc_detach_cv;
    int sc_refcnt;
};

// Bytes a packet carries, by code index number.
extern const uint8_t umidi_packet_length[16];
// The first row for (vendor, product, interface), or null; its type mask.
const struct umidi_quirk* umidi_search_quirk(int vendor, int product, int ifaceno, uint32_t* mask);
const void* umidi_get_quirk_data_from_type(const struct umidi_quirk* q, int type);
// The channel-message sender of the MIDI layer's extension table.
int umidi_channelmsg(void* addr, int status, int channel, uint8_t* buf, int len);
