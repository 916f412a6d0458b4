// Device switches: the static name table, registration against it and for
// new names, the conversions, the wrappers' answers for missing switches
// and kern.drivers.  The tests use the live tables and take out what they
// install; the one that grows the arrays runs last, since growth lasts.
// Host and in-kernel.

#include "sys/buf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// The major goes into bits 8 to 19 and the low minor byte into bits 0 to 7: major 17 with minor 3
// gives 0x1103.
dev_t makedev(uint32_t major, uint32_t minor) {
    return (static_cast<dev_t>(minor & 0xfff00000u)) | ((major & 0xfffu) << 8) | (minor & 0xffu);
}

int opened;
// Shared by the block and the character switch. The rising result shows both that the call arrived
// and that the wrapper handed the driver's value back unchanged.
int t_open(dev_t, int, int, struct lwp*) { return ++opened; }
int t_close(dev_t, int, int, struct lwp*) { return 0; }
void t_strategy(struct buf*) {}
int t_ioctl(dev_t, unsigned long, void*, int, struct lwp*) { return 0; }
int t_dump(dev_t, int64_t, void*, size_t) { return 0; }
int t_discard(dev_t, int64_t, int64_t) { return 0; }
int t_rw(dev_t, struct uio*, int) { return 0; }
int t_poll(dev_t, int events, struct lwp*) { return events; }
// Turns a byte offset into a page number, so offset 0x5000 gives 5.
intptr_t t_mmap(dev_t, int64_t off, int) { return static_cast<intptr_t>(off >> 12); }

const struct bdevsw test_bdevsw = {t_open, t_close, t_strategy, t_ioctl, t_dump, nullptr, t_discard, DEVSW_DISK};
// Two flags are set so that a test can see cdev_type return the type without DEVSW_MPSAFE.
const struct cdevsw test_cdevsw = {t_open,  t_close, t_rw,    t_rw,   t_ioctl,   nullptr,
                                   nullptr, t_poll,  t_mmap,  nullptr, t_discard, DEVSW_TTY | DEVSW_MPSAFE};
// Same functions as the first pair but another address. Lookups are compared by address, so a slot
// holding the wrong switch is noticed.
const struct bdevsw other_bdevsw = {t_open, t_close, t_strategy, t_ioctl, t_dump, nullptr, t_discard, DEVSW_DISK};
const struct cdevsw other_cdevsw = {t_open,  t_close, t_rw,   t_rw,    t_ioctl,   nullptr,
                                    nullptr, t_poll,  t_mmap, nullptr, t_discard, DEVSW_OTHER};

// Searches the live table, which includes rows added by registration, unlike devsw_conv0, which
// the first test reads. The null check comes first because strcmp needs a string.
const struct devsw_conv* row_named(const char* name) {
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].d_name != nullptr && strcmp(devsw_conv[i].d_name, name) == 0) return &devsw_conv[i];
    return nullptr;
}

}  // namespace

