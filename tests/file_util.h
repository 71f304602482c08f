// The whole-file helpers live in support.h; writer_test.cpp still includes this name.
#pragma once
#include "support.h"
