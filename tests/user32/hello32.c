// An old-convention program: its arguments and environment, one line each
// on descriptor 1, then status 0.

#include "user32.h"

int main(int argc, char** argv) {
    char buf[256];
    int n = snprintf(buf, sizeof buf, "hello32: argc %d\n", argc);
    (void)write(1, buf, (size_t)n);
    for (int i = 0; i < argc; i++) {
        n = snprintf(buf, sizeof buf, "hello32: argv[%d] %s\n", i, argv[i]);
        (void)write(1, buf, (size_t)n);
    }
    for (int i = 0; environ[i] != NULL; i++) {
        n = snprintf(buf, sizeof buf, "hello32: envp[%d] %s\n", i, environ[i]);
        (void)write(1, buf, (size_t)n);
    }
    _exit32(0);
}