KTEST(devsw, static_name_table_fixes_the_majors) {
    // These sizes hold only until a new name is registered, which is why the growing test has to
    // come later. The character array ends just past the highest major in the table: lua has 209,
    // so there are 210 slots.
    KT_EXPECT_EQ(max_devsw_convs, 137);
    KT_EXPECT_EQ(max_bdevsws, 209);
    KT_EXPECT_EQ(max_cdevsws, 210);
    struct {
        int row;
        const char* name;
        int bmajor, cmajor, cls, flags, vect;
    } const rows[] = {
        {0, "crypto", -1, 160, 1, 0, 0},   {2, "fss", 163, 163, 2, 0, 4},   {12, "gpio", -1, 173, 2, 1, 8},
        {13, "utoppy", -1, 174, 2, 0, 2},  {15, "amr", -1, 176, 2, 0, 1},   {29, "dm", 169, 194, 0, 0, 0},
        {44, "lua", -1, 209, 0, 0, 0},     {45, "mem", -1, 0, 0, 0, 0},     {46, "swap", 1, 1, 0, 0, 0},
        {58, "wd", 16, 16, 0, 0, 0},       {82, "fcom", -1, 54, 0, 0, 0},   {127, "sscom", -1, 104, 0, 0, 0},
        {128, "imxcom", -1, 104, 0, 0, 0}, {136, "zynquart", -1, 112, 0, 0, 0},
    };
    // A sample across the table, first and last rows included. A major of -1 means that the row
    // has no such device; mem, for instance, has character major 0 and no block major.
    for (const auto& r : rows) {
        const struct devsw_conv& c = devsw_conv0[r.row];
        KT_EXPECT_STREQ(c.d_name, r.name);
        KT_EXPECT_EQ(c.d_bmajor, r.bmajor);
        KT_EXPECT_EQ(c.d_cmajor, r.cmajor);
        KT_EXPECT_EQ(c.d_class, r.cls);
        KT_EXPECT_EQ(c.d_flags, r.flags);
        KT_EXPECT_EQ(c.d_vectdim[0], r.vect);
        KT_EXPECT_EQ(c.d_vectdim[1], 0);
    }
    // Every row is named and no two rows share a block major.
    for (int i = 0; i < 137; i++) {
        KT_EXPECT_NE(devsw_conv0[i].d_name, nullptr);
        // Rows without a block major all hold -1 and would otherwise count as duplicates.
        // Character majors are not compared, since sscom and imxcom share 104.
        if (devsw_conv0[i].d_bmajor < 0) continue;
        for (int j = i + 1; j < 137; j++) KT_EXPECT_NE(devsw_conv0[i].d_bmajor, devsw_conv0[j].d_bmajor);
    }
    KT_EXPECT_STREQ(cdevsw_getname(54), "fcom");
    KT_EXPECT_STREQ(cdevsw_getname(104), "sscom");  // the first row with that major
    KT_EXPECT_STREQ(bdevsw_getname(169), "dm");
    // Many rows store -1 as their block major, so the search must not take -1 for a match and
    // return the first of them.
    KT_EXPECT_EQ(bdevsw_getname(-1), nullptr);
    KT_EXPECT_EQ(cdevsw_getname(10), nullptr);
}

KTEST(devsw, kern_drivers_lists_every_named_row) {
    struct sysctlnode node = {};
    size_t len = 0;
    // With no buffer the call only reports the room needed, 32 bytes a row: 137 rows give 4384.
    // The expected value uses max_devsw_convs, so it stays right if rows have been added.
    KT_ASSERT_EQ(sysctl_kern_drivers(nullptr, 0, nullptr, &len, nullptr, 0, nullptr, nullptr, &node), 0);
    KT_EXPECT_EQ(len, static_cast<size_t>(max_devsw_convs) * 32);
    // Room for 160 rows, 23 more than the static table has. Being static, the 5120 bytes stay off
    // the stack.
    static uint8_t buf[160 * 32];
    len = sizeof buf;
    sysctl_lock(false);
    int error = sysctl_kern_drivers(nullptr, 0, buf, &len, nullptr, 0, nullptr, nullptr, &node);
    sysctl_unlock();
    KT_ASSERT_EQ(error, 0);
    KT_EXPECT_EQ(len, static_cast<size_t>(max_devsw_convs) * 32);
    // Row 58: wd, character 16 then block 16; row 0: crypto, no block major.
    const uint8_t wd[12] = {16, 0, 0, 0, 16, 0, 0, 0, 'w', 'd', 0, 0};
    // A record is the character major and the block major, four bytes each with the lowest first,
    // then the name from byte 8. Row 58 starts at byte 1856.
    KT_EXPECT_MEMEQ(buf + 58 * 32, wd, sizeof wd);
    // The four 0xff bytes are the block major -1.
    const uint8_t crypto[16] = {160, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'c', 'r', 'y', 'p', 't', 'o', 0, 0};
    KT_EXPECT_MEMEQ(buf, crypto, sizeof crypto);
    // Room for two records: two are written, the third gives ENOMEM.
    memset(buf, 0xee, sizeof buf);
    // 95 bytes, one short of three records. The third must be left out whole, so the length comes
    // back as 64 and byte 64 keeps its 0xee fill.
    len = 2 * 32 + 31;
    sysctl_lock(false);
    error = sysctl_kern_drivers(nullptr, 0, buf, &len, nullptr, 0, nullptr, nullptr, &node);
    sysctl_unlock();
    KT_EXPECT_EQ(error, ENOMEM);
    KT_EXPECT_EQ(len, 64u);
    KT_EXPECT_EQ(buf[64], 0xee);
}

