// The start a program gets from exec, checked from inside: the process
// strings at the top of the stack, argc/argv/envp at the stack pointer,
// the auxiliary vector after envp's NULL, the strings after the room the
// ELF format keeps, and r0.  argv[1] is "abs" when it was run by an
// absolute path (and then argv[2] that path), "rel" otherwise.

#include "sorvik_user.h"

struct proc_strings {
    uint32_t argv_addr;
    int32_t nargv;
    uint32_t envv_addr;
    int32_t nenvv;
};

// r0: the real id (r1 the effective one, unused here).
int getuid_with_euid(void);
int geteuid(void);
int getgid_with_egid(void);
int getegid(void);
extern char _start[];

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

int main(int argc, char** argv) {
    const struct proc_strings* ps = __ps_strings;
    CHECK((uint32_t)(uintptr_t)ps == 0xeffff000u - 16);
    CHECK(ps->nargv == argc);
    CHECK(ps->argv_addr == (uint32_t)(uintptr_t)argv);
    int envc = 0;
    while (environ[envc] != NULL) envc++;
    CHECK(ps->nenvv == envc);
    CHECK(ps->envv_addr == (uint32_t)(uintptr_t)environ);
    // argc sits just below argv; the stack pointer was 8-aligned.
    const uint32_t* sp = (const uint32_t*)argv - 1;
    CHECK(sp[0] == (uint32_t)argc);
    CHECK(((uintptr_t)sp & 7) == 0);
    // The strings start past the ELF format's 1062 words.
    CHECK((uintptr_t)argv[0] == (uintptr_t)sp + 4 * (argc + envc + 3 + 1062));

    const int abs = argc >= 3 && streq(argv[1], "abs");
    const uint32_t* aux = (const uint32_t*)(environ + envc + 1);
    static const uint32_t types[] = {3, 4, 5, 6, 7, 8, 9, 2000, 2001, 2002, 2003, 13};
    const unsigned n = sizeof types / sizeof types[0];
    for (unsigned i = 0; i < n; i++) {
        if (aux[2 * i] != types[i]) printf("aux %u: type %u, not %u\n", i, (unsigned)aux[2 * i], (unsigned)types[i]);
        CHECK(aux[2 * i] == types[i]);
    }
    CHECK(aux[2 * 1 + 1] == 32);  // program-header entry size
    CHECK(aux[2 * 3 + 1] == 4096);
    CHECK(aux[2 * 4 + 1] == 0);  // no interpreter
    CHECK(aux[2 * 5 + 1] == 0);
    CHECK(aux[2 * 6 + 1] == (uint32_t)(uintptr_t)_start);
    CHECK(aux[2 * 7 + 1] == (uint32_t)geteuid());
    CHECK(aux[2 * 8 + 1] == (uint32_t)getuid_with_euid());
    CHECK(aux[2 * 9 + 1] == (uint32_t)getegid());
    CHECK(aux[2 * 10 + 1] == (uint32_t)getgid_with_egid());
    CHECK(aux[2 * 11 + 1] == 0xeffff000u);
    const uint32_t* end = aux + 2 * n;
    if (abs) {
        CHECK(end[0] == 2014);
        CHECK(streq((const char*)(uintptr_t)end[1], argv[2]));
        end += 2;
    }
    CHECK(end[0] == 0);
    printf("exec_layout: %s, %d checks failed\n", abs ? "absolute" : "relative", failures);
    return failures;
}
