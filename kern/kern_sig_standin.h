// The signal services now come from sys/signalvar.h.
#pragma once

#include "sys/signalvar.h"
