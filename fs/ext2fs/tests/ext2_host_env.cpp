/*
 * Adapts the generic image environment to ext2. Names of built images become host paths, loading
 * and mounting go through the base class, and the e2fsprogs helpers are command lines handed to
 * tool(), with "{}" standing where the disk copy's path goes. Those helpers share tool_output, so
 * each run's text must be read before the next one.
 */
#include "fs/ext2fs/tests/ext2_host_env.h"

#include <stdlib.h>
#include <unistd.h>

#include "kern/kern_module_standin.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "ufs/ufs/ufsmount.h"

namespace ext2_test {

namespace {

const char* image_dir() {
#ifdef EXT2_IMAGE_DIR
    return EXT2_IMAGE_DIR;
#else
    return nullptr;
#endif
}

}  // namespace

void env_up() {
    ffs_test::env_up();
    if (fsimg_test::attach(modinfo_ext2fs) != 0) panic("ext2_host_env: ext2fs does not attach");
}

std::string image(const std::string& name) { return fsimg_test::built(image_dir(), name, ".img"); }
std::string source(const std::string& name) { return fsimg_test::built(image_dir(), name, ".src"); }
std::string tree(const std::string& name) { return fsimg_test::built(image_dir(), name, ".tree"); }

env::env(int unit) : fsimg_test::env(unit, "ext2fs", modinfo_ext2fs) {
    // A constructor has no status to return, so a failed attach stops the program here.
    if (attach_error() != 0) panic("ext2_host_env: ext2fs does not attach");
}

int env::load_image(const std::string& name) { return load(image(name)); }

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

int env::list(const std::string& rel, std::vector<std::pair<std::string, ino_t>>* entries) {
    std::vector<fsimg_test::dent> got;
    const int error = list(rel, &got);
    // Cleared even when the listing fails, so entries from an earlier call never survive.
    entries->clear();
    for (const fsimg_test::dent& d : got) entries->emplace_back(d.name, d.fileno);
    return error;
}

struct ext2fs_state* env::e2fs() const { return ump() == nullptr ? nullptr : ump()->ms_e2fs; }

int env::e2fsck(const std::string& flags, bool write_back) { return tool("e2fsck " + flags + " {}", write_back); }

int env::debugfs(const std::string& commands) {
    // Writing a changed copy back under a live mount would leave the kernel's cached state
    // disagreeing with the disk.
    if (mp != nullptr) return EBUSY;
    const char* dir = getenv("TMPDIR");
    std::string script = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ext2-cmds-XXXXXX";
    // mkstemp replaces the X's in place, so script holds the real file name afterwards; the
    // descriptor is closed because write_file takes the name.
    const int fd = mkstemp(script.data());
    if (fd >= 0) close(fd);
    if (fd < 0 || !ffs_test::write_file(script, std::vector<uint8_t>(commands.begin(), commands.end()))) {
        if (fd >= 0) unlink(script.c_str());
        tool_output = "cannot write the command file";
        return -1;
    }
    const int status = tool("debugfs -w -f " + fsimg_test::quoted(script) + " {}", true);
    // Removed before the status is looked at, so a failed run leaves no command file behind.
    unlink(script.c_str());
    if (status != 0) return status;
    // Each command is echoed as "debugfs: CMD"; anything else is a complaint.
    size_t at = 0;
    while (at < tool_output.size()) {
        size_t end = tool_output.find('\n', at);
        if (end == std::string::npos) end = tool_output.size();
        const std::string line = tool_output.substr(at, end - at);
        at = end + 1;
        // rfind with position 0 is a prefix test. A refused command need not change debugfs's exit
        // status, so any other nonempty line counts as failure.
        if (line.empty() || line.rfind("debugfs", 0) == 0 || line.rfind("Allocated inode", 0) == 0) continue;
        return 1;
    }
    return 0;
}

int env::debugfs_query(const std::string& request) {
    return tool("debugfs -R " + fsimg_test::quoted(request) + " {}", false);
}

std::string env::dumpe2fs_h() { return tool("dumpe2fs -h {}", false) == 0 ? tool_output : std::string(); }

std::string env::superblock_field(const std::string& name) {
    const std::string text = dumpe2fs_h();
    const std::string key = "\n" + name + ":";
    // The added newline lets the first line match too, and anchors the name at a line start.
    const size_t at = ("\n" + text).find(key);
    if (at == std::string::npos) return std::string();
    // Back to an index in text, just past the colon: for "A: 1\nB: 2" and name "B", at is 5, the
    // key has 3 characters, and from is 7.
    size_t from = at + key.size() - 1;
    const size_t end = text.find('\n', from);
    std::string value = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

}  // namespace ext2_test
