// The fast file system on the host: an image file loaded into a RAM disk
// (ufs/tests/ramdisk.h) behind the block-device node "/ramdisk0" (and
// "/ramdisk1") of a tmpfs root, mounted on "/mnt" through the mount
// system call's own path (do_sys_mount, ffs_mount), with the real buffer
// cache, vnode layer, page layer and security scopes; the test thread acts
// as root.  Helpers unmount, update (read-only <-> read-write, reload),
// write the RAM disk back to a file and run the independent checker on it.
//
// Typical use:
//   ffs_test::env e;                        // in a fixture's SetUp
//   ASSERT_EQ(e.load(ffs_test::image("ufs2")), 0);
//   ASSERT_EQ(e.mount(), 0);                // read-write on /mnt
//   ... e.mp, e.ump(), e.fs(), e.root() ...
//   ASSERT_EQ(e.unmount(), 0);
//   EXPECT_EQ(e.check(), 0) << e.check_output;
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/tests/ramdisk.h"

struct fs;
struct ufs_mount_state;

namespace ffs_test {

// The kernel side, made once per program: pages, vnode layer, buffer
// cache, device switches, scopes, the tmpfs root with /mnt and the device
// nodes, and the "ffs" module attached.
void env_up();

// Path of a built test image: "ufs2" (UFS2, superblock at 65536),
// "ufs1" (UFS1 with the updated-fields flag), "ufs1old" (old UFS1 at
// 8192, fs_maxsymlinklen 0).  Empty when it was not built.
std::string image(const std::string& flavour);
bool read_file(const std::string& path, std::vector<uint8_t>* out);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

class env {
public:
    explicit env(int unit = 0);
    ~env();  // force-unmounts what is still mounted
    env(const env&) = delete;
    env& operator=(const env&) = delete;

    // Fills the RAM disk; 0, or ENOENT when the file cannot be read.
    int load(const std::string& path);
    void load_bytes(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t>& disk() { return ramdisk::units[unit_].data; }
    ramdisk::unit& dev() { return ramdisk::units[unit_]; }
    const char* device_path() const;
    dev_t devno() const;

    // Mounts the device on /mnt with these flags (MNT_RDONLY, MNT_FORCE,
    // MNT_LOG, ...); 0 or the error.  mp is the mount afterwards.
    int mount(int flags = 0);
    // An update of the mounted file system with these flags (MNT_UPDATE
    // is added); with_device passes the device path again.
    int update(int flags, bool with_device = false);
    int remount_ro() { return update(MNT_RDONLY); }
    int remount_rw() { return update(0); }
    int reload() { return update(MNT_RDONLY | MNT_RELOAD); }
    int unmount(int flags = 0);
    // The mounted root directory, locked and referenced (vput it).
    struct vnode* root();
    // A path inside the mount ("etc/motd"): its vnode, referenced and
    // unlocked (vrele it), or the lookup's error.
    int lookup(const std::string& rel, struct vnode** vpp);
    // The whole contents of a file inside the mount, read through VOP_READ.
    int read(const std::string& rel, std::string* out);
    // Creates (or truncates) a file inside the mount and writes data into
    // it, through the open path (vn_open with O_CREAT).
    int create(const std::string& rel, const std::string& data, uint32_t mode = 0644);
    // Writes data at off into an existing file inside the mount (VOP_WRITE).
    int write(const std::string& rel, off_t off, const std::string& data);
    // Loads a built image ("ufs2", "ufs1", "ufs1old") and mounts it; ENOENT
    // when it was not built.
    int mount_image(const std::string& flavour, int flags = 0);
    int sync(int waitfor = MNT_WAIT);
    int statvfs(struct statvfs* sb);

    struct ufs_mount_state* ump() const;
    struct fs* fs() const;

    // Writes the RAM disk to path; true on success.
    bool save(const std::string& path) const { return write_file(path, ramdisk::units[unit_].data); }
    // Runs the independent checker on the RAM disk's bytes (through a
    // temporary file): its exit status, its output in check_output; -1
    // when python3 or the checker is missing (tests GTEST_SKIP then).
    int check();
    std::string check_output;

    // Transfers the device sees from now on are logged in dev().log.
    void log_io(bool on) { ramdisk::units[unit_].logging = on; ramdisk::units[unit_].log.clear(); }

    struct mount* mp = nullptr;

protected:
    // The type mount() names: another file system on the same UFS inode
    // layer (ext2) uses this environment with its own.
    void set_fstype(const char* type) { fstype_ = type; }
    int unit() const { return unit_; }

private:
    int unit_;
    const char* fstype_ = "ffs";
};

// Copying pager windows (ufs/tests/ffs_host_pager.cpp), made by env_up.
void pager_windows_up();
void pager_init();   // uvm_pager_init, its memory recorded
void pager_down();   // gives that memory back

// The console output since the last call (kernel messages of a mount).
std::string console();

}  // namespace ffs_test
