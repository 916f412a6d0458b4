// The SCSI/ATAPI midlayer: the transfer record, the periph (one target and
// LUN), the channel (one bus of an adapter), the adapter, the bus-family
// and peripheral-driver operation tables, and the midlayer's entry points
// for peripheral drivers and host adapters.
//
// Exclusion: this is a uniprocessor kernel.  Every counter, flag word and
// queue below changes with the interrupt level raised to the block-I/O
// level (splbio, the level host adapters interrupt at); sleepers wait on
// the periph (an opening), on its active counter (a drain) and on the
// transfer (completion).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/intr.h>

#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/module.h"

struct buf;
struct lwp;
typedef uint64_t dev_t;
struct scsipi_channel;
struct scsipi_periph;
struct scsipi_xfer;
struct scsipi_inqpattern;
struct disk_parms;

// ---- Fixed-format sense data, as the transfer's 32-byte sense area holds it.
struct scsi_sense_data {
    uint8_t response_code;  // bit 7: information field valid; 0x70 current, 0x71 deferred
    uint8_t segment;
    uint8_t flags;  // SSD_FILEMARK, SSD_EOM, SSD_ILI, key in SSD_KEY
    uint8_t info[4];
    uint8_t extra_len;
    uint8_t csi[4];
    uint8_t asc;
    uint8_t ascq;
    uint8_t fru;
    uint8_t sks[3];  // SSD_SKSV, SSD_CD, SSD_BPV, bit pointer; field pointer
    uint8_t extra_bytes[14];
};
static_assert(sizeof(struct scsi_sense_data) == 32);
static_assert(offsetof(struct scsi_sense_data, asc) == 12 && offsetof(struct scsi_sense_data, sks) == 15);

#define SSD_RCODE(x) ((x) & 0x7f)
#define SSD_RCODE_VALID 0x80
#define SSD_RCODE_CURRENT 0x70
#define SSD_RCODE_DEFERRED 0x71
#define SSD_FILEMARK 0x80
#define SSD_EOM 0x40
#define SSD_ILI 0x20
#define SSD_SENSE_KEY(x) ((x) & 0x0f)
#define SSD_SKSV 0x80
#define SSD_CD 0x40
#define SSD_BPV 0x08

#define SKEY_NO_SENSE 0x0
#define SKEY_RECOVERED_ERROR 0x1
#define SKEY_NOT_READY 0x2
#define SKEY_MEDIUM_ERROR 0x3
#define SKEY_HARDWARE_ERROR 0x4
#define SKEY_ILLEGAL_REQUEST 0x5
#define SKEY_UNIT_ATTENTION 0x6
#define SKEY_DATA_PROTECT 0x7
#define SKEY_BLANK_CHECK 0x8
#define SKEY_VENDOR_SPECIFIC 0x9
#define SKEY_COPY_ABORTED 0xa
#define SKEY_ABORTED_COMMAND 0xb
#define SKEY_EQUAL 0xc
#define SKEY_VOLUME_OVERFLOW 0xd
#define SKEY_MISCOMPARE 0xe
#define SKEY_RESERVED 0xf

// SCSI status bytes.
#define SCSI_OK 0x00
#define SCSI_CHECK 0x02
#define SCSI_BUSY 0x08
#define SCSI_QUEUE_FULL 0x28  // TASK SET FULL

// Internal results (never seen by user programs): ERESTART (-3, sys/errno.h)
// queues the command again; a periph's sense hook returns SCSIPI_SENSE_PASS
// to leave the decision to the bus type's interpreter.
#define SCSIPI_SENSE_PASS (-2)

