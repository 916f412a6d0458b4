/*
 * Puts a named image in the RAM disk, labels the disk by the image's size, then mounts it. The
 * label must be in place before the mount, which reads it.
 */
#include "fs/adosfs/tests/adosfs_rig_env.h"

#include "kern/kern_module_standin.h"

namespace adosfs_rig {

namespace {

const char* image_dir() {
#ifdef ADOSFS_RIG_IMAGE_DIR
    return ADOSFS_RIG_IMAGE_DIR;
#else
    return nullptr;
#endif
}

// The label's drive type of a floppy.
constexpr uint16_t kFloppyDriveType = 10;

}  // namespace

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string source(const std::string& name) { return fsimg_test::built(image_dir(), name, ".src"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }

// A full mask hides no permission bits; with 0755, a 0777 file would show as 0755.
env::env(int unit) : fsimg_test::env(unit, "adosfs", modinfo_adosfs) { args.mask = 0777; }

// Replaces label fields set earlier, so a test wanting other values sets them between this call
// and mount().
int env::load_image(const std::string& name) {
    const int error = load(image(name));
    if (error != 0) return error;
    if (disk().size() == 1760u * DEV_BSIZE)
        label_floppy();
    else
        label_partition(DEV_BSIZE, 1, 2);
    return 0;
}

void env::label_floppy() { dev().label.d_drive_type = kFloppyDriveType; }

// Fills every partition entry alike and leaves d_drive_type as it was; 512 and 2 give 1024-byte
// blocks.
void env::label_partition(uint32_t frag_size, uint8_t frags_per_block, uint16_t reserved) {
    for (struct partition& p : dev().label.d_partitions) {
        p.p_frag_size = frag_size;
        p.p_frags_per_block = frags_per_block;
        p.p_cyls_per_group = reserved;
    }
}

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::adfcheck(const std::string& options) {
#ifdef ADF_CHECKER
    return tool(std::string("python3 ") + fsimg_test::quoted(ADF_CHECKER) + " " + options + " {}");
#else
    (void)options;
    tool_output = "no tools/adf/adfcheck.py in this build";
    // Distinct from the checker's 0 and 1, so a test expecting 0 fails here.
    return -1;
#endif
}

}  // namespace adosfs_rig
