// The root and dump devices: what the boot told us, refined by the disk's
// label or wedges, and the operator's answers when that is not enough.

#include "kern/kern_rootconf.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/stat.h"
#include "sys/vnode.h"

// Chooses the root and dump devices at boot and leaves them in root_device, rootdev, dumpdev and
// dumpcdev. rootconf starts from the booted disk, replaces it with a wedge over the same blocks if
// there is one, and calls setroot. setroot takes the root from the operator, the boot device or
// rootspec, and a choice it cannot resolve sets RB_ASKNAME and goes round again through
// root_dialog. Typed names pass through getdisk and parsedisk, which yield a device and its
// number. Disks carry a partition in that number and wedges do not, so the kind is tested before a
// number is built.
extern "C" void cpu_Debugger(void) __attribute__((weak));

device_t root_device;
extern "C" {
uint64_t rootdev = NODEV;
}
// Character-device counterpart of dumpdev, derived from it by setroot; NODEV when there is no dump
// device.
dev_t dumpcdev = NODEV;
// Null when no root was named; setroot then uses the boot device, or asks if there is none.
const char* rootspec;
// Null leaves the choice to setroot's default, and "none" turns dumping off.
const char* dumpspec;
int md_is_root;

device_t booted_device;
int booted_partition;
int64_t booted_startblk;
// Zero means the boot gave no block range; rootconf then finds the range through the disk's label
// and booted_partition.
uint64_t booted_nblks;

namespace {

constexpr int kLine = 128;
// The disk's own queries need no caller's rights.
const kauth_cred_t kNoCred = nullptr;

bool is_wedge(device_t dv) { return device_is_a(dv, "dk"); }
bool is_disk(device_t dv) { return device_class(dv) == DEVCLASS_DISK; }
bool is_plain_disk(device_t dv) { return is_disk(dv) && !is_wedge(dv); }
bool is_ifnet(device_t dv) { return device_class(dv) == DEVCLASS_IFNET; }

// A device number from major and a whole minor (bits 0-7 low, the rest at
// bit 20).
dev_t make_dev(uint32_t maj, uint32_t min) {
    // Major 168 (0xa8) and minor 300 (0x12c) give 0x2c | 0x100000 | 0xa800 = 0x10a82c. Bits of the
    // major above the twelfth and of the minor above the twentieth are dropped.
    return (min & 0xffu) | (static_cast<dev_t>(min & 0xfff00u) << 12) | ((maj & 0xfffu) << 8);
}
uint32_t dev_unit(dev_t d) { return DISKUNIT(d); }
uint32_t dev_part(dev_t d) { return DISKPART(d); }

// A wedge's unit is its whole minor; a disk's minor carries the partition.
dev_t dev_for(device_t dv, uint32_t maj, int part) {
    return is_wedge(dv) ? make_dev(maj, static_cast<uint32_t>(device_unit(dv)))
                        : MAKEDISKDEV(maj, static_cast<uint32_t>(device_unit(dv)), static_cast<uint32_t>(part));
}

int read_line(char* buf) { return console_getline(buf, kLine); }

bool is_word(const char* s, int len, const char* w);

}  // namespace

void prompt_debugger() {
    // The weak symbol has a null address in a kernel linked without a debugger, so it is tested
    // before the call. Callers carry on with the typed word when this returns.
    if (db_fromconsole != 0 && cpu_Debugger != nullptr) cpu_Debugger();
}

// Called from the step of each prompt loop, so it runs after a refused answer and not after a
// break. Each question has its own counter, and the machine halts when that reaches
// kPromptMaxRefused, so a console that feeds back nothing useful cannot keep the boot asking for
// ever.
void prompt_refused(int* count, const char* what) {
    if (++*count < kPromptMaxRefused) return;
    printf("halting after %d answers in a row that chose no %s\n", *count, what);
    cpu_reboot(RB_HALT, nullptr);
}

