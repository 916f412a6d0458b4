// Device switches: the static block and character switch arrays, the name
// table, run-time registration, the conversions between names and majors,
// and the wrappers through which the kernel calls a driver.
//
// The switch arrays are replaced at most once, by arrays of
// DEVSW_MAX_SLOTS, and never shrink; the name table grows one row at a
// time and keeps its rows across devsw_detach, so a driver that comes
// back gets its majors back.

#include "sys/conf.h"

#include "sys/buf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The drivers' own switches, referenced weakly: a driver not in this
// kernel leaves its slot empty.
extern "C" {
// An undefined weak symbol has the address zero, so taking its address in the tables below yields
// nullptr. A misspelled name here therefore still links and just leaves its slot empty.
extern const struct bdevsw swap_bdevsw __attribute__((weak));
extern const struct bdevsw wd_bdevsw __attribute__((weak));
extern const struct bdevsw md_bdevsw __attribute__((weak));
extern const struct bdevsw vnd_bdevsw __attribute__((weak));
extern const struct bdevsw ccd_bdevsw __attribute__((weak));
extern const struct bdevsw sd_bdevsw __attribute__((weak));
extern const struct bdevsw st_bdevsw __attribute__((weak));
extern const struct bdevsw cd_bdevsw __attribute__((weak));
extern const struct bdevsw fss_bdevsw __attribute__((weak));
extern const struct bdevsw dk_bdevsw __attribute__((weak));
extern const struct cdevsw mem_cdevsw __attribute__((weak));
extern const struct cdevsw swap_cdevsw __attribute__((weak));
extern const struct cdevsw cons_cdevsw __attribute__((weak));
extern const struct cdevsw ctty_cdevsw __attribute__((weak));
extern const struct cdevsw log_cdevsw __attribute__((weak));
extern const struct cdevsw ptc_cdevsw __attribute__((weak));
extern const struct cdevsw pts_cdevsw __attribute__((weak));
extern const struct cdevsw lpt_cdevsw __attribute__((weak));
extern const struct cdevsw com_cdevsw __attribute__((weak));
extern const struct cdevsw wd_cdevsw __attribute__((weak));
extern const struct cdevsw md_cdevsw __attribute__((weak));
extern const struct cdevsw vnd_cdevsw __attribute__((weak));
extern const struct cdevsw ccd_cdevsw __attribute__((weak));
extern const struct cdevsw sd_cdevsw __attribute__((weak));
extern const struct cdevsw st_cdevsw __attribute__((weak));
extern const struct cdevsw cd_cdevsw __attribute__((weak));
extern const struct cdevsw uk_cdevsw __attribute__((weak));
extern const struct cdevsw bpf_cdevsw __attribute__((weak));
extern const struct cdevsw tun_cdevsw __attribute__((weak));
extern const struct cdevsw filedesc_cdevsw __attribute__((weak));
extern const struct cdevsw audio_cdevsw __attribute__((weak));
extern const struct cdevsw ipl_cdevsw __attribute__((weak));
extern const struct cdevsw rnd_cdevsw __attribute__((weak));
extern const struct cdevsw fcom_cdevsw __attribute__((weak));
extern const struct cdevsw joy_cdevsw __attribute__((weak));
extern const struct cdevsw spkr_cdevsw __attribute__((weak));
extern const struct cdevsw midi_cdevsw __attribute__((weak));
extern const struct cdevsw sequencer_cdevsw __attribute__((weak));
extern const struct cdevsw vcoda_cdevsw __attribute__((weak));
extern const struct cdevsw wsdisplay_cdevsw __attribute__((weak));
extern const struct cdevsw wskbd_cdevsw __attribute__((weak));
extern const struct cdevsw wsmouse_cdevsw __attribute__((weak));
extern const struct cdevsw usb_cdevsw __attribute__((weak));
extern const struct cdevsw uhid_cdevsw __attribute__((weak));
extern const struct cdevsw ulpt_cdevsw __attribute__((weak));
extern const struct cdevsw scsibus_cdevsw __attribute__((weak));
extern const struct cdevsw ugen_cdevsw __attribute__((weak));
extern const struct cdevsw wsmux_cdevsw __attribute__((weak));
extern const struct cdevsw ucom_cdevsw __attribute__((weak));
extern const struct cdevsw urio_cdevsw __attribute__((weak));
extern const struct cdevsw uscanner_cdevsw __attribute__((weak));
extern const struct cdevsw wsfont_cdevsw __attribute__((weak));
extern const struct cdevsw pci_cdevsw __attribute__((weak));
extern const struct cdevsw clockctl_cdevsw __attribute__((weak));
extern const struct cdevsw ksyms_cdevsw __attribute__((weak));
extern const struct cdevsw crypto_cdevsw __attribute__((weak));
extern const struct cdevsw fss_cdevsw __attribute__((weak));
extern const struct cdevsw ptm_cdevsw __attribute__((weak));
extern const struct cdevsw atabus_cdevsw __attribute__((weak));
extern const struct cdevsw dk_cdevsw __attribute__((weak));
extern const struct cdevsw tap_cdevsw __attribute__((weak));
extern const struct cdevsw ucycom_cdevsw __attribute__((weak));
extern const struct cdevsw putter_cdevsw __attribute__((weak));
extern const struct cdevsw cpuctl_cdevsw __attribute__((weak));
}

