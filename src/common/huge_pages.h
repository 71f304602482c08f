// Large pages under big arrays read at random, such as the relation file's
// bytes and the join index: in 2 MiB pages they take far fewer page faults
// and TLB misses. Elsewhere than on Linux this is a plain allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace platform {

// Asks for large pages under [p, p + n), before it is first touched.
inline void AdviseHugePages(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kPage = std::uintptr_t{2} << 20;
  if (n < 2 * kPage) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// An allocator that asks for large pages under every allocation of 4 MiB or more.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= kLargeBytes) AdviseHugePages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

// A vector for arrays that may grow large.
template <class T>
using BigVector = std::vector<T, HugePageAllocator<T>>;

// A large array of plain values whose every element is written before it is
// read: unlike a vector's, its memory is not filled first, so each page is
// touched once, by the writes that count.
template <class T>
class BigArray {
 public:
  void Allocate(std::size_t n) {
    data_.reset();
    size_ = 0;
    data_ = std::unique_ptr<T[], Free>(HugePageAllocator<T>().allocate(n), Free{n});
    size_ = n;
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  struct Free {
    std::size_t n = 0;
    void operator()(T* p) const { std::allocator<T>().deallocate(p, n); }
  };
  std::unique_ptr<T[], Free> data_;
  std::size_t size_ = 0;
};

}  // namespace platform
