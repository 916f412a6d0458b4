#pragma once
#include "sorvik_user.h"