namespace {
// Indexed by block major, 0 to 208. Only the switches are const: install() and
// devsw_detach_locked() write the slots. The position alone sets a driver's major, so each entry
// must agree with the block major of its row in devsw_conv0, such as 163 for fss.
const struct bdevsw* bdevsw0[209] = {
    nullptr,  // 0
    &swap_bdevsw,  // 1
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 2-9
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 10-15
    &wd_bdevsw,  // 16
    nullptr,  // 17
    &md_bdevsw,  // 18
    &vnd_bdevsw,  // 19
    nullptr,  // 20
    &ccd_bdevsw,  // 21
    nullptr, nullptr,  // 22-23
    &sd_bdevsw,  // 24
    &st_bdevsw,  // 25
    &cd_bdevsw,  // 26
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 27-34
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 35-42
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 43-50
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 51-58
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 59-66
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 67-74
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 75-82
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 83-90
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 91-98
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 99-106
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 107-114
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 115-122
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 123-130
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 131-138
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 139-146
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 147-154
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 155-162
    &fss_bdevsw,  // 163
    nullptr, nullptr, nullptr, nullptr,  // 164-167
    &dk_bdevsw,  // 168
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 169-176
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 177-184
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 185-192
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 193-200
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 201-208
};
// Indexed by character major, 0 to 209, one slot more than the block array. The two arrays are
// numbered independently: the name table gives dm block major 169 and character major 194, while
// character major 169 belongs to tap.
const struct cdevsw* cdevsw0[210] = {
    &mem_cdevsw,  // 0
    &swap_cdevsw,  // 1
    &cons_cdevsw,  // 2
    &ctty_cdevsw,  // 3
    nullptr,  // 4
    &log_cdevsw,  // 5
    &ptc_cdevsw,  // 6
    &pts_cdevsw,  // 7
    &lpt_cdevsw,  // 8
    nullptr, nullptr, nullptr,  // 9-11
    &com_cdevsw,  // 12
    nullptr, nullptr, nullptr,  // 13-15
    &wd_cdevsw,  // 16
    nullptr,  // 17
    &md_cdevsw,  // 18
    &vnd_cdevsw,  // 19
    nullptr,  // 20
    &ccd_cdevsw,  // 21
    nullptr, nullptr,  // 22-23
    &sd_cdevsw,  // 24
    &st_cdevsw,  // 25
    &cd_cdevsw,  // 26
    nullptr,  // 27
    &uk_cdevsw,  // 28
    nullptr, nullptr, nullptr,  // 29-31
    &bpf_cdevsw,  // 32
    &tun_cdevsw,  // 33
    &filedesc_cdevsw,  // 34
    nullptr,  // 35
    &audio_cdevsw,  // 36
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 37-44
    nullptr,  // 45
    &ipl_cdevsw,  // 46
    nullptr, nullptr, nullptr, nullptr, nullptr,  // 47-51
    &rnd_cdevsw,  // 52
    nullptr,  // 53
    &fcom_cdevsw,  // 54
    &spkr_cdevsw,  // 55
    &joy_cdevsw,  // 56
    &midi_cdevsw,  // 57
    &sequencer_cdevsw,  // 58
    &vcoda_cdevsw,  // 59
    &wsdisplay_cdevsw,  // 60
    &wskbd_cdevsw,  // 61
    &wsmouse_cdevsw,  // 62
    nullptr,  // 63
    &usb_cdevsw,  // 64
    &uhid_cdevsw,  // 65
    &ulpt_cdevsw,  // 66
    nullptr, nullptr, nullptr,  // 67-69
    &scsibus_cdevsw,  // 70
    nullptr,  // 71
    &ugen_cdevsw,  // 72
    &wsmux_cdevsw,  // 73
    &ucom_cdevsw,  // 74
    &urio_cdevsw,  // 75
    &uscanner_cdevsw,  // 76
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 77-84
    nullptr,  // 85
    &wsfont_cdevsw,  // 86
    nullptr,  // 87
    &pci_cdevsw,  // 88
    nullptr, nullptr, nullptr, nullptr, nullptr,  // 89-93
    &clockctl_cdevsw,  // 94
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 95-102
    nullptr, nullptr,  // 103-104
    &ksyms_cdevsw,  // 105
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 106-113
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 114-121
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 122-129
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 130-137
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 138-145
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 146-153
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 154-159
    &crypto_cdevsw,  // 160
    nullptr, nullptr,  // 161-162
    &fss_cdevsw,  // 163
    nullptr,  // 164
    &ptm_cdevsw,  // 165
    &atabus_cdevsw,  // 166
    nullptr,  // 167
    &dk_cdevsw,  // 168
    &tap_cdevsw,  // 169
    nullptr, nullptr,  // 170-171
    &ucycom_cdevsw,  // 172
    nullptr, nullptr, nullptr, nullptr, nullptr,  // 173-177
    &putter_cdevsw,  // 178
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 179-186
    nullptr,  // 187
    &cpuctl_cdevsw,  // 188
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 189-196
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 197-204
    nullptr, nullptr, nullptr, nullptr, nullptr,  // 205-209
};
}  // namespace

