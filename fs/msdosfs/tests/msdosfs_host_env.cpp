/*
 * Puts a FAT image on the RAM disk, mounts it with the arguments held in args, and runs outside
 * tools over the disk's contents. Image names resolve to build-time paths, which load_image feeds
 * to the disk before mount passes args to the kernel side. The same args later steer fsck, whose
 * GEMDOS flag changes both the command line and how its exit status is read.
 */
#include "fs/msdosfs/tests/msdosfs_host_env.h"

#include "fs/msdosfs/bpb.h"
#include "kern/kern_module_standin.h"

namespace msdosfs_test {

namespace {

const char* image_dir() {
#ifdef MSDOSFS_IMAGE_DIR
    return MSDOSFS_IMAGE_DIR;
#else
    return nullptr;
#endif
}

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string source(const std::string& name) { return fsimg_test::built(image_dir(), name, ".src"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }

env::env(int unit) : fsimg_test::env(unit, "msdos", modinfo_msdos) {
    args.flags = FATMNT_VERSIONED;
    args.version = MSDOSFSMNT_VERSION;
    args.mask = 0755;
    args.dirmask = 0755;
}

int env::update(int flags, bool with_device) {
    struct msdosfs_args a = args;
    // Set on the copy, so the device path chosen for this update does not stay in args.
    a.fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    return update_with(&a, sizeof a, flags);
}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

namespace {

// fsck.fat's complaint about a GEMDOS boot sector, where no label field
// exists: its only lines besides the banner, the verdict and the summary.
bool only_atari_label_note(const std::string& out) {
    static const char* const kNote[] = {"Label '' stored in boot sector is not valid.",
                                        "Auto-removing label from boot sector."};
    // Starting at the first newline skips the banner line.
    size_t at = out.find('\n');
    int seen = 0;
    while (at != std::string::npos && at + 1 < out.size()) {
        const size_t end = out.find('\n', at + 1);
        std::string line = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        // On an all-blank line the search gives npos, which erases the whole line, so the empty
        // test below skips it.
        line.erase(0, line.find_first_not_of(' '));
        if (line.empty() || line == "Leaving filesystem unchanged." || line.find(": ") != std::string::npos) continue;
        if (seen >= 2 || line != kNote[seen]) return false;
        seen++;
    }
    return seen == 2;
}

// The active FAT copy of a FAT32 volume that does not mirror (ExtFlags
// bit 7), or -1: fsck.fat reads copy 0 alone.
int unmirrored_active_copy(const std::vector<uint8_t>& d) {
    // A zero 16-bit FAT size at offset 22 marks FAT32. ExtFlags 0x0081 has bit 7 set and yields
    // copy 1.
    if (d.size() < 512 || getushort(&d[22]) != 0 || (getushort(&d[40]) & 0x80) == 0) return -1;
    return getushort(&d[40]) & 0x0F;
}

}  // namespace

int env::fsck(const std::string& flags, bool write_back) {
    const bool gemdos = (args.flags & FATMNT_GEMDOSFS) != 0;
    std::string command = "fsck.fat " + flags + (gemdos ? " -A" : "") + " {}";
    const int active = unmirrored_active_copy(disk());
    // Copy 0 needs no preparation, and -1 means mirrored or not FAT32.
    if (active > 0) {
#ifdef FAT_FIXER
        // With && a failed copy stops fsck.fat from running, and its status is returned instead.
        command = "python3 " + fsimg_test::quoted(FAT_FIXER) + " {} --no-backup --copy-fat " + std::to_string(active) +
                  ":0 && " + command;
#else
        tool_output = "no tools/fat/fatfix.py in this build";
        return -1;
#endif
    }
    const int status = tool(command, write_back);
    // Only status 1 with both notes, in order and alone, becomes 0.
    return gemdos && status == 1 && only_atari_label_note(tool_output) ? 0 : status;
}

int env::mtools(const std::string& command, const std::string& args_text) {
    return tool("MTOOLS_SKIP_CHECK=1 " + command + " -i {} " + args_text);
}

struct msdosfs_volume* env::vol() const {
    return mp == nullptr ? nullptr : static_cast<struct msdosfs_volume*>(mp->mnt_data);
}

}  // namespace msdosfs_test
