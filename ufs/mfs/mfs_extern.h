// Routines of the memory file system.
#pragma once
