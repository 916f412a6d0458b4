// The CD-ROM driver's control requests: labels and the queue strategy,
// tray, lock and eject, audio play, pause and volume, the table of
// contents and the sub-channel.  MMC and DVD requests are in cd_mmc.cpp;
// anything else on the raw partition goes to the midlayer's pass-through.

#include <machine/intr.h>

#include "dev/scsipi/cdvar.h"
#include "lib/libkern/libkern.h"
#include "sys/bufq.h"
#include "sys/cdio.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/uio.h"

#ifndef XC_RESET
#define XC_RESET 0x00000400  // the adapter resets the device instead of running a command
#endif

#include "dev/scsipi/scsipi_ioctl.h"

namespace {

inline struct cd_unit_state* cd_lookup(dev_t dev) {
    return static_cast<struct cd_unit_state*>(device_lookup_private(&cd_cd, static_cast<int>(DISKUNIT(dev))));
}

bool allowed_unloaded(unsigned long cmd) {
    switch (cmd) {
    case DKCTL_GET_STRATEGY:
    case DKCTL_SET_STRATEGY:
    case DKCTL_EJECT:
    case DKCTL_EJECT_OLD:
    case DKCTL_LOCK:
    case DKCTL_WRITABLE_LABEL:
    case DKCTL_CACHE_SYNC:
    case DKCTL_TEST_UNIT_READY:
    case CDCTL_SET_VOLUME:
    case CDCTL_GET_VOLUME:
    case CDCTL_SET_MONO:
    case CDCTL_SET_STEREO:
    case CDCTL_SET_MUTE:
    case CDCTL_SET_LEFT:
    case CDCTL_SET_RIGHT:
    case CDCTL_SET_DEBUG:
    case CDCTL_CLEAR_DEBUG:
    case CDCTL_RESET:
    case CDCTL_EJECT:
    case CDCTL_ALLOW_REMOVAL:
    case CDCTL_PREVENT_REMOVAL:
    case CDCTL_CLOSE_TRAY:
    case CDCTL_LOAD_UNLOAD:
    case SCSICTL_RESET:
    // The midlayer's generic requests.
    case SCIOCCOMMAND:
    case SCIOCDEBUG:
    case SCIOCIDENTIFY_OLD:
    case SCIOCIDENTIFY:
    case DVDCTL_READ_STRUCT: return true;
    default: return false;
    }
}

// The audio control page (0x0e) as read: the header, any block
// descriptors, then the 16-byte page.  Room is left for one descriptor in
// case the drive sends one though asked not to.
constexpr size_t kAudioPage = 16;
constexpr size_t kAudioArea = kAudioPage + 8;
struct audio_page {
    uint8_t buf[8 + kAudioArea];
    int big;
    size_t off;  // of the page in buf