namespace {

// Compares the length first, so only the whole word matches: "halt" does, "halts" and "hal" do
// not.
bool is_word(const char* s, int len, const char* w) {
    return static_cast<size_t>(len) == libkern::strlen(w) && libkern::strncmp(s, w, static_cast<size_t>(len)) == 0;
}

void print_choices(bool isdump) {
    printf("use one of:");
    deviter_t di;
    for (device_t dv = deviter_first(&di, DEVITER_ROOT_FIRST); dv != nullptr; dv = deviter_next(&di)) {
        if (is_plain_disk(dv))
            printf(" %s[a-%c]", device_xname(dv), 'a' + MAXPARTITIONS - 1);
        else if (is_disk(dv))
            printf(" %s", device_xname(dv));
        else if (is_ifnet(dv) && !isdump)
            printf(" %s", device_xname(dv));
    }
    deviter_release(&di);
    dkwedge_print_wnames();
    if (isdump) printf(" none");
    printf(" ddb");
    printf(" halt reboot\n");
}

// The name of the block device behind dev ("wd" + unit), or false when
// its major has no name.
bool dev_name(dev_t dev, char* buf, size_t len) {
    const char* maj = devsw_blk2name(static_cast<int>(devsw_major(dev)));
    if (maj == nullptr) return false;
    snprintf(buf, len, "%s%llu", maj, static_cast<unsigned long long>(dev_unit(dev)));
    return true;
}

// The first wedge marked as swap, for a root that has no dump partition.
device_t find_swap_wedge(dev_t* devp) {
    device_t found = nullptr;
    deviter_t di;
    for (device_t dv = deviter_first(&di, 0); dv != nullptr && found == nullptr; dv = deviter_next(&di)) {
        if (!is_disk(dv) || !is_wedge(dv)) continue;
        struct vnode* vp = opendisk(dv);
        if (vp == nullptr) continue;
        struct dkwedge_record wi;
        libkern::memset(&wi, 0, sizeof wi);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_IOCTL(vp, DIOCGWEDGEINFO, &wi, FREAD, kNoCred);
        (void)VOP_CLOSE(vp, FREAD, kNoCred);
        vput(vp);
        // Terminates the type by force, so that strcmp cannot run past the array.
        wi.wr_ptype[sizeof wi.wr_ptype - 1] = '\0';
        if (error == 0 && libkern::strcmp(wi.wr_ptype, "swap") == 0) found = dv;
    }
    deviter_release(&di);
    if (found == nullptr) return nullptr;
    const int maj = devsw_name2blk(device_xname(found), nullptr, 0);
    if (maj < 0) return nullptr;
    *devp = make_dev(static_cast<uint32_t>(maj), static_cast<uint32_t>(device_unit(found)));
    return found;
}

// Whether a registered type of that name mounts a root; the lookup's
// reference is dropped either way.
bool mountroot_type(const char* name) {
    struct vfsops* v = vfs_getopsbyname(name);
    if (v == nullptr) return false;
    const bool ok = v->vfs_mountroot != nullptr;
    vfs_delref(v);
    return ok;
}

void print_root_types() {
    printf("use one of: generic");
    mutex_enter(&vfs_list_lock);
    for (struct vfsops* v = vfs_list.lh_first; v != nullptr; v = v->vfs_list.le_next)
        if (v->vfs_mountroot != nullptr) printf(" %s", v->vfs_name);
    mutex_exit(&vfs_list_lock);
    printf(" ddb");
    printf(" halt reboot\n");
}

// The operator's choice of the root and dump devices and of the root's
// file-system type.  dumpdv and dumpdevp get the dump choice (null and
// NODEV for none).
device_t root_dialog(device_t bootdv, int bootpartition, device_t* dumpdvp, dev_t* dumpdevp) {
    char buf[kLine];
    device_t rootdv;
    dev_t nrootdev = NODEV;
    // Every refused answer goes round through prompt_refused; a break leaves with rootdv set.
    for (int refused = 0;; prompt_refused(&refused, "root device")) {
        printf("root device");
        if (bootdv != nullptr) {
            printf(" (default %s", device_xname(bootdv));
            if (is_plain_disk(bootdv)) printf("%c", 'a' + bootpartition);
            printf(")");
        }
        printf(": ");
        int len = read_line(buf);
        if (len == 0 && bootdv != nullptr) {
            // The default is parsed like a typed name. It carries no partition letter, so
            // bootpartition, passed to getdisk below, supplies it.
            strlcpy(buf, device_xname(bootdv), sizeof buf);
            len = static_cast<int>(libkern::strlen(buf));
        }
        // A trailing '*' is cut off and makes 'b' the default partition: "wd0*" is looked up as
        // "wd0" with partition 1. If that fails, the shortened name is tried once more with
        // bootpartition.
        if (len > 0 && buf[len - 1] == '*') {
            buf[--len] = '\0';
            rootdv = getdisk(buf, len, 1, &nrootdev, false);
            if (rootdv != nullptr) break;
        }
        rootdv = getdisk(buf, len, bootpartition, &nrootdev, false);
        if (rootdv != nullptr) break;
    }
    if (is_ifnet(rootdv)) nrootdev = NODEV;

    // The dump device: by default the root disk's 'b' partition.
    device_t defdumpdv = is_plain_disk(rootdv) ? rootdv : nullptr;
    device_t dumpdv = nullptr;
    dev_t ndumpdev = NODEV;
    for (int refused = 0;; prompt_refused(&refused, "dump device")) {
        printf("dump device");
        if (defdumpdv != nullptr) printf(" (default %sb)", device_xname(defdumpdv));
        printf(": ");
        const int len = read_line(buf);
        if (len == 0) {
            // An empty answer takes the default if there is one and otherwise means no dump
            // device. For a root on wd0a the number is rebuilt from the root's major and unit with
            // partition 1, which is wd0b.
            if (defdumpdv != nullptr) {
                dumpdv = defdumpdv;
                ndumpdev = MAKEDISKDEV(devsw_major(nrootdev), dev_unit(nrootdev), 1);
            }
            break;
        }
        if (is_word(buf, len, "none")) break;
        dumpdv = getdisk(buf, len, 1, &ndumpdev, true);
        if (dumpdv != nullptr) {
            // An interface is accepted but has no block device number, and setroot then settles on
            // no dump.
            if (is_ifnet(dumpdv)) ndumpdev = NODEV;
            break;
        }
    }
    rootdev = nrootdev;
    *dumpdvp = dumpdv;
    *dumpdevp = dumpdv != nullptr ? ndumpdev : NODEV;

    // The configured type is offered as the default only if it is registered and can mount a root;
    // otherwise the default is "generic", which is stored as "?".
    const char* deffs = "generic";
    if (libkern::strcmp(rootfstype, "?") != 0 && mountroot_type(rootfstype)) deffs = rootfstype;
    for (int refused = 0;; prompt_refused(&refused, "file system")) {
        printf("file system (default %s): ", deffs);
        const int len = read_line(buf);
        // An empty answer to a default other than "generic" needs no store, as rootfstype already
        // holds that name.
        if (len == 0) {
            if (libkern::strcmp(deffs, "generic") == 0) rootfstype = "?";
            break;
        }
        if (is_word(buf, len, "halt")) cpu_reboot(RB_HALT, nullptr);
        if (is_word(buf, len, "reboot")) cpu_reboot(0, nullptr);
        if (is_word(buf, len, "ddb")) prompt_debugger();  // then looked up like any name
        if (is_word(buf, len, "generic")) {
            rootfstype = "?";
            break;
        }
        struct vfsops* v = vfs_getopsbyname(buf);
        // A type that exists but has no mountroot is refused like an unknown one, and the usable
        // types are printed.
        if (v != nullptr) {
            const bool ok = v->vfs_mountroot != nullptr;
            // The type's name outlives the lookup's reference: registered
            // types stay for the kernel's life once the root is mounted.
            const char* name = v->vfs_name;
            vfs_delref(v);
            if (ok) {
                rootfstype = name;
                break;
            }
        }
        print_root_types();
    }
    return rootdv;
}

}  // namespace

