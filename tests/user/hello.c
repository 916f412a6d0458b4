// The first program run through exec: it prints its arguments and its
// environment, one line each, and ends with status 0.

#include "sorvik_user.h"

int main(int argc, char** argv) {
    printf("hello: argc %d\n", argc);
    for (int i = 0; i < argc; i++) printf("hello: argv[%d] %s\n", i, argv[i]);
    for (int i = 0; environ[i] != NULL; i++) printf("hello: envp[%d] %s\n", i, environ[i]);
    return 0;
}