// ---- Transfer.
// Control flags.
#define XC_NOSLEEP 0x00000001
#define XC_POLL 0x00000002
#define XC_DISCOVERY 0x00000004
#define XC_ASYNC 0x00000008
#define XC_USERCMD 0x00000010
#define XC_SILENT 0x00000020
#define XC_IGN_NOT_READY 0x00000040
#define XC_IGN_MEDIA_CHANGE 0x00000080
#define XC_IGN_ILLEGAL_REQ 0x00000100
#define XC_SILENT_NODEV 0x00000200
#define XC_DATA_IN 0x00001000
#define XC_DATA_OUT 0x00002000
#define XC_TARGET 0x00004000
#define XC_ESCAPE 0x00008000
#define XC_URGENT 0x00010000
#define XC_SIMPLE_TAG 0x00020000
#define XC_ORDERED_TAG 0x00040000
#define XC_HEAD_TAG 0x00080000
#define XC_THAW_PERIPH 0x00100000
#define XC_FREEZE_PERIPH 0x00200000
#define XC_REQSENSE 0x00800000
#define XC_TAGMASK (XC_SIMPLE_TAG | XC_ORDERED_TAG | XC_HEAD_TAG)

// Status flags.
#define XST_DONE 0x00000001

// Result codes, set by the adapter.
typedef enum : int {
    XE_NOERROR = 0,
    XE_SENSE = 1,
    XE_SHORTSENSE = 2,
    XE_DRIVER_FAILURE = 3,
    XE_RESOURCE_SHORTAGE = 4,
    XE_SELTIMEOUT = 5,
    XE_TIMEOUT = 6,
    XE_BUSY = 7,
    XE_RESET = 8,
    XE_REQUEUE = 9,
} scsipi_xfer_result_t;

// Queue-tag message codes.
#define MSG_SIMPLE_Q_TAG 0x20
#define MSG_HEAD_OF_Q_TAG 0x21
#define MSG_ORDERED_Q_TAG 0x22

#define SCSIPI_CMD_MAX 16  // the command storage

struct scsipi_xfer {
    struct {
        struct scsipi_xfer* tqe_next;
        struct scsipi_xfer** tqe_prev;
    } channel_q;  // the channel's wait queue or its completion queue
    struct {
        struct scsipi_xfer* tqe_next;
        struct scsipi_xfer** tqe_prev;
    } device_q;  // the periph's allocated transfers
    callout_t xs_callout;  // the adapter's (command time-outs)
    uint32_t xs_control;  // XC_*
    volatile uint32_t xs_status;  // XST_*
    struct scsipi_periph* xs_periph;
    // Both small (retries a caller's count, requeues capped at 256): two
    // halves of a word, so the record stays ten block stores long.
    int16_t xs_retries;
    int16_t xs_requeuecnt;
    int xs_requeue_since;  // hardclock_ticks at the first requeue
    int timeout;  // ms, enforced by the adapter
    uint8_t* cmd;
    int cmdlen;
    uint8_t* data;
    int datalen;
    int resid;  // bytes not transferred
    scsipi_xfer_result_t error;
    struct buf* bp;
    union {
        struct scsi_sense_data scsi_sense;
        uint32_t atapi_sense;  // an ATAPI adapter's short sense word
    } sense;
    uint8_t status;  // SCSI status byte
    uint8_t xs_tag_type;  // MSG_*_Q_TAG or 0
    uint8_t xs_tag_id;
    alignas(4) uint8_t cmdstore[SCSIPI_CMD_MAX];
};

// ---- Periph.
#define PF_REMOVABLE 0x0001
#define PF_MEDIA_LOADED 0x0002
#define PF_WAITING 0x0004
#define PF_OPEN 0x0008
#define PF_WAITDRAIN 0x0010
#define PF_GROW_OPENINGS 0x0020
#define PF_MODE_VALID 0x0040
#define PF_RECOVERING 0x0080
#define PF_RECOVERY_ACTIVE 0x0100
#define PF_KEEP_LABEL 0x0200
#define PF_SENSE 0x0400
#define PF_UNTAGGED 0x0800

