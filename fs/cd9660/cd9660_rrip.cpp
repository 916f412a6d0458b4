// Rock Ridge: the table-driven scan of a directory record's system use
// areas (following continuation areas), one handler per entry, the
// defaults applied when an entry is missing, and the four entry points
// used by mount, node loading, lookup and listing, and link reading.
//
// The medium is outside input: an entry shorter than the fields its
// handler reads, or running past its area, ends the area; name and link
// fragments never leave their entry; continuation chains are bounded.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/systm.h"

// Extracts inode attributes, names, link targets and the volume's skip count from the system use
// entries behind a directory record's name. An entry point fills a rrip_scan with the fields it
// wants and passes it, with one table, to cd9660_rrip_loop. The handlers found through that table
// share the scan: they clear bits in fields, report what they found in their return value, and
// move the output position. The walk ends when fields reaches zero or the areas run out, and the
// table's defaults then fill in what the result lacks. cd9660_rrip_offset has to run first on a
// volume, because susp_start depends on the skip counts it yields.
extern char hostname[];
extern int hostnamelen;

namespace {

// A chain may point back at itself; no real volume needs more areas than
// this for one record.
constexpr int kMaxContinuations = 16;

// The bytes an entry must hold for its handler's fields.
int entry_need(const uint8_t* p) {
    const char a = static_cast<char>(p[0]);
    const char b = static_cast<char>(p[1]);
    if (a == 'P' && b == 'X')
        return ISO_RRIP_PX_GID + 4;
    if (a == 'P' && b == 'N')
        return ISO_RRIP_PN_LOW + 4;
    if (a == 'C' && b == 'E')
        return ISO_RRIP_CE_LENGTH + 4;
    if ((a == 'C' && b == 'L') || (a == 'P' && b == 'L'))
        return ISO_RRIP_CL_LOCATION + 4;
    // Just the fixed part is asked for here; rrip_extref checks the identifier against the entry
    // length itself.
    if (a == 'E' && b == 'R')
        return ISO_RRIP_ER_ID;
    if (a == 'T' && b == 'F') {
        // An entry too short to hold the flags byte gets a need above its own length, so scan_area
        // ends the area before the flags are read.
        if (p[2] <= ISO_RRIP_TF_FLAGS)
            return ISO_RRIP_TF_TIME;
        const int flags = p[ISO_RRIP_TF_FLAGS];
        const int size = (flags & ISO_SUSP_TSTAMP_FORM17) ? 17 : 7;
        // Each of the low four flag bits stands for one stamp that rrip_tstamp skips or reads:
        // three of them in the 7-byte form need 21 bytes.
        return ISO_RRIP_TF_TIME + __builtin_popcount(flags & 0x0f) * size;
    }
    // These three share one layout, a flags byte and then variable data that the handlers bound by
    // the entry length.
    if ((a == 'R' && b == 'R') || (a == 'N' && b == 'M') || (a == 'S' && b == 'L'))
        return ISO_RRIP_NM_NAME;
    return ISO_SUSP_HDRLEN;
}

// Clearing the bit in fields lets the scan stop early; returning it keeps rrip_defattr from
// overwriting these values after the scan.
int rrip_attr(const uint8_t* p, struct rrip_scan* ana) {
    struct cd9660_inode* ip = ana->inop;
    uint32_t mode = isonum_733(p + ISO_RRIP_PX_MODE);
    // On a nosuid mount the set-id bits go before the mode is stored, so the inode does not carry
    // them.
    if (ana->imp->im_mountp->mnt_flag & MNT_NOSUID)
        mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    ip->inode_mode = static_cast<uint16_t>(mode);
    ip->inode_uid = isonum_733(p + ISO_RRIP_PX_UID);
    ip->inode_gid = isonum_733(p + ISO_RRIP_PX_GID);
    ip->inode_links = static_cast<uint16_t>(isonum_733(p + ISO_RRIP_PX_LINKS));
    ana->fields &= ~ISO_SUSP_ATTR;
    return ISO_SUSP_ATTR;
}

// Called from the end of cd9660_rrip_loop when no PX entry was accepted, which includes one that
// was too short.
void rrip_defattr(const uint8_t* isodir, struct rrip_scan* ana) {
    printf("RRIP without PX field?\n");
    cd9660_defattr(isodir, ana->inop, nullptr);
}

// A device node on a nodev mount gets no device: opening it finds none.
int rrip_device(const uint8_t* p, struct rrip_scan* ana) {
    const uint32_t high = isonum_733(p + ISO_RRIP_PN_HIGH);
    const uint32_t low = isonum_733(p + ISO_RRIP_PN_LOW);
    // A zero high word means the low word holds a complete device number; otherwise only the minor
    // part of the low word is used.
    dev_t dev = high == 0 ? static_cast<dev_t>(low) : devsw_dev(high, devsw_minor(low));
    if (ana->imp->im_mountp->mnt_flag & MNT_NODEV)
        dev = NODEV;
    ana->inop->inode_dev = dev;
    ana->fields &= ~ISO_SUSP_DEVICE;
    return ISO_SUSP_DEVICE;
}

// Stamps are packed in a fixed order with the absent ones left out, so t advances past each one
// present. With MODIFY and ACCESS in the 7-byte form, mtime is read at offset 0 and atime at
// offset 7.
int rrip_tstamp(const uint8_t* p, struct rrip_scan* ana) {
    struct cd9660_inode* ip = ana->inop;
    const int flags = p[ISO_RRIP_TF_FLAGS];
    const bool form17 = flags & ISO_SUSP_TSTAMP_FORM17;
    const int size = form17 ? 17 : 7;
    auto conv = form17 ? cd9660_tstamp_conv17 : cd9660_tstamp_conv7;
    const uint8_t* t = p + ISO_RRIP_TF_TIME;
    // The creation time is not kept, but its bytes still have to be stepped over.
    if (flags & ISO_SUSP_TSTAMP_CREAT)
        t += size;
    ip->inode_mtime = {0, 0};
    if (flags & ISO_SUSP_TSTAMP_MODIFY) {
        conv(t, &ip->inode_mtime);
        t += size;
    }
    // Missing access and change times fall back to the modification time, so mtime must be settled
    // before either of them.
    ip->inode_atime = ip->inode_mtime;
    if (flags & ISO_SUSP_TSTAMP_ACCESS) {
        conv(t, &ip->inode_atime);
        t += size;
    }
    ip->inode_ctime = ip->inode_mtime;
    if (flags & ISO_SUSP_TSTAMP_ATTR)
        conv(t, &ip->inode_ctime);
    ana->fields &= ~ISO_SUSP_TSTAMP;
    return ISO_SUSP_TSTAMP;
}

void rrip_deftstamp(const uint8_t* isodir, struct rrip_scan* ana) { cd9660_deftstamp(isodir, ana->inop, nullptr); }

// Leaves an empty name and ends the scan. ALTNAME is part of the result so that rrip_defname does
// not put the ISO name back.
int rrip_reldir(const uint8_t*, struct rrip_scan* ana) {
    *ana->outlen = 0;
    ana->fields = 0;
    return ISO_SUSP_ALTNAME | ISO_SUSP_CLINK | ISO_SUSP_PLINK | ISO_SUSP_RELDIR;
}

int rrip_idflag(const uint8_t* p, struct rrip_scan* ana) {
    // The flags byte tells which fields the record has, so the scan stops waiting for the others;
    // bits above the low byte stay wanted. If it leaves nothing, scan_area ends at once.
    ana->fields &= p[ISO_RRIP_RR_FLAGS] | ~0xff;
    if (ana->fields & ISO_SUSP_RELDIR)
        return rrip_reldir(p, ana);
    return ISO_SUSP_IDFLAG;
}

// Just notes the place: the rest of the current area is scanned first, and a later CE in the same
// area replaces this one.
int rrip_cont(const uint8_t* p, struct rrip_scan* ana) {
    ana->iso_ce_blk = isonum_733(p + ISO_RRIP_CE_BLOCK);
    ana->iso_ce_off = isonum_733(p + ISO_RRIP_CE_OFFSET);
    ana->iso_ce_len = isonum_733(p + ISO_RRIP_CE_LENGTH);
    return ISO_SUSP_CONT;
}

// The stop bit is a signal to scan_area, which takes it out of the result again.
int rrip_stop(const uint8_t*, struct rrip_scan*) { return ISO_SUSP_STOP; }

int rrip_extref(const uint8_t* p, struct rrip_scan* ana) {
    const int idlen = p[ISO_RRIP_ER_IDLEN];
    // Returning 0 leaves EXTREF wanted, so a later ER entry can still match.
    if (p[ISO_RRIP_ER_VERSION] != 1 || ISO_RRIP_ER_ID + idlen > p[ISO_SUSP_LEN])
        return 0;
    const char* id = reinterpret_cast<const char*>(p + ISO_RRIP_ER_ID);
    const bool ok = (idlen == 9 && memcmp(id, "IEEE_1282", 9) == 0) ||
                    (idlen == 10 && (memcmp(id, "IEEE_P1282", 10) == 0 || memcmp(id, "RRIP_1991A", 10) == 0));
    if (!ok)
        return 0;
    ana->fields &= ~ISO_SUSP_EXTREF;
    return ISO_SUSP_EXTREF;
}

int rrip_pclink(const uint8_t* p, struct rrip_scan* ana) {
    // The location becomes a byte offset on the volume: block 20 with 2048-byte blocks gives
    // 40960.
    ana->inump = static_cast<uint64_t>(isonum_733(p + ISO_RRIP_CL_LOCATION)) << ana->imp->im_bshift;
    ana->fields &= ~(ISO_SUSP_CLINK | ISO_SUSP_PLINK);
    return p[0] == 'C' ? ISO_SUSP_CLINK : ISO_SUSP_PLINK;
}

// Appends one fragment at the write position. Fragments "long" with CONTINUE and then "name" take
// the length from 0 to 4 to 8, and only the second reports ALTNAME.
int rrip_altname(const uint8_t* p, struct rrip_scan* ana) {
    const int flags = p[ISO_RRIP_NM_FLAGS];
    const uint8_t* frag = p + ISO_RRIP_NM_NAME;
    int wlen = p[ISO_SUSP_LEN] - ISO_RRIP_NM_NAME;
    switch (flags) {
        case 0:
        case ISO_SUSP_CFLAG_CONTINUE: break;
        case ISO_SUSP_CFLAG_CURRENT:
            frag = reinterpret_cast<const uint8_t*>(".");
            wlen = 1;
            break;
        case ISO_SUSP_CFLAG_PARENT:
            frag = reinterpret_cast<const uint8_t*>("..");
            wlen = 2;
            break;
        case ISO_SUSP_CFLAG_HOST:
            frag = reinterpret_cast<const uint8_t*>(hostname);
            wlen = hostnamelen;
            break;
        default:
            printf("RRIP with incorrect NM flags?\n");
            // One more than the maximum forces the overflow path below, which discards the name.
            wlen = ana->maxlen + 1;
            break;
    }
    const int had = *ana->outlen;
    // A name that does not fit is dropped whole: the write position goes back to the start, and
    // without ALTNAME in the result rrip_defname supplies the ISO name.
    if (had + wlen > ana->maxlen) {
        ana->fields &= ~ISO_SUSP_ALTNAME;
        ana->outbuf -= had;
        *ana->outlen = 0;
        return 0;
    }
    memcpy(ana->outbuf, frag, wlen);
    ana->outbuf += wlen;
    *ana->outlen = static_cast<uint16_t>(had + wlen);
    // ALTNAME stays wanted until the last fragment, so the scan goes on to the next NM entry, in a
    // continuation area if need be.
    if (flags & ISO_SUSP_CFLAG_CONTINUE)
        return 0;
    ana->fields &= ~ISO_SUSP_ALTNAME;
    return ISO_SUSP_ALTNAME;
}

// An NM chain left unfinished has advanced the write position: the ISO
// name goes at the start of the name, not after the partial one.
void rrip_defname(const uint8_t* isodir, struct rrip_scan* ana) {
    ana->outbuf -= *ana->outlen;
    *ana->outlen = 0;
    const int namelen = isodir[ISO_DR_NAME_LEN];
    // The name is taken as recorded, with version number and case kept; an associated file gets
    // the '=' prefix.
    isofntrans(isodir + ISO_DR_NAME, namelen, ana->outbuf, ana->outlen, 1, 0,
               isodir[ISO_DR_FLAGS] & ISO_FILE_ASSOCIATED, ana->imp->im_joliet_level);
    if (*ana->outlen == 0)
        return;
    // The single bytes 0 and 1 are the recorded names of the directory itself and its parent.
    if (ana->outbuf[0] == 0) {
        ana->outbuf[0] = '.';
        *ana->outlen = 1;
    } else if (ana->outbuf[0] == 1) {
        ana->outbuf[0] = '.';
        ana->outbuf[1] = '.';
        *ana->outlen = 2;
    }
}

// The frag a link component stands for; a length past the maximum when
// the component is malformed.  Root components restart the output.
int slink_component(const uint8_t* comp, int room, struct rrip_scan* ana, uint8_t** out, uint16_t* len,
                const uint8_t** frag) {
    const int cflags = comp[0];
    const int clen = comp[1];
    // The component's length byte must stay within the entry; room is what is left after its two
    // header bytes.
    if (clen > room) {
        *frag = nullptr;
        return ana->maxlen + 1;
    }
    switch (cflags) {
        case 0:
        case ISO_SUSP_SL_CONTINUE: *frag = comp + 2; return clen;
        case ISO_SUSP_SL_CURRENT: *frag = reinterpret_cast<const uint8_t*>("."); return 1;
        case ISO_SUSP_SL_PARENT: *frag = reinterpret_cast<const uint8_t*>(".."); return 2;
        // Nothing is emitted for the root itself: the slash comes from rrip_slink ahead of the
        // next component, so ROOT followed by "usr" gives "/usr".
        case ISO_SUSP_SL_ROOT:
            *out -= *len;
            *len = 0;
            *frag = nullptr;
            return 0;
        // The mount point's path replaces whatever was collected so far.
        case ISO_SUSP_SL_VOLROOT: {
            *out -= *len;
            *len = 0;
            const char* on = ana->imp->im_mountp->mnt_stat.f_mntonname;
            *frag = reinterpret_cast<const uint8_t*>(on);
            return static_cast<int>(strnlen(on, sizeof ana->imp->im_mountp->mnt_stat.f_mntonname));
        }
        case ISO_SUSP_SL_HOST: *frag = reinterpret_cast<const uint8_t*>(hostname); return hostnamelen;
        default:
            printf("RRIP with incorrect flags?");
            *frag = nullptr;
            return ana->maxlen + 1;
    }
}

// Works on local copies of the position and length and writes them back at the end, so that a link
// spread over several SL entries resumes where the last one stopped.
int rrip_slink(const uint8_t* p, struct rrip_scan* ana) {
    const uint8_t* comp = p + ISO_RRIP_SL_COMPONENT;
    const uint8_t* end = p + p[ISO_SUSP_LEN];
    uint8_t* out = ana->outbuf;
    uint16_t len = *ana->outlen;
    int cont = ana->cont;
    while (end - comp >= 2) {
        // cont is set at the start of the link and after a component marked as continued;
        // elsewhere a separator is due. Components "usr" and "lib" give "usr/lib".
        if (!cont && len < ana->maxlen) {
            *out++ = '/';
            len++;
        }
        cont = comp[0] == ISO_SUSP_SL_CONTINUE;
        const uint8_t* frag;
        const int wlen = slink_component(comp, static_cast<int>(end - comp) - 2, ana, &out, &len, &frag);
        // A link that is too long or malformed ends the whole scan with an empty output and no
        // SLINK in the result.
        if (len + wlen > ana->maxlen) {
            ana->cont = 1;
            ana->fields = 0;
            ana->outbuf = out - len;
            *ana->outlen = 0;
            return 0;
        }
        if (wlen > 0)
            memcpy(out, frag, wlen);
        out += wlen;
        len = static_cast<uint16_t>(len + wlen);
        // Steps by the recorded length, not by wlen, which differs for components such as ".." or
        // the host name.
        comp += 2 + comp[1];
    }
    ana->outbuf = out;
    *ana->outlen = len;
    ana->cont = cont;
    // Nonzero flags mean that another SL entry follows, so SLINK stays wanted.
    if (p[ISO_RRIP_SL_FLAGS] != 0)
        return 0;
    ana->fields &= ~ISO_SUSP_SLINK;
    return ISO_SUSP_SLINK;
}

// Rows with a default must come first, because the loop over defaults stops at the first row
// without one.
const struct rrip_table rrip_table_analyze[] = {
    {{'P', 'X'}, rrip_attr, rrip_defattr, ISO_SUSP_ATTR},
    {{'T', 'F'}, rrip_tstamp, rrip_deftstamp, ISO_SUSP_TSTAMP},
    {{'P', 'N'}, rrip_device, nullptr, ISO_SUSP_DEVICE},
    {{'R', 'R'}, rrip_idflag, nullptr, ISO_SUSP_IDFLAG},
    {{'C', 'E'}, rrip_cont, nullptr, ISO_SUSP_CONT},
    {{'S', 'T'}, rrip_stop, nullptr, ISO_SUSP_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};

// Scans of "." and ".." records start at the CL row (index 1).
const struct rrip_table rrip_table_getname[] = {
    {{'N', 'M'}, rrip_altname, rrip_defname, ISO_SUSP_ALTNAME},
    {{'C', 'L'}, rrip_pclink, nullptr, ISO_SUSP_CLINK},
    {{'P', 'L'}, rrip_pclink, nullptr, ISO_SUSP_PLINK},
    {{'R', 'E'}, rrip_reldir, nullptr, ISO_SUSP_RELDIR},
    {{'R', 'R'}, rrip_idflag, nullptr, ISO_SUSP_IDFLAG},
    {{'C', 'E'}, rrip_cont, nullptr, ISO_SUSP_CONT},
    {{'S', 'T'}, rrip_stop, nullptr, ISO_SUSP_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};

const struct rrip_table rrip_table_getsymname[] = {
    {{'S', 'L'}, rrip_slink, nullptr, ISO_SUSP_SLINK},
    {{'R', 'R'}, rrip_idflag, nullptr, ISO_SUSP_IDFLAG},
    {{'C', 'E'}, rrip_cont, nullptr, ISO_SUSP_CONT},
    {{'S', 'T'}, rrip_stop, nullptr, ISO_SUSP_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};

// Without an RR row, the flags byte cannot cut the search for the ER entry short.
const struct rrip_table rrip_table_extref[] = {
    {{'E', 'R'}, rrip_extref, nullptr, ISO_SUSP_EXTREF},
    {{'C', 'E'}, rrip_cont, nullptr, ISO_SUSP_CONT},
    {{'S', 'T'}, rrip_stop, nullptr, ISO_SUSP_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};

// Matches on the two signature bytes alone; the row with a null handler ends the table.
const struct rrip_table* find_row(const struct rrip_table* table, const uint8_t* p) {
    for (const struct rrip_table* t = table; t->func != nullptr; t++)
        if (t->type[0] == static_cast<char>(p[0]) && t->type[1] == static_cast<char>(p[1]))
            return t;
    return nullptr;
}

// One area; true when no field is wanted any more.
bool scan_area(const uint8_t* p, const uint8_t* end, struct rrip_scan* ana, const struct rrip_table* table,
               int* result) {
    while (end - p >= ISO_SUSP_HDRLEN) {
        const int len = p[ISO_SUSP_LEN];
        // A length below the header size, zero included, would keep p from moving past the entry;
        // a length past the end would let a handler read outside the area.
        if (len < ISO_SUSP_HDRLEN || len > end - p)
            break;
        // Entries of another version, like those with no row in the table, are stepped over by
        // their length.
        if (p[ISO_SUSP_VERSION] == 1) {
            const struct rrip_table* row = find_row(table, p);
            if (row != nullptr) {
                if (len < entry_need(p))
                    break;
                *result |= row->func(p, ana);
                if (ana->fields == 0)
                    return true;
            }
        }
        // ST ends just this area: the bit is removed so that a CE seen earlier is still followed.
        if (*result & ISO_SUSP_STOP) {
            *result &= ~ISO_SUSP_STOP;
            break;
        }
        p += len;
    }
    return false;
}

// The start of the record's system use area, after the name and its pad.
const uint8_t* susp_start(const uint8_t* isodir, const struct cd9660_mnt* imp) {
    const int namelen = isodir[ISO_DR_NAME_LEN];
    // The pad byte keeps what follows at an even offset: a 12-byte name has one, an 11-byte name
    // has none.
    const uint8_t* p = isodir + ISO_DR_NAME + namelen + ((namelen & 1) == 0 ? 1 : 0);
    uint16_t c = 1;
    if (namelen > 0)
        isochar(isodir + ISO_DR_NAME, isodir + ISO_DR_NAME + namelen, imp->im_joliet_level, &c);
    // The root's own "." record holds the SP entry and uses rr_skip0; all other records use the
    // skip count that SP announced.
    if (c == 0 && isonum_733(isodir + ISO_DR_EXTENT) == imp->root_extent)
        return p + imp->rr_skip0;
    return p + imp->rr_skip;
}

// The continuation area of the last CE entry, or false when there is none
// that lies inside the volume and its block.
bool next_area(struct rrip_scan* ana, struct buf** bpp, const uint8_t** p, const uint8_t** end) {
    const struct cd9660_mnt* imp = ana->imp;
    if (ana->iso_ce_len == 0 || ana->iso_ce_blk >= static_cast<uint64_t>(imp->volume_space_size) ||
        ana->iso_ce_off + ana->iso_ce_len > static_cast<uint64_t>(imp->logical_block_size))
        return false;
    // The previous area is finished by now, and the CE values were copied into the scan, so its
    // buffer can go. Clearing the pointer keeps the caller from releasing it twice if the read
    // fails.
    if (*bpp != nullptr)
        brelse(*bpp, 0);
    *bpp = nullptr;
    // Converts logical blocks to device blocks: with 2048-byte blocks on 512-byte device blocks,
    // block 100 becomes 400.
    const int64_t blkno = static_cast<int64_t>(ana->iso_ce_blk) << (imp->im_bshift - ISO_DEVBSHIFT);
    if (bread(imp->im_devvp, blkno, imp->logical_block_size, nullptr, 0, bpp) != 0)
        return false;
    *p = static_cast<const uint8_t*>((*bpp)->b_data) + ana->iso_ce_off;
    *end = *p + ana->iso_ce_len;
    return true;
}

}  // namespace

// Scans the record's own area and then up to kMaxContinuations more, keeping one continuation
// buffer at a time. Returns the union of the handlers' result bits; bits set by defaults are not
// included.
extern "C" int cd9660_rrip_loop(const uint8_t* isodir, struct rrip_scan* ana, const struct rrip_table* table) {
    const uint8_t* p = susp_start(isodir, ana->imp);
    const uint8_t* end = isodir + isodir[ISO_DR_LENGTH];
    struct buf* bp = nullptr;
    int result = 0;
    for (int areas = 0; areas <= kMaxContinuations; areas++) {
        // Reset for each area, so that an area without a CE entry ends the chain instead of
        // reusing the last one.
        ana->iso_ce_len = 0;
        if (p < end && scan_area(p, end, ana, table, &result))
            break;
        if (ana->fields == 0 || !next_area(ana, &bp, &p, &end))
            break;
    }
    if (bp != nullptr)
        brelse(bp, 0);
    // Runs after the buffer is released; the defaults work from the directory record itself.
    for (const struct rrip_table* t = table; t->func2 != nullptr; t++)
        if (!(t->result & result))
            t->func2(isodir, ana);
    return result;
}

// Returns the skip count from the SP entry, or -1 when the volume does not carry usable Rock Ridge
// data. The record must be the root's "." record.
extern "C" int cd9660_rrip_offset(const uint8_t* isodir, struct cd9660_mnt* imp) {
    static const uint8_t sp[ISO_SUSP_SP_LEN] = {'S', 'P', 7, 1, 0xbe, 0xef};
    const int reclen = isodir[ISO_DR_LENGTH];
    int at = ISO_ROOT_RECORD_LEN;
    imp->rr_skip0 = 0;
    if (reclen < at + ISO_SUSP_SP_SKIP + 1 || memcmp(isodir + at, sp, sizeof sp) != 0) {
        // Second try at the alternative position. rr_skip0 must be set before the scan below,
        // since susp_start adds it for this record.
        imp->rr_skip0 = ISO_RRIP_ROOT_SKIP_ALT;
        at += ISO_RRIP_ROOT_SKIP_ALT;
        if (reclen < at + ISO_SUSP_SP_SKIP + 1 || memcmp(isodir + at, sp, sizeof sp) != 0)
            return -1;
    }
    struct rrip_scan ana = {};
    ana.imp = imp;
    ana.fields = ISO_SUSP_EXTREF;
    if (!(cd9660_rrip_loop(isodir, &ana, rrip_table_extref) & ISO_SUSP_EXTREF))
        return -1;
    return isodir[at + ISO_SUSP_SP_SKIP];
}

// Fills the inode from PX, TF and PN entries. Absent attributes and times get defaults; an absent
// PN leaves the inode's device untouched.
extern "C" int cd9660_rrip_analyze(const uint8_t* isodir, struct cd9660_inode* inop, struct cd9660_mnt* imp) {
    struct rrip_scan ana = {};
    ana.inop = inop;
    ana.imp = imp;
    ana.fields = ISO_SUSP_ATTR | ISO_SUSP_DEVICE | ISO_SUSP_TSTAMP;
    return cd9660_rrip_loop(isodir, &ana, rrip_table_analyze);
}

// On entry *inump is the caller's inode number; it comes back unchanged unless a CL or PL entry
// redirects it.
extern "C" int cd9660_rrip_getname(const uint8_t* isodir, uint8_t* outbuf, uint16_t* outlen, uint64_t* inump,
                                   struct cd9660_mnt* imp) {
    struct rrip_scan ana = {};
    *outlen = 0;
    ana.imp = imp;
    ana.outbuf = outbuf;
    ana.outlen = outlen;
    ana.maxlen = RRIP_NAME_MAX;
    ana.inump = *inump;
    ana.fields = ISO_SUSP_ALTNAME | ISO_SUSP_CLINK | ISO_SUSP_PLINK | ISO_SUSP_RELDIR;
    const struct rrip_table* table = rrip_table_getname;
    // For "." and ".." the name is fixed here, and the scan skips the NM row so that no entry or
    // default can change it. CL, PL and RE are still looked for.
    if (isodir[ISO_DR_NAME_LEN] == 1 && isodir[ISO_DR_NAME] <= 1) {
        rrip_defname(isodir, &ana);
        ana.fields &= ~ISO_SUSP_ALTNAME;
        table++;
    }
    const int result = cd9660_rrip_loop(isodir, &ana, table);
    *inump = ana.inump;
    return result;
}

// Returns nonzero only when the link was read completely.
extern "C" int cd9660_rrip_getsymname(const uint8_t* isodir, uint8_t* outbuf, uint16_t* outlen,
                                      struct cd9660_mnt* imp) {
    struct rrip_scan ana = {};
    *outlen = 0;
    ana.imp = imp;
    ana.outbuf = outbuf;
    ana.outlen = outlen;
    ana.maxlen = RRIP_SYMLINK_MAX;
    // Starts as if continued, so that a relative link does not begin with a slash.
    ana.cont = 1;
    ana.fields = ISO_SUSP_SLINK;
    return cd9660_rrip_loop(isodir, &ana, rrip_table_getsymname) & ISO_SUSP_SLINK;
}
