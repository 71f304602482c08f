// The run of one command line, as the program's main performs it: check the
// arguments, load the relation file, join, write the output file.
#pragma once

#include <cstdio>
#include <string_view>

// Runs `argv[1] -> argv[2]` and returns the exit status; the message of a
// failed run goes to `messages`. The arguments are UTF-8 (on POSIX: the bytes
// as given). Tests call it in-process with a stream of their own.
int Run(int argc, const char* const* argv, std::FILE* messages);

// Writes a message as one line with the platform's line end; returns 1.
int PrintMessage(std::FILE* messages, std::string_view text);
