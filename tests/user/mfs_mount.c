// The init of the memory file system's board run.  It loads the fast file
// system image /etc/mfs.img into its own memory and forks the server,
// which mounts it on /mnt as "mfs" and stays in the mount call, serving
// the pseudo device, while the first process and one more run the seeded
// model stress there.  A signal to the server while a file on the volume
// is open is dropped (the volume stays, the server's handler never runs);
// with nothing open the next one unmounts the volume and the mount call
// comes back.  The server mounts the region again (the next pseudo
// device), and this time the first process unmounts it: the last close
// happens outside the server, which still copies what is queued.  The
// server then writes its region to the scratch disk /dev/wd1c for the
// host, which checks it against the tree listed here ("tree: PATH TYPE
// SIZE SHA256", paths inside the volume), and the board halts.

#include "fs_stress.h"

// The mount argument record of "mfs" (120 bytes).
struct mfs_args {
    const char* fspec;
    uint8_t mfs_export[108];
    void* base;
    int32_t size;
};
_Static_assert(sizeof(struct mfs_args) == 120, "mfs mount arguments");
_Static_assert(__builtin_offsetof(struct mfs_args, base) == 112, "mfs mount arguments");

#define WNOHANG 0x1
#define MNT_GETARGS 0x00400000
int __nanosleep50(const struct timespec* t, struct timespec* rest);

static uint8_t* image;
static int32_t image_size;
static volatile int handled;

static void on_signal(int sig) {
    (void)sig;
    handled++;
}

static void pause_ms(int ms) {
    const struct timespec t = {0, ms * 1000000, 0};
    __nanosleep50(&t, NULL);
}

