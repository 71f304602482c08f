// The program's only contact with the operating system: reading the relation
// file whole, writing the output file so that it is replaced atomically, and
// the text-mode line end. Everything above this layer is the same on every
// platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace platform {

// Line end of a written text line: a line feed, which Windows stores as CR LF.
#ifdef _WIN32
inline constexpr std::string_view sorveg = "\r\n";
#else
inline constexpr std::string_view sorveg = "\n";
#endif

// Paths are UTF-8 everywhere above this layer. On Windows the layer turns them
// into UTF-16 for the file system's wide calls, and the command line's UTF-16
// arguments into UTF-8 with Utf8().
#ifdef _WIN32
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view s);
// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Utf16(std::string_view s, std::wstring& out);
#endif

// Reads the whole file at `path` into `out`, in binary, once from start to
// end: pipes and devices work too, since nothing asks for the size first or
// seeks. False when the file cannot be opened or cannot be read to its end.
bool Beolvas(const char* path, std::string& out);

// An output file that becomes visible only when it is complete. Regular files
// (also through a symbolic link) are written to a temporary file in the same
// folder and renamed over the target by Lezar(); anything else that already
// exists there (a pipe, /dev/stdout; NUL or CON on Windows) is written
// directly. A Kimenet that is
// destroyed before Lezar() succeeded removes its temporary file, so the
// target keeps what it held before.
class Kimenet {
 public:
  Kimenet() = default;
  Kimenet(const Kimenet&) = delete;
  Kimenet& operator=(const Kimenet&) = delete;
  ~Kimenet();

  // False when the output cannot be created: the folder is missing, the path
  // is a folder, or an existing file may not be written.
  bool Nyit(const char* path);
  // Writes all n bytes; false on any failure (disk full, I/O error).
  bool Ir(const char* p, std::size_t n);
  // Flushes to disk, closes and puts the file in place.
  bool Lezar();

 private:
  void Eldob();

#ifdef _WIN32
  void* h_ = nullptr;    // the HANDLE written to; null when none is open
  std::wstring cel_;     // the file that is replaced
  std::wstring ideig_;   // the temporary file; empty when writing directly
#else
  int fd_ = -1;
  std::string cel_;      // the file that is replaced
  std::string ideig_;    // the temporary file; empty when writing directly
#endif
  bool kesz_ = false;
};

// Asks for large pages under a big array, before it is first touched: large
// arrays read at random, such as the relation file's bytes and the join
// index, take far fewer page faults and TLB misses in 2 MiB pages.
inline void NagyLapok(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLap = std::uintptr_t{2} << 20;
  if (n < 2 * kLap) return;
  const auto eleje = (reinterpret_cast<std::uintptr_t>(p) + kLap - 1) & ~(kLap - 1);
  const auto vege = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kLap - 1);
  if (vege > eleje) ::madvise(reinterpret_cast<void*>(eleje), vege - eleje, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// An allocator for arrays that may grow large: it asks for large pages under
// every allocation of a few megabytes or more.
template <class T>
struct NagyFoglalo {
  using value_type = T;
  NagyFoglalo() = default;
  template <class U>
  NagyFoglalo(const NagyFoglalo<U>&) {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= (std::size_t{4} << 20)) NagyLapok(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const NagyFoglalo<U>&) const {
    return true;
  }
};

template <class T>
using NagyVektor = std::vector<T, NagyFoglalo<T>>;

// Fault injection for tests: the nth file-system call from now on fails
// (n counts from 1), only that once or every call from then on. 0 turns it off.
void HibaBeallit(long n, bool tartos);
// Number of file-system calls made since the last HibaBeallit.
long HivasokSzama();
// For the platform files: counts one file-system call; true when it is the
// one that must fail.
bool HibaJon();

}  // namespace platform
