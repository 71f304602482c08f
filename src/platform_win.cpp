// The Windows side of platform.h, on the wide (UTF-16) Win32 file calls.
// Paths come in as UTF-8 and are converted here, so every name the file
// system can hold works, whatever the ANSI code page is. Files are read and
// written in binary: the bytes are exactly ours, a Ctrl-Z is an ordinary byte
// and the line ends are the ones the writer puts there.
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <cstdint>

namespace platform {
namespace {

// Every file-system call below counts itself first; the one chosen by a
// test fails as the operating system would report it.
bool Hibazik() {
  if (!HibaJon()) return false;
  ::SetLastError(ERROR_IO_DEVICE);
  return true;
}

// Every file is shared for reading, writing and deleting, as files are on
// POSIX: another program that has the output open does not block us, and
// we do not block it.
constexpr DWORD kMegosztas = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A chunk of one ReadFile or WriteFile call.
constexpr std::size_t kDarab = std::size_t{1} << 30;

HANDLE sysOpen(const std::wstring& path, DWORD access, DWORD how) {
  if (Hibazik()) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(path.c_str(), access, kMegosztas, nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool sysRead(HANDLE h, char* p, DWORD n, DWORD& kapott) {
  kapott = 0;
  if (Hibazik()) return false;
  return ::ReadFile(h, p, n, &kapott, nullptr) != 0;
}

bool sysWrite(HANDLE h, const char* p, DWORD n, DWORD& irt) {
  irt = 0;
  if (Hibazik()) return false;
  return ::WriteFile(h, p, n, &irt, nullptr) != 0;
}

bool sysFlush(HANDLE h) {
  if (Hibazik()) return false;
  return ::FlushFileBuffers(h) != 0;
}

bool sysClose(HANDLE h) {
  // A failed close still releases the handle.
  if (Hibazik()) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_IO_DEVICE);
    return false;
  }
  return ::CloseHandle(h) != 0;
}

bool sysMove(const std::wstring& from, const std::wstring& to) {
  if (Hibazik()) return false;
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool sysDelete(const std::wstring& path) {
  if (Hibazik()) return false;
  return ::DeleteFileW(path.c_str()) != 0;
}

// Creates a new file named `elotag` + a unique suffix; `elotag` becomes its
// name. Never opens a file that is already there.
HANDLE sysTemp(std::wstring& elotag) {
  if (Hibazik()) return INVALID_HANDLE_VALUE;
  static std::uint32_t szamlalo = 0;
  const std::uint64_t alap = (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetTickCount64();
  for (int proba = 0; proba < 100; ++proba) {
    std::uint64_t x = alap + ++szamlalo * 0x9E3779B97F4A7C15ull;
    std::wstring nev = elotag;
    for (int i = 0; i < 8; ++i, x >>= 4) nev += L"0123456789abcdef"[x & 15];
    HANDLE h = ::CreateFileW(nev.c_str(), GENERIC_WRITE, kMegosztas, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      elotag = std::move(nev);
      return h;
    }
    const DWORD hiba = ::GetLastError();
    if (hiba != ERROR_FILE_EXISTS && hiba != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// The folder part of a path with its separator ("" for a bare name, "C:" for
// a drive-relative name), and the name after it.
std::size_t NevKezdete(const std::wstring& path) {
  const std::size_t per = path.find_last_of(L"\\/");
  if (per != std::wstring::npos) return per + 1;
  if (path.size() >= 2 && path[1] == L':') return 2;
  return 0;
}

// A path of MAX_PATH or more UTF-16 units is opened in its extended form
// (\\?\C:\... or \\?\UNC\server\...), which Windows takes up to 32767 units
// long. Shorter paths stay as given, so that device names such as NUL work.
bool Kiterjeszt(std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return true;
  const DWORD kell = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (kell == 0) return false;
  std::wstring teljes(kell, L'\0');
  const DWORD n = ::GetFullPathNameW(path.c_str(), kell, teljes.data(), nullptr);
  if (n == 0 || n >= kell) return false;
  teljes.resize(n);
  if (teljes.rfind(L"\\\\", 0) == 0)
    path = L"\\\\?\\UNC\\" + teljes.substr(2);
  else
    path = L"\\\\?\\" + teljes;
  return true;
}

}  // namespace

std::string Utf8(std::wstring_view s) {
  std::string ki;
  if (s.empty() || s.size() > INT_MAX) return ki;
  const int n = static_cast<int>(s.size());
  const int kell = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), n, nullptr, 0, nullptr, nullptr);
  if (kell <= 0) return ki;
  ki.resize(static_cast<std::size_t>(kell));
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), n, ki.data(), kell, nullptr, nullptr);
  return ki;
}

bool Utf16(std::string_view s, std::wstring& out) {
  out.clear();
  if (s.empty()) return true;
  if (s.size() > INT_MAX) return false;
  const int n = static_cast<int>(s.size());
  const int kell = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), n, nullptr, 0);
  if (kell <= 0) return false;
  out.resize(static_cast<std::size_t>(kell));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), n, out.data(), kell) == kell;
}


