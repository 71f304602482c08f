// The run sequence: check the arguments, load the relation file, join, write
// the output file; a failure ends the run with its message and status 1.
#include "run.h"

#include <new>
#include <stdexcept>

#include "chain.h"
#include "platform.h"
#include "records.h"
#include "write.h"

int PrintMessage(std::FILE* messages, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), messages);
  std::fwrite(platform::kLineEnd.data(), 1, platform::kLineEnd.size(), messages);
  std::fflush(messages);
  return 1;
}

int Run(int argc, const char* const* argv, std::FILE* messages) {
  if (argc != 3) return PrintMessage(messages, "Hibas parameterszam!");
  try {
    Relacio db;
    if (!db.Feltolt(argv[1])) return PrintMessage(messages, "Input error!");
    // The joined rows go straight to the file as they are produced.
    Chain result(db);
    const auto rows = [&result](EmitRow emit) { result.Walk(emit); };
    if (!Fileba(*db.fileBytes, argv[2], result.columns(), rows)) return PrintMessage(messages, "File creating error!");
  } catch (const std::bad_alloc&) {
    return PrintMessage(messages, "Not enough memory!");
  } catch (const std::length_error&) {
    // A size past what a container can hold is memory that cannot be had.
    return PrintMessage(messages, "Not enough memory!");
  }
  return 0;
}
