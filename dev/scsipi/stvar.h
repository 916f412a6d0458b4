// The tape driver's unit record, flags, quirks and minor layout, shared by
// the common tape code (st.cpp) and the SCSI bus front end (st_scsi.cpp).
#pragma once

#include <stdint.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/rnd.h"

struct bufq;
struct iostat_entry;

// Minor number: close mode in bits 0-1, mode index in bits 2-3, unit above.
#define STUNIT(dev) (devsw_minor(dev) >> 4)
#define STMODE(dev) (devsw_minor(dev) & 0x3)
#define STDSTY(dev) ((devsw_minor(dev) >> 2) & 0x3)
#define NORMAL_MODE 0  // rewind at close
#define NOREW_MODE 1
#define EJECT_MODE 2   // unload at close
#define CTRL_MODE 3    // opens without a tape; mode changes become presets

// Unit flags.
#define ST_BLOCK_SET 0x00000002   // block size set by ioctl
#define ST_WRITTEN 0x00000004     // data written since the last file-mark operation
#define ST_FIXEDBLOCKS 0x00000008
#define ST_AT_FILEMARK 0x00000010  // a file mark was crossed, not yet reported
#define ST_EIO_PENDING 0x00000020  // an error waits for the next operation
#define ST_NEW_MOUNT 0x00000040
#define ST_READONLY 0x00000080
#define ST_FM_WRITTEN 0x00000100   // a file mark written since the last data
#define ST_BLANK_READ 0x00000200   // blank tape read once already
#define ST_2FM_AT_EOD 0x00000400   // two file marks mark the end of data
#define ST_MOUNTED 0x00000800
#define ST_DONTBUFFER 0x00001000
#define ST_EARLYWARN 0x00002000    // end of medium without an error (variable mode)
#define ST_EOM_PENDING 0x00004000
#define ST_POSUPDATED 0x00008000   // sense interpretation moved the position
#define ST_PER_ACTION (ST_AT_FILEMARK | ST_EIO_PENDING | ST_BLANK_READ | ST_EOM_PENDING)

// Quirks, drive-wide and per mode.
#define ST_Q_FORCE_BLKSIZE 0x0001
#define ST_Q_SENSE_HELP 0x0002   // a read before MODE SENSE tells the medium
#define ST_Q_IGNORE_LOADS 0x0004
#define ST_Q_BLKSIZE 0x0008      // carried only
#define ST_Q_UNIMODAL 0x0010     // never MODE SELECT
#define ST_Q_NOPREVENT 0x0020
#define ST_Q_ERASE_NOIMM 0x0040
#define ST_Q_NOFILEMARKS 0x0080  // WRITE FILEMARKS always with count 0

// Mode-preset flags.
#define DENSITY_SET_BY_USER 0x01
#define DENSITY_SET_BY_QUIRK 0x02
#define BLKSIZE_SET_BY_USER 0x04
#define BLKSIZE_SET_BY_QUIRK 0x08

// Bus operations.
#define ST_OPS_RBL 0
#define ST_OPS_MODESENSE 1
#define ST_OPS_MODESELECT 2
#define ST_OPS_CMPRSON 3
#define ST_OPS_CMPRSOFF 4

// st_space kinds.
#define SP_BLKS 0
#define SP_FILEMARKS 1
#define SP_SEQ_FILEMARKS 2
#define SP_EOM 3

// st_load types.
#define LD_UNLOAD 0
#define LD_LOAD 1
#define LD_RETENSION 2

#define ST_PAGE0_MAX 64

struct st_modes {
    uint32_t quirks;
    uint32_t blksize;
    uint8_t density;
};

struct st_quirk_data {
    uint32_t quirks;
    unsigned page_0_size;
    struct st_modes modes[4];
};

struct st_quirk_inquiry_pattern {
    struct scsipi_inqpattern pattern;
    struct st_quirk_data quirkdata;
};

struct st_softc {
    device_t sc_dev;
    int (*ops)(struct st_softc* st, int op, int flags);
    uint32_t flags;   // ST_*
    uint32_t quirks;  // drive quirks | the open mode's
    int blksize;      // 0: variable
    uint8_t density;
    unsigned page_0_size;
    unsigned last_dsty;
    int16_t mt_resid;
    uint16_t mt_erreg;
    int64_t fileno;  // -1 unknown
    int64_t blkno;
    int32_t last_io_resid;
    int32_t last_ctl_resid;
    uint8_t asc;
    uint8_t ascq;
    struct scsipi_periph* sc_periph;
    int blkmin;  // READ BLOCK LIMITS; 0 not reported
    int blkmax;
    const struct st_quirk_data* quirkdata;
    unsigned numblks;
    int media_blksize;
    uint8_t media_density;
    uint32_t drive_quirks;
    struct st_modes modes[4];
    uint8_t modeflags[4];
    uint8_t sense_data[ST_PAGE0_MAX];  // mode page 0 as the drive reported it
    struct bufq* buf_queue;
    callout_t sc_callout;
    struct iostat_entry* stats;
    krndsource_t rnd_source;
    bool in_start;  // ststart is running (it can be re-entered from a completion)
};

extern "C" {
extern struct cfdriver st_cd;
extern struct cfattach st_scsibus_ca;
extern const struct bdevsw st_bdevsw;
extern const struct cdevsw st_cdevsw;
extern const struct scsipi_periphsw st_switch;
// Drive quirks, matched at attach (st_scsi.cpp).
extern const struct st_quirk_inquiry_pattern st_quirk_patterns[24];

void stattach(device_t parent, device_t self, void* aux);
int stdetach(device_t self, int flags);
int st_mode_select(struct st_softc* st, int flags);

int stopen(dev_t dev, int flags, int fmt, struct lwp* l);
int stclose(dev_t dev, int flags, int fmt, struct lwp* l);
int stread(dev_t dev, struct uio* uio, int ioflag);
int stwrite(dev_t dev, struct uio* uio, int ioflag);
int stioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
void ststrategy(struct buf* bp);
int stdump(dev_t dev, int64_t blkno, void* va, size_t size);

void ststart(struct scsipi_periph* periph);
void strestart(void* arg);
void stdone(struct scsipi_xfer* xs, int error);
int st_interpret_sense(struct scsipi_xfer* xs);

int st_space(struct st_softc* st, int number, int what, int flags);
int st_write_filemarks(struct st_softc* st, int number, int flags);
int st_check_eod(struct st_softc* st, bool position, int* nmarks, int flags);
int st_rewind(struct st_softc* st, int flags);
int st_load(struct st_softc* st, int type, int flags);
void st_unmount(struct st_softc* st, bool eject);
int st_rdpos(struct st_softc* st, int hard, uint32_t* blkptr);
int st_setpos(struct st_softc* st, int hard, uint32_t* blkptr);

}
