// The joystick device's reading and requests, as user programs see them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct joy_reading {
    int32_t x;  // microseconds plus the X offset, or JOY_NOSETTLE
    int32_t y;
    int32_t b1;  // 1 pressed
    int32_t b2;
};
static_assert(sizeof(struct joy_reading) == 16);
static_assert(offsetof(struct joy_reading, y) == 4);
static_assert(offsetof(struct joy_reading, b1) == 8);
static_assert(offsetof(struct joy_reading, b2) == 12);

constexpr int32_t JOY_NOSETTLE = INT32_MIN;  // 0x80000000: the axis did not settle
constexpr int JOY_MINTIMEOUT = 1;
constexpr int JOY_MAXTIMEOUT = 10000;
constexpr int JOY_DFLTTIMEOUT = 2000;

constexpr unsigned long JOY_SETTIMEOUT = 0x80044a01;
constexpr unsigned long JOY_GETTIMEOUT = 0x40044a02;
constexpr unsigned long JOY_SET_X_OFFSET = 0x80044a03;
constexpr unsigned long JOY_SET_Y_OFFSET = 0x80044a04;
constexpr unsigned long JOY_GET_X_OFFSET = 0x40044a05;
constexpr unsigned long JOY_GET_Y_OFFSET = 0x40044a06;