// Capabilities (also the bits of the agreed transfer mode).
#define PCAP_RELADR 0x0004
#define PCAP_WIDE32 0x0008
#define PCAP_WIDE16 0x0010
#define PCAP_SYNC 0x0080
#define PCAP_LINKCMDS 0x0100
#define PCAP_TAGGED 0x0200
#define PCAP_SOFTRESET 0x0400
#define PCAP_CMD16 0x0800  // ATAPI: 16-byte command packets
#define PCAP_DT 0x1000
#define PCAP_QAS 0x2000
#define PCAP_IUS 0x4000
// ATAPI packet-request type (identification word 0 bits 5-6), kept in the
// capabilities by the ATAPI transport.
#define ATAPI_CFG_DRQ_MASK 0x60
#define ATAPI_CFG_IRQ_DRQ 0x20  // the device interrupts when it wants the packet

// Quirks.
#define PQ_NOSYNC 0x00000002
#define PQ_NOWIDE 0x00000004
#define PQ_NOTAG 0x00000008
#define PQ_NOLUNS 0x00000010
#define PQ_FORCELUNS 0x00000020
#define PQ_NOSYNCCACHE 0x00000100
#define PQ_LITTLETOC 0x00000400   // CD-ROM: the TOC's multi-byte fields are little-endian
#define PQ_NOCAPACITY 0x00000800  // CD-ROM: no READ CAPACITY
#define PQ_NOTUR 0x00001000
#define PQ_NODOORLOCK 0x00002000
#define PQ_NOSENSE 0x00004000  // ATAPI transport: short sense instead of REQUEST SENSE
#define PQ_ONLYBIG 0x00008000
#define PQ_NOBIGMODESENSE 0x00040000
#define PQ_CAP_SYNC 0x00080000
#define PQ_CAP_WIDE16 0x00100000
#define PQ_CAP_NODT 0x00200000
#define PQ_START 0x00400000

#define SCSIPI_NTAGWORDS 8  // 256 tags
#define SCSIPI_CHAN_PERIPH_BUCKETS 16

// What a peripheral driver does for the midlayer; any entry may be null.
struct scsipi_periphsw {
    int (*psw_error)(struct scsipi_xfer* xs);  // an error, ERESTART or SCSIPI_SENSE_PASS
    void (*psw_start)(struct scsipi_periph* periph);
    int (*psw_async)(struct scsipi_channel* chan, int event, void* arg);  // no driver installs one
    void (*psw_done)(struct scsipi_xfer* xs, int error);
};

struct scsipi_periph {
    device_t periph_dev;  // null while the bus is probed
    struct scsipi_channel* periph_channel;
    struct {
        struct scsipi_periph* le_next;
        struct scsipi_periph** le_prev;
    } periph_hash;
    const struct scsipi_periphsw* periph_switch;
    int periph_openings;
    int periph_active;  // transfers allocated, not yet freed
    int periph_sent;    // with the adapter
    uint32_t periph_mode;  // agreed PCAP_* bits
    int periph_period;
    int periph_offset;
    uint8_t periph_type;
    uint32_t periph_cap;  // PCAP_*
    uint32_t periph_quirks;  // PQ_*
    uint32_t periph_flags;  // PF_*
    uint32_t periph_dbflags;
    int periph_target;
    int periph_lun;
    int periph_version;
    int periph_qfreeze;
    uint32_t periph_freetags[SCSIPI_NTAGWORDS];  // bit set: tag free
    struct {
        struct scsipi_xfer* tqh_first;
        struct scsipi_xfer** tqh_last;
    } periph_xferq;
    callout_t periph_callout;  // timed thaw
    struct scsipi_xfer* periph_xscheck;  // CHECK CONDITION awaiting its REQUEST SENSE
};

// ---- Transfer-mode record (AREQ_SET_XFER_MODE, AEV_XFER_MODE).
struct scsipi_xfer_mode {
    int xm_target;
    uint32_t xm_mode;  // PCAP_*
    int xm_period;
    int xm_offset;
};

// AEV_MAX_OPENINGS argument.
struct scsipi_max_openings {
    int mo_target;
    int mo_lun;  // -1: every LUN
    int mo_openings;
};

