// The Windows side of platform.h, on the wide (UTF-16) Win32 file calls.
// Paths come in as UTF-8 and are converted here, so every name the file
// system can hold works, whatever the ANSI code page is. Files are read and
// written in binary: the bytes are exactly ours, a Ctrl-Z is an ordinary byte
// and the line ends are the ones the writer puts there.
#include "platform/platform.h"

#include "platform/call_seam.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
namespace {

// Every file-system call of this file goes through one of the sys* functions
// below; in the tests' build they count it first, and the one chosen by a
// test fails as the operating system would report it. Left out: GetFileType (asks what kind of
// handle it is, not the file system), GetFullPathNameW (works on the string
// alone) and the CloseHandle inside a failing sysClose (it releases the
// handle all the same).
bool InjectedFailure(FileCall call) {
  if (!seam::Due(call)) return false;
  ::SetLastError(seam::Error() != 0 ? static_cast<DWORD>(seam::Error()) : ERROR_IO_DEVICE);
  return true;
}

// Every file is shared for reading, writing and deleting, as files are on
// POSIX: another program that has the output open does not block us, and
// we do not block it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A chunk of one ReadFile or WriteFile call.
constexpr std::size_t kChunk = std::size_t{1} << 30;
// A pipe's data is read into a buffer of this size first; a disk file's size
// sizes the buffer instead.
constexpr std::size_t kPipeBuffer = std::size_t{1} << 16;
// Names tried for a temporary file before giving up.
constexpr int kTemporaryNameAttempts = 100;
// The output's name in the temporary name is cut to this many UTF-16 units,
// so that the temporary name stays within a name's 255.
constexpr std::size_t kTemporaryBaseUnits = 200;

HANDLE sysOpen(const std::wstring& path, DWORD access, DWORD how) {
  if (InjectedFailure(FileCall::kOpen)) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool sysRead(HANDLE h, char* p, DWORD n, DWORD& got) {
  got = 0;
  if (InjectedFailure(FileCall::kRead)) return false;
  return ::ReadFile(h, p, n, &got, nullptr) != 0;
}

bool sysWrite(HANDLE h, const char* p, DWORD n, DWORD& writing) {
  writing = 0;
  if (InjectedFailure(FileCall::kWrite)) return seam::NothingWritten();
  return ::WriteFile(h, p, n, &writing, nullptr) != 0;
}

bool sysWriteAt(HANDLE h, std::uint64_t offset, const char* p, DWORD n, DWORD& writing) {
  writing = 0;
  if (InjectedFailure(FileCall::kWrite)) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ::WriteFile(h, p, n, &writing, &at) != 0;
}

bool sysFlush(HANDLE h) {
  if (InjectedFailure(FileCall::kFsync)) return false;
  return ::FlushFileBuffers(h) != 0;
}

bool sysClose(HANDLE h) {
  // A failed close still releases the handle.
  if (InjectedFailure(FileCall::kClose)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(error);
    return false;
  }
  return ::CloseHandle(h) != 0;
}

bool sysMove(const std::wstring& from, const std::wstring& to) {
  if (InjectedFailure(FileCall::kRename)) return false;
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool sysDelete(const std::wstring& path) {
  if (InjectedFailure(FileCall::kUnlink)) return false;
  return ::DeleteFileW(path.c_str()) != 0;
}

bool sysFileSize(HANDLE h, LARGE_INTEGER& size) {
  if (InjectedFailure(FileCall::kFstat)) return false;
  return ::GetFileSizeEx(h, &size) != 0;
}

bool sysFileInformation(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  if (InjectedFailure(FileCall::kFstat)) return false;
  return ::GetFileInformationByHandle(h, &info) != 0;
}

// Marks the file open as `h` to go when its last handle is closed, or takes
// the mark off again: a temporary file so marked leaves nothing behind
// however the process ends, also when it is killed outright.
bool sysGoWhenClosed(HANDLE h, bool go) {
  if (InjectedFailure(FileCall::kDisposition)) return false;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = go ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Creates a new file named `prefix` + a unique suffix; `prefix` becomes its
// name. Never opens a file that is already there. Opened so that it can be
// marked to go when closed.
HANDLE sysTemp(std::wstring& prefix) {
  if (InjectedFailure(FileCall::kCreateNamed)) return INVALID_HANDLE_VALUE;
  static std::uint32_t counter = 0;
  const std::uint64_t base = (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetTickCount64();
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::uint64_t x = base + ++counter * 0x9E3779B97F4A7C15ull;
    std::wstring name = prefix;
    for (int i = 0; i < 8; ++i, x >>= 4) name += L"0123456789abcdef"[x & 15];
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      prefix = std::move(name);
      return h;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// The folder part of a path with its separator ("" for a bare name, "C:" for
// a drive-relative name), and the name after it.
std::size_t NameStart(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"\\/");
  if (sep != std::wstring::npos) return sep + 1;
  if (path.size() >= 2 && path[1] == L':') return 2;
  return 0;
}

// A path of MAX_PATH or more UTF-16 units is opened in its extended form
// (\\?\C:\... or \\?\UNC\server\...), which Windows takes up to 32767 units
// long. Shorter paths stay as given, so that device names such as NUL work.
bool ExtendLongPath(std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return true;
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD n = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (n == 0 || n >= needed) return false;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0)
    path = L"\\\\?\\UNC\\" + full.substr(2);
  else
    path = L"\\\\?\\" + full;
  return true;
}

// Notes in `failure`, when given, that `path` failed with the last call's error.
void NoteFailure(Failure* failure, const char* path) {
  if (failure == nullptr) return;
  std::string reason = LastErrorText();  // before anything else can change the error
  *failure = {path, std::move(reason)};
}

// The folder part of a path, for a message: without its final separator, and
// "." for a bare name.
std::string FolderForMessage(const std::wstring& path, std::size_t nameStart) {
  std::size_t end = nameStart;
  if (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
  return end == 0 ? std::string(".") : Utf8(std::wstring_view(path).substr(0, end));
}

}  // namespace

// A console, not just any character device: NUL is one too.
bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  const intptr_t h = _get_osfhandle(_fileno(stream));
  return h != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

// NTFS may compress a file, so its free space bounds nothing certain.
std::optional<std::uint64_t> OutputFile::FreeBytes() const { return std::nullopt; }

bool OutputFile::IsTerminal() const {
  DWORD mode = 0;
  return h_ != nullptr && GetConsoleMode(h_, &mode) != 0;
}

std::string LastErrorText() {
  const DWORD error = ::GetLastError();
  // A fixed buffer: no allocation by the system to free afterwards.
  wchar_t text[512];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             static_cast<DWORD>(std::size(text)), nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
  if (n == 0) return "error " + std::to_string(error);
  return Utf8(std::wstring_view(text, n));
}

std::string Utf8(std::wstring_view s) {
  std::string out;
  if (s.empty() || s.size() > INT_MAX) return out;
  const int n = static_cast<int>(s.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), n, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return out;
  out.resize(static_cast<std::size_t>(needed));
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), n, out.data(), needed, nullptr, nullptr);
  return out;
}

bool Utf16(std::string_view s, std::wstring& out) {
  out.clear();
  if (s.empty()) return true;
  if (s.size() > INT_MAX) return false;
  const int n = static_cast<int>(s.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), n, nullptr, 0);
  if (needed <= 0) return false;
  out.resize(static_cast<std::size_t>(needed));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), n, out.data(), needed) == needed;
}