bool Beolvas(const char* path, std::string& out) {
  out.clear();
  std::wstring w;
  if (!Utf16(path, w) || !Kiterjeszt(w)) return false;
  HANDLE h = sysOpen(w, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A disk file's size only sizes the buffer; reading goes on to the end of
  // the data whatever the size said. One spare byte lets the last read see
  // the end without growing the buffer.
  std::size_t meret = 1 << 16;
  LARGE_INTEGER li;
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &li) && li.QuadPart >= 0)
    meret = static_cast<std::size_t>(li.QuadPart) + 1;
  std::size_t van = 0;
  bool jo = true;
  try {
    out.resize(meret);
    for (;;) {
      if (van == out.size()) out.resize(out.size() * 2);
      std::size_t kerek = out.size() - van;
      if (kerek > kDarab) kerek = kDarab;
      DWORD r = 0;
      if (!sysRead(h, out.data() + van, static_cast<DWORD>(kerek), r)) {
        // The writing end of a pipe closed: that is the end of the data.
        if (::GetLastError() == ERROR_BROKEN_PIPE) break;
        jo = false;
        break;
      }
      if (r == 0) break;
      van += r;
    }
  } catch (...) {
    sysClose(h);
    throw;
  }
  if (!sysClose(h)) jo = false;
  out.resize(jo ? van : 0);
  return jo;
}

Kimenet::~Kimenet() { Eldob(); }

void Kimenet::Eldob() {
  if (h_ != nullptr) sysClose(h_);
  h_ = nullptr;
  if (!kesz_ && !ideig_.empty()) sysDelete(ideig_);
  ideig_.clear();
}

bool Kimenet::Nyit(const char* path) {
  Eldob();
  kesz_ = false;
  if (!Utf16(path, cel_) || cel_.empty() || !Kiterjeszt(cel_)) return false;

  // An existing target must be writable as it stands (not read-only, not a
  // folder), since the rename below would bypass its protection. Opening it
  // also tells a device (NUL, CON, a serial port) or a pipe from a file: those
  // cannot be replaced and get the bytes directly.
  HANDLE h = sysOpen(cel_, GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    // Anything but a missing file in an existing folder is refused.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    h_ = h;
    return true;
  } else {
    // The open alone does not always tell (under Wine, run as root, it
    // succeeds on a read-only file): the attribute decides.
    BY_HANDLE_FILE_INFORMATION info;
    const bool irhato = ::GetFileInformationByHandle(h, &info) &&
                        (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    sysClose(h);
    if (!irhato) return false;
  }

  // The temporary name must stay within a name's 255 units: the output's
  // name, cut short if need be (never inside a surrogate pair), and a suffix.
  const std::size_t nev = NevKezdete(cel_);
  std::wstring alap = cel_.substr(nev, 200);
  if (!alap.empty() && alap.back() >= 0xD800 && alap.back() <= 0xDBFF) alap.pop_back();
  std::wstring minta = cel_.substr(0, nev) + L"." + alap + L".";
  h = sysTemp(minta);
  if (h == INVALID_HANDLE_VALUE) return false;
  h_ = h;
  ideig_ = std::move(minta);
  return true;
}

bool Kimenet::Ir(const char* p, std::size_t n) {
  if (h_ == nullptr) return false;
  while (n > 0) {
    const DWORD kerek = static_cast<DWORD>(n < kDarab ? n : kDarab);
    DWORD w = 0;
    if (!sysWrite(h_, p, kerek, w) || w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

bool Kimenet::Lezar() {
  if (h_ == nullptr) return false;
  bool jo = true;
  if (!ideig_.empty() && !sysFlush(h_)) jo = false;
  if (!sysClose(h_)) jo = false;
  h_ = nullptr;
  if (jo && !ideig_.empty() && !sysMove(ideig_, cel_)) jo = false;
  if (!jo) {
    Eldob();
    return false;
  }
  kesz_ = true;
  ideig_.clear();
  return true;
}

}  // namespace platform
