// A program whose core is written while it runs, through the test
// kernel's core call (kern/tests/kern_core_board_test.cpp): memory with a
// known pattern and a zero tail, then the file rules seen from the
// process (names, limits, links, another user's file).  The cores it
// leaves are examined by the kernel test and, off the console, by
// tools/core-check.py.  argv[1]: "user" for the checks, "setid" for the
// dump of a process marked set-id, "refused" for one that may not dump,
// "quit" and "violation" for deaths by SIGQUIT and SIGSEGV, "nocore" on a
// file system mounted without cores.

#include "sorvik_user.h"

int open(const char* path, int flags, ...);
int close(int fd);
int write(int fd, const void* buf, size_t n);
int link(const char* from, const char* to);
int symlink(const char* target, const char* path);
int getpid_with_ppid(void);  // r0: the process id

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define RLIMIT_CORE 4

// The kernel test's call: (name or NULL, format 0 ELF / 1 native, set-id)
// -> the dump's error; format 2 only sets the process's format to ELF, for
// a death by a signal; format 3 dumps with no format at all.
#define CORE_CALL 38

// The memory the checker compares: PATTERN_BYTES of pattern at AREA, the
// rest of its four pages zero; two pages of zeros at ZEROS.
#define PAGE 4096u
#define AREA 0x30000000u
#define AREA_PAGES 4u
#define PATTERN_BYTES 4196u
#define ZEROS 0x30100000u
#define ZERO_PAGES 2u

static int core(const char* name, int format, int setid) { return syscall(CORE_CALL, name, format, setid); }

static int exists(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

static void fill_memory(void) {
    uint8_t* a = mmap((void*)AREA, AREA_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED,
                      -1, 0, 0);
    uint8_t* z = mmap((void*)ZEROS, ZERO_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED,
                      -1, 0, 0);
    CHECK(a == (uint8_t*)AREA);
    CHECK(z == (uint8_t*)ZEROS);
    if (a != (uint8_t*)AREA || z != (uint8_t*)ZEROS) return;
    // Every page written, so each exists and the walk reports one region.
    for (uint32_t i = 0; i < AREA_PAGES * PAGE; i++) a[i] = i < PATTERN_BYTES ? (uint8_t)(i % 251 + 1) : 0;
    for (uint32_t i = 0; i < ZERO_PAGES * PAGE; i += 4) *(volatile uint32_t*)(z + i) = 0;
}

static void expect(const char* what, int got, int want) {
    printf("core %s %d\n", what, got);
    if (got != want) {
        printf("check failed: %s gave %d, not %d\n", what, got, want);
        failures++;
    }
}

static void user_checks(void) {
    fill_memory();
    expect("elf.core", core("elf.core", 0, 0), 0);
    expect("native.core", core("native.core", 1, 0), 0);
    // A process with no format to write its core in gets none, and no file.
    expect("no format", core("noformat.core", 3, 0), ENOEXEC);
    CHECK(!exists("noformat.core"));
    // The process's own pattern is the default, "%n.core".
    expect("default", core(NULL, 0, 0), 0);
    CHECK(exists("core_dump.core"));
    // Escapes, a percent sign before a letter that is none, and a doubled
    // one before an escape.
    char want[64];
    snprintf(want, sizeof want, "core_dump-%d.%%x%%core_dump", getpid_with_ppid());
    expect("escapes", core("%n-%p.%x%%n", 0, 0), 0);
    CHECK(exists(want));

    // Another name for the file, a link at the name, another user's file.
    const int fd = open("linked.core", O_CREAT | O_WRONLY, 0600);
    CHECK(fd >= 0);
    if (fd >= 0) close(fd);
    CHECK(link("linked.core", "linked-too") == 0);
    expect("linked.core", core("linked.core", 0, 0), EACCES);
    CHECK(symlink("pointed-at", "sym.core") == 0);
    expect("sym.core", core("sym.core", 0, 0), EFTYPE);
    CHECK(!exists("pointed-at"));
    expect("theirs.core", core("theirs.core", 0, 0), EACCES);

    // The size limit: 0, and one too small for 8192 bytes and the data
    // and stack; no file either time.
    struct rlimit saved, rl;
    CHECK(getrlimit(RLIMIT_CORE, &saved) == 0);
    rl = saved;
    rl.rlim_cur = 0;
    CHECK(setrlimit(RLIMIT_CORE, &rl) == 0);
    expect("limit 0", core("limit0.core", 0, 0), EFBIG);
    CHECK(!exists("limit0.core"));
    rl.rlim_cur = 8192;
    CHECK(setrlimit(RLIMIT_CORE, &rl) == 0);
    expect("limit 8192", core("limit8192.core", 0, 0), EFBIG);
    CHECK(!exists("limit8192.core"));
    CHECK(setrlimit(RLIMIT_CORE, &saved) == 0);

    // The directory part: missing, too long; the whole name too long.
    expect("no directory", core("missing/x.core", 0, 0), ENOENT);
    static char name[1100];
    memset(name, 'a', 1022);
    name[1022] = '/';
    name[1023] = '\0';
    expect("slash at 1022", core(name, 0, 0), EPERM);
    memset(name, 'a', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    expect("1099 bytes", core(name, 0, 0), ENAMETOOLONG);
}

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == 's') {
        fill_memory();
        expect("setid", core(NULL, 0, 1), 0);
    } else if (argc > 1 && (argv[1][0] == 'q' || argv[1][0] == 'v')) {
        // Death by a signal whose default action dumps core: SIGQUIT sent
        // to itself, or SIGSEGV from a store to page 0.  The core is the
        // process's own, written in the ELF format.
        fill_memory();
        expect("format", core(NULL, 2, 0), 0);
        if (argv[1][0] == 'q') syscall(37, getpid_with_ppid(), 3);
        else *(volatile uint32_t*)0 = 1;
        printf("check failed: still alive\n");
        failures++;
    } else if (argc > 1 && argv[1][0] == 'n') {
        // The file system takes no cores: neither in the current
        // directory nor by a path.
        expect("no-core mount", core("here.core", 0, 0), EPERM);
        expect("no-core mount by path", core("/core-nocore/there.core", 0, 0), EPERM);
        CHECK(!exists("here.core") && !exists("there.core"));
    } else if (argc > 1 && argv[1][0] == 'r') {
        // Set-id dumps not allowed: no file anywhere.
        expect("setid refused", core(NULL, 0, 1), EPERM);
        CHECK(!exists("core_dump.core"));
    } else {
        user_checks();
    }
    return failures;
}