    uint8_t* page() { return buf + off; }
    // Bytes after the header that a MODE SELECT of the page sends.
    size_t select_len() const { return off - (big ? 8u : 4u) + buf[off + 1] + 2u; }
};

int cd_read_audio(struct scsipi_periph* periph, int pagecode, int byte1, struct audio_page* ap) {
    memset(ap->buf, 0, sizeof ap->buf);
    int error = cd_mode_sense(periph, byte1, ap->buf, kAudioArea, pagecode, XC_DATA_IN, &ap->big);
    if (error != 0) return error;
    const size_t hdr = ap->big ? 8 : 4;
    const size_t bdlen = ap->big ? be16dec(&ap->buf[6]) : ap->buf[3];
    ap->off = hdr + bdlen;
    // The drive's lengths decide where the page is: it must lie inside
    // what was read, and be no longer than the page this driver knows.
    if (ap->off + kAudioPage > hdr + kAudioArea || ap->buf[ap->off + 1] + 2u > kAudioPage) return EIO;
    return 0;
}

// Reads the current page, asking for no block descriptors first.
int cd_get_audio(struct scsipi_periph* periph, struct audio_page* ap, int* byte1) {
    *byte1 = 8;
    if (cd_read_audio(periph, 0x0e, 8, ap) == 0) return 0;
    *byte1 = 0;
    return cd_read_audio(periph, 0x0e, 0, ap);
}

int cd_setchan(struct cd_unit_state* cd, int p0, int p1, int p2, int p3) {
    struct audio_page ap;
    int byte1;
    if (int error = cd_get_audio(cd->sc_periph, &ap, &byte1); error != 0) return error;
    uint8_t* pg = ap.page();
    pg[8] = static_cast<uint8_t>(p0);
    pg[10] = static_cast<uint8_t>(p1);
    pg[12] = static_cast<uint8_t>(p2);
    pg[14] = static_cast<uint8_t>(p3);
    pg[0] &= 0x3f;  // the saveable bit is reserved in a MODE SELECT
    return cd_mode_select(cd->sc_periph, ap.buf, ap.select_len(), 0, ap.big);
}

int cd_set_pa_immed(struct cd_unit_state* cd) {
    struct audio_page ap;
    int byte1;
    if (int error = cd_get_audio(cd->sc_periph, &ap, &byte1); error != 0) return error;
    uint8_t* pg = ap.page();
    const uint8_t old = pg[2];
    pg[2] = static_cast<uint8_t>((pg[2] | 0x04) & ~0x02);
    if (pg[2] == old) return 0;
    pg[0] &= 0x3f;
    return cd_mode_select(cd->sc_periph, ap.buf, ap.select_len(), 0, ap.big);
}

int cd_setvol(struct cd_unit_state* cd, const struct cd_volume* v) {
    struct audio_page a, mask;
    int byte1;
    if (int error = cd_get_audio(cd->sc_periph, &a, &byte1); error != 0) return error;
    if (int error = cd_read_audio(cd->sc_periph, 0x4e, byte1, &mask); error != 0) return error;
    uint8_t* pg = a.page();
    const uint8_t* mk = mask.page();
    for (int i = 0; i < 4; i++) pg[9 + 2 * i] = static_cast<uint8_t>(v->vol[i] & mk[9 + 2 * i]);
    pg[8] = CD_CHAN_LEFT;
    pg[10] = CD_CHAN_RIGHT;
    pg[0] &= 0x3f;
    return cd_mode_select(cd->sc_periph, a.buf, a.select_len(), 0, a.big);
}

int cd_getvol(struct cd_unit_state* cd, struct cd_volume* v) {
    struct audio_page ap;
    int byte1;
    if (int error = cd_get_audio(cd->sc_periph, &ap, &byte1); error != 0) return error;
    const uint8_t* pg = ap.page();
    for (int i = 0; i < 4; i++) v->vol[i] = pg[9 + 2 * i];
    return 0;
}

int cd_pause(struct scsipi_periph* periph, int resume) {
    uint8_t cmd[10] = {0x4b};
    cmd[8] = static_cast<uint8_t>(resume);
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, CD_RETRIES, CD_TIMEOUT, nullptr, 0);
}

int cd_read_toc(struct scsipi_periph* periph, int format, int track, void* data, int len, int control) {
    uint8_t cmd[10] = {0x43};
    if (format == CD_MSF_FORMAT) cmd[1] = 2;
    cmd[6] = static_cast<uint8_t>(track);
    be16enc(&cmd[7], static_cast<uint32_t>(len));
    cmd[9] = static_cast<uint8_t>(control);
    return scsipi_command(periph, cmd, sizeof cmd, data, len, CD_RETRIES, CD_TIMEOUT, nullptr, XC_DATA_IN);
}

int cd_read_subchannel(struct scsipi_periph* periph, int format, int dformat, int track, void* data, int len) {
    uint8_t cmd[10] = {0x42};
    if (format == CD_MSF_FORMAT) cmd[1] = 2;
    cmd[2] = 0x40;
    cmd[3] = static_cast<uint8_t>(dformat);
    cmd[6] = static_cast<uint8_t>(track);
    be16enc(&cmd[7], static_cast<uint32_t>(len));
    return scsipi_command(periph, cmd, sizeof cmd, data, len, CD_RETRIES, CD_TIMEOUT, nullptr,
                          XC_DATA_IN | XC_SILENT);
}

