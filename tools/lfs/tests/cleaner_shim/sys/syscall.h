/*
 * Gives host builds two system call numbers as plain constants.
 */
#pragma once
#define SYS_fcntl 92
#define SYS___fhopen40 396