// Reads one line by polling and returns its length. A negative result becomes an empty line, which
// the prompts treat as taking the default, and a long one is clamped to size - 1 to keep room for
// the terminator; size must therefore be at least 1.
int console_getline(char* buf, int size) {
    // The serial port's receive interrupt would take (and, with no
    // terminal open, drop) characters the poll is waiting for.
    const int s = splhigh();
    int len = cngetsn(buf, size);
    splx(s);
    if (len < 0) len = 0;
    if (len >= size) len = size - 1;
    buf[len] = '\0';
    return len;
}

device_t finddevice(const char* name) {
    // "wedge:swap0" is looked up by the wedge name "swap0", while "dk3" or "wd0" goes by device
    // name.
    if (libkern::strlen(name) >= 6 && libkern::strncmp(name, "wedge:", 6) == 0)
        return dkwedge_find_by_wname(name + 6);
    return device_find_by_xname(name);
}

// Turns a typed name into a device and stores its number in devp. The string is edited in place
// during the lookup but is put back before returning, found or not, because root_dialog may parse
// the same buffer twice. devp is not written when the lookup fails.
device_t parsedisk(char* str, int len, int defpart, dev_t* devp) {
    if (len <= 0) return nullptr;
    if (is_word(str, len, "halt")) cpu_reboot(RB_HALT, nullptr);
    if (is_word(str, len, "reboot")) cpu_reboot(0, nullptr);
    if (is_word(str, len, "ddb")) prompt_debugger();  // then parsed as a name

    device_t dv;
    int part = defpart;
    char* cp = nullptr;
    char saved = '\0';
    // A wedge's own name may end in any letter, so none is cut off as a partition here, and cp
    // stays null to show that there is nothing to restore.
    if (len > 5 && libkern::strncmp(str, "wedge:", 6) == 0) {
        dv = dkwedge_find_by_wname(str + 6);
        if (dv == nullptr) return nullptr;
    } else {
        cp = str + len - 1;
        saved = *cp;
        // "wd1e" is looked up as "wd1" with partition 4; "wd1" ends in a digit and keeps defpart.
        if (saved >= 'a' && saved <= 'a' + MAXPARTITIONS - 1) {
            part = saved - 'a';
            *cp = '\0';
        }
        dv = finddevice(str);
        if (dv == nullptr) {
            *cp = saved;
            return nullptr;
        }
    }
    // A device that is neither disk nor interface is returned with devp untouched; setroot refuses
    // it as a root.
    if (is_disk(dv)) {
        const int maj = devsw_name2blk(device_xname(dv), nullptr, 0);
        if (maj < 0) panic("parsedisk");
        *devp = dev_for(dv, static_cast<uint32_t>(maj), part);
    } else if (is_ifnet(dv)) {
        *devp = NODEV;
    }
    if (cp != nullptr) *cp = saved;
    return dv;
}

