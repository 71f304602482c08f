// The fuzz targets' reading of their input as a stream of small numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads small numbers from the input; past its end every number is 0.
class Decoder {
 public:
  Decoder(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  unsigned Upto(unsigned hi) { return i_ < n_ ? p_[i_++] % (hi + 1) : 0; }
  // Whether the input is used up.
  bool Outcome() const { return i_ >= n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};
