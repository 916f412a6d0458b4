// USB mass storage: the device record, the two wire transports (Bulk-Only
// and CBI) and the hooks the command-set layers above them use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/usb/usb.h"
#include "dev/usb/usbdi.h"
#include "sys/condvar.h"
#include "sys/device.h"
#include "sys/mutex.h"

// Wire protocols.
#define UMASS_WPROTO_UNSPEC 0
#define UMASS_WPROTO_BBB 1
#define UMASS_WPROTO_CBI 2
#define UMASS_WPROTO_CBI_I 3

// Command sets.
#define UMASS_CPROTO_UNSPEC 0
#define UMASS_CPROTO_SCSI 1
#define UMASS_CPROTO_ATAPI 2
#define UMASS_CPROTO_UFI 3
#define UMASS_CPROTO_RBC 4
#define UMASS_CPROTO_ISD_ATA 5

// Interface class, subclasses and protocols as devices report them.
#define UICLASS_MASS 0x08
#define UISUBCLASS_RBC 1
#define UISUBCLASS_SFF8020I 2
#define UISUBCLASS_QIC157 3
#define UISUBCLASS_UFI 4
#define UISUBCLASS_SFF8070I 5
#define UISUBCLASS_SCSI 6
#define UIPROTO_MASS_CBI_I 0
#define UIPROTO_MASS_CBI 1
#define UIPROTO_MASS_BBB_OLD 2
#define UIPROTO_MASS_BBB 0x50

// Driver quirks.
#define UMASS_QUIRK_WRONG_CSWSIG 0x1
#define UMASS_QUIRK_WRONG_CSWTAG 0x2
#define UMASS_QUIRK_RBC_PAD_TO_12 0x4
#define UMASS_QUIRK_NOGETMAXLUN 0x8

// Class requests.
#define UR_BBB_RESET 0xff
#define UR_BBB_GET_MAX_LUN 0xfe
#define UR_CBI_ADSC 0x00

// Data direction of the command in progress.
#define DIR_NONE 0
#define DIR_IN 1
#define DIR_OUT 2

// Callback status.
#define STATUS_CMD_OK 0
#define STATUS_CMD_UNKNOWN 1
#define STATUS_CMD_FAILED 2
#define STATUS_WIRE_FAILED 3

// The largest transfer a command moves: the data buffer's size.
#define UMASS_MAX_TRANSFER_SIZE 65536
// The CBW's LUN field has four bits.
#define UMASS_MAX_LUN 15
// Added to every command's own time-out.
#define UMASS_TIMEOUT 5000

// Transport states.
#define TSTATE_IDLE 0
#define TSTATE_BBB_COMMAND 1
#define TSTATE_BBB_DATA 2
#define TSTATE_BBB_DCLEAR 3
#define TSTATE_BBB_STATUS1 4
#define TSTATE_BBB_SCLEAR 5
#define TSTATE_BBB_STATUS2 6
#define TSTATE_BBB_RESET1 7
#define TSTATE_BBB_RESET2 8
#define TSTATE_BBB_RESET3 9
#define TSTATE_CBI_COMMAND 10
#define TSTATE_CBI_DATA 11
#define TSTATE_CBI_STATUS 12
#define TSTATE_CBI_DCLEAR 13
#define TSTATE_CBI_SCLEAR 14
#define TSTATE_CBI_RESET1 15
#define TSTATE_CBI_RESET2 16
#define TSTATE_CBI_RESET3 17

// Transfer slots.
#define XFER_BBB_CBW 0
#define XFER_BBB_DATA 1
#define XFER_BBB_DCLEAR 2
#define XFER_BBB_CSW1 3
#define XFER_BBB_CSW2 4
#define XFER_BBB_SCLEAR 5
#define XFER_BBB_RESET1 6
#define XFER_BBB_RESET2 7
#define XFER_BBB_RESET3 8
#define XFER_CBI_CB 0
#define XFER_CBI_DATA 1
#define XFER_CBI_STATUS 2
#define XFER_CBI_DCLEAR 3
#define XFER_CBI_SCLEAR 4
#define XFER_CBI_RESET1 5
#define XFER_CBI_RESET2 6
#define XFER_CBI_RESET3 7
#define XFER_NR 9

// Endpoint indices.
#define UMASS_BULKIN 0
#define UMASS_BULKOUT 1
#define UMASS_INTRIN 2
#define UMASS_NEP 3

// Bulk-Only command wrapper (31 bytes on the wire, little-endian).
struct __attribute__((packed)) umass_bbb_cbw_t {
    uDWord dCBWSignature;
#define CBWSIGNATURE 0x43425355
    uDWord dCBWTag;
    uDWord dCBWDataTransferLength;
    uint8_t bCBWFlags;
#define CBWFLAGS_OUT 0x00
#define CBWFLAGS_IN 0x80
    uint8_t bCBWLUN;
    uint8_t bCDBLength;
#define CBWCDBLENGTH 16
    uint8_t CBWCDB[CBWCDBLENGTH];
};
#define UMASS_BBB_CBW_SIZE 31
static_assert(sizeof(umass_bbb_cbw_t) == UMASS_BBB_CBW_SIZE);