// The name table: every driver name this system knows, with its fixed
// majors, also of drivers this kernel does not contain.  Rows 32 and 33
// reserve majors 197 and 198 under names of their own.
struct devsw_conv devsw_conv0[] = {
    {"crypto", -1, 160, 1, 0, {0, 0}},
    {"pf", -1, 161, 1, 0, {0, 0}},
    {"fss", 163, 163, 2, 0, {4, 0}},
    {"pps", -1, 164, 0, 0, {0, 0}},
    {"ptm", -1, 165, 0, 0, {0, 0}},
    {"atabus", -1, 166, 2, 0, {4, 0}},
    {"drvctl", -1, 167, 1, 0, {0, 0}},
    {"dk", 168, 168, 0, 0, {0, 0}},
    {"tap", -1, 169, 2, 0, {4, 0}},
    {"veriexec", -1, 170, 0, 0, {0, 0}},
    {"fw", -1, 171, 0, 0, {0, 0}},
    {"ucycom", -1, 172, 0, 0, {0, 0}},
    {"gpio", -1, 173, 2, 1, {8, 0}},
    {"utoppy", -1, 174, 2, 0, {2, 0}},
    {"bthub", -1, 175, 1, 0, {0, 0}},
    {"amr", -1, 176, 2, 0, {1, 0}},
    {"lockstat", -1, 177, 1, 0, {0, 0}},
    {"putter", -1, 178, 0, 0, {0, 0}},
    {"srt", -1, 179, 0, 0, {0, 0}},
    {"drm", -1, 180, 0, 0, {0, 0}},
    {"bio", -1, 181, 1, 0, {0, 0}},
    {"altmem", 182, 182, 0, 0, {0, 0}},
    {"twa", -1, 187, 0, 0, {0, 0}},
    {"cpuctl", -1, 188, 1, 0, {0, 0}},
    {"pad", -1, 189, 2, 1, {4, 0}},
    {"zfs", 190, 190, 0, 0, {0, 0}},
    {"tprof", -1, 191, 0, 0, {0, 0}},
    {"isv", -1, 192, 0, 0, {0, 0}},
    {"video", -1, 193, 2, 0, {4, 0}},
    {"dm", 169, 194, 0, 0, {0, 0}},
    {"hdaudio", -1, 195, 2, 0, {4, 0}},
    {"uhso", -1, 196, 0, 0, {0, 0}},
    {"rsvd197", 197, 197, 0, 0, {0, 0}},
    {"rsvd198", -1, 198, 0, 0, {0, 0}},
    {"flash", 199, 199, 0, 0, {0, 0}},
    {"dtv", -1, 200, 0, 0, {0, 0}},
    {"iic", -1, 201, 0, 0, {0, 0}},
    {"filemon", -1, 202, 0, 0, {0, 0}},
    {"iscsi", -1, 203, 0, 0, {0, 0}},
    {"tpm", -1, 204, 0, 0, {0, 0}},
    {"mfi", -1, 205, 0, 0, {0, 0}},
    {"seeprom", -1, 206, 0, 0, {0, 0}},
    {"dtrace", -1, 207, 0, 0, {0, 0}},
    {"spiflash", 208, 208, 0, 0, {0, 0}},
    {"lua", -1, 209, 0, 0, {0, 0}},
    {"mem", -1, 0, 0, 0, {0, 0}},
    {"swap", 1, 1, 0, 0, {0, 0}},
    {"cons", -1, 2, 0, 0, {0, 0}},
    {"ctty", -1, 3, 0, 0, {0, 0}},
    {"physcon", -1, 4, 0, 0, {0, 0}},
    {"log", -1, 5, 0, 0, {0, 0}},
    {"ptc", -1, 6, 0, 0, {0, 0}},
    {"pts", -1, 7, 0, 0, {0, 0}},
    {"lpt", -1, 8, 0, 0, {0, 0}},
    {"qms", -1, 9, 0, 0, {0, 0}},
    {"kbd", -1, 11, 0, 0, {0, 0}},
    {"com", -1, 12, 0, 0, {0, 0}},
    {"ofcons", -1, 15, 0, 0, {0, 0}},
    {"wd", 16, 16, 0, 0, {0, 0}},
    {"fd", 17, 17, 0, 0, {0, 0}},
    {"md", 18, 18, 0, 0, {0, 0}},
    {"vnd", 19, 19, 0, 0, {0, 0}},
    {"ccd", 21, 21, 0, 0, {0, 0}},
    {"cgd", 22, 22, 0, 0, {0, 0}},
    {"sd", 24, 24, 0, 0, {0, 0}},
    {"st", 25, 25, 0, 0, {0, 0}},
    {"cd", 26, 26, 0, 0, {0, 0}},
    {"ch", -1, 27, 0, 0, {0, 0}},
    {"uk", -1, 28, 0, 0, {0, 0}},
    {"ss", -1, 29, 0, 0, {0, 0}},
    {"ses", -1, 30, 0, 0, {0, 0}},
    {"bpf", -1, 32, 0, 0, {0, 0}},
    {"tun", -1, 33, 0, 0, {0, 0}},
    {"filedesc", -1, 34, 0, 0, {0, 0}},
    {"audio", -1, 36, 0, 0, {0, 0}},
    {"vidcconsole", -1, 37, 0, 0, {0, 0}},
    {"opms", -1, 40, 0, 0, {0, 0}},
    {"ipl", -1, 46, 0, 0, {0, 0}},
    {"ofrom", -1, 49, 0, 0, {0, 0}},
    {"scr", -1, 50, 0, 0, {0, 0}},
    {"rnd", -1, 52, 0, 0, {0, 0}},
    {"prof", -1, 53, 0, 0, {0, 0}},
    {"fcom", -1, 54, 0, 0, {0, 0}},
    {"joy", -1, 56, 0, 0, {0, 0}},
    {"midi", -1, 57, 0, 0, {0, 0}},
    {"sequencer", -1, 58, 0, 0, {0, 0}},
    {"vcoda", -1, 59, 0, 0, {0, 0}},
    {"wsdisplay", -1, 60, 0, 0, {0, 0}},
    {"wskbd", -1, 61, 0, 0, {0, 0}},
    {"wsmouse", -1, 62, 0, 0, {0, 0}},
    {"usb", -1, 64, 0, 0, {0, 0}},
    {"uhid", -1, 65, 0, 0, {0, 0}},
    {"ulpt", -1, 66, 0, 0, {0, 0}},
    {"scsibus", -1, 70, 0, 0, {0, 0}},
    {"raid", 71, 71, 0, 0, {0, 0}},
    {"ugen", -1, 72, 0, 0, {0, 0}},
    {"wsmux", -1, 73, 0, 0, {0, 0}},
    {"ucom", -1, 74, 0, 0, {0, 0}},
    {"urio", -1, 75, 0, 0, {0, 0}},
    {"uscanner", -1, 76, 0, 0, {0, 0}},
    {"openfirm", -1, 77, 0, 0, {0, 0}},
    {"biconsdev", -1, 78, 0, 0, {0, 0}},
    {"isdn", -1, 79, 0, 0, {0, 0}},
    {"isdnctl", -1, 80, 0, 0, {0, 0}},
    {"isdnrchan", -1, 81, 0, 0, {0, 0}},
    {"isdntrc", -1, 82, 0, 0, {0, 0}},
    {"isdntel", -1, 83, 0, 0, {0, 0}},
    {"sacom", -1, 84, 0, 0, {0, 0}},
    {"mly", -1, 85, 0, 0, {0, 0}},
    {"wsfont", -1, 86, 0, 0, {0, 0}},
    {"agp", -1, 87, 0, 0, {0, 0}},
    {"pci", -1, 88, 0, 0, {0, 0}},
    {"iop", -1, 89, 0, 0, {0, 0}},
    {"altq", -1, 90, 0, 0, {0, 0}},
    {"mlx", -1, 91, 0, 0, {0, 0}},
    {"ld", 92, 92, 0, 0, {0, 0}},
    {"plcom", -1, 93, 0, 0, {0, 0}},
    {"clockctl", -1, 94, 0, 0, {0, 0}},
    {"irframe", -1, 95, 0, 0, {0, 0}},
    {"cir", -1, 96, 0, 0, {0, 0}},
    {"radio", -1, 97, 0, 0, {0, 0}},
    {"ctcom", -1, 98, 0, 0, {0, 0}},
    {"kttcp", -1, 99, 0, 0, {0, 0}},
    {"ixpcom", -1, 100, 0, 0, {0, 0}},
    {"sysmon", -1, 101, 0, 0, {0, 0}},
    {"dmoverio", -1, 102, 0, 0, {0, 0}},
    {"apm", -1, 103, 0, 0, {0, 0}},
    {"sscom", -1, 104, 0, 0, {0, 0}},
    {"imxcom", -1, 104, 0, 0, {0, 0}},
    {"ksyms", -1, 105, 0, 0, {0, 0}},
    {"isdnbchan", -1, 106, 0, 0, {0, 0}},
    {"epcom", -1, 107, 0, 0, {0, 0}},
    {"tslcd", -1, 108, 0, 0, {0, 0}},
    {"twe", -1, 109, 0, 0, {0, 0}},
    {"nsmb", -1, 110, 0, 0, {0, 0}},
    {"vchiq", -1, 111, 0, 0, {0, 0}},
    {"zynquart", -1, 112, 0, 0, {0, 0}},
};
// Ties the row count to the literal 137 that max_devsw_convs starts with; a row added to the table
// needs both numbers changed.
static_assert(sizeof devsw_conv0 / sizeof devsw_conv0[0] == 137);
#if __SIZEOF_POINTER__ == 4
// With 4-byte pointers a row is the name pointer, four 4-byte fields and a pair of 4-byte values:
// 4 + 16 + 8 = 28 bytes.
static_assert(sizeof(struct devsw_conv) == 28, "the 28-byte row of the static table");
#endif