device_t getdisk(char* str, int len, int defpart, dev_t* devp, bool isdump) {
    device_t dv = parsedisk(str, len, defpart, devp);
    if (dv == nullptr) print_choices(isdump);
    return dv;
}

// Runs until a root is settled. Each failure inside the loop prints its reason, sets RB_ASKNAME
// and starts over, so the next pass asks the operator and does not repeat the same lookup.
void setroot(device_t bootdv, int bootpartition) {
    if (md_is_root) {
        const int maj = devsw_name2blk("md0", nullptr, 0);
        if (maj < 0) panic("Cannot open \"md0\" (root)");
        const dev_t md = MAKEDISKDEV(static_cast<uint32_t>(maj), 0, RAW_PART);
        // The device is opened before it is looked up by name, and a failure at any of these steps
        // panics, so a configured memory-disk root does not fall back to the booted disk.
        if (bdev_open(md, FREAD, S_IFBLK, curlwp) != 0) panic("Cannot open \"md0\" (root)");
        bootdv = device_find_by_xname("md0");
        if (bootdv == nullptr) panic("Cannot open \"md0\" (root)");
    }

    // A network root needs an interface; none is built in, so asking is
    // the only way on.
    if (struct vfsops* nfs = vfs_getopsbyname("nfs"); nfs != nullptr) {
        if (libkern::strcmp(rootfstype, "nfs") == 0 && rootspec == nullptr &&
            (bootdv == nullptr || !is_ifnet(bootdv)))
            boothowto |= RB_ASKNAME;
        vfs_delref(nfs);
    }
    if (rootspec == nullptr && bootdv == nullptr) boothowto |= RB_ASKNAME;

    for (;;) {
        // Declared inside the loop so that a failed pass leaves no half-made choice to the next
        // one.
        device_t rootdv = nullptr;
        device_t dumpdv = nullptr;
        dev_t dialog_dump = NODEV;
        bool asked = false;
        char buf[kLine];

        if (boothowto & RB_ASKNAME) {
            rootdv = root_dialog(bootdv, bootpartition, &dumpdv, &dialog_dump);
            asked = true;
        } else if (rootspec == nullptr) {
            // bootdv cannot be null here: with no rootspec either, RB_ASKNAME was set before the
            // loop. If the device has no block major, rootdev keeps its earlier value.
            rootdv = bootdv;
            const int maj = devsw_name2blk(device_xname(bootdv), nullptr, 0);
            if (maj >= 0) {
                rootdev = is_plain_disk(bootdv)
                              ? MAKEDISKDEV(static_cast<uint32_t>(maj), static_cast<uint32_t>(device_unit(bootdv)),
                                            static_cast<uint32_t>(bootpartition))
                              : make_dev(static_cast<uint32_t>(maj), static_cast<uint32_t>(device_unit(bootdv)));
            }
        } else {
            rootdv = finddevice(rootspec);
            // An interface is used as found, having no block number to go through. Other roots are
            // identified by rootdev.
            if (rootdv == nullptr || !is_ifnet(rootdv)) {
                if (rootdev == NODEV && rootdv != nullptr && is_wedge(rootdv)) {
                    const int maj = devsw_name2blk(device_xname(rootdv), nullptr, 0);
                    if (maj >= 0)
                        rootdev = make_dev(static_cast<uint32_t>(maj), static_cast<uint32_t>(device_unit(rootdv)));
                }
                if (!dev_name(rootdev, buf, sizeof buf)) {
                    printf("unknown device major 0x%llx\n", static_cast<unsigned long long>(rootdev));
                    boothowto |= RB_ASKNAME;
                    continue;
                }
                rootdv = finddevice(buf);
                if (rootdv == nullptr) {
                    printf("device %s (0x%llx) not configured\n", buf, static_cast<unsigned long long>(rootdev));
                    boothowto |= RB_ASKNAME;
                    continue;
                }
            }
        }

        root_device = rootdv;
        // Also catches a device of another class, which parsedisk returns without complaint.
        if (rootdv == nullptr || (!is_disk(rootdv) && !is_ifnet(rootdv))) {
            printf("can't determine root device\n");
            boothowto |= RB_ASKNAME;
            continue;
        }
        aprint_normal("root on %s", device_xname(rootdv));
        if (is_plain_disk(rootdv)) aprint_normal("%c", 'a' + static_cast<int>(dev_part(rootdev)));

        // The dump choice follows a fixed order: the operator's answer, then dumpspec, then
        // partition 'b' of the root disk, then the first swap wedge. An operator who chose no dump
        // is thus not overruled by the later defaults.
        if (asked) {
            dumpdev = dialog_dump;
        } else if (dumpspec != nullptr) {
            dumpdv = nullptr;
            // "none", an unset dumpdev or a major without a name all leave dumpdv null, which
            // clears both dump numbers below.
            if (libkern::strcmp(dumpspec, "none") != 0 && dumpdev != NODEV && dev_name(dumpdev, buf, sizeof buf))
                dumpdv = finddevice(buf);
        } else if (is_plain_disk(rootdv)) {
            dumpdv = rootdv;
            dumpdev = MAKEDISKDEV(devsw_major(rootdev), dev_unit(rootdev), 1);
        } else {
            dumpdv = find_swap_wedge(&dumpdev);
        }

        // Both the device and its number are required; if either is absent both numbers become
        // NODEV, so dumpdev and dumpcdev agree.
        if (dumpdv != nullptr && dumpdev != NODEV) {
            dumpcdev = devsw_blk2chr(dumpdev);
            aprint_normal(" dumps on %s", device_xname(dumpdv));
            if (is_plain_disk(dumpdv)) aprint_normal("%c", 'a' + static_cast<int>(dev_part(dumpdev)));
        } else {
            dumpdev = NODEV;
            dumpcdev = NODEV;
        }
        aprint_normal("\n");
        return;
    }
}

