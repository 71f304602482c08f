// The run of one command line, as the program's main performs it: check the
// arguments, load the relation file, join, write the output file.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

// Runs `argv[1] -> argv[2]` and returns the exit status. The message of a
// failed run goes to `messages`; warnings about the relation file, the
// reason of a failure and the usage go to `errors`. The arguments are UTF-8
// (on POSIX: the bytes as given). Tests call it in-process with streams of
// their own.
int Run(int argc, const char* const* argv, std::FILE* messages, std::FILE* errors);

// The thread count that a RELJOIN_THREADS setting asks for: a decimal number
// from 1 to 256, nothing else; none for anything else.
std::optional<unsigned> ParseThreadCount(const char* setting);

// Writes a message as one line with the platform's line end; returns 1.
int PrintMessage(std::FILE* messages, std::string_view text);

// Writes "reljoin: " and the parts as one line with the platform's line end,
// without allocating, so that it works when memory has run out. A line that
// cannot be written (nobody reads the pipe, the disk is full) is dropped.
void PrintError(std::FILE* errors, std::initializer_list<std::string_view> parts);
