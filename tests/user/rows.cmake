# The rows programs: tests/user/rows_NAME.c for each NAME, built for the
# test kernel (user-rows-NAME, embedded in sorvik-test) and natively
# (rows-native-NAME), and compared row by row (tools/rows-compare.py).
set(USER_ROWS_PROGRAMS basic fs2 fd fs1
  exec spawn sig
  wait
  select
  pipe
  aio
  sysv)
list(APPEND USER_ROWS_PROGRAMS mqsem)
# sysvsemshm
list(APPEND USER_ROWS_PROGRAMS sysvsem)
list(APPEND USER_ROWS_PROGRAMS pty)
# xuser: privilege and other users' objects under the security models.
list(APPEND USER_ROWS_PROGRAMS xuser)
list(APPEND USER_ROWS_PROGRAMS time)
list(APPEND USER_ROWS_PROGRAMS tmpsize)
# socket: the socket system calls.
list(APPEND USER_ROWS_PROGRAMS socket)
# inet4: UDP and raw IPv4 sockets over the loopback (127.0.0.1 on lo0).
list(APPEND USER_ROWS_PROGRAMS inet4)
# tcp: TCP sockets over the loopback (127.0.0.1 on lo0).
list(APPEND USER_ROWS_PROGRAMS tcp)
# inet6: UDP6, TCP6 and raw IPv6 sockets over the loopback (::1 and the
# IPv4-mapped 127.0.0.1 on lo0).
list(APPEND USER_ROWS_PROGRAMS inet6)
# vio: the vector calls' counts, total limit, broken-pipe signal and
# positioned forms.
list(APPEND USER_ROWS_PROGRAMS vio)
# mount: the mount call's records by type (superuser, board only).
list(APPEND USER_ROWS_PROGRAMS mount)
# Rows that run natively alone until the board can pass them: built for
# the board too (so that they keep compiling), not embedded.  A name moves
# to the board by appending it to USER_ROWS_PROGRAMS; it then leaves this
# list by itself.
set(USER_ROWS_NATIVE_ONLY)
# old13, old30, old50: the old numbers of each release beside their current
# calls (board only: no host has their layouts).
list(APPEND USER_ROWS_PROGRAMS old13 old30 old50)
# ioctl: the generic commands and those whose records the older ARM
# convention lays out differently (s32net).
list(APPEND USER_ROWS_PROGRAMS ioctl)
# sysctl: the system-control call's names, records, length word and name
# checks (board only; programs of the older ARM convention run them too).
list(APPEND USER_ROWS_PROGRAMS sysctl)
# old: the older-release forms side by side on one object (board only;
# programs of the older ARM convention run them too).
list(APPEND USER_ROWS_PROGRAMS old)
# lwp: the thread calls (board only; programs of the older ARM convention
# run them too).
list(APPEND USER_ROWS_PROGRAMS lwp)