static int load_image(const char* path) {
    const int fd = open(path, O_RDONLY);
    struct user_stat st;
    if (fd < 0 || __fstat50(fd, &st) != 0) return -1;
    image_size = (int32_t)st.st_size;
    image = mmap(NULL, (size_t)image_size, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    if (image == (uint8_t*)-1) return -1;
    int32_t done = 0;
    while (done < image_size) {
        const int n = read(fd, image + done, (size_t)(image_size - done));
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    return done == image_size ? 0 : -1;
}

static int write_region(const char* dev) {
    const int fd = open(dev, O_WRONLY);
    if (fd < 0) return -1;
    int32_t done = 0;
    while (done < image_size) {
        const int32_t chunk = image_size - done > 65536 ? 65536 : image_size - done;
        const int n = write(fd, image + done, (size_t)chunk);
        if (n != chunk) break;
        done += n;
    }
    close(fd);
    return done == image_size ? 0 : -1;
}

static int mount_region(void) {
    struct mfs_args args;
    memset(&args, 0, sizeof args);
    args.fspec = "mfs:board";
    args.base = image;
    args.size = image_size;
    return __mount50("mfs", "/mnt", 0, &args, sizeof args);
}

// The server: each mount call returns only when its volume is unmounted.
static void serve(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    EXPECT(sigaction(SIGUSR1, &sa, NULL) == 0);
    int r = mount_region();
    printf("mfs_mount: server's mount call returned %d (error %d), handler ran %d times\n", r,
           r != 0 ? errno : 0, handled);
    EXPECT(r == 0);
    r = mount_region();
    printf("mfs_mount: server's second mount call returned %d (error %d)\n", r, r != 0 ? errno : 0);
    EXPECT(r == 0);
    const int w = write_region("/dev/wd1c");
    printf("mfs_mount: region of %d bytes written to /dev/wd1c: %d\n", (int)image_size, w);
    EXPECT(w == 0);
    exit(fs_fails != 0);
}

static int still_serving(int pid) {
    int status = 0;
    return __wait450(pid, &status, WNOHANG, NULL) == 0;
}

static struct user_statvfs sv;

static int mounted_mfs(void) {
    return statvfs1("/mnt", &sv, ST_WAIT) == 0 && fs_scmp(sv.f_fstypename, "mfs") == 0;
}

static void wait_for_mount(int server) {
    int tries = 0;
    while (!mounted_mfs() && still_serving(server) && tries++ < 500) pause_ms(10);
    EXPECT(mounted_mfs());
    if (!mounted_mfs()) return;
    const uint32_t dev = sv.f_fsidx[0];
    printf("mfs_mount: /mnt is mfs on device %u/%u, served by another process\n", (unsigned)((dev >> 8) & 0xfff),
           (unsigned)((dev & 0xff) | ((dev >> 12) & 0xfff00)));
}

// The arguments a mounted volume gives back: no name, the region.
static void check_args(void) {
    struct mfs_args got;
    memset(&got, 0x5a, sizeof got);
    const int r = __mount50("mfs", "/mnt", MNT_GETARGS, &got, sizeof got);
    int zero = 1;
    for (size_t i = 0; i < sizeof got.mfs_export; i++) zero &= got.mfs_export[i] == 0;
    printf("mfs_mount: arguments: %d bytes, name %s, %s region\n", r, got.fspec == NULL ? "none" : "given",
           got.base == image && got.size == image_size && zero ? "the server's" : "ANOTHER");
    EXPECT(r == (int)sizeof got && got.fspec == NULL && got.base == image && got.size == image_size && zero);
}

// The second mount, unmounted from here: files made and removed, so that
// the unmount's writes queue for the server.
static void unmount_from_here(int server) {
    wait_for_mount(server);
    const int fd = open("/mnt/passing", O_RDWR | O_CREAT, 0644);
    EXPECT(fd >= 0);
    static uint8_t block[32768];
    memset(block, 0x6d, sizeof block);
    EXPECT(write(fd, block, sizeof block) == (int)sizeof block);
    EXPECT(close(fd) == 0);
    EXPECT(unlink("/mnt/passing") == 0);
    const int r = unmount("/mnt", 0);
    printf("mfs_mount: unmount by another process: %d (error %d)\n", r, r != 0 ? errno : 0);
    EXPECT(r == 0);
}

// Two processes other than the server, each in its own part of the tree.
static void stress_both(uint32_t seed, int calls) {
    char root[32];
    snprintf(root, sizeof root, "/mnt/stress.%u", (unsigned)seed);
    EXPECT(mkdir(root, 0755) == 0);
    const int pid = fork();
    if (pid == 0) {
        fs_fails = 0;
        fs_rng_state = seed * 2 + 1;
        fs_stress(root, 1, calls);
        exit(fs_fails != 0);
    }
    fs_rng_state = seed * 2;
    fs_stress(root, 0, calls);
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    EXPECT(status == 0);
}

// A signal while a file is open: the unmount it tries fails, the signal
// is dropped and the volume keeps working.
static void signal_while_open(int server) {
    const int fd = open("/mnt/held", O_RDWR | O_CREAT, 0644);
    EXPECT(fd >= 0);
    EXPECT(write(fd, "held open\n", 10) == 10);
    EXPECT(kill(server, SIGUSR1) == 0);
    pause_ms(300);
    const int kept = still_serving(server) && mounted_mfs();
    printf("mfs_mount: signal with a file open: %s\n", kept ? "dropped, still mounted" : "NOT dropped");
    EXPECT(kept);
    EXPECT(write(fd, "and written\n", 12) == 12);
    EXPECT(close(fd) == 0);
}

static void finish(void) {
    printf("mfs_mount: %s, %d failed checks\n", fs_fails == 0 ? "passed" : "FAILED", fs_fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

int main(void) {
    fs_tag = "mfs_mount";
    if (user_console_open() < 0) return 1;
    printf("mfs_mount: init running\n");
    if (load_image("/etc/mfs.img") != 0) {
        printf("mfs_mount: cannot load /etc/mfs.img\n");
        fs_fails++;
        finish();
    }
    printf("mfs_mount: image of %d bytes loaded\n", (int)image_size);
    const int server = fork();
    if (server == 0) serve();
    wait_for_mount(server);
    if (!mounted_mfs()) finish();
    check_args();

    const uint32_t seed = 11;
    printf("mfs_mount: stress with seed %u\n", (unsigned)seed);
    stress_both(seed, 400);
    signal_while_open(server);
    sync();
    struct user_stat st;
    EXPECT(__lstat50("/mnt", &st) == 0);
    printf("tree: / d %u -\n", (unsigned)st.st_size);
    fs_list_tree("tree", "/mnt", 4);

    // Nothing open now: the signal ends the mount call (the server then
    // mounts again, on the next device).
    EXPECT(mounted_mfs());
    const uint32_t first = sv.f_fsidx[0];
    EXPECT(kill(server, SIGUSR1) == 0);
    int tries = 0;
    while (mounted_mfs() && sv.f_fsidx[0] == first && tries++ < 500) pause_ms(10);
    printf("mfs_mount: signal with nothing open: %s\n", tries <= 500 ? "unmounted" : "NOT unmounted");
    unmount_from_here(server);
    int status = -1;
    EXPECT(__wait450(server, &status, 0, NULL) == server);
    EXPECT(status == 0);
    finish();
    return 0;
}