KTEST(devsw, known_name_takes_its_static_majors) {
    // A major of -1 asks the switch layer to choose; the choice comes back through the pointer.
    int b = -1, c = -1;
    KT_ASSERT_EQ(devsw_attach("fd", &test_bdevsw, &b, &test_cdevsw, &c), 0);
    KT_EXPECT_EQ(b, 17);
    KT_EXPECT_EQ(c, 17);
    // Lookup goes by major alone, so any minor finds the switch.
    KT_EXPECT_EQ(bdevsw_lookup(makedev(17, 3)), &test_bdevsw);
    KT_EXPECT_EQ(cdevsw_lookup(makedev(17, 3)), &test_cdevsw);
    KT_EXPECT_EQ(bdevsw_lookup_major(&test_bdevsw), 17);
    KT_EXPECT_EQ(cdevsw_lookup_major(&test_cdevsw), 17);
    // A second registration of the name finds its slots taken.
    int b2 = -1, c2 = -1;
    // The refusal must come before anything is installed: the two lookups below find no trace of
    // the second pair, and the first pair stays in its slots.
    KT_EXPECT_EQ(devsw_attach("fd", &other_bdevsw, &b2, &other_cdevsw, &c2), EEXIST);
    KT_EXPECT_EQ(cdevsw_lookup_major(&other_cdevsw), -1);
    KT_EXPECT_EQ(bdevsw_lookup_major(&other_bdevsw), -1);
    // Empties the slots only. The name's row stays in the table, so fd can be attached again with
    // the same majors.
    KT_EXPECT_EQ(devsw_detach(&test_bdevsw, &test_cdevsw), 0);
    KT_EXPECT_EQ(bdevsw_lookup(makedev(17, 3)), nullptr);
    KT_EXPECT_EQ(cdevsw_lookup(makedev(17, 3)), nullptr);
}

KTEST(devsw, known_name_refuses_other_majors) {
    struct {
        const char* name;
        bool with_bdev;
        int b, c, error;
    } const cases[] = {
        {"fd", true, -1, 18, EINVAL},   // character major not the row's
        {"fd", true, 16, -1, EINVAL},   // block major not the row's
        {"fd", false, -1, -1, EINVAL},  // the row has a block major, no block switch given
        {"crypto", true, 3, -1, EINVAL},
        {nullptr, true, -1, -1, EINVAL},
    };
    for (const auto& k : cases) {
        // Copies, because devsw_attach takes pointers it can write through and the case table is
        // const.
        int b = k.b, c = k.c;
        KT_EXPECT_EQ(devsw_attach(k.name, k.with_bdev ? &test_bdevsw : nullptr, &b, &test_cdevsw, &c), k.error);
        // A refused attach must not leave one half installed, so both switches are looked up, even
        // where only one major was wrong.
        KT_EXPECT_EQ(bdevsw_lookup_major(&test_bdevsw), -1);
        KT_EXPECT_EQ(cdevsw_lookup_major(&test_cdevsw), -1);
    }
    int b = -1, c = -1;
    // A block switch without a character switch is refused, although the name and the majors are
    // in order.
    KT_EXPECT_EQ(devsw_attach("fd", &test_bdevsw, &b, nullptr, &c), EINVAL);
}