// A TOC read: the 4-byte header and up to 100 entries.
struct cd_toc_buf {
    struct cd_toc_header hdr;
    struct cd_toc_entry entries[CD_TOC_ENTRIES_MAX + 1];
};

// Reads the entries from a starting track into toc: 0 or an error, with
// *len the bytes of entries the drive's answer holds inside the buffer.
int do_cdioreadentries(struct cd_unit_state* cd, const struct cd_toc_entries_req* te, struct cd_toc_buf* toc,
                       int* len) {
    struct scsipi_periph* periph = cd->sc_periph;
    const int datalen = te->data_len;
    if (datalen < 8 || datalen > CD_TOC_DATA_MAX) return EINVAL;
    memset(toc, 0, sizeof *toc);
    if (int error = cd_read_toc(periph, te->address_format, te->starting_track, toc, datalen + 4, 0); error != 0)
        return error;
    const bool little = (periph->periph_quirks & PQ_LITTLETOC) != 0;
    const int room = datalen / 8;  // entries inside what was asked for
    if (te->address_format == CD_LBA_FORMAT) {
        int n = static_cast<int>(toc->hdr.ending_track) - toc->hdr.starting_track + 1;
        if (n >= room) n = room - 1;
        for (int i = n; i >= 0; i--) {
            struct cd_toc_entry* e = &toc->entries[i];
            e->addr_ctl = static_cast<uint8_t>((e->addr_ctl & 0x0f) | 0x10);
            if (!little) {
                const uint32_t a = be32dec(e->addr);
                memcpy(e->addr, &a, 4);
            }
        }
    }
    const uint8_t* h = reinterpret_cast<const uint8_t*>(&toc->hdr);
    const int toclen = little ? le16dec(h) : be16dec(h);
    toc->hdr.len = static_cast<uint16_t>(toclen);
    // The length counts the two header bytes after it; a drive answering
    // less than 2 has no entries, and none lie past what was read.
    int n = toclen - 2;
    if (n < 0) n = 0;
    if (n > datalen) n = datalen;
    *len = n;
    return 0;
}

int cd_play_tracks(struct cd_unit_state* cd, const struct cd_play_track* pt) {
    struct scsipi_periph* periph = cd->sc_periph;
    if (int error = cd_set_pa_immed(cd); error != 0) return error;
    if (pt->end_track == 0) return EIO;
    if (pt->start_track > pt->end_track) return EINVAL;
    struct cd_toc_header th = {};
    if (int error = cd_read_toc(periph, CD_LBA_FORMAT, 0, &th, sizeof th, 0); error != 0) return error;
    const int first = th.starting_track, last = th.ending_track;
    // The header comes from the drive: a last track before the first
    // leaves no entries to play from.
    if (last < first) return EIO;
    const int len = (last - first) * 8 + 20;
    // Sized by the header: the lead-out entry is the last one read.
    auto* toc = static_cast<uint8_t*>(kmem_zalloc(static_cast<size_t>(len), KM_SLEEPOK));
    int error = cd_read_toc(periph, CD_MSF_FORMAT, 0, toc, len, 0);
    if (error == 0) {
        const int leadout = last - first + 1;  // index of the lead-out entry
        const int start = pt->start_track - first;
        const int endt = (pt->end_track + 1 < last + 1 ? pt->end_track + 1 : last + 1) - first;
        // A start before the first track, or past the lead-out, has no
        // entry in what the drive returned.
        if (start < 0 || start > leadout || endt < 0) {
            error = EINVAL;
        } else {
            const auto* entries = reinterpret_cast<const struct cd_toc_entry*>(toc + 4);
            const struct cd_toc_entry* s = &entries[start];
            const struct cd_toc_entry* e = &entries[endt];
            error = cd_play_msf(periph, s->addr[1], s->addr[2], s->addr[3], e->addr[1], e->addr[2], e->addr[3]);
        }
    }
    kmem_free(toc, static_cast<size_t>(len));
    return error;
}

