// The POSIX platform layer's signal handling: what a signal that ends the run
// does about the output, and a bus error on a mapped relation file. Only the
// POSIX platform files include this.
#pragma once

#include <cstddef>
#include <string>

#include <signal.h>

namespace platform::posix {

// Installs the handlers of the signals that end a run, once.
void InstallSignalHandlers();
// What a signal that ends the run must do about the output: remove the
// temporary file `name` in `folder`, nothing, or let the run end as it would
// (the output is in place).
void NoteTemporary(int folder, const std::string& name);
void NoteNothingToRemove();
void NoteInPlace();

// Holds the interrupting signals back from this thread while it lives (also
// when left by an exception). Only the thread that writes the output holds
// them, and it holds them only while no other thread of ours is running.
class SignalsHeldBack {
 public:
  SignalsHeldBack();
  ~SignalsHeldBack();
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t old_;
};

// Notes a mapping of the relation file `path` as ours, so that a bus error
// on its bytes (the file was cut short) ends the run with "Input error!";
// when every place is taken, a bus error on it ends the process as it would
// without us.
void NoteMapped(const char* start, std::size_t size, const char* path);
void ForgetMapped(const char* start);

}  // namespace platform::posix