// Bulk-Only status wrapper (13 bytes).
struct __attribute__((packed)) umass_bbb_csw_t {
    uDWord dCSWSignature;
#define CSWSIGNATURE 0x53425355
#define CSWSIGNATURE_USBU 0x55425355
    uDWord dCSWTag;
    uDWord dCSWDataResidue;
    uint8_t bCSWStatus;
#define CSWSTATUS_GOOD 0x0
#define CSWSTATUS_FAILED 0x1
#define CSWSTATUS_PHASE 0x2
};
#define UMASS_BBB_CSW_SIZE 13
static_assert(sizeof(umass_bbb_csw_t) == UMASS_BBB_CSW_SIZE);

// CBI interrupt status block: UFI sense codes, else type and value.
struct umass_cbi_sbl_t {
    uint8_t type;  // UFI: additional sense code
#define IDB_TYPE_CCI 0x00
    uint8_t value;  // UFI: its qualifier
#define IDB_VALUE_STATUS_MASK 0x03
#define IDB_VALUE_PASS 0x00
#define IDB_VALUE_FAIL 0x01
#define IDB_VALUE_PHASE 0x02
#define IDB_VALUE_PERSISTENT 0x03
};
#define UMASS_CBI_CB_SIZE 16

struct umass_softc;

typedef void (*umass_callback)(struct umass_softc* sc, void* priv, int residue, int status);
typedef void (*umass_wire_xfer)(struct umass_softc* sc, int lun, void* cmd, int cmdlen, void* data, int datalen,
                                int dir, unsigned timeout, int flags, umass_callback cb, void* priv);
typedef void (*umass_wire_reset)(struct umass_softc* sc, int status);
typedef void (*umass_wire_state)(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status err);

struct umass_wire_methods {
    umass_wire_xfer wire_xfer;
    umass_wire_reset wire_reset;
    umass_wire_state wire_state;
};

// A command-set layer's bus record (from kmem_zalloc) starts with its
// child device and its own size, so that detach can free it.
struct umassbus_softc {
    device_t sc_child;
    size_t sc_size;
};

struct umass_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    int sc_ifaceno;

    uint8_t sc_epaddr[UMASS_NEP];
    usbd_pipe_handle sc_pipe[UMASS_NEP];
    usb_device_request_t sc_req;

    const struct umass_wire_methods* sc_methods;

    kmutex_t sc_lock;  // the reference count and the detach wait
    kcondvar_t sc_detach_cv;

    uint8_t sc_wire;
    uint8_t sc_cmd;
    uint32_t sc_quirks;
    uint32_t sc_busquirks;

    uint8_t cbl[UMASS_CBI_CB_SIZE];
    umass_cbi_sbl_t sbl;

    usbd_xfer_handle transfer_xfer[XFER_NR];
    void* datain_buffer;  // slot 1's 65536 bytes
    void* cmd_buffer;     // the command block / the CBW, built in place
    void* s1_buffer;      // the first status read (CSW read in place) / CBI status block
    void* s2_buffer;      // the second status read (CSW) / CBI reset block

    int transfer_dir;
    void* transfer_data;
    int transfer_datalen;
    int transfer_actlen;
    umass_callback transfer_cb;
    void* transfer_priv;
    int transfer_status;
    int transfer_state;
    unsigned timeout;  // ms

    uint8_t maxlun;
    volatile uint8_t sc_dying;
    int sc_refcnt;
    int sc_sense;

    struct umassbus_softc* bus;
};

// A quirk row: vendor and product first, as usb_match_device reads it.
struct umass_quirk {
    struct usb_devno uq_dev;
    uint8_t uq_wire;
    uint8_t uq_cmd;
    uint32_t uq_flags;
    uint32_t uq_busquirks;
    int uq_match;  // -1: the class match decides
    usbd_status (*uq_init)(struct umass_softc*);
    void (*uq_fixup)(struct umass_softc*);
};

// The quirk row of a device, or null.  (A weak answer of none until the
// quirk table is linked.)
const struct umass_quirk* umass_lookup(uint16_t vendor, uint16_t product);

// Command-set attachments, each returning 0 or an errno; weak ones
// answering ENXIO stand in until the layers are linked.
int umass_scsi_attach(struct umass_softc* sc);
int umass_atapi_attach(struct umass_softc* sc);
int umass_isdata_attach(struct umass_softc* sc);

extern const struct umass_wire_methods umass_bbb_methods;
extern const struct umass_wire_methods umass_cbi_methods;
// Tag of the next command wrapper, shared by every device.
extern uint32_t dCBWtag;

usbd_status umass_bbb_get_max_lun(struct umass_softc* sc, uint8_t* maxlun);
void umass_disco(struct umass_softc* sc);
const char* umass_wire_name(int wire);
const char* umass_cmd_name(int cmd);

int umass_match(device_t parent, struct cfdata* match, void* aux);
void umass_attach(device_t parent, device_t self, void* aux);
int umass_detach(device_t self, int flags);
int umass_activate(device_t self, int act);
void umass_childdet(device_t self, device_t child);
// Attach steps up to the choice of transport (the record, quirks, wire and
// command set, endpoints, maximum LUN, pipes, transfers); false when the
// attach ends there.  umass_attach goes on to the command-set layer.
bool umass_attach_wire(device_t self, const struct usbif_attach_arg* uiaa);
extern struct cfattach umass_ca;
