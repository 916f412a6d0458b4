// The debugger services the disassembler uses; the definitions are the
// weak stand-ins of db_standin.cpp until their owners land.
#pragma once

#include "ddb/db_access.h"
#include "ddb/db_sym.h"