// ---- Bus type.
#define SCSIPI_BUSTYPE_SCSI 0
#define SCSIPI_BUSTYPE_ATAPI 1
#define SCSIPI_BUSTYPE_ATA 2  // the ATA disk bus of the ATA controllers (not a midlayer bus)
#define SCSIPI_BUSTYPE_SCSI_PSCSI 0
#define SCSIPI_BUSTYPE_SCSI_FC 1
#define SCSIPI_BUSTYPE_SCSI_SAS 2
#define SCSIPI_BUSTYPE_BUSTYPE(t) ((t) & 0xff)
#define SCSIPI_BUSTYPE_SUBTYPE(t) (((t) >> 8) & 0xff)
#define SCSIPI_BUSTYPE_MAKE(bus, sub) ((bus) | ((sub) << 8))

struct scsipi_bustype {
    uint32_t bustype_type;  // SCSIPI_BUSTYPE_MAKE(bus, subtype)
    void (*bustype_cmd)(struct scsipi_xfer* xs);  // adjusts the command before each start
    int (*bustype_interpret_sense)(struct scsipi_xfer* xs);
    void (*bustype_printaddr)(struct scsipi_periph* periph);
    void (*bustype_kill_pending)(struct scsipi_periph* periph);
    void (*bustype_async_event_xfer_mode)(struct scsipi_channel* chan, void* arg);  // optional
};

// ---- Channel.
#define CF_OPENINGS 0x1
#define CF_CANGROW 0x2
#define CF_NOSETTLE 0x4
#define CF_THREAD_ACTIVE 0x8

#define CT_SHUTDOWN 0x1
#define CT_CALLBACK 0x2
#define CT_KICK 0x4
#define CT_GROWRES 0x8

struct scsipi_channel {
    const struct scsipi_bustype* chan_bustype;
    const char* chan_name;  // the bus device's; names the completion thread
    struct scsipi_adapter* chan_adapter;
    struct {
        struct scsipi_periph* lh_first;
    } chan_periphtab[SCSIPI_CHAN_PERIPH_BUCKETS];
    int chan_channel;
    uint32_t chan_flags;  // CF_*
    int chan_openings;  // with CF_OPENINGS
    int chan_max_periph;  // with CF_OPENINGS
    int chan_ntargets;
    int chan_nluns;
    int chan_id;  // the adapter's own target ID
    uint32_t chan_defquirks;
    struct lwp* chan_thread;
    uint32_t chan_tflags;  // CT_*
    int chan_qfreeze;
    struct {
        struct scsipi_xfer* tqh_first;
        struct scsipi_xfer** tqh_last;
    } chan_queue;
    struct {
        struct scsipi_xfer* tqh_first;
        struct scsipi_xfer** tqh_last;
    } chan_complete;
    void (*chan_callback)(struct scsipi_channel* chan, void* arg);
    void* chan_callback_arg;
    void (*chan_init_cb)(struct scsipi_channel* chan, void* arg);
    void* chan_init_cb_arg;
};

// ---- Adapter.
#define AF_POLL_ONLY 0x1

typedef enum {
    AREQ_RUN_XFER = 0,
    AREQ_GROW_RESOURCES = 1,
    AREQ_SET_XFER_MODE = 2,
} scsipi_adapter_req_t;

typedef enum {
    AEV_MAX_OPENINGS = 0,
    AEV_XFER_MODE = 1,
    AEV_RESET = 2,
} scsipi_async_event_t;