extern "C" {

// The array in use: the static one until install() replaces it. Always index through this pointer,
// since after a replacement bdevsw0 no longer receives updates.
const struct bdevsw** bdevsw = bdevsw0;
const struct cdevsw** cdevsw = cdevsw0;
// The slot count of the array now in use and the bound for every index into it. It changes only
// together with the array pointer, in install().
int max_bdevsws = 209;
int max_cdevsws = 210;
// The slot count of the static array, which stays fixed when the array grows. The search for a
// free major starts here, so a major chosen at run time never falls among the static ones.
const int sys_bdevsws = 209;
const int sys_cdevsws = 210;
// Points at the static table until free_row() first has to grow it; from then on it points at an
// allocated copy. A pointer to a row is good only while device_lock is held, because growth frees
// an allocated predecessor.
struct devsw_conv* devsw_conv = devsw_conv0;
int max_devsw_convs = 137;
// Serializes changes to both switch arrays and to the name table. It is not taken again by the
// helpers in the unnamed namespaces, which run with it already held.
kmutex_t device_lock;

}  // extern "C"

namespace {

// What the block and character halves of registration share.
template <typename Sw>
struct switch_array {
    // These two are references to the global pointer and its limit, so when install() grows the
    // array through them the lookups see the new one at once.
    const Sw**& array;
    int& max;
    const int sys;
    // Selects which major of a name row belongs to this half, letting major_reserved() serve both
    // block and character numbers.
    int devsw_conv::*const conv_major;
    const char* const exhausted;
};

// Built afresh for each call; it holds only references and constants, so there is no state to keep
// in step with the globals.
switch_array<struct bdevsw> blk() {
    return {bdevsw, max_bdevsws, sys_bdevsws, &devsw_conv::d_bmajor,
            "bdevsw_attach: block majors exhausted"};
}
switch_array<struct cdevsw> chr() {
    return {cdevsw, max_cdevsws, sys_cdevsws, &devsw_conv::d_cmajor,
            "cdevsw_attach: character majors exhausted"};
}

// Tells whether a named row owns this major, even when its slot is empty. The static rows all lie
// below the start of the search, so what this protects are majors given out at run time: if a
// driver got character major 210 and was detached, its row still holds 210 and the next new driver
// is moved on to 211.
template <typename Sw>
bool major_reserved(const switch_array<Sw>& a, int major) {
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].d_name != nullptr && devsw_conv[i].*a.conv_major == major) return true;
    return false;
}

// Stores sw at *major (choosing one when negative), growing the array to
// DEVSW_MAX_SLOTS once when the major lies beyond it.  device_lock held.
template <typename Sw>
int install(const switch_array<Sw>& a, const Sw* sw, int* major) {
    // The chosen number is written back through major, which is how the caller learns it. While
    // the static block array is in use, the search starts at 209, equal to the limit, so it ends
    // at once with 209 and the growth below makes room for it. Later calls look for the first slot
    // that is both empty and unreserved.
    if (*major < 0) {
        int m = a.sys;
        while (m < a.max && (a.array[m] != nullptr || major_reserved(a, m))) m++;
        *major = m;
    }
    // Catches a requested major that is too large as well as a search that ran off the end of a
    // grown array. It must come before the growth step, which could not make such an index valid.
    if (*major >= DEVSW_MAX_SLOTS) {
        kern::printf("%s", a.exhausted);
        return ENOMEM;
    }
    if (*major >= a.max) {
        // Zeroed memory makes all slots beyond the copied ones empty. The allocation is asked not
        // to block since device_lock is held, so a shortage shows up as ENOMEM with the old array
        // untouched.
        auto* grown = static_cast<const Sw**>(kmem_zalloc(DEVSW_MAX_SLOTS * sizeof(Sw*), KM_NONBLOCK));
        if (grown == nullptr) return ENOMEM;
        for (int i = 0; i < a.max; i++) grown[i] = a.array[i];
        // The static array is not freed; a grown one is never replaced.
        a.array = grown;
        // Raised after the pointer is switched, so the limit is not set beyond the array it
        // describes. From here on the growth branch cannot be taken again, because larger majors
        // were rejected above.
        a.max = DEVSW_MAX_SLOTS;
    }
    // A filled slot is refused even when it already holds this same switch, so attaching a driver
    // twice without a detach in between fails. The index is in range by now, whichever way the
    // major was obtained.
    if (a.array[*major] != nullptr) return EEXIST;
    a.array[*major] = sw;
    return 0;
}

