// The test pipe's status record, built apart from the test program: the
// kernel's struct stat and the host library's share a name.

#include "sys/file.h"
#include "sys/stat.h"

int fdesc_test_pipe_stat(struct file*, struct stat* st) {
    st->st_mode = S_IFIFO | 0600;
    st->st_nlink = 1;
    st->st_uid = 7;
    st->st_size = 3;
    st->st_blksize = 4096;
    st->st_blocks = 2;
    return 0;
}