bool ReadWholeFile(const char* path, std::string& out, Failure* failure) {
  out.clear();
  std::wstring w;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (Utf16(path, w) && ExtendLongPath(w)) h = sysOpen(w, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    NoteFailure(failure, path);
    return false;
  }
  // A disk file's size only sizes the buffer; reading goes on to the end of
  // the data whatever the size said. One spare byte lets the last read see
  // the end without growing the buffer.
  std::size_t bufferSize = kPipeBuffer;
  LARGE_INTEGER li;
  if (::GetFileType(h) == FILE_TYPE_DISK && sysFileSize(h, li) && li.QuadPart >= 0)
    bufferSize = static_cast<std::size_t>(li.QuadPart) + 1;
  std::size_t got = 0;
  bool ok = true;
  try {
    out.resize(bufferSize);
    for (;;) {
      if (got == out.size()) out.resize(out.size() * 2);
      std::size_t ask = out.size() - got;
      if (ask > kChunk) ask = kChunk;
      DWORD r = 0;
      if (!sysRead(h, out.data() + got, static_cast<DWORD>(ask), r)) {
        // The writing end of a pipe closed: that is the end of the data.
        if (::GetLastError() == ERROR_BROKEN_PIPE) break;
        NoteFailure(failure, path);
        ok = false;
        break;
      }
      if (r == 0) break;
      got += r;
    }
  } catch (...) {
    sysClose(h);
    throw;
  }
  if (!sysClose(h) && ok) {
    NoteFailure(failure, path);
    ok = false;
  }
  out.resize(ok ? got : 0);
  return ok;
}

void WithInterruptsBlocked(void (*start)(void*), void* context) { start(context); }

unsigned FitThreadsToAddressSpace(unsigned wanted) { return wanted; }
unsigned ProcessorsToRunOn() { return std::max(1u, std::thread::hardware_concurrency()); }

InputBytes::InputBytes(std::string bytes) : held_(std::move(bytes)), data_(held_.data()), size_(held_.size()) {}

InputBytes::~InputBytes() = default;
void InputBytes::Release() const {}

// The bytes are always a copy of our own.
void InputBytes::CopyOut(std::uint64_t offset, char* p, std::size_t n) const { std::memcpy(p, data_ + offset, n); }
void InputBytes::LetGo(std::uint64_t, std::size_t) const {}

void InputBytes::WillRead(std::uint64_t, std::size_t) const {}

void ReturnFreedMemory() {}
bool InputBytes::Unchanged(Failure*) const { return true; }
bool InputBytes::SeenChanged() const { return false; }