// Clears the first slot holding each given switch; a switch that is not installed is silently
// passed over. The null tests matter: without them nullptr would match the first empty slot and
// end the search there. The name rows are left alone so that the majors stay reserved. device_lock
// held.
void devsw_detach_locked(const struct bdevsw* bdev, const struct cdevsw* cdev) {
    if (bdev != nullptr) {
        for (int i = 0; i < max_bdevsws; i++)
            if (bdevsw[i] == bdev) {
                bdevsw[i] = nullptr;
                break;
            }
    }
    if (cdev != nullptr) {
        for (int i = 0; i < max_cdevsws; i++)
            if (cdevsw[i] == cdev) {
                cdevsw[i] = nullptr;
                break;
            }
    }
}

// A free row of the name table, growing it by one row when it has none.
struct devsw_conv* free_row() {
    // A row without a name is free. Besides fresh rows this finds one left over when attach_new()
    // grew the table but could not allocate the name, so that growth is not repeated.
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].d_name == nullptr) return &devsw_conv[i];
    const int n = max_devsw_convs + 1;
    auto* grown = static_cast<struct devsw_conv*>(kmem_zalloc(n * sizeof(struct devsw_conv), KM_NONBLOCK));
    if (grown == nullptr) return nullptr;
    // Copies the rows with their name pointers, not the strings. The strings live on unchanged,
    // which is why a name returned earlier by a lookup outlasts the table it came from.
    for (int i = 0; i < max_devsw_convs; i++) grown[i] = devsw_conv[i];
    // Zeroed memory would read as major 0, which is a real major (mem has character major 0); -1
    // stands for none.
    grown[n - 1].d_bmajor = -1;
    grown[n - 1].d_cmajor = -1;
    // The static table was never allocated and must not be freed. The size is computed from the
    // old count, so this has to precede the update of max_devsw_convs.
    if (devsw_conv != devsw_conv0) kmem_free(devsw_conv, max_devsw_convs * sizeof(struct devsw_conv));
    devsw_conv = grown;
    max_devsw_convs = n;
    return &grown[n - 1];
}

// Attaches a driver whose name already has a row, static or left from an earlier attach. The row
// decides the majors: for wd, passing -1 and -1 returns 16 and 16, while asking for block major 17
// gives EINVAL. device_lock held.
int attach_known(struct devsw_conv* row, const struct bdevsw* bdev, int* bmajor, const struct cdevsw* cdev,
                 int* cmajor) {
    if (*bmajor < 0) *bmajor = row->d_bmajor;
    if (*cmajor < 0) *cmajor = row->d_cmajor;
    // A row without a block major has -1 here, so a caller naming a block major for such a driver
    // is refused, while one passing a negative number goes on with the character half alone.
    if (*bmajor != row->d_bmajor || *cmajor != row->d_cmajor) return EINVAL;
    // A row with a block major needs a block switch to go with it, and the character major is
    // mandatory.
    if ((*bmajor >= 0 && bdev == nullptr) || *cmajor < 0) return EINVAL;
    // install() reports a taken slot as EEXIST; a failing character half
    // takes the block half out again.
    const bool with_blk = *bmajor >= 0;
    if (with_blk) {
        if (int error = install(blk(), bdev, bmajor); error != 0) return error;
    }
    if (int error = install(chr(), cdev, cmajor); error != 0) {
        // The block switch is handed over only if this call installed it; when the row has no
        // block major, bdev was never stored and nothing may be removed for it.
        devsw_detach_locked(with_blk ? bdev : nullptr, nullptr);
        return error;
    }
    return 0;
}

// Attaches a driver whose name has no row yet: fills the slots first, then records the name with
// the majors obtained. Each failure undoes the slots filled so far, so either everything is
// registered or nothing is. device_lock held.
int attach_new(const char* devname, const struct bdevsw* bdev, int* bmajor, const struct cdevsw* cdev,
               int* cmajor) {
    // Without a block switch bmajor is neither read nor written here.
    if (bdev != nullptr) {
        if (int error = install(blk(), bdev, bmajor); error != 0) return error;
    }
    // cdev cannot be null, since devsw_attach() has checked it.
    if (int error = install(chr(), cdev, cmajor); error != 0) {
        devsw_detach_locked(bdev, nullptr);
        return error;
    }
    struct devsw_conv* row = free_row();
    const size_t len = strlen(devname) + 1;
    // One test below covers both shortages, since no name is allocated when there is no row. A row
    // gained before the name allocation failed stays nameless and thus free.
    char* name = row != nullptr ? static_cast<char*>(kmem_alloc(len, KM_NONBLOCK)) : nullptr;
    if (name == nullptr) {
        devsw_detach_locked(bdev, cdev);
        return ENOMEM;
    }
    // The table keeps its own copy, so the caller's string need not outlive the call. The length
    // includes the terminating NUL.
    memcpy(name, devname, len);
    // A non-null name is what makes the row count in every scan of the table. The majors follow
    // under the same lock, so no other holder of the lock sees them half set.
    row->d_name = name;
    row->d_bmajor = bdev != nullptr ? *bmajor : -1;
    row->d_cmajor = *cmajor;
    return 0;
}

