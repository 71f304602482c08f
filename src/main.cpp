// reljoin IN OUT: joins the relations that the join lines of IN list, from
// left to right, and writes OUT: a copy of IN, one empty line, and the joined
// relation under the name result.
#include <cstdio>

#include "futtat.h"

int main(int argc, char** argv) { return Futtat(argc, argv, stdout); }
