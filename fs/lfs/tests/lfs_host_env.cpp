#include "fs/lfs/tests/lfs_host_env.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kern/kern_module_standin.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/kauth.h"
#include "sys/buf.h"
#include "uvm/uvm_pdaemon.h"

// The host has no page daemon: no page counts as active or inactive.
__attribute__((weak)) void uvm_estimatepageable(int* active, int* inactive) {
    *active = 0;
    *inactive = 0;
}

namespace lfs_test {

namespace {

const char* image_dir() {
#ifdef LFS_IMAGE_DIR
    return LFS_IMAGE_DIR;
#else
    return nullptr;
#endif
}

// A program file this build names, or "" when it is not there: a check
// that cannot run must not look like one that passed.
std::string tool_file(const char* path) { return path != nullptr && access(path, R_OK) == 0 ? path : ""; }

#ifndef LFS_BUILDER
#define LFS_BUILDER nullptr
#endif
#ifndef LFS_CHECKER
#define LFS_CHECKER nullptr
#endif
#ifndef LFS_MANIFEST
#define LFS_MANIFEST ""
#endif
#ifndef LFS_DEVSW
#define LFS_DEVSW ""
#endif

std::string python() {
#ifdef PYTHON3
    return access(PYTHON3, X_OK) == 0 ? PYTHON3 : "";
#else
    return "";
#endif
}

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }
std::string standard_manifest() { return LFS_MANIFEST; }

constexpr int kHostNbuf = 1000;

unsigned long buffer_memory_for(uint32_t block_size) { return 4ul * (9ul * block_size + 40960ul); }

void set_buffer_memory(unsigned long lowater) {
    bufmem_lowater = lowater;
    bufmem_hiwater = 8 * lowater;
}

namespace {

// The production superuser model, as the board runs it: root passes the
// vnode scope (a directory closed to others is still searched), anyone
// else gets what the modes give.
void superuser_model_up() {
    static bool started;
    if (started) return;
    started = true;
    kauth_test::scopes_up();
    secmodel_suser_init();
    secmodel_suser_start();
}

}  // namespace

env::env(int unit) : fsimg_test::env(unit, "lfs", modinfo_lfs) {
    superuser_model_up();
    if (bufmem_lowater < buffer_memory_for(65536)) set_buffer_memory(buffer_memory_for(65536));
    // The writer's reservations are bounded by a share of nbuf: the host's
    // default leaves less than one directory operation needs.
    if (nbuf < kHostNbuf) nbuf = kHostNbuf;
}

int env::mount(int flags) {
    char* fspec = nullptr;
    return mount_with(&fspec, sizeof fspec, flags);
}

int env::update(int flags, bool with_device) {
    char* fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    return update_with(&fspec, sizeof fspec, flags);
}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::build(const std::string& options, const std::string& manifest) {
    const std::string py = python(), builder = tool_file(LFS_BUILDER);
    if (py.empty() || builder.empty()) {
        tool_output = "no python3 or mklfsimage in this build";
        return -1;
    }
    const char* dir = getenv("TMPDIR");
    std::string out = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/lfs-image-XXXXXX";
    const int fd = mkstemp(out.data());
    if (fd < 0) {
        tool_output = "no temporary image file";
        return -1;
    }
    close(fd);
    const std::string line = fsimg_test::quoted(py) + " " + fsimg_test::quoted(builder) + " -o " +
                             fsimg_test::quoted(out) + " --devsw " + fsimg_test::quoted(LFS_DEVSW) + " " + options +
                             " " + fsimg_test::quoted(manifest.empty() ? standard_manifest() : manifest);
    int status = fsimg_test::run(line, &tool_output);
    if (status == 0 && load(out) != 0) status = -1;
    unlink(out.c_str());
    return status == 0 ? 0 : -1;
}

int env::check(const std::string& options) {
    const std::string py = python(), checker = tool_file(LFS_CHECKER);
    if (py.empty() || checker.empty()) {
        tool_output = "no python3 or lfscheck.py in this build";
        return -1;
    }
    const int status = tool(fsimg_test::quoted(py) + " " + fsimg_test::quoted(checker) + " {} " + options);
    // The checker's own failures (a traceback, a missing module) are not
    // one of its verdicts.
    return status >= 0 && status <= 2 ? status : -1;
}

int env::checked_tree(std::vector<fsimg_test::row>* rows, const std::string& options) {
    const int status = check("--tree " + options);
    rows->clear();
    // Rows only: the checker's fault lines and closing summary are not.
    for (const fsimg_test::row& r : fsimg_test::parse_listing(tool_output))
        if (!r.path.empty() && r.path[0] == '/' && r.type.size() == 1 && strchr("dflcbp", r.type[0]) != nullptr) {
            rows->push_back(r);
            if (r.type == "d") rows->back().size = "*";  // as walk() lists a directory
        }
    return status;
}

std::string env::tree_diff(const std::vector<fsimg_test::row>& want) {
    if (want.empty()) return "no listing to compare with";
    std::vector<fsimg_test::row> got;
    const int error = walk(&got);
    if (error != 0) return "walk failed: error " + std::to_string(error);
    return fsimg_test::listing_diff(want, got);
}

namespace {

constexpr size_t kPrimary = 8192;

uint64_t get_le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

void put_le(uint8_t* p, int width, uint64_t v) {
    for (int i = 0; i < width; i++, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Where the alternate copy lies: sb_addrs[1] in the primary's units
// (512-byte sectors in version 1, fragments in version 2).
size_t alternate_at(const std::vector<uint8_t>& d) {
    const uint8_t* sb = d.data() + kPrimary;
    const uint64_t addr = get_le(sb + 192, 4);
    const uint64_t shift = get_le(sb + 4, 4) == 1 ? 9 : get_le(sb + 144, 4);
    return shift < 32 ? static_cast<size_t>(addr << shift) : 0;
}

void refit_checksum(uint8_t* sb) {
    uint32_t c = 0;
    for (int i = 0; i < 508; i += 2) c ^= static_cast<uint32_t>(sb[i] | sb[i + 1] << 8);
    put_le(sb + 508, 4, c);
}

}  // namespace

bool env::sb_get(uint32_t off, int width, uint64_t* value, bool alternate) {
    std::vector<uint8_t>& d = disk();
    if (d.size() < kPrimary + 512 || off + width > 512) return false;
    const size_t at = alternate ? alternate_at(d) : kPrimary;
    if (at == 0 || at + 512 > d.size()) return false;
    *value = get_le(d.data() + at + off, width);
    return true;
}

bool env::sb_set(uint32_t off, int width, uint64_t value, bool both) {
    std::vector<uint8_t>& d = disk();
    if (d.size() < kPrimary + 512 || off + width > 512) return false;
    // Found before the primary changes: the field may be sb_addrs[1] itself.
    const size_t alt = both ? alternate_at(d) : 0;
    if (both && (alt == 0 || alt + 512 > d.size())) return false;
    for (size_t at : {kPrimary, alt}) {
        if (at == 0) continue;
        put_le(d.data() + at + off, width, value);
        refit_checksum(d.data() + at);
    }
    return true;
}

bool env::keep_written(const std::string& name, const std::vector<fsimg_test::row>& rows) {
#ifdef LFS_WRITTEN_DIR
    const std::string base = std::string(LFS_WRITTEN_DIR) + "/" + name;
    std::string text;
    for (const fsimg_test::row& r : rows) text += r.path + " " + r.type + " " + r.size + " " + r.hash + "\n";
    return save(base + ".img") && ffs_test::write_file(base + ".tree", std::vector<uint8_t>(text.begin(), text.end()));
#else
    (void)name;
    (void)rows;
    return false;
#endif
}

struct ulfs_mount* env::ulfs() const {
    return mp == nullptr ? nullptr : static_cast<struct ulfs_mount*>(mp->mnt_data);
}

}  // namespace lfs_test