KTEST(devsw, name_conversions) {
    int b = -1, c = -1;
    // A character-only row whose driver this board never has.
    KT_ASSERT_EQ(devsw_attach("sacom", nullptr, &b, &test_cdevsw, &c), 0);
    KT_EXPECT_EQ(b, -1);
    KT_EXPECT_EQ(c, 84);
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // Six bytes are just enough for sacom and its NUL; the unit digit is not part of the name.
    KT_EXPECT_EQ(devsw_name2chr("sacom1", buf, 6), 84);
    KT_EXPECT_STREQ(buf, "sacom");
    memset(buf, 'x', sizeof buf);
    // A short buffer cuts the copied name to two characters and a NUL, but the match uses the full
    // name, so the major is still 84.
    KT_EXPECT_EQ(devsw_name2chr("sacom1", buf, 3), 84);
    KT_EXPECT_STREQ(buf, "sa");
    KT_EXPECT_EQ(devsw_name2chr("sacom", nullptr, 0), 84);
    // The character straight after the driver name must not be a letter. A digit followed by a
    // partition letter, as in fd0a below, is accepted.
    KT_EXPECT_EQ(devsw_name2chr("sacomx", nullptr, 0), -1);
    KT_EXPECT_EQ(devsw_name2chr(nullptr, nullptr, 0), -1);
    // The sacom row decides, and it has no block major.
    KT_EXPECT_EQ(devsw_name2blk("sacom0", buf, sizeof buf), -1);
    KT_EXPECT_EQ(devsw_detach(nullptr, &test_cdevsw), 0);
    // The row is still in the table, but a conversion also needs the switch to be installed, so a
    // detached driver gives -1.
    KT_EXPECT_EQ(devsw_name2chr("sacom1", nullptr, 0), -1);

    b = -1;
    c = -1;
    KT_ASSERT_EQ(devsw_attach("fd", &test_bdevsw, &b, &test_cdevsw, &c), 0);
    KT_EXPECT_EQ(devsw_name2blk("fd0a", buf, sizeof buf), 17);
    KT_EXPECT_STREQ(buf, "fd");
    KT_EXPECT_STREQ(devsw_blk2name(17), "fd");
    // Adds high minor bits, giving 0x12301121, to show that a conversion keeps the whole minor. fd
    // has 17 on both sides, so the converted number is equal to the one given.
    const dev_t bdev = makedev(17, 0x21) | 0x12300000u;
    KT_EXPECT_EQ(devsw_blk2chr(bdev), bdev);
    KT_EXPECT_EQ(devsw_chr2blk(bdev), bdev);
    KT_EXPECT_EQ(devsw_blk2chr(makedev(22, 0x21)), NODEV);  // cgd has no switch here
    KT_EXPECT_EQ(devsw_blk2chr(NODEV), NODEV);
    KT_EXPECT_EQ(devsw_detach(&test_bdevsw, &test_cdevsw), 0);
    KT_EXPECT_EQ(devsw_blk2name(17), nullptr);
    KT_EXPECT_EQ(devsw_blk2chr(bdev), NODEV);
}

KTEST(devsw, dm_row_converts_between_different_majors) {
    int b = -1, c = -1;
    KT_ASSERT_EQ(devsw_attach("dm", &test_bdevsw, &b, &test_cdevsw, &c), 0);
    KT_EXPECT_EQ(b, 169);
    KT_EXPECT_EQ(c, 194);
    // Only the major changes: 0xa905 becomes 0xc205 and back. fd could not show this, as its two
    // majors are equal.
    KT_EXPECT_EQ(devsw_blk2chr(makedev(169, 0x05)), makedev(194, 0x05));
    KT_EXPECT_EQ(devsw_chr2blk(makedev(194, 0x05)), makedev(169, 0x05));
    KT_EXPECT_EQ(devsw_detach(&test_bdevsw, &test_cdevsw), 0);
}

