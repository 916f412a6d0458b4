// The memory file system's per-mount device state.
#pragma once
