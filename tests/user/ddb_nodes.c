// The debugger's "ddb" control nodes from user space, and a process for
// the debugger to look at (ddb/tests/db_session_board_test.cpp):
//   user     (as an ordinary user) every node reads, no node takes a write
//            (EPERM) and none changes;
//   root     sets commandonenter to "show registers;trace" and reads it back;
//   threads  three LWPs that wait for a signal for ever; the debugger's
//            "kill" ends them.

#include "lwp_user.h"

int __sigsuspend14(const sigset_t* set);

enum { DDB = 9, QUERY = -2 };

struct user_sysctlnode {
    uint32_t flags;
    int32_t num;
    char name[32];
    char rest[56];
};
_Static_assert(sizeof(struct user_sysctlnode) == 96, "sysctl node record");

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

// The number of ddb.NAME, as the tree's query gives it; -1 when absent.
static int node_number(const char* name) {
    static struct user_sysctlnode kids[32];
    struct user_sysctlnode q;
    memset(&q, 0, sizeof q);
    q.flags = 0x01000000u;  // the node version
    const int path[2] = {DDB, QUERY};
    size_t len = sizeof kids;
    if (__sysctl(path, 2, kids, &len, &q, sizeof q) != 0) return -1;
    for (size_t i = 0; i < len / sizeof kids[0]; i++)
        if (same(kids[i].name, name)) return kids[i].num;
    return -1;
}

static const char* const int_nodes[] = {"radix", "maxoff", "maxwidth", "lines", "tabstops",
                                        "onpanic", "fromconsole", "tee_msgbuf"};
#define NINT (sizeof int_nodes / sizeof int_nodes[0])

static int read_int(int num, int* v) {
    const int path[2] = {DDB, num};
    size_t len = sizeof *v;
    return __sysctl(path, 2, v, &len, NULL, 0) == 0 && len == sizeof *v ? 0 : -1;
}

static int read_text(int num, char* buf, size_t size) {
    const int path[2] = {DDB, num};
    size_t len = size;
    return __sysctl(path, 2, buf, &len, NULL, 0);
}

static void as_user(void) {
    int before[NINT];
    int nums[NINT];
    for (unsigned i = 0; i < NINT; i++) {
        nums[i] = node_number(int_nodes[i]);
        if (nums[i] < 0) {
            printf("no node ddb.%s\n", int_nodes[i]);
            failures++;
            return;
        }
        CHECK(read_int(nums[i], &before[i]) == 0);
    }
    // The fixed numbers: radix 1 .. fromconsole 7.
    for (int i = 0; i < 7; i++) CHECK(nums[i] == i + 1);
    CHECK(before[0] == 16);
    for (unsigned i = 0; i < NINT; i++) {
        const int path[2] = {DDB, nums[i]};
        const int v = before[i] + 1;
        errno = 0;
        const int r = __sysctl(path, 2, NULL, NULL, &v, sizeof v);
        if (r != -1 || errno != EPERM) {
            printf("ddb.%s written as a user: %d errno %d\n", int_nodes[i], r, errno);
            failures++;
        }
        int after = 0;
        CHECK(read_int(nums[i], &after) == 0 && after == before[i]);
    }
    const int cmd = node_number("commandonenter");
    CHECK(cmd > 7);
    char was[120], now[120];
    CHECK(read_text(cmd, was, sizeof was) == 0);
    static const char text[] = "x/x 0";
    errno = 0;
    const int path[2] = {DDB, cmd};
    const int r = __sysctl(path, 2, NULL, NULL, text, sizeof text);
    if (r != -1 || errno != EPERM) {
        printf("ddb.commandonenter written as a user: %d errno %d\n", r, errno);
        failures++;
    }
    CHECK(read_text(cmd, now, sizeof now) == 0 && same(now, was));
}

static void as_root(void) {
    const int cmd = node_number("commandonenter");
    CHECK(cmd > 7);
    static const char text[] = "show registers;trace";
    const int path[2] = {DDB, cmd};
    CHECK(__sysctl(path, 2, NULL, NULL, text, sizeof text) == 0);
    char now[120];
    CHECK(read_text(cmd, now, sizeof now) == 0 && same(now, text));
    // A text of the node's full size leaves no room for its terminator.
    static char too_long[121];
    memset(too_long, 'x', sizeof too_long - 1);
    errno = 0;
    CHECK(__sysctl(path, 2, NULL, NULL, too_long, sizeof too_long) == -1 && errno == EINVAL);
    CHECK(read_text(cmd, now, sizeof now) == 0 && same(now, text));
}

#define STACK_SIZE 4096
static uint8_t stacks[2][STACK_SIZE] __attribute__((aligned(8)));

static void wait_for_ever(void* arg) {
    (void)arg;
    sigset_t none;
    sigemptyset(&none);
    for (;;) (void)__sigsuspend14(&none);
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (same(mode, "user")) {
        as_user();
    } else if (same(mode, "root")) {
        as_root();
    } else if (same(mode, "threads")) {
        for (int i = 0; i < 2; i++) {
            ucontext_t uc;
            int32_t lid;
            _lwp_makecontext(&uc, wait_for_ever, NULL, NULL, stacks[i], STACK_SIZE);
            CHECK(_lwp_create(&uc, 0, &lid) == 0);
        }
        wait_for_ever(NULL);
    } else {
        printf("ddb_nodes: unknown mode %s\n", mode);
        failures++;
    }
    exit(failures);
}
