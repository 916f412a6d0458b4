/*
 * Turns direct-access SCSI commands into block transfers over three stores: the write cache, the
 * medium's image, and an in-memory map for blocks past the image's end. run decodes the command
 * block and either answers at once or, for a write, notes the range and asks for data, which
 * receive then stores. Reads look in the cache first, because its blocks may not have reached the
 * medium yet. The cache empties through flush, or through power_cut, which drops some of the
 * cached commands by seed. The mode pages report and change the same cache switch that receive
 * consults.
 */
#include "dev/scsi/disk.h"

#include <algorithm>
#include <cstring>

namespace emu::scsi {

namespace {

enum : uint8_t {
    kRead6 = 0x08,
    kWrite6 = 0x0a,
    kReadFormatCapacities = 0x23,
    kReadCapacity10 = 0x25,
    kRead10 = 0x28,
    kWrite10 = 0x2a,
    kSyncCache10 = 0x35,
    kRead16 = 0x88,
    kWrite16 = 0x8a,
    kSyncCache16 = 0x91,
    kServiceActionIn = 0x9e,
    kRead12 = 0xa8,
    kWrite12 = 0xaa,
};
constexpr uint8_t kReadCapacity16 = 0x10;  // service action

// An opcode needs both an entry here and a case in run; without the case it would reach run's
// default and end with nothing done. The one entry with need 0 is READ FORMAT CAPACITIES, whose
// handler has its own code for an unloaded unit.
constexpr struct {
    uint8_t op, need;
} kOps[] = {
    {kRead6, 1},        {kWrite6, 1},           {kReadFormatCapacities, 0}, {kReadCapacity10, 1},
    {kRead10, 1},       {kWrite10, 1},          {kSyncCache10, 1},          {kRead16, 1},
    {kWrite16, 1},      {kSyncCache16, 1},      {kServiceActionIn, 1},      {kRead12, 1},
    {kWrite12, 1},
};

// The splitmix64 mixing step: unsigned wraparound is intended, and close inputs such as
// consecutive command numbers give unrelated outputs. power_cut relies on that when it keeps only
// the lowest bit.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Geometry the mode pages report: 16 heads of 63 sectors.
constexpr unsigned kHeads = 16, kSectors = 63, kRpm = 5400;

}  // namespace

DiskLun::DiskLun(const LunConfig& cfg, Medium* medium) : Lun(cfg, medium) {
    // Only whole blocks count: an image of 1000000 bytes with 512-byte blocks gives 1953, and the
    // last 64 bytes are out of reach. Without a medium or a block size the count is 0, which also
    // avoids dividing by zero.
    image_blocks_ = medium_ && cfg_.block_size ? medium_->size() / cfg_.block_size : 0;
    // A configured size may exceed the image; read_block and write_block send the blocks from
    // image_blocks_ upward to sparse_.
    blocks_ = cfg_.blocks.value_or(image_blocks_);
    wce_ = cfg_.write_cache;
}

bool DiskLun::lookup(uint8_t op, uint8_t& need) const {
    for (const auto& o : kOps)
        if (o.op == op) {
            need = o.need;
            return true;
        }
    return false;
}

void DiskLun::on_reset(bool power) {
    // Cache settings made through mode pages outlive a reset that keeps power; a power-on puts the
    // configured ones back.
    if (!power) return;
    wce_ = cfg_.write_cache;
    rcd_ = false;
}

void DiskLun::run(Cmd& c) {
    const uint8_t* b = c.cdb;
    // The 6-byte forms carry no force-unit-access bit, so a value left by an earlier longer write
    // would make receive bypass the cache.
    wfua_ = false;
    switch (c.op) {
    case kRead6:
    case kWrite6: {
        // The 6-byte form has a 21-bit address; the mask drops the top three bits of byte 1.
        const uint64_t lba = get_be(b + 1, 3) & 0x1fffff;
        // A length of 0 means 256 blocks in this form only. In the longer forms 0 is a valid
        // request that moves nothing.
        const uint64_t n = b[4] ? b[4] : 256;
        return c.op == kRead6 ? read(c, lba, n) : write(c, lba, n);
    }
    case kRead10:
    case kWrite10:
        // Force unit access: receive then writes straight to the medium even with the cache on. It
        // makes no difference to reads.
        wfua_ = (b[1] & 0x08) != 0;
        return c.op == kRead10 ? read(c, get_be(b + 2, 4), get_be(b + 7, 2)) : write(c, get_be(b + 2, 4), get_be(b + 7, 2));
    case kRead12:
    case kWrite12:
        wfua_ = (b[1] & 0x08) != 0;
        return c.op == kRead12 ? read(c, get_be(b + 2, 4), get_be(b + 6, 4)) : write(c, get_be(b + 2, 4), get_be(b + 6, 4));
    case kRead16:
    case kWrite16:
        wfua_ = (b[1] & 0x08) != 0;
        return c.op == kRead16 ? read(c, get_be(b + 2, 8), get_be(b + 10, 4))
                               : write(c, get_be(b + 2, 8), get_be(b + 10, 4));
    case kReadCapacity10: return capacity(c, false);
    case kServiceActionIn:
        // This opcode is shared by several services, told apart by the low five bits of byte 1.
        if ((b[1] & 0x1f) != kReadCapacity16) return invalid_field(c, 1);
        return capacity(c, true);
    case kReadFormatCapacities: return format_capacities(c);
    case kSyncCache10:
    case kSyncCache16:
        if (!flush()) fail(c, kMediumError, 0x0c);  // write error
        return;
    default: break;
    }
}

void DiskLun::capacity(Cmd& c, bool big) {
    if (cfg_.unformatted) return fail(c, kMediumError, 0x31);
    // The host is told the last address, not the count: 2048 blocks report 2047. The test for zero
    // keeps the subtraction from wrapping.
    const uint64_t last = blocks_ ? blocks_ - 1 : 0;
    if (!big) {
        std::vector<uint8_t> r(8, 0);
        // Capped at 0xffffffff, the value that tells a host to ask again with the 16-byte form.
        put_be(&r[0], std::min<uint64_t>(last, 0xffffffff), 4);
        put_be(&r[4], cfg_.block_size, 4);
        return answer(std::move(r), 8);
    }
    std::vector<uint8_t> r(32, 0);
    put_be(&r[0], last, 8);
    put_be(&r[8], cfg_.block_size, 4);
    answer(std::move(r), get_be(c.cdb + 10, 4));
}

void DiskLun::format_capacities(Cmd& c) {
    std::vector<uint8_t> r(4 + 16, 0);
    // Length of the list after the 4-byte header: two descriptors of 8 bytes.
    r[3] = 16;
    const uint32_t shown = static_cast<uint32_t>(std::min<uint64_t>(blocks_, 0xffffffff));
    put_be(&r[4], shown, 4);
    // Descriptor code: 3 is no medium, 1 unformatted, 2 formatted. A missing medium is tested
    // first, so it wins over the unformatted setting.
    r[8] = !loaded_ ? 3 : cfg_.unformatted ? 1 : 2;
    put_be(&r[9], cfg_.block_size, 3);
    // The one format it can be given.
    put_be(&r[12], shown, 4);
    put_be(&r[17], cfg_.block_size, 3);
    answer(std::move(r), get_be(c.cdb + 7, 2));
}

// Fills out from the newest copy: cache, then image, then sparse_. A block past the image that was
// never written reads as zeros. The caller must have checked lba against blocks_.
bool DiskLun::read_block(uint64_t lba, uint8_t* out) {
    const uint32_t bs = cfg_.block_size;
    auto hit = cache_.find(lba);
    if (hit != cache_.end()) {
        std::memcpy(out, hit->second.data.data(), bs);
        return true;
    }
    if (lba < image_blocks_) return medium_->read(lba * bs, out, bs);
    auto s = sparse_.find(lba);
    if (s != sparse_.end()) std::memcpy(out, s->second.data(), bs);
    else std::memset(out, 0, bs);
    return true;
}

// Goes past the cache to the permanent place. It fails when the medium does, or when a new block
// would exceed kMaxSparse; a block already in sparse_ can still be rewritten when the map is full.
bool DiskLun::write_block(uint64_t lba, const uint8_t* in) {
    const uint32_t bs = cfg_.block_size;
    if (lba < image_blocks_) return medium_->write(lba * bs, in, bs);
    auto s = sparse_.find(lba);
    if (s == sparse_.end()) {
        if (sparse_.size() >= kMaxSparse) return false;
        s = sparse_.emplace(lba, std::vector<uint8_t>(bs)).first;
    }
    std::memcpy(s->second.data(), in, bs);
    return true;
}

void DiskLun::read(Cmd& c, uint64_t lba, uint64_t count) {
    if (cfg_.unformatted) return fail(c, kMediumError, 0x31);
    // Written as a subtraction so that lba + count cannot wrap. With 1000 blocks, lba 998 and
    // count 3 give 3 > 2 and are refused, while lba 1000 with count 0 passes.
    if (lba > blocks_ || count > blocks_ - lba) return fail(c, kIllegalRequest, 0x21);
    // Bounds the buffer allocated next; with 512-byte blocks the limit is 32768 blocks.
    if (count * cfg_.block_size > kMaxTransfer) return invalid_field(c, 7);
    std::vector<uint8_t> d(count * cfg_.block_size);
    for (uint64_t i = 0; i < count; ++i)
        if (!read_block(lba + i, d.data() + i * cfg_.block_size)) {
            fail(c, kMediumError, 0x11);  // unrecovered read error
            // The information field tells the host which block failed. Blocks read before it are
            // not answered.
            c.sense.info_valid = true;
            c.sense.info = static_cast<int32_t>(lba + i);
            return;
        }
    answer(std::move(d), SIZE_MAX);
    set_block_bytes(cfg_.block_size);
}

void DiskLun::write(Cmd& c, uint64_t lba, uint64_t count) {
    if (cfg_.unformatted) return fail(c, kMediumError, 0x31);
    if (cfg_.read_only) return fail(c, kDataProtect, 0x27);
    if (lba > blocks_ || count > blocks_ - lba) return fail(c, kIllegalRequest, 0x21);
    if (count * cfg_.block_size > kMaxTransfer) return invalid_field(c, 7);
    if (count == 0) return;
    // Refused and empty writes have returned by now, so the number counts only commands that would
    // move data. receive stamps it on cached blocks and power_cut decides by it.
    ++writes_;
    if (medium_) medium_->write_command_taken(lba, static_cast<uint32_t>(count));
    // The cut comes before any data is asked for: with a value of 3, the third write stores
    // nothing.
    if (cfg_.stop_after_writes && writes_ == *cfg_.stop_after_writes) return power_cut(lba, count);
    // receive gets only bytes, so the target range has to be left here for it.
    wlba_ = lba;
    wcount_ = count;
    want_out(count * cfg_.block_size);
}

void DiskLun::receive(Cmd& c, const uint8_t* data, size_t n) {
    const uint32_t bs = cfg_.block_size;
    // A short data phase writes the whole blocks it brought.
    const uint64_t whole = std::min<uint64_t>(wcount_, n / bs);
    // All three must hold for data to stay in the cache; otherwise it is on the medium or in
    // sparse_ before the command ends.
    const bool cached = wce_ && cfg_.volatile_cache && !wfua_;
    for (uint64_t i = 0; i < whole; ++i) {
        const uint64_t lba = wlba_ + i;
        const uint8_t* p = data + i * bs;
        if (cached) {
            // Rewriting a cached block replaces its data and its command number, so its fate in a
            // power cut follows the latest writer.
            Cached& e = cache_[lba];
            e.data.assign(p, p + bs);
            e.write = writes_;
            continue;
        }
        // A stale cached copy would hide the new data from read_block, and a later flush would
        // write it over the new block.
        cache_.erase(lba);
        if (!write_block(lba, p)) {
            fail(c, kMediumError, 0x0c);
            c.sense.info_valid = true;
            c.sense.info = static_cast<int32_t>(lba);
            return;
        }
    }
    // Asked for 3 blocks of 512 and given 1200 bytes, the loop above stores 2 blocks and the
    // command still ends as aborted.
    if (whole < wcount_) fail(c, kAbortedCommand, 0x4b);  // data phase error
}

// Without power the cached blocks are dropped, not written. A failed block does not stop the
// others, and the cache is empty afterwards in either case.
bool DiskLun::flush() {
    bool ok = true;
    if (powered())
        for (const auto& [lba, e] : cache_) ok &= write_block(lba, e.data.data());
    cache_.clear();
    return ok;
}

// The write command in progress is not done.  What the cache held reaches
// the medium or not by whole write commands, each decided by the seed and
// its number alone, so a cut is the same on every run.
void DiskLun::power_cut(uint64_t lba, uint64_t count) {
    // One verdict per write command, so that all the blocks it still has in the cache are kept or
    // lost together.
    std::map<uint64_t, bool> lost;
    for (const auto& [l, e] : cache_) lost.emplace(e.write, false);
    uint64_t dropped = 0;
    for (auto& [w, gone] : lost) {
        gone = splitmix64(cfg_.cut_seed ^ splitmix64(w)) & 1;
        dropped += gone;
    }
    bool ok = true;
    for (const auto& [l, e] : cache_)
        if (!lost[e.write]) ok &= write_block(l, e.data.data());
    cache_.clear();
    std::string why = "power cut at write command " + std::to_string(writes_) + " (LBA " + std::to_string(lba) +
                      ", " + std::to_string(count) + " blocks)";
    if (!lost.empty())
        why += "; " + std::to_string(dropped) + " of the " + std::to_string(lost.size()) +
               " write commands cached since the last flush lost (cut-seed " + std::to_string(cfg_.cut_seed) + ")";
    if (!ok) why += "; the host failed a write of the cache";
    cut_power(why);
}

// A configured page list replaces the defaults, which depend on the device type.
bool DiskLun::has_page(uint8_t page) const {
    if (!cfg_.pages.empty()) return std::find(cfg_.pages.begin(), cfg_.pages.end(), page) != cfg_.pages.end();
    if (cfg_.dtype == 14) return page == 0x06 || page == 0x08;
    return page == 0x04 || page == 0x05 || page == 0x08;
}

std::vector<uint8_t> DiskLun::mode_pages_all() const {
    std::vector<uint8_t> v;
    for (uint8_t p : {0x04, 0x05, 0x06, 0x08})
        if (has_page(p)) v.push_back(p);
    return v;
}

// Appends one page to out, so calls can be chained. pc 1 asks for the mask of changeable bits, 2
// for the defaults; other values get the current settings.
bool DiskLun::mode_page(uint8_t page, unsigned pc, std::vector<uint8_t>& out) {
    if (!has_page(page)) return false;
    // A cylinder is 16 * 63 = 1008 blocks, so 1008000 blocks give 1000. Small units report at
    // least one.
    const uint64_t cyl = std::max<uint64_t>(1, blocks_ / (kHeads * kSectors));
    const bool wce = pc == 2 ? cfg_.write_cache : wce_;
    const bool rcd = pc == 2 ? false : rcd_;
    std::vector<uint8_t> p;
    switch (page) {
    case 0x04:  // rigid disk geometry
        p.assign(24, 0);
        put_be(&p[2], std::min<uint64_t>(cyl, 0xffffff), 3);
        p[5] = kHeads;
        put_be(&p[20], kRpm, 2);
        break;
    case 0x05:  // flexible disk
        p.assign(32, 0);
        put_be(&p[2], 5000, 2);  // transfer rate, kbit/s
        p[4] = kHeads;
        p[5] = kSectors;
        put_be(&p[6], std::min<uint32_t>(cfg_.block_size, 0xffff), 2);
        put_be(&p[8], std::min<uint64_t>(cyl, 0xffff), 2);
        put_be(&p[28], kRpm, 2);
        break;
    case 0x06:  // reduced block commands device parameters
        p.assign(13, 0);
        p[2] = wce ? 0 : 0x01;  // write cache disable
        put_be(&p[3], std::min<uint32_t>(cfg_.block_size, 0xffff), 2);
        put_be(&p[5], std::min<uint64_t>(blocks_, 0xffffffffffull), 5);
        p[10] = 0xff;  // power/performance
        if (pc == 1) {
            std::fill(p.begin() + 2, p.end(), 0);
            p[2] = 0x01;
        }
        break;
    case 0x08:  // caching
        p.assign(20, 0);
        p[2] = static_cast<uint8_t>((wce ? 0x04 : 0) | (rcd ? 0x01 : 0));
        if (pc == 1) {
            std::fill(p.begin() + 2, p.end(), 0);
            // Write cache enable and read cache disable, the two bits store_page takes from this
            // page; the mask and store_page have to agree.
            p[2] = 0x05;
        }
        break;
    default: return false;
    }
    p[0] = static_cast<uint8_t>(page | (page == 0x08 ? 0x80 : 0));  // the caching page is savable
    // The length byte leaves out the two header bytes: a 24-byte page says 22.
    p[1] = static_cast<uint8_t>(p.size() - 2);
    // The geometry pages have nothing the host can change, so their mask is all zero.
    if (pc == 1 && page != 0x06 && page != 0x08) std::fill(p.begin() + 2, p.end(), 0);
    out.insert(out.end(), p.begin(), p.end());
    return true;
}

bool DiskLun::block_descriptor(uint8_t, bool, unsigned pc, std::vector<uint8_t>& out) {
    std::vector<uint8_t> d(8, 0);
    if (pc != 1) {
        put_be(&d[0], std::min<uint64_t>(blocks_, 0xffffffff), 4);
        put_be(&d[5], cfg_.block_size, 3);
    }
    out = std::move(d);
    return true;
}

// Bit 7 is write protect; bit 4 tells the host that the force-unit-access bit run decodes is
// supported.
uint8_t DiskLun::device_specific() const { return static_cast<uint8_t>((cfg_.read_only ? 0x80 : 0) | 0x10); }

// The host may send the descriptor back but not change the block length. The error offsets count
// from the start of the parameter list, whose 4-byte header comes before the descriptor.
bool DiskLun::select_descriptor(Cmd& c, const uint8_t* d, size_t n) {
    if (n != 8) {
        invalid_parameter(c, 3);
        return false;
    }
    if (get_be(d + 5, 3) != cfg_.block_size) {
        invalid_parameter(c, 4 + 5);
        return false;
    }
    return true;
}

void DiskLun::store_page(const uint8_t* p, size_t n) {
    // Drops the top two bits, so the savable caching page sent as 0x88 is still page 0x08.
    const uint8_t code = p[0] & 0x3f;
    const bool was = wce_;
    if (code == 0x08) {
        wce_ = (p[2] & 0x04) != 0;
        rcd_ = (p[2] & 0x01) != 0;
    } else if (code == 0x06) {
        // This page holds a disable bit, the opposite sense of the enable bit in the caching page.
        wce_ = (p[2] & 0x01) == 0;
    }
    // Switching the cache off writes what it holds.
    if (was && !wce_) (void)flush();
}

}  // namespace emu::scsi