// The first row whose name is a prefix of name followed by the end or a
// digit (wd0 and wd match "wd", wdx does not).  device_lock held.
const struct devsw_conv* match_name(const char* name) {
    // Only the character right after the prefix is checked, so wd0a matches wd too. For isdnctl0
    // the earlier row isdn also is a prefix, but the next character is c, so the scan goes on to
    // isdnctl, which is followed by 0.
    for (int i = 0; i < max_devsw_convs; i++) {
        const char* d = devsw_conv[i].d_name;
        if (d == nullptr) continue;
        const size_t n = strlen(d);
        // Also rejects names shorter than the row's, so reading name[n] below stays within the
        // string or on its NUL.
        if (strncmp(name, d, n) != 0) continue;
        const char next = name[n];
        if (next == '\0' || (next >= '0' && next <= '9')) return &devsw_conv[i];
    }
    return nullptr;
}

const char* copy_name(const struct devsw_conv* row, char* buf, size_t len) {
    // The caller gets the driver name without the unit number, cut to len - 1 characters if need
    // be. A null or zero-length buffer just means the name is not wanted.
    if (buf != nullptr && len > 0) strlcpy(buf, row->d_name, len);
    return row->d_name;
}

// The range test comes first, so a row's -1 can be passed in directly and counts as not installed.
bool bdev_installed(int m) { return m >= 0 && m < max_bdevsws && bdevsw[m] != nullptr; }
bool cdev_installed(int m) { return m >= 0 && m < max_cdevsws && cdevsw[m] != nullptr; }

}  // namespace

extern "C" {

// Has to run before any attach, detach, open or name conversion, as all of these take device_lock.
void devsw_init(void) { mutex_init(&device_lock, MUTEX_DEFAULT, SPL_NONE); }

// Registers a driver's switches under its name. The majors go both ways: a negative value asks for
// one to be chosen, and the value used is stored back. The character switch is required, the block
// switch optional. Returns 0, EINVAL for arguments that do not fit, EEXIST for a taken slot, or
// ENOMEM.
int devsw_attach(const char* devname, const struct bdevsw* bdev, int* bmajor, const struct cdevsw* cdev,
                 int* cmajor) {
    if (devname == nullptr || cdev == nullptr) return EINVAL;
    mutex_guard guard(&device_lock);
    for (int i = 0; i < max_devsw_convs; i++) {
        // The whole name must be equal here, unlike in match_name(): an attach names a driver, not
        // a unit such as wd0.
        if (devsw_conv[i].d_name != nullptr && strcmp(devsw_conv[i].d_name, devname) == 0)
            return attach_known(&devsw_conv[i], bdev, bmajor, cdev, cmajor);
    }
    return attach_new(devname, bdev, bmajor, cdev, cmajor);
}

// Empties the slots but keeps the name row, so a later devsw_attach() under the same name goes
// through attach_known() and receives the same majors. Detaching a switch that is not installed
// also returns 0.
int devsw_detach(const struct bdevsw* bdev, const struct cdevsw* cdev) {
    mutex_guard guard(&device_lock);
    devsw_detach_locked(bdev, cdev);
    return 0;
}

// NODEV needs no test of its own: its major, 0xfff, lies beyond every
// array (DEVSW_MAX_SLOTS at most).
static_assert(0xfff >= DEVSW_MAX_SLOTS);

// Takes no lock itself, so callers may hold device_lock, as the open wrappers do. The comparison
// is unsigned, so one test bounds the index. An empty slot and a major beyond the array both give
// nullptr.
const struct bdevsw* bdevsw_lookup(dev_t dev) {
    const uint32_t m = devsw_major(dev);
    return m < static_cast<uint32_t>(max_bdevsws) ? bdevsw[m] : nullptr;
}

const struct cdevsw* cdevsw_lookup(dev_t dev) {
    const uint32_t m = devsw_major(dev);
    return m < static_cast<uint32_t>(max_cdevsws) ? cdevsw[m] : nullptr;
}

// The reverse of a lookup: the lowest major holding this switch, or -1. The switch must not be
// null, since nullptr would match the first empty slot.
int bdevsw_lookup_major(const struct bdevsw* bdev) {
    for (int i = 0; i < max_bdevsws; i++)
        if (bdevsw[i] == bdev) return i;
    return -1;
}

int cdevsw_lookup_major(const struct cdevsw* cdev) {
    for (int i = 0; i < max_cdevsws; i++)
        if (cdevsw[i] == cdev) return i;
    return -1;
}

// Turns a device name into its block major: wd0 gives 16 and the driver name wd in buf, provided
// wd is installed. Unknown names, drivers without a block half and drivers not present all give -1
// and leave buf untouched.
int devsw_name2blk(const char* name, char* buf, size_t len) {
    if (name == nullptr) return -1;
    mutex_guard guard(&device_lock);
    const struct devsw_conv* row = match_name(name);
    if (row == nullptr || !bdev_installed(row->d_bmajor)) return -1;
    copy_name(row, buf, len);
    return row->d_bmajor;
}

// The character counterpart, so it also answers for drivers that have no block half: tap0 gives
// 169 when tap is installed, where devsw_name2blk() gives -1.
int devsw_name2chr(const char* name, char* buf, size_t len) {
    if (name == nullptr) return -1;
    mutex_guard guard(&device_lock);
    const struct devsw_conv* row = match_name(name);
    if (row == nullptr || !cdev_installed(row->d_cmajor)) return -1;
    copy_name(row, buf, len);
    return row->d_cmajor;
}

// Names a block driver only when both of its halves are installed. The string belongs to the name
// table; strings there are never freed, so it may be used after the lock is released.
const char* devsw_blk2name(int bmajor) {
    mutex_guard guard(&device_lock);
    if (!bdev_installed(bmajor)) return nullptr;
    for (int i = 0; i < max_devsw_convs; i++) {
        const struct devsw_conv& row = devsw_conv[i];
        if (row.d_name == nullptr || row.d_bmajor != bmajor) continue;
        // The first row with this block major settles the answer; when its character half is
        // absent no later row is tried.
        return cdev_installed(row.d_cmajor) ? row.d_name : nullptr;
    }
    return nullptr;
}

// Looks at the name table alone, so it also names drivers that are not installed: 190 gives zfs
// even while slot 190 is empty, where devsw_blk2name() gives nullptr.
const char* bdevsw_getname(int bmajor) {
    // Rows without a block major hold -1, so a negative argument would otherwise match the first
    // of those, crypto.
    if (bmajor < 0) return nullptr;
    mutex_guard guard(&device_lock);
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].d_name != nullptr && devsw_conv[i].d_bmajor == bmajor) return devsw_conv[i].d_name;
    return nullptr;
}