struct scsipi_adapter {
    device_t adapt_dev;
    int adapt_nchannels;
    int adapt_refcnt;
    int adapt_openings;
    int adapt_max_periph;
    uint32_t adapt_flags;  // AF_*
    void (*adapt_request)(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
    void (*adapt_minphys)(struct buf* bp);
    int (*adapt_ioctl)(struct scsipi_channel* chan, unsigned long cmd, void* data, int flag, struct lwp* l);
    int (*adapt_enable)(device_t dev, int on);
    int (*adapt_getgeom)(struct scsipi_periph* periph, struct disk_parms* params, unsigned long sectors);
    int (*adapt_accesschk)(struct scsipi_periph* periph, struct scsipi_inqpattern* inq);
};

#define PR_NOWAIT 0x1  // scsipi_alloc_periph: must not sleep

// ---- Common command blocks and mode parameter headers.
struct scsi_mode_parameter_header_6 {
    uint8_t data_length;
    uint8_t medium_type;
    uint8_t dev_spec;
    uint8_t blk_desc_len;
};
struct scsi_mode_parameter_header_10 {
    uint8_t data_length[2];
    uint8_t medium_type;
    uint8_t dev_spec;
    uint8_t reserved[2];
    uint8_t blk_desc_len[2];
};
static_assert(sizeof(struct scsi_mode_parameter_header_6) == 4 && sizeof(struct scsi_mode_parameter_header_10) == 8);

// Synchronous parameter table: period factors 8-12 with their periods in
// units of 0.01 ns.
struct scsipi_syncparam {
    int ss_factor;
    int ss_period;
};
extern const struct scsipi_syncparam scsipi_syncparams[5];

extern "C" {
// ---- Transfers, openings, tags (splbio inside; scsipi_put_xs needs it held).
// A cleared transfer for periph with an opening taken, or null.  May sleep
// unless XC_NOSLEEP.
struct scsipi_xfer* scsipi_get_xs(struct scsipi_periph* periph, int flags);
void scsipi_put_xs(struct scsipi_xfer* xs);
void scsipi_init(void);

// ---- Periphs and channels.
// A zeroed periph with one opening and all tags free, or null.
struct scsipi_periph* scsipi_alloc_periph(int flags);
int scsipi_channel_init(struct scsipi_channel* chan);
void scsipi_channel_shutdown(struct scsipi_channel* chan);
void scsipi_insert_periph(struct scsipi_channel* chan, struct scsipi_periph* periph);
void scsipi_remove_periph(struct scsipi_channel* chan, struct scsipi_periph* periph);
struct scsipi_periph* scsipi_lookup_periph(struct scsipi_channel* chan, int target, int lun);
int scsipi_adapter_addref(struct scsipi_adapter* adapt);
void scsipi_adapter_delref(struct scsipi_adapter* adapt);
int scsipi_target_detach(struct scsipi_channel* chan, int target, int lun, int flags);

// ---- Execution and completion.
// The way a command reaches an adapter: 0 or an error number; 0 at once
// for an asynchronous one.  May sleep unless polled.
int scsipi_execute_xs(struct scsipi_xfer* xs);
// Called by the adapter once per transfer, at splbio or below.
void scsipi_done(struct scsipi_xfer* xs);
int scsipi_complete(struct scsipi_xfer* xs);
void scsipi_run_queue(struct scsipi_channel* chan);
int scsipi_enqueue(struct scsipi_xfer* xs);
void scsipi_completion_thread(void* arg);
// The pass-through's completion of a user command (XC_USERCMD).
void scsipi_user_done(struct scsipi_xfer* xs);
// The requests of dev/scsipi/scsipi_ioctl.h on a periph, for drivers to
// hand on what they do not serve themselves; `flag` is the descriptor's
// (FREAD, FWRITE).  May sleep.
int scsipi_do_ioctl(struct scsipi_periph* periph, dev_t dev, unsigned long cmd, void* data, int flag,
                    struct lwp* l);
// The strategy routine of a user command.
void scsistrategy(struct buf* bp);

// ---- Freezing, events, draining, callbacks.
void scsipi_channel_freeze(struct scsipi_channel* chan, int count);
void scsipi_channel_thaw(struct scsipi_channel* chan, int count);
void scsipi_channel_timed_thaw(void* arg);
void scsipi_periph_freeze(struct scsipi_periph* periph, int count);
void scsipi_periph_thaw(struct scsipi_periph* periph, int count);
void scsipi_periph_timed_thaw(void* arg);
void scsipi_async_event(struct scsipi_channel* chan, scsipi_async_event_t event, void* arg);
void scsipi_wait_drain(struct scsipi_periph* periph);
void scsipi_kill_pending(struct scsipi_periph* periph);
int scsipi_thread_call_callback(struct scsipi_channel* chan, void (*fn)(struct scsipi_channel*, void*), void* arg);
void scsipi_set_xfer_mode(struct scsipi_channel* chan, int target, int immed);

// ---- Sense.
int scsipi_interpret_sense(struct scsipi_xfer* xs);
void scsipi_print_cdb(const uint8_t* cmd);
void scsipi_load_verbose(void);
extern int (*scsipi_print_sense)(struct scsipi_xfer* xs, int verbosity);
extern void (*scsipi_print_sense_data)(const struct scsi_sense_data* sense, int verbosity);
int scsipi_print_sense_stub(struct scsipi_xfer* xs, int verbosity);
void scsipi_print_sense_data_stub(const struct scsi_sense_data* sense, int verbosity);
extern int scsi_verbose_loaded;

// ---- The verbose module ("scsiverbose").
struct scsi_asq_desc {
    uint8_t asc;
    uint8_t ascq;
    const char* description;
};
extern const char* const sense_keys[16];
extern const struct scsi_asq_desc adesc[];
void asc2ascii(uint8_t asc, uint8_t ascq, char* result, size_t len);
int scsipi_print_sense_real(struct scsipi_xfer* xs, int verbosity);
void scsipi_print_sense_data_real(const struct scsi_sense_data* sense, int verbosity);
int scsiverbose_modcmd(modcmd_t cmd, void* arg);
extern const modinfo_t modinfo_scsiverbose;

// ---- Commands (0 or an error number; may sleep unless XC_NOSLEEP/XC_POLL).
int scsipi_command(struct scsipi_periph* periph, const void* cmd, int cmdlen, void* data, int datalen, int retries,
                   int timeout, struct buf* bp, int flags);
int scsipi_test_unit_ready(struct scsipi_periph* periph, int flags);
int scsipi_inquire(struct scsipi_periph* periph, void* inqbuf, int flags);  // 74-byte buffer
int scsipi_prevent(struct scsipi_periph* periph, int type, int flags);
int scsipi_start(struct scsipi_periph* periph, int type, int flags);
int scsipi_mode_sense(struct scsipi_periph* periph, int byte1, int page, void* data, int len, int flags, int retries,
                      int timeout);
int scsipi_mode_sense_big(struct scsipi_periph* periph, int byte1, int page, void* data, int len, int flags,
                          int retries, int timeout);
int scsipi_mode_select(struct scsipi_periph* periph, int byte1, void* data, int len, int flags, int retries,
                       int timeout);
int scsipi_mode_select_big(struct scsipi_periph* periph, int byte1, void* data, int len, int flags, int retries,
                           int timeout);
int scsi_change_def(struct scsipi_periph* periph, int flags);
int cd_play_msf(struct scsipi_periph* periph, int startm, int starts, int startf, int endm, int ends, int endf);
int scsipi_sync_period_to_factor(int period);
int scsipi_sync_factor_to_period(int factor);
int scsipi_sync_factor_to_freq(int factor);
extern const char scsipi_inquiry3_quirk[9];  // "ES-6600 "

// ---- The SCSI bus types.
extern const struct scsipi_bustype scsi_bustype;
extern const struct scsipi_bustype scsi_fc_bustype;
extern const struct scsipi_bustype scsi_sas_bustype;
void scsi_scsipi_cmd(struct scsipi_xfer* xs);
void scsi_print_addr(struct scsipi_periph* periph);
void scsi_kill_pending(struct scsipi_periph* periph);
void scsi_async_event_xfer_mode(struct scsipi_channel* chan, void* arg);
void scsi_fc_sas_async_event_xfer_mode(struct scsipi_channel* chan, void* arg);

// ---- Probing (the bus code).
// A printable, always terminated copy of a fixed-width identification
// field: blanks, NULs and 0xff trimmed at both ends, a backslash doubled,
// other unprintable bytes as a backslash and three octal digits; what does
// not fit whole is left out.
void scsipi_strvis(char* dst, int dlen, const char* src, int slen);
// The best row of a pattern table for a device, or null; *bestpri is the
// row's priority (2 + the lengths of its three strings; 0 without a match),
// which drivers use as their match score.  Rows start with a
// scsipi_inqpattern and are `matchsize` bytes apart.
const void* scsipi_inqmatch(const struct scsipi_inqpattern* inqbuf, const void* base, size_t nmatches,
                            size_t matchsize, int* bestpri);
// The name of a peripheral device type (INQUIRY byte 0 bits 0-4).
const char* scsipi_dtype(int type);
}

// INQUIRY data as the probe asks for it (the standard 74-byte layout).
#define SCSIPI_INQUIRY_LEN 74
#define SID_QUAL(b0) (((b0) >> 5) & 0x07)
#define SID_TYPE(b0) ((b0) & 0x1f)
#define SID_QUAL_LU_PRESENT 0
#define SID_QUAL_LU_NOTPRESENT 1
#define SID_QUAL_reserved 2
#define SID_QUAL_LU_NOT_SUPP 3
// Peripheral device types (byte 0 bits 0-4).
#define T_DIRECT 0x00
#define T_SEQUENTIAL 0x01
#define T_PRINTER 0x02
#define T_PROCESSOR 0x03
#define T_WORM 0x04
#define T_CDROM 0x05
#define T_SCANNER 0x06
#define T_OPTICAL 0x07
#define T_CHANGER 0x08
#define T_COMM 0x09
#define T_IT8_1 0x0a
#define T_IT8_2 0x0b
#define T_STORARRAY 0x0c
#define T_ENCLOSURE 0x0d
#define T_SIMPLE_DIRECT 0x0e
#define T_OPTIC_CARD_RW 0x0f
#define T_OBJECT_STORED 0x11
#define T_NODEVICE 0x1f
// The removable flag of a pattern.
#define T_FIXED 0
#define T_REMOV 1
#define SID_REMOVABLE 0x80
#define SID_ANSII(b2) ((b2) & 0x07)
// Byte 7.
#define SID_RelAdr 0x80
#define SID_WBus32 0x40
#define SID_WBus16 0x20
#define SID_Sync 0x10
#define SID_Linked 0x08
#define SID_CmdQue 0x02
#define SID_SftRe 0x01
// Byte 56.
#define SID_Clocking 0x0c
#define SID_CLOCKING_DT_ONLY 0x04
#define SID_CLOCKING_SD_DT 0x0c
#define SID_QAS 0x02
#define SID_IUS 0x01

// A device as a pattern table sees it, or a row of such a table.  On a
// device the strings point into its identification (INQUIRY bytes 8, 16
// and 32, not terminated, so a row's string may run on into the next
// field; ATAPI: terminated printable copies, the model as the vendor); in
// a table they are terminated prefixes, "" matching anything.
struct scsipi_inqpattern {
    uint8_t type;       // INQUIRY byte 0 (with the qualifier on a device)
    int32_t removable;  // 1 removable, 0 fixed
    const char* vendor;
    const char* product;
    const char* revision;
};

// A quirk table row.
struct scsi_quirk_inquiry_pattern {
    struct scsipi_inqpattern pattern;
    uint32_t quirks;  // PQ_*
};

// What a peripheral driver's match and attach routines are given for a
// probed periph.
struct scsipibus_attach_args {
    struct scsipi_periph* sa_periph;
    struct scsipi_inqpattern sa_inqbuf;
    const uint8_t* sa_inqptr;  // the whole INQUIRY data (null on ATAPI)
    uint8_t sa_scsi_version;   // INQUIRY byte 2
};

// Parts of the REQUEST SENSE the midlayer sends after CHECK CONDITION.
constexpr uint8_t SCSI_REQUEST_SENSE = 0x03;