// Narrows the booted disk to a wedge where it can, by the boot's block range or else by the
// label's entry for booted_partition. If no step finds one, the disk and partition go to setroot
// unchanged.
void rootconf(void) {
    if (booted_device == nullptr) {
        setroot(nullptr, booted_partition);
        return;
    }
    if (booted_nblks != 0) {
        if (device_t dv = dkwedge_find_partition(booted_device, booted_startblk, booted_nblks); dv != nullptr) {
            booted_device = dv;
            // The wedge now stands for the partition itself, so the old index no longer applies.
            booted_partition = 0;
        }
    } else if (struct vnode* vp = opendisk(booted_device); vp != nullptr) {
        struct partinfo pi;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_IOCTL(vp, DIOC_PARTINFO, &pi, FREAD, kNoCred);
        (void)VOP_CLOSE(vp, FREAD, kNoCred);
        vput(vp);
        // The order matters: pi is filled in only if the query succeeded, and the index is checked
        // against the label's count before the entry is read.
        if (error == 0 && pi.disklab != nullptr && booted_partition >= 0 &&
            booted_partition < static_cast<int>(pi.disklab->d_partition_count)) {
            const struct partition& p = pi.disklab->d_partitions[booted_partition];
            if (device_t dv = dkwedge_find_partition(booted_device, p.p_offset, p.p_size); dv != nullptr) {
                booted_device = dv;
                booted_partition = 0;
            }
        }
    }
    setroot(booted_device, booted_partition);
}
