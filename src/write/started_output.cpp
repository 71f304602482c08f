// The output opened before the rows, with the copy written ahead.
#include "write/started_output.h"

StartedOutput::StartedOutput(std::string_view relationFile, unsigned threads, Progress* progress)
    : file_(relationFile), threads_(threads), progress_(progress) {}

StartedOutput::~StartedOutput() { StopAhead(); }

bool StartedOutput::Open(const char* path) {
  tried_ = true;
  return opened_ = out_.Open(path);
}

void StartedOutput::OpenAhead(const char* path, Workers& workers) {
  opened_ = out_.Open(path, platform::OutputFile::Opening::kReplacingOnly);
  tried_ = opened_ || !out_.failure().reason.empty();
  if (!opened_) return;
  // A file system that cannot take the copy twice over fails the run as
  // it would without this: when the rows are ready, with its free bytes.
  const std::optional<std::uint64_t> free = out_.FreeBytes();
  if (free && *free / 2 < file_.size()) return;
  asIs_ = CopyOfInput::AsIs(file_, &workers);
  // The copy's thread never takes the signals that end a run. With no
  // thread to be had, the copy is written with the rows.
  platform::StartThread(ahead_, [this] { WriteAhead(); });
}

void StartedOutput::WriteAhead() {
  try {
    copy_.emplace(file_, asIs_);
    writer_.emplace(out_, *copy_, threads_, progress_);
  } catch (...) {
    Made(std::current_exception());
    return;
  }
  Made(nullptr);
  try {
    writer_->WriteLeft();
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::current_exception();
  }
}

void StartedOutput::Made(std::exception_ptr error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  error_ = error;
  ready_ = true;
  made_.notify_all();
}

const CopyOfInput& StartedOutput::Copy(Workers* workers, std::optional<bool> crLf,
                                       const platform::InputBytes* readFrom) {
  if (!Ahead()) {
    if (!copy_) {
      copy_.emplace(file_, CopyOfInput::AsIs(file_, workers, crLf), readFrom);
      writer_.emplace(out_, *copy_, threads_, progress_);
    }
    return *copy_;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  made_.wait(lock, [this] { return ready_; });
  if (error_) std::rethrow_exception(error_);
  return *copy_;
}

void StartedOutput::FinishAhead() {
  if (!Ahead()) return;
  ahead_.join();
  if (error_) std::rethrow_exception(error_);
  writer_->WriteLeft();
}

void StartedOutput::StopAhead() {
  if (!Ahead()) return;
  {
    // The copy may still be in the making: the thread stops once it is.
    std::unique_lock<std::mutex> lock(mutex_);
    made_.wait(lock, [this] { return ready_; });
  }
  if (writer_) writer_->Stop();
  ahead_.join();
}