int cd_do_load_unload(struct scsipi_periph* periph, const struct cd_load_unload* args) {
    uint8_t cmd[12] = {0xa6};
    cmd[4] = args->options;
    cmd[8] = args->slot;
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, CD_RETRIES, 200000, nullptr, 0);
}

int cd_eject(struct cd_unit_state* cd) {
    int error = scsipi_start(cd->sc_periph, 2, 0);
    if (error != 0) return error;
    struct disklabel* lp = cd->sc_dk.dk_label;
    for (int i = 0; i < lp->d_partition_count && i < MAXPARTITIONS; i++) lp->d_partitions[i].p_fs_type = FS_UNUSED;
    return 0;
}

int cd_setlabel(struct cd_unit_state* cd, unsigned long cmd, void* data) {
    struct disklabel* nl;
    struct disklabel scratch;
    if (cmd == DKCTL_SET_LABEL_8 || cmd == DKCTL_WRITE_LABEL_8) {
        memset(&scratch, 0, sizeof scratch);
        memcpy(&scratch, data, DISKLABEL_OLD_SIZE);
        nl = &scratch;
    } else {
        nl = static_cast<struct disklabel*>(data);
    }
    mutex_enter(&cd->sc_lock);
    cd->flags |= CDF_LABELLING;
    const int error = setdisklabel(cd->sc_dk.dk_label, nl, 0, cd->sc_dk.dk_cpulabel);
    cd->flags &= ~CDF_LABELLING;
    mutex_exit(&cd->sc_lock);
    return error;
}

}  // namespace

