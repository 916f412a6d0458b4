// The vnode disk from a user program, with the records as user space lays
// them out: a file of the root configured on unit 0 through /rvnd0d, the
// query with unit -1, the label, raw reads and writes through the node
// (physio) against the file's own bytes, the short forms of configure and
// unconfigure, and the refusals of a descriptor open for reading only.

#include "fs_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long com, ...);

struct vnd_geom {
    uint32_t vg_secsize, vg_nsectors, vg_ntracks, vg_ncylinders;
};
struct vnd_config {
    const char* vc_file;
    int vc_flags;
    struct vnd_geom vc_geom;
    uint32_t vc_osize;
    uint32_t vc_pad;
    uint64_t vc_size;
};
_Static_assert(sizeof(struct vnd_config) == 40, "configuration record");
_Static_assert(__builtin_offsetof(struct vnd_config, vc_size) == 32, "configuration record");
struct vnd_query {
    int vq_unit;
    uint32_t vq_pad;
    uint64_t vq_dev;
    uint64_t vq_ino;
};
_Static_assert(sizeof(struct vnd_query) == 24, "query record");

#define VNDIOCSET 0xc0284600UL
#define VNDIOCCLR 0x80284601UL
#define VNDIOCSET_SHORT 0xc01c4600UL
#define VNDIOCCLR_SHORT 0x801c4601UL
#define VNDIOCGET 0xc0184603UL
#define DIOCGDINFO 0x41986465UL
#define VNDIOF_HASGEOM 0x1
#define FILE_BYTES (128 * 1024)

static unsigned char file[FILE_BYTES];
static unsigned char buf[8192];
static unsigned char label[408];

static int same(const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static uint32_t word(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

int main(void) {
    for (unsigned i = 0; i < FILE_BYTES; i++) file[i] = (unsigned char)(i * 13 + (i >> 9));
    int f = open("/vnd.file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(f >= 0);
    CHECK(write(f, file, FILE_BYTES) == FILE_BYTES);
    struct user_stat st;
    CHECK(__fstat50(f, &st) == 0);

    int ro = open("/rvnd0d", O_RDONLY);
    CHECK(ro >= 0);
    struct vnd_config vc = {"/vnd.file", 0, {0, 0, 0, 0}, 0, 0, 0};
    errno = 0;
    CHECK(ioctl(ro, VNDIOCSET, &vc) == -1 && errno == EBADF);

    int fd = open("/rvnd0d", O_RDWR);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, VNDIOCSET, &vc) == 0);
    CHECK(vc.vc_size == FILE_BYTES && vc.vc_osize == FILE_BYTES);
    errno = 0;
    CHECK(ioctl(fd, VNDIOCSET, &vc) == -1 && errno == EBUSY);

    struct vnd_query q = {-1, 0, 0, 0};
    CHECK(ioctl(ro, VNDIOCGET, &q) == 0);
    CHECK(q.vq_unit == 0);
    CHECK(q.vq_ino == st.st_ino && q.vq_dev == st.st_dev);

    // A new open reads the label: the default one, 256 sectors.
    int fd2 = open("/rvnd0d", O_RDWR);
    CHECK(fd2 >= 0);
    CHECK(ioctl(fd2, DIOCGDINFO, label) == 0);
    CHECK(word(label) == 0x82564557u);
    CHECK(word(label + 60) == FILE_BYTES / 512);  // d_sectors_per_unit

    CHECK(pread(fd, buf, sizeof buf, 0, 16384) == (int)sizeof buf);
    CHECK(same(buf, file + 16384, sizeof buf));
    for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (unsigned char)(0xa5 ^ i);
    CHECK(pwrite(fd, buf, sizeof buf, 0, 65536) == (int)sizeof buf);
    errno = 0;
    CHECK(pread(fd, buf, 100, 0, 0) == -1 && errno == EINVAL);  // not whole sectors
    CHECK(close(fd2) == 0);

    errno = 0;
    CHECK(ioctl(ro, VNDIOCCLR, &vc) == -1 && errno == EBADF);
    CHECK(ioctl(fd, VNDIOCCLR_SHORT, &vc) == 0);
    CHECK(pread(f, file, sizeof buf, 0, 65536) == (int)sizeof buf);
    for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (unsigned char)(0xa5 ^ i);
    CHECK(same(file, buf, sizeof buf));

    // The short form with a geometry of its own; only vc_osize comes back.
    struct vnd_config sc = {"/vnd.file", VNDIOF_HASGEOM, {512, 4, 4, 16}, 0, 0, 0x1122334455667788ull};
    CHECK(ioctl(fd, VNDIOCSET_SHORT, &sc) == 0);
    CHECK(sc.vc_osize == FILE_BYTES && sc.vc_size == 0x1122334455667788ull);
    CHECK(ioctl(fd, VNDIOCCLR, &sc) == 0);
    CHECK(close(fd) == 0);
    CHECK(close(ro) == 0);
    CHECK(close(f) == 0);
    CHECK(unlink("/vnd.file") == 0);
    exit(failures);
}
