// What tests need around the program: whole files read and written byte for
// byte, fresh temporary folders, the program started on real files with its
// standard output caught, and a short report of where two outputs first
// differ. Header-only and free of GoogleTest, so fuzz targets may use it too.
// POSIX and Windows (MinGW-w64).
// Each job has its header in support/.
#pragma once

#include "support/files.h"
#include "support/first_difference.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/run_program_windows.h"
#else
#include "support/run_program_posix.h"
#endif