extern "C" {

int cdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct cd_unit_state* cd = cd_lookup(dev);
    if (cd == nullptr) return ENXIO;
    struct scsipi_periph* periph = cd->sc_periph;
    const int part = static_cast<int>(DISKPART(dev));
    const bool writable = (flag & FWRITE) != 0;

    if ((periph->periph_flags & PF_MEDIA_LOADED) == 0 && (part != RAW_PART || !allowed_unloaded(cmd)))
        return (periph->periph_flags & PF_OPEN) ? EIO : ENODEV;

    int error = disk_ioctl(&cd->sc_dk, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;

    struct disklabel* lp = cd->sc_dk.dk_label;
    switch (cmd) {
    case DKCTL_GET_LABEL: memcpy(data, lp, sizeof *lp); return 0;
    case DKCTL_GET_LABEL_8:
        if (lp->d_partition_count > 8) return ENOTTY;
        memcpy(data, lp, DISKLABEL_OLD_SIZE);
        return 0;
    case DKCTL_SET_LABEL:
    case DKCTL_WRITE_LABEL:
    case DKCTL_SET_LABEL_8:
    case DKCTL_WRITE_LABEL_8:
        if (!writable) return EBADF;
        return cd_setlabel(cd, cmd, data);
    case DKCTL_GET_PART: {
        auto* pi = static_cast<struct partinfo*>(data);
        pi->disklab = lp;
        pi->part = &lp->d_partitions[part];
        return 0;
    }
    case DKCTL_WRITABLE_LABEL: return EBADF;
    case DKCTL_GET_DEFAULT_LABEL: {
        uint8_t toc[12];
        cdgetdefaultlabel(cd, toc, static_cast<struct disklabel*>(data));
        return 0;
    }
    case DKCTL_GET_DEFAULT_LABEL_8: {
        auto* nl = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
        if (nl == nullptr) return EIO;
        uint8_t toc[12];
        cdgetdefaultlabel(cd, toc, nl);
        error = nl->d_partition_count > 8 ? ENOTTY : 0;
        if (error == 0) memcpy(data, nl, DISKLABEL_OLD_SIZE);
        kmem_free(nl, sizeof *nl);
        return error;
    }
    case DKCTL_EJECT:
        if (*static_cast<int*>(data) == 0) {
            const struct disk* dk = &cd->sc_dk;
            // Only this partition, opened one way, may hold the unit.
            if ((dk->dk_openmask & ~(1u << part)) != 0 || dk->dk_bopenmask + dk->dk_copenmask != dk->dk_openmask)
                return EBUSY;
            error = scsipi_prevent(periph, 0, XC_IGN_NOT_READY);
            if (error != 0) return error;
        } else {
            // Forced past the other openings, which keep the medium
            // locked: a drive refuses to eject a locked medium.
            (void)scsipi_prevent(periph, 0, XC_IGN_NOT_READY | XC_SILENT);
        }
        return cd_eject(cd);
    case DKCTL_EJECT_OLD:
    case CDCTL_EJECT: return cd_eject(cd);
    case DKCTL_LOCK: return scsipi_prevent(periph, *static_cast<int*>(data) != 0 ? 1 : 0, 0);
    case DKCTL_CACHE_SYNC: return cdcachesync(periph, 0);
    case DKCTL_GET_STRATEGY: return disk_strategy_get(cd->buf_queue, static_cast<struct disk_strategy*>(data));
    case DKCTL_SET_STRATEGY:
        if (!writable) return EBADF;
        return disk_strategy_set(&cd->buf_queue, static_cast<struct disk_strategy*>(data));
    case DKCTL_TEST_UNIT_READY: {
        error = scsipi_test_unit_ready(periph, XC_SILENT);
        *static_cast<int*>(data) = error == 0 ? 1 : 0;
        return error == EIO || error == ENODEV ? 0 : error;
    }
    case CDCTL_START: return scsipi_start(periph, 1, 0);
    case CDCTL_STOP: return scsipi_start(periph, 0, 0);
    case CDCTL_CLOSE_TRAY: return scsipi_start(periph, 3, XC_IGN_NOT_READY | XC_IGN_MEDIA_CHANGE);
    case CDCTL_PREVENT_REMOVAL: return scsipi_prevent(periph, 1, 0);
    case CDCTL_ALLOW_REMOVAL: return scsipi_prevent(periph, 0, 0);
    case CDCTL_RESET:
    case SCSICTL_RESET: {
        const uint8_t none[1] = {0};
        return scsipi_command(periph, none, 0, nullptr, 0, 0, CD_TIMEOUT, nullptr, XC_RESET);
    }
    case CDCTL_SET_DEBUG: periph->periph_dbflags |= 0x3; return 0;
    case CDCTL_CLEAR_DEBUG: periph->periph_dbflags &= ~0x3u; return 0;
    case CDCTL_PAUSE: return cd_pause(periph, 0);
    case CDCTL_RESUME: return cd_pause(periph, 1);
    case CDCTL_SET_MONO: return cd_setchan(cd, CD_CHAN_BOTH, CD_CHAN_BOTH, CD_CHAN_MUTE, CD_CHAN_MUTE);
    case CDCTL_SET_STEREO: return cd_setchan(cd, CD_CHAN_LEFT, CD_CHAN_RIGHT, CD_CHAN_MUTE, CD_CHAN_MUTE);
    case CDCTL_SET_MUTE: return cd_setchan(cd, CD_CHAN_MUTE, CD_CHAN_MUTE, CD_CHAN_MUTE, CD_CHAN_MUTE);
    case CDCTL_SET_LEFT: return cd_setchan(cd, CD_CHAN_LEFT, CD_CHAN_LEFT, CD_CHAN_MUTE, CD_CHAN_MUTE);
    case CDCTL_SET_RIGHT: return cd_setchan(cd, CD_CHAN_RIGHT, CD_CHAN_RIGHT, CD_CHAN_MUTE, CD_CHAN_MUTE);
    case CDCTL_SET_PATCH: {
        const auto* p = static_cast<const struct cd_patch*>(data);
        return cd_setchan(cd, p->patch[0], p->patch[1], p->patch[2], p->patch[3]);
    }
    case CDCTL_GET_VOLUME: return cd_getvol(cd, static_cast<struct cd_volume*>(data));
    case CDCTL_SET_VOLUME: return cd_setvol(cd, static_cast<const struct cd_volume*>(data));
    case CDCTL_PLAY_BLOCKS: {
        const auto* pb = static_cast<const struct cd_play_blocks*>(data);
        if ((error = cd_set_pa_immed(cd)) != 0) return error;
        uint8_t cmd10[10] = {0x45};
        be32enc(&cmd10[2], static_cast<uint32_t>(pb->blk));
        be16enc(&cmd10[7], static_cast<uint32_t>(pb->len));
        return scsipi_command(periph, cmd10, sizeof cmd10, nullptr, 0, CD_RETRIES, CD_TIMEOUT, nullptr, 0);
    }
    case CDCTL_PLAY_MSF: {
        const auto* pm = static_cast<const struct cd_play_msf*>(data);
        if ((error = cd_set_pa_immed(cd)) != 0) return error;
        return cd_play_msf(periph, pm->start_m, pm->start_s, pm->start_f, pm->end_m, pm->end_s, pm->end_f);
    }
    case CDCTL_PLAY_TRACKS: return cd_play_tracks(cd, static_cast<const struct cd_play_track*>(data));
    case CDCTL_LOAD_UNLOAD: return cd_do_load_unload(periph, static_cast<const struct cd_load_unload*>(data));
    case CDCTL_READ_TOC_HEADER: {
        uint8_t th[4] = {};
        if ((error = cd_read_toc(periph, CD_LBA_FORMAT, 0, th, sizeof th, 0)) != 0) return error;
        auto* h = static_cast<struct cd_toc_header*>(data);
        h->len = static_cast<uint16_t>((periph->periph_quirks & PQ_LITTLETOC) ? le16dec(th) : be16dec(th));
        h->starting_track = th[2];
        h->ending_track = th[3];
        return 0;
    }
    case CDCTL_READ_TOC_ENTRIES:
    case CDCTL_READ_TOC_ENTRIES_INLINE: {
        auto* te = static_cast<struct cd_toc_entries_req*>(data);
        auto* toc = static_cast<struct cd_toc_buf*>(kmem_alloc(sizeof(struct cd_toc_buf), KM_SLEEPOK));
        int len = 0;
        error = do_cdioreadentries(cd, te, toc, &len);
        if (error == 0) {
            if (cmd == CDCTL_READ_TOC_ENTRIES_INLINE)
                memcpy(static_cast<struct cd_toc_entries_req_inline*>(data)->entries, toc->entries,
                       static_cast<size_t>(len));
            else
                error = copyout(toc->entries, te->data, static_cast<size_t>(len));
        }
        kmem_free(toc, sizeof *toc);
        return error;
    }
    case CDCTL_READ_SUBCHANNEL: {
        auto* sc = static_cast<struct cd_sub_channel_req*>(data);
        const int len = sc->data_len;
        if (len < 4 || len > CD_SUBCHANNEL_DATA_MAX) return EINVAL;
        uint8_t sub[CD_SUBCHANNEL_DATA_MAX] = {};
        error = cd_read_subchannel(periph, sc->address_format, sc->data_format, sc->track, sub, len);
        if (error != 0) return error;
        int n = static_cast<int>(be16dec(&sub[2])) + 4;
        if (n > len) n = len;
        return copyout(sub, sc->data, static_cast<size_t>(n));
    }
    case CDCTL_READ_SUBCHANNEL_INLINE: {
        auto* sc = static_cast<struct cd_sub_channel_req_inline*>(data);
        if (sc->req.data_len != CD_SUBCHANNEL_DATA_MAX) return EINVAL;
        return cd_read_subchannel(periph, sc->req.address_format, sc->req.data_format, sc->req.track, sc->data,
                                  CD_SUBCHANNEL_DATA_MAX);
    }
    case CDCTL_READ_MS_ADDR: {
        int* addr = static_cast<int*>(data);
        if (*addr != 0) return EINVAL;
        uint8_t toc[12];
        return cdreadmsaddr(cd, toc, addr);
    }
    default: break;
    }

    error = cd_mmc_ioctl(cd, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    if (part != RAW_PART) return ENOTTY;
    return scsipi_do_ioctl(periph, dev, cmd, data, flag, l);
}

}  // extern "C"
