// The generator's shared parts: seeded randomness that is the same on every
// platform, buffered output to several files at once, and the writer of one
// workload (its relation file, the CSVs for the peers and the expected output).
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gen {

// ---------------------------------------------------------------- randomness

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline std::uint64_t hash2(std::uint64_t a, std::uint64_t b) { return mix(mix(a) ^ (b * 0x2545f4914f6cdd1dULL)); }

struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    s += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n), n > 0; the modulo bias is negligible for the n used here.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// A shuffled permutation of 0..n-1 (Fisher-Yates with our own generator).
inline std::vector<std::uint32_t> permutation(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint32_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(i);
  Rng r(seed);
  for (std::size_t i = n; i > 1; --i) std::swap(p[i - 1], p[r.below(i)]);
  return p;
}

inline std::vector<std::uint32_t> inverse(const std::vector<std::uint32_t>& p) {
  std::vector<std::uint32_t> inv(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) inv[p[i]] = static_cast<std::uint32_t>(i);
  return inv;
}

// ---------------------------------------------------------------- output

// Buffered writer to one or more files at once.
class Out {
 public:
  explicit Out(std::initializer_list<std::filesystem::path> paths) {
    for (const auto& p : paths) {
      std::FILE* f = std::fopen(p.string().c_str(), "wb");
      if (!f) throw std::runtime_error("cannot write " + p.string());
      files_.push_back(f);
    }
    buf_.reserve(kCap + 4096);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (!files_.empty()) close();
  }
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kCap) flush();
  }
  void put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kCap) flush();
  }
  void num(std::uint64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, static_cast<std::size_t>(r.ptr - tmp)));
  }
  void close() {
    flush();
    for (auto* f : files_) {
      if (std::fclose(f) != 0) throw std::runtime_error("write error");
    }
    files_.clear();
  }

 private:
  static constexpr std::size_t kCap = 1 << 20;
  void flush() {
    for (auto* f : files_) {
      if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f) != buf_.size())
        throw std::runtime_error("write error");
    }
    buf_.clear();
  }
  std::vector<std::FILE*> files_;
  std::string buf_;
};

// Items separated by `sep`, as in a header, a row or a join line.
template <class Items>
void put_list(Out& o, const Items& items, std::string_view sep) {
  bool first = true;
  for (std::string_view v : items) {
    if (!first) o.put(sep);
    first = false;
    o.put(v);
  }
}

// Values are produced into a small scratch string by "value makers" so that
// the same row can be written to the relation file, the CSV and the result.
using Values = std::span<const std::string_view>;
inline Values values(std::initializer_list<std::string_view> vals) { return {vals.begin(), vals.size()}; }

struct Relation {
  std::string name;
  std::vector<std::string> cols;
};

// A workload being written: the relation file and the per-relation CSVs.
class Workload {
 public:
  Workload(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    txt_path_ = dir_ / (name_ + ".txt");
    txt_ = std::make_unique<Out>(std::initializer_list<std::filesystem::path>{txt_path_});
  }

  // Starts a relation: header line in the relation file, header row in its CSV.
  void begin(const Relation& r) {
    txt_->put(r.name);
    txt_->put('(');
    put_list(*txt_, r.cols, ", ");
    txt_->put(")\n");
    csv_ = std::make_unique<Out>(std::initializer_list<std::filesystem::path>{dir_ / (name_ + "_" + r.name + ".csv")});
    put_list(*csv_, r.cols, ",");
    csv_->put('\n');
  }
  // One row: "v1, v2" in the relation file, "v1,v2" in the CSV.
  void row(std::initializer_list<std::string_view> vals) { row(values(vals)); }
  void row(Values vals) {
    put_list(*txt_, vals, ", ");
    put_list(*csv_, vals, ",");
    txt_->put('\n');
    csv_->put('\n');
  }
  void end() {
    txt_->put('\n');
    csv_->close();
    csv_.reset();
  }
  void join(std::initializer_list<std::string_view> names) { join(values(names)); }
  void join(Values names) {
    txt_->put("join(");
    put_list(*txt_, names, ", ");
    txt_->put(")\n");
    txt_->close();
    txt_.reset();
  }

  // Opens the expected output: a copy of the relation file (written before),
  // the added empty line and the result header.  Rows follow via out().
  Out& result(std::initializer_list<std::string_view> cols) { return result(values(cols)); }
  Out& result(Values cols) {
    res_ = std::make_unique<Out>(std::initializer_list<std::filesystem::path>{dir_ / (name_ + ".result")});
    exp_path_ = dir_ / (name_ + ".expected");
    copy_file(txt_path_, exp_path_);
    res_->put("\nresult(");
    put_list(*res_, cols, ", ");
    res_->put(")\n");
    return *res_;
  }
  void result_row(std::initializer_list<std::string_view> vals) { result_row(values(vals)); }
  void result_row(Values vals) {
    put_list(*res_, vals, ",");
    res_->put('\n');
    ++rows_;
  }
  void finish() {
    res_->close();
    res_.reset();
    append_file(dir_ / (name_ + ".result"), exp_path_);
    Out rows{dir_ / (name_ + ".rows")};
    rows.num(rows_);
    rows.put('\n');
    rows.close();
    std::printf("%s: %llu result rows\n", name_.c_str(), static_cast<unsigned long long>(rows_));
  }

 private:
  static void copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  static void append_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::FILE* in = std::fopen(from.string().c_str(), "rb");
    std::FILE* out = std::fopen(to.string().c_str(), "ab");
    if (!in || !out) throw std::runtime_error("cannot append to " + to.string());
    std::vector<char> buf(1 << 20);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      if (std::fwrite(buf.data(), 1, n, out) != n) throw std::runtime_error("write error");
    }
    std::fclose(in);
    if (std::fclose(out) != 0) throw std::runtime_error("write error");
  }

  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path txt_path_, exp_path_;
  std::unique_ptr<Out> txt_, csv_, res_;
  std::uint64_t rows_ = 0;
};

// Small string builder: prefix + decimal number.
struct Text {
  char buf[32];
  std::size_t n = 0;
  std::string_view of(std::string_view prefix, std::uint64_t v, int width = 0) {
    std::memcpy(buf, prefix.data(), prefix.size());
    n = prefix.size();
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    auto len = static_cast<std::size_t>(r.ptr - tmp);
    for (auto i = len; i < static_cast<std::size_t>(width); ++i) buf[n++] = '0';
    std::memcpy(buf + n, tmp, len);
    n += len;
    return {buf, n};
  }
};

inline std::size_t scaled(double base, double scale) {
  auto v = static_cast<long long>(std::llround(base * scale));
  return static_cast<std::size_t>(std::max(1LL, v));
}

inline int digits(std::size_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace gen
