// The records the rows programs exchange with the kernel, as the older ARM
// convention lays them out: compiled with -g for tools/compat/records32_check.py,
// which reads their layout back with pahole.  Nothing links it.

#include "fs_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

struct kevent records32_kevent;
struct msghdr records32_msghdr;
struct cmsghdr records32_cmsghdr;
struct ipc_perm records32_ipc_perm;
struct msqid_ds records32_msqid_ds;
struct semid_ds records32_semid_ds;
struct shmid_ds records32_shmid_ds;
struct sembuf records32_sembuf;
struct timeval records32_timeval;
// The file-status records and their times (fs_user.h, sorvik_user.h).
struct timespec records32_timespec;
struct user_stat records32_user_stat;
struct user_statvfs records32_user_statvfs;
