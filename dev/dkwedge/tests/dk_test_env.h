// The kernel services the wedge and common-driver host tests stand on
// (buffers, device switches, special vnodes, autoconfiguration, the wedge
// driver), brought up once per test program; the RAM block driver is
// reset on every call.
#pragma once

void dk_test_env_up();
