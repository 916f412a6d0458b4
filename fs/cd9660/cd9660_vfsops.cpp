#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