// Read whole: Windows would refuse to cut short a mapped file, but a file
// mapping's pages would be one more path to keep right for a gain that this
// build has not been measured to need.
std::shared_ptr<const InputBytes> InputBytes::Open(const char* path, Failure* failure) {
  std::string read;
  if (!ReadWholeFile(path, read, failure)) return nullptr;
  return std::make_shared<const InputBytes>(std::move(read));
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
BrokenPipeTolerated::BrokenPipeTolerated() = default;
BrokenPipeTolerated::~BrokenPipeTolerated() = default;

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (h_ != nullptr) sysClose(h_);
  h_ = nullptr;
  positioned_ = false;
  // A file still marked went with its handle.
  if (!committed_ && !temporary_.empty() && !goesWhenClosed_) sysDelete(temporary_);
  temporary_.clear();
  goesWhenClosed_ = false;
}

bool OutputFile::Fail(std::string_view what, std::string_view path) {
  // Threads that write chunks of the output at once may fail together.
  const std::lock_guard<std::mutex> lock(failing_);
  const std::string reason = LastErrorText();  // before anything else can change the error
  if (!path.empty()) failure_.path = path;
  failure_.reason = what.empty() ? reason : std::string(what) + ": " + reason;
  return false;
}

bool OutputFile::Open(const char* path, Opening opening) {
  // Opening a device or a pipe to tell it from a file is already a use of
  // it: nothing is opened ahead of the rows here.
  if (opening == Opening::kReplacingOnly) return false;
  Discard();
  committed_ = false;
  failure_ = {path, {}};
  if (!Utf16(path, target_) || !ExtendLongPath(target_)) return Fail();
  if (target_.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return Fail();
  }

  // An existing target must be writable as it stands (not read-only, not a
  // folder), since the rename below would bypass its protection. Opening it
  // also tells a device (NUL, CON, a serial port) or a pipe from a file: those
  // cannot be replaced and get the bytes directly.
  HANDLE h = sysOpen(target_, GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    // Anything but a missing file in an existing folder is refused.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return Fail();
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    h_ = h;
    return true;
  } else {
    // The open alone does not always tell (under Wine, run as root, it
    // succeeds on a read-only file): the attribute decides.
    BY_HANDLE_FILE_INFORMATION info;
    const bool writable = sysFileInformation(h, info) &&
                          (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    sysClose(h);
    if (!writable) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return Fail();
    }
  }

  // The temporary name must stay within a name's 255 units: the output's
  // name, cut short if need be (never inside a surrogate pair), and a suffix.
  const std::size_t name = NameStart(target_);
  if (name == target_.size()) {
    // A path that ends in a separator names a folder, here a missing one.
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return Fail();
  }
  std::wstring base = target_.substr(name, kTemporaryBaseUnits);
  if (!base.empty() && base.back() >= 0xD800 && base.back() <= 0xDBFF) base.pop_back();
  std::wstring pattern = target_.substr(0, name) + L"." + base + L".";
  h = sysTemp(pattern);
  if (h == INVALID_HANDLE_VALUE)
    return Fail("cannot create a temporary file in this folder", FolderForMessage(target_, name));
  h_ = h;
  temporary_ = std::move(pattern);
  positioned_ = true;
  // Until Commit it goes when closed, however the process ends. Where the
  // file system keeps no such mark, it stays a named temporary file that
  // Discard removes.
  goesWhenClosed_ = sysGoWhenClosed(h_, true);
  return true;
}

bool OutputFile::Write(const char* p, std::size_t n) {
  if (h_ == nullptr) return false;
  while (n > 0) {
    const DWORD ask = static_cast<DWORD>(n < kChunk ? n : kChunk);
    DWORD w = 0;
    if (!sysWrite(h_, p, ask, w)) return Fail("writing failed");
    if (w == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return Fail("writing failed");
    }
    p += w;
    n -= w;
  }
  return true;
}

bool OutputFile::WriteAt(std::uint64_t offset, const char* p, std::size_t n) {
  if (h_ == nullptr || !positioned_) return false;
  while (n > 0) {
    const DWORD ask = static_cast<DWORD>(n < kChunk ? n : kChunk);
    DWORD w = 0;
    if (!sysWriteAt(h_, offset, p, ask, w)) return Fail("writing failed");
    if (w == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return Fail("writing failed");
    }
    p += w;
    offset += w;
    n -= w;
  }
  return true;
}

// The move is made with MOVEFILE_WRITE_THROUGH: it returns once the rename is
// on disk, which is what flushing the folder does on POSIX.
bool OutputFile::Commit() {
  if (h_ == nullptr) return false;
  bool ok = true;
  if (!temporary_.empty() && !sysFlush(h_)) ok = Fail("writing failed");
  // The file must stay once closed: the mark comes off just before.
  if (ok && goesWhenClosed_ && !sysGoWhenClosed(h_, false)) ok = Fail("cannot put the new file in its place");
  if (ok) goesWhenClosed_ = false;
  if (!sysClose(h_) && ok) ok = Fail("writing failed");
  h_ = nullptr;
  if (ok && !temporary_.empty() && !sysMove(temporary_, target_)) ok = Fail("cannot put the new file in its place");
  if (!ok) {
    Discard();
    return false;
  }
  committed_ = true;
  temporary_.clear();
  return true;
}

}  // namespace platform
