// The init of the audio board suite: runs the lines of /etc/audio_suite
// one by one ("PROGRAM ARG..."; the program from /sbin) and prints each
// one's exit status, then halts.

#include "fs_user.h"
#include "sorvik_user.h"

int execve(const char* path, char* const* argv, char* const* envp);

// Static and so zeroed, and the read leaves out the last byte, so the text ends in a NUL.
static char script[16 * 1024];
static char env_out[32];

int main(void) {
    const int console = user_console_open();
    if (console < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    snprintf(env_out, sizeof env_out, "USER_OUT=%d", console);
    const int fd = open("/etc/audio_suite", O_RDONLY);
    const int size = fd < 0 ? -1 : read(fd, script, sizeof script - 1);
    if (fd >= 0) close(fd);
    if (size < 0) printf("suite: read /etc/audio_suite: error %d\n", errno);
    for (char* line = script; size > 0 && *line;) {
        char* end = line;
        while (*end && *end != '\n') end++;
        // Noted before the NUL overwrites the newline; afterwards the final line would look like
        // any other and the walk would step past the text.
        const int last = *end == '\0';
        *end = '\0';
        if (*line && *line != '#') printf("suite: run %s\n", line);
        char* words[16];
        int n = 0;
        // Splits in place: spaces become NULs and words points into script. The limit of 15 keeps
        // words[15] free for the NULL that ends argv.
        for (char* p = line; *p && n < 15;) {
            while (*p == ' ') *p++ = '\0';
            if (!*p) break;
            words[n++] = p;
            while (*p && *p != ' ') p++;
        }
        words[n] = NULL;
        if (n > 0 && words[0][0] != '#') {
            static char path[64];
            snprintf(path, sizeof path, "/sbin/%s", words[0]);
            user_console_drain();
            char* const envp[] = {env_out, NULL};
            const int pid = fork();
            if (pid == 0) {
                execve(path, words, envp);
                printf("suite: execve %s: error %d\n", path, errno);
                // Reached only when execve fails; without it the child would go on through the
                // parent's loop.
                exit(127);
            }
            int status = -1;
            if (pid > 0) __wait450(pid, &status, 0, NULL);
            // The raw wait status: an exit code of 127 shows as 32512 (127 * 256). A failed fork
            // shows as a negative errno.
            printf("suite: end %s status %d\n", words[0], pid > 0 ? status : -errno);
        }
        if (last) break;
        line = end + 1;
    }
    printf("suite: finished\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