KTEST(devsw, wrappers_without_a_switch) {
    // Major 200 lies inside both arrays but its slot is empty, so the wrappers get past the range
    // check and find no switch. Each answers in its own terms: an errno from open, POLLERR from
    // poll, -1 from mmap and a null pointer from tty.
    const dev_t none = makedev(200, 1);
    KT_EXPECT_EQ(cdev_poll(none, 1, nullptr), POLLERR);
    KT_EXPECT_EQ(cdev_mmap(none, 0, 1), -1);
    KT_EXPECT_EQ(cdev_open(none, 0, 0, nullptr), ENXIO);
    KT_EXPECT_EQ(cdev_read(none, nullptr, 0), ENXIO);
    KT_EXPECT_EQ(cdev_kqfilter(none, nullptr), ENXIO);
    KT_EXPECT_EQ(cdev_tty(none), nullptr);
    KT_EXPECT_EQ(cdev_type(none), DEVSW_OTHER);
    KT_EXPECT_EQ(bdev_open(none, 0, 0, nullptr), ENXIO);
    KT_EXPECT_EQ(bdev_size(none), -1);
    KT_EXPECT_EQ(bdev_dump(none, 0, nullptr, 0), ENXIO);
    KT_EXPECT_EQ(cdev_open(NODEV, 0, 0, nullptr), ENXIO);
    KT_EXPECT_EQ(cdev_open(makedev(4000, 0), 0, 0, nullptr), ENXIO);  // beyond every array

    // A missing block device completes the buffer with ENXIO.
    static struct buf* completed;
    void (*const saved)(struct buf*) = biodone_vfs;
    // A lambda that captures nothing converts to the plain function pointer the hook needs; that
    // is why completed is static.
    biodone_vfs = [](struct buf* bp) { completed = bp; };
    struct buf bp = {};
    bp.b_dev = none;
    bp.b_bcount = 512;
    completed = nullptr;
    bdev_strategy(&bp);
    // Put back before the checks, so later tests find the usual hook in place.
    biodone_vfs = saved;
    KT_EXPECT_EQ(bp.b_error, ENXIO);
    // The whole count is left over, since nothing was transferred.
    KT_EXPECT_EQ(bp.b_resid, 512);
    KT_EXPECT_EQ(completed, &bp);
}

KTEST(devsw, wrappers_pass_the_driver_answer) {
    int b = -1, c = -1;
    KT_ASSERT_EQ(devsw_attach("fd", &test_bdevsw, &b, &test_cdevsw, &c), 0);
    const dev_t d = makedev(17, 2);
    // A start value other than zero makes the results 41 and 42, which a wrapper returning a plain
    // 0 or 1 could not imitate.
    opened = 40;
    KT_EXPECT_EQ(cdev_open(d, 0, 0, nullptr), 41);
    KT_EXPECT_EQ(bdev_open(d, 0, 0, nullptr), 42);
    KT_EXPECT_EQ(cdev_poll(d, 0x41, nullptr), 0x41);
    KT_EXPECT_EQ(cdev_mmap(d, 0x5000, 1), 5);
    // The switch carries DEVSW_TTY together with DEVSW_MPSAFE.
    KT_EXPECT_EQ(cdev_type(d), DEVSW_TTY);  // the low byte only
    KT_EXPECT_EQ(bdev_type(d), DEVSW_DISK);
    KT_EXPECT_EQ(bdev_size(d), -1);  // no d_psize
    KT_EXPECT_EQ(cdev_tty(d), nullptr);  // no d_tty
    KT_EXPECT_EQ(devsw_detach(&test_bdevsw, &test_cdevsw), 0);
}

