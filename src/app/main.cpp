// reljoin IN OUT: joins the relations that the join lines of IN list, from
// left to right, and writes OUT: a copy of IN, one empty line, and the joined
// relation under the name result.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifdef _WIN32
// The command line as UTF-16, so that file names in any script reach the
// program whatever the ANSI code page is; standard output and standard error
// in binary, so that their line ends are exactly platform::kLineEnd.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> utf8;
  std::vector<const char*> args;
  try {
    for (int i = 0; i < argc; ++i) utf8.push_back(platform::Utf8(argv[i]));
    for (const auto& a : utf8) args.push_back(a.c_str());
  } catch (const std::bad_alloc&) {
    PrintMessage(stdout, "Not enough memory!");
    PrintError(stderr, {"out of memory while reading the command line"});
    return 1;
  }
  return Run(argc, args.data(), stdout, stderr);
}
#else
int main(int argc, char** argv) { return Run(argc, argv, stdout, stderr); }
#endif