// Where two rows share a major the earlier one wins: 104 gives sscom, although imxcom has 104 as
// well. As with bdevsw_getname(), the driver need not be installed.
const char* cdevsw_getname(int cmajor) {
    if (cmajor < 0) return nullptr;
    mutex_guard guard(&device_lock);
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].d_name != nullptr && devsw_conv[i].d_cmajor == cmajor) return devsw_conv[i].d_name;
    return nullptr;
}

// Finds the block device belonging to a character device by way of the name row they share. The
// majors may differ: with dm attached, character major 194 leads to block major 169. Both halves
// must be installed, otherwise the result is NODEV.
dev_t devsw_chr2blk(dev_t cdev) {
    mutex_guard guard(&device_lock);
    const int c = static_cast<int>(devsw_major(cdev));
    if (cdev == NODEV || !cdev_installed(c)) return NODEV;
    for (int i = 0; i < max_devsw_convs; i++) {
        const struct devsw_conv& row = devsw_conv[i];
        if (row.d_name == nullptr || row.d_cmajor != c) continue;
        // A row with block major -1 fails the installed test, so a character-only driver such as
        // tap ends in NODEV. The old device number is handed to devsw_makedev() together with the
        // new major.
        return bdev_installed(row.d_bmajor) ? devsw_makedev(cdev, row.d_bmajor) : NODEV;
    }
    return NODEV;
}

// The opposite direction of devsw_chr2blk(), with the same conditions: for dm, block major 169
// leads back to character major 194, not to tap, whose character major happens to be 169.
dev_t devsw_blk2chr(dev_t bdev) {
    mutex_guard guard(&device_lock);
    const int b = static_cast<int>(devsw_major(bdev));
    if (bdev == NODEV || !bdev_installed(b)) return NODEV;
    for (int i = 0; i < max_devsw_convs; i++) {
        const struct devsw_conv& row = devsw_conv[i];
        if (row.d_name == nullptr || row.d_bmajor != b) continue;
        return cdev_installed(row.d_cmajor) ? devsw_makedev(bdev, row.d_cmajor) : NODEV;
    }
    return NODEV;
}

// ---------------------------------------------------------------------------
// Wrappers.  The open routines look the switch up under device_lock, so a
// concurrent devsw_detach is either before or after; the lock is dropped
// before the driver runs.

int bdev_open(dev_t dev, int flags, int devtype, struct lwp* l) {
    mutex_enter(&device_lock);
    const struct bdevsw* d = bdevsw_lookup(dev);
    mutex_exit(&device_lock);
    // d was fetched under the lock and is a local copy of the slot, so the driver's open can
    // itself use routines that take device_lock.
    return d != nullptr ? d->d_open(dev, flags, devtype, l) : ENXIO;
}

int bdev_close(dev_t dev, int flags, int devtype, struct lwp* l) {
    // Looked up without device_lock, as in all the wrappers below except cdev_open().
    const struct bdevsw* d = bdevsw_lookup(dev);
    return d != nullptr ? d->d_close(dev, flags, devtype, l) : ENXIO;
}

// There is no return value, so a missing driver is reported in the buffer itself: the error is
// ENXIO and the residual equals the whole count, meaning nothing was transferred.
void bdev_strategy(struct buf* bp) {
    const struct bdevsw* d = bdevsw_lookup(bp->b_dev);
    if (d == nullptr) {
        bp->b_error = ENXIO;
        bp->b_resid = bp->b_bcount;
        // The buffer is completed here because no driver will do it. The hook is a pointer that
        // may be unset, hence the test; the error fields must be filled in before it runs.
        if (biodone_vfs != nullptr) biodone_vfs(bp);
        return;
    }
    d->d_strategy(bp);
}

int bdev_ioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    const struct bdevsw* d = bdevsw_lookup(dev);
    return d != nullptr ? d->d_ioctl(dev, cmd, data, flag, l) : ENXIO;
}

int bdev_dump(dev_t dev, int64_t blkno, void* va, size_t size) {
    const struct bdevsw* d = bdevsw_lookup(dev);
    return d != nullptr ? d->d_dump(dev, blkno, va, size) : ENXIO;
}

int bdev_type(dev_t dev) {
    const struct bdevsw* d = bdevsw_lookup(dev);
    // The flag word may carry other bits, so only the type bits are returned. An absent driver
    // reads as DEVSW_OTHER, not as an error.
    return d != nullptr ? (d->d_flag & DEVSW_TYPEMASK) : DEVSW_OTHER;
}

int bdev_size(dev_t dev) {
    const struct bdevsw* d = bdevsw_lookup(dev);
    // d_psize is optional for a block driver, and a missing one gives the same -1 as a missing
    // driver. The other block entry points are called untested, so every block switch has to fill
    // them in.
    return d != nullptr && d->d_psize != nullptr ? d->d_psize(dev) : -1;
}

int bdev_discard(dev_t dev, int64_t pos, int64_t len) {
    const struct bdevsw* d = bdevsw_lookup(dev);
    return d != nullptr ? d->d_discard(dev, pos, len) : ENXIO;
}

int cdev_open(dev_t dev, int flags, int devtype, struct lwp* l) {
    mutex_enter(&device_lock);
    const struct cdevsw* d = cdevsw_lookup(dev);
    mutex_exit(&device_lock);
    return d != nullptr ? d->d_open(dev, flags, devtype, l) : ENXIO;
}

int cdev_close(dev_t dev, int flags, int devtype, struct lwp* l) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    return d != nullptr ? d->d_close(dev, flags, devtype, l) : ENXIO;
}

int cdev_read(dev_t dev, struct uio* uio, int flag) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    // For character switches only d_stop and d_tty may be left null; this and the remaining entry
    // points are called without a test.
    return d != nullptr ? d->d_read(dev, uio, flag) : ENXIO;
}