// Last: growing the arrays and the name table is permanent.
KTEST(devsw, new_name_gets_first_unreserved_majors_and_grows) {
    // Read before attaching, so the checks count only the rows this test adds.
    const int rows = max_devsw_convs;
    int b = -1, c = -1;
    KT_ASSERT_EQ(devsw_attach("tstdev", &test_bdevsw, &b, &test_cdevsw, &c), 0);
    // Numbering starts at the end of the static arrays, 209 and 210, and does not fill gaps below:
    // character major 10 has no name in the table, yet it is not handed out.
    KT_EXPECT_EQ(b, 209);
    KT_EXPECT_EQ(c, 210);
    // The arrays go to their full size in one step, not one slot at a time, so the later names
    // here need no further growth.
    KT_EXPECT_EQ(max_bdevsws, DEVSW_MAX_SLOTS);
    KT_EXPECT_EQ(max_cdevsws, DEVSW_MAX_SLOTS);
    KT_EXPECT_EQ(max_devsw_convs, rows + 1);
    KT_EXPECT_EQ(bdevsw_lookup(makedev(209, 0)), &test_bdevsw);
    KT_EXPECT_EQ(cdevsw_lookup(makedev(210, 0)), &test_cdevsw);
    const struct devsw_conv* row = row_named("tstdev");
    KT_ASSERT_NE(row, nullptr);
    KT_EXPECT_EQ(row->d_bmajor, 209);
    KT_EXPECT_EQ(row->d_cmajor, 210);
    KT_EXPECT_EQ(row->d_class, 0);
    KT_EXPECT_EQ(devsw_detach(&test_bdevsw, &test_cdevsw), 0);

    // A second new name skips the majors the first one's row keeps.
    b = -1;
    c = -1;
    KT_ASSERT_EQ(devsw_attach("tstdev2", &other_bdevsw, &b, &other_cdevsw, &c), 0);
    // Both slots of the first name are empty by now, but its row still reserves 209 and 210, so
    // the search for each kind moves on by one.
    KT_EXPECT_EQ(b, 210);
    KT_EXPECT_EQ(c, 211);
    KT_EXPECT_EQ(devsw_detach(&other_bdevsw, &other_cdevsw), 0);

    // The first name comes back to its own majors.
    b = -1;
    c = -1;
    KT_ASSERT_EQ(devsw_attach("tstdev", &test_bdevsw, &b, &test_cdevsw, &c), 0);
    KT_EXPECT_EQ(b, 209);
    KT_EXPECT_EQ(c, 210);
    // Two names have added two rows; attaching tstdev again reused its row.
    KT_EXPECT_EQ(max_devsw_convs, rows + 2);
    KT_EXPECT_EQ(devsw_detach(&test_bdevsw, &test_cdevsw), 0);

    // A major at the limit is refused; nothing stays behind.
    b = -1;
    // Valid majors run from 0 to DEVSW_MAX_SLOTS - 1, so this is the first one out of range.
    c = DEVSW_MAX_SLOTS;
    KT_EXPECT_EQ(devsw_attach("tstdev3", &test_bdevsw, &b, &test_cdevsw, &c), ENOMEM);
    kern::printf("\n");  // the message has no newline of its own
    // The block major could have been granted on its own. The failure on the character side must
    // leave neither the block switch nor a name row behind.
    KT_EXPECT_EQ(bdevsw_lookup_major(&test_bdevsw), -1);
    KT_EXPECT_EQ(row_named("tstdev3"), nullptr);
}

// An always-ready device takes read and write filters only (the PCI node).
KTEST(devsw, always_ready_event_filters) {
    const dev_t pci = makedev(88, 0);
    // A new knote for each filter, so kn_fop starts out null and a refused filter can be seen to
    // leave it that way.
    for (uint32_t filter = EVFILT_READ; filter < EVFILT_SYSCOUNT; filter++) {
        struct knote kn = {};
        kn.kn_kevent.filter = filter;
        // The event function must overwrite this with 0. An initial 0 would not show whether it
        // wrote anything.
        kn.kn_kevent.data = 5;
        const bool rw = filter == EVFILT_READ || filter == EVFILT_WRITE;
        KT_EXPECT_EQ(cdev_kqfilter(pci, &kn), rw ? 0 : EINVAL);
        KT_EXPECT_EQ(kn.kn_fop, rw ? &seltrue_filtops : nullptr);
        if (rw) {
            KT_EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
            KT_EXPECT_EQ(kn.kn_kevent.data, 0);
        }
    }
    // The same rule for poll: ordinary reading and writing are ready, while POLLPRI and POLLRDBAND
    // are dropped from the answer.
    KT_EXPECT_EQ(cdev_poll(pci, POLLIN | POLLOUT | POLLPRI | POLLRDNORM | POLLRDBAND, nullptr),
                 POLLIN | POLLOUT | POLLRDNORM);
}

