// The MIDI device: one character device (major 57) per MIDI port, above a
// MIDI hardware driver.  One parser per direction splits the byte stream
// into messages; each direction queues whole messages.
#pragma once

#include <stdint.h>

#include "dev/midi_if.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/evcnt.h"
#include "sys/select.h"

struct seq_port;

// Parser results (the high nibble of a queue index byte).
enum {
    MIDI_FST_CHN = 0,   // channel message
    MIDI_FST_CHV = 1,   // channel message in the compressible form
    MIDI_FST_COM = 2,   // system common
    MIDI_FST_SYX = 3,   // exclusive chunk (ends with 0xF7 when the message ended)
    MIDI_FST_RT = 4,    // real-time byte
    MIDI_FST_MORE = 5,  // no message yet
    MIDI_FST_ERR = 6,   // byte discarded
    MIDI_FST_HUH = 7,   // incomplete message dropped: feed the byte again
    MIDI_FST_SXP = 8,   // exclusive ended by another status: chunk + F7, feed the byte again
};

// How a message completed under running status is returned.
enum {
    MIDI_FORM_CANONICAL = 0,     // whole message, CHN
    MIDI_FORM_COMPR = 1,         // without its status byte, CHN
    MIDI_FORM_VCOMP = 2,         // whole message, CHV
};

// Parser states.
enum midi_state : uint8_t {
    MIDI_IN_IDLE,
    MIDI_IN_ONE_NEED,
    MIDI_IN_ONE_RUN,
    MIDI_IN_ONE_REPEAT,
    MIDI_IN_TWO_NEED1,
    MIDI_IN_TWO_NEED2,
    MIDI_IN_TWO_RUN,
    MIDI_IN_RUN_NEED2,
    MIDI_IN_TWO_REPEAT,
    MIDI_IN_REPEAT_NEED2,
    MIDI_IN_FLIPPED_RUN,
    MIDI_IN_FLIPPED_NEED2,
    MIDI_IN_PAIR_NEED1,
    MIDI_IN_PAIR_NEED2,
    MIDI_IN_COMMON_1,
    MIDI_IN_COMMON_2A,
    MIDI_IN_COMMON_2B,
    MIDI_IN_SYSEX_1,
    MIDI_IN_SYSEX_2,
    MIDI_IN_SYSEX_0,
};

#define MIDI_IDX_SLOTS 341
#define MIDI_BUF_BYTES 683

// One direction's messages: index byte i (result << 4 | length 1-3)
// describes the next `length` bytes of `buf`.  A ring is empty when
// producer == consumer and full when the producer is one behind the
// consumer.
struct midi_queue {
    uint8_t idx[MIDI_IDX_SLOTS];
    uint8_t buf[MIDI_BUF_BYTES];
    uint16_t idx_prod, idx_cons;
    uint16_t buf_prod, buf_cons;
};
static_assert(sizeof(midi_queue::idx) + sizeof(midi_queue::buf) == 1024, "the queue's 1 KiB split");

struct midi_parser {
    struct evcnt bytesDiscarded;
    struct evcnt incompleteMessages;
    uint8_t state;     // enum midi_state
    uint8_t* pos;      // start of the message just completed (in msg)
    uint8_t* end;      // its end
    uint8_t msg[3];
    uint8_t rt;        // a real-time byte, returned without touching msg
};

// Returns one of the MIDI_FST_ results for `byte` in `form`; the message
// completed (if any) is [p->pos, p->end).
int midi_fst(struct midi_parser* p, uint8_t byte, int form);
void midi_parser_reset(struct midi_parser* p);

// Free and used room of a queue's rings.
int midi_queue_idx_free(const struct midi_queue* q);
int midi_queue_buf_free(const struct midi_queue* q);
int midi_queue_buf_used(const struct midi_queue* q);

// The per-unit record.  Everything below `lock` is guarded by it (the
// driver's interrupt lock, held by the driver around midi_in/midi_out).
struct midi_device {
    device_t dev;
    void* hw_hdl;
    const struct midi_hw_if* hw_if;
    const struct midi_hw_extension* hw_if_ext;  // or null
    int isopen;
    int flags;   // FREAD/FWRITE of the open
    int dying;
    struct midi_queue outbuf;
    struct midi_queue inbuf;
    int props;
    int refcnt;
    kcondvar_t detach_cv;   // "mididet"
    kcondvar_t rchan;       // "midird"
    kcondvar_t wchan;       // "midiwr"
    struct kmutex* lock;
    int pbus;               // output active
    int rcv_expect_asense;
    int rcv_quiescent;
    int rcv_eof;
    struct selinfo wsel;
    struct selinfo rsel;
    int32_t async;          // process ID for SIGIO, 0 when none
    void* sih;
    callout_t xmt_asense_co;
    callout_t rcv_asense_co;
    struct midi_parser rcv;
    struct midi_parser xmt;
    int seqopen;            // input goes to the sequencer
    struct seq_port* seq_md;
};

#define MIDIUNIT(d) (static_cast<int>(devsw_minor(d) & 0xff))

#define MIDI_RCV_ASENSE_MS 300
#define MIDI_XMT_ASENSE_MS 275

extern const struct cdevsw midi_cdevsw;
extern struct cfdriver midi_cd;

// The common attach, for a driver whose own softc starts with the record:
// dev, hw_if and hw_hdl set by the caller.
void midi_attach(struct midi_device* sc);
int midiprobe(device_t parent, struct cfdata* cf, void* aux);
void midiattach(device_t parent, device_t self, void* aux);
int mididetach(device_t self, int flags);
int midiactivate(device_t self, int act);

// Called by the driver with the device lock held.
void midi_in(void* addr, int byte);
void midi_out(void* addr);

// For the sequencer.
int midi_unit_count(void);
void midi_getinfo(dev_t dev, struct midi_hw_info* mi);
int midi_writebytes(int unit, uint8_t* bytes, int count);
// The sequencer's input hook (in interrupt context, device lock held).
void midiseq_in(struct seq_port* md, uint8_t* msg, int count);

int midiopen(dev_t dev, int flags, int ifmt, struct lwp* l);
int midiclose(dev_t dev, int flags, int ifmt, struct lwp* l);
int midiread(dev_t dev, struct uio* uio, int ioflag);
int midiwrite(dev_t dev, struct uio* uio, int ioflag);
int midiioctl(dev_t dev, unsigned long cmd, void* addr, int flag, struct lwp* l);
int midipoll(dev_t dev, int events, struct lwp* l);
int midikqfilter(dev_t dev, struct knote* kn);