int cdev_write(dev_t dev, struct uio* uio, int flag) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    return d != nullptr ? d->d_write(dev, uio, flag) : ENXIO;
}

int cdev_ioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    return d != nullptr ? d->d_ioctl(dev, cmd, data, flag, l) : ENXIO;
}

void cdev_stop(struct tty* tp, int rw) {
    // Only the tty is given, so its device number is fetched first to find the driver. With no
    // driver or no d_stop the call does nothing.
    const struct cdevsw* d = cdevsw_lookup(cn_tty_dev(tp));
    if (d != nullptr && d->d_stop != nullptr) d->d_stop(tp, rw);
}

struct tty* cdev_tty(dev_t dev) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    // A null result covers both an absent driver and a driver that has no ttys to offer.
    return d != nullptr && d->d_tty != nullptr ? d->d_tty(dev) : nullptr;
}

int cdev_poll(dev_t dev, int events, struct lwp* l) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    // The result is a set of poll events, not an errno, so an absent driver is reported as
    // POLLERR; ENXIO would be misread as event bits.
    return d != nullptr ? d->d_poll(dev, events, l) : POLLERR;
}

intptr_t cdev_mmap(dev_t dev, int64_t off, int prot) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    // Here the result is a value from the driver, with -1 for failure; a positive errno could be
    // taken for a valid one.
    return d != nullptr ? d->d_mmap(dev, off, prot) : -1;
}

int cdev_kqfilter(dev_t dev, struct knote* kn) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    return d != nullptr ? d->d_kqfilter(dev, kn) : ENXIO;
}

int cdev_discard(dev_t dev, int64_t pos, int64_t len) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    return d != nullptr ? d->d_discard(dev, pos, len) : ENXIO;
}

int cdev_type(dev_t dev) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    return d != nullptr ? (d->d_flag & DEVSW_TYPEMASK) : DEVSW_OTHER;
}

// ---------------------------------------------------------------------------
// kern.drivers: one 32-byte record per named row of the name table
// (character major, block major, name truncated to 24 bytes with its NUL).

namespace {

// Two 4-byte majors plus 24 bytes of name: 4 + 4 + 24 = 32. Readers step through the output by
// this size, so changing it changes the interface.
constexpr size_t DRIVERS_RECSIZE = 32;

// Stores the low byte first whatever the byte order of the machine: 163 becomes a3 00 00 00. The
// value is shifted as unsigned, so the -1 of a driver without a block major becomes ff ff ff ff.
void put32(uint8_t* p, int32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

}  // namespace

// Produces the list straight from the name table, so drivers known by name but not installed
// appear too. The new-value arguments are ignored: the node is only read. Entered with the sysctl
// lock held and left the same way.
int sysctl_kern_drivers(SYSCTLFN_ARGS) {
    (void)name;
    (void)namelen;
    (void)newp;
    (void)newlen;
    (void)oname;
    (void)rnode;
    if (oldlenp == nullptr) return EINVAL;
    // A null buffer asks for the size. Nameless rows are counted too, so the answer may be larger
    // than what a read returns; with the initial 137 rows it is 137 * 32 = 4384 bytes.
    if (oldp == nullptr) {
        *oldlenp = static_cast<size_t>(max_devsw_convs) * DRIVERS_RECSIZE;
        return 0;
    }
    // The sysctl lock is given up for the whole walk, before device_lock is taken, so the two are
    // not held together here.
    sysctl_unlock();
    const size_t room = *oldlenp;
    size_t done = 0;
    int error = 0;
    mutex_enter(&device_lock);
    for (int i = 0; i < max_devsw_convs; i++) {
        if (devsw_conv[i].d_name == nullptr) continue;
        // done never exceeds room, so the subtraction cannot wrap. With room for 100 bytes, three
        // records (96 bytes) are copied; a fourth named row finds 4 bytes left and ends the walk
        // with ENOMEM, and the length returned is 96.
        if (room - done < DRIVERS_RECSIZE) {
            error = ENOMEM;
            break;
        }
        // Cleared for each row, so the bytes after a short name are zeros and no old stack
        // contents reach the reader.
        uint8_t rec[DRIVERS_RECSIZE] = {};
        put32(rec, devsw_conv[i].d_cmajor);
        put32(rec + 4, devsw_conv[i].d_bmajor);
        // Leaves room for 23 characters and the NUL; longer names are cut.
        strlcpy(reinterpret_cast<char*>(rec + 8), devsw_conv[i].d_name, DRIVERS_RECSIZE - 8);
        // The lock is dropped for the copy, which may fault on a user address; rec is a private
        // copy, so the row is no longer needed. The table may be replaced meanwhile, but rows keep
        // their index and new ones go at the end, so continuing with the next i misses none. This
        // is also why devsw_conv is read afresh for each row.
        mutex_exit(&device_lock);
        void* to = static_cast<uint8_t*>(oldp) + done;
        // Without an lwp the request comes from inside the kernel and the destination is a kernel
        // address.
        error = l != nullptr ? sysctl_copyout(l, rec, to, sizeof rec) : kcopy(rec, to, sizeof rec);
        mutex_enter(&device_lock);
        if (error != 0) break;
        // Advanced only after a successful copy, so the length reported on an error covers
        // complete records only.
        done += DRIVERS_RECSIZE;
    }
    mutex_exit(&device_lock);
    // Taken again only after device_lock is released, restoring the state the caller expects on
    // every path out of the walk.
    sysctl_relock();
    *oldlenp = done;
    return error;
}

}  // extern "C"

// Creates the node. It has no data pointer and a size of 0, since the handler builds the whole
// answer itself. The result of the creation is ignored, so a failure merely leaves the node
// absent.
SYSCTL_SETUP(sysctl_kern_drivers_setup, "kern.drivers") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "drivers",
                         "List of all drivers with block and character device numbers", sysctl_kern_drivers, 0,
                         nullptr, 0, 1, 75, SYSCTL_PATH_END);
}
