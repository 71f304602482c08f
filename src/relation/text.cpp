#include "relation/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

template <Separators kSeparators>
constexpr bool IsSeparator(char c) {
  return c == ',' || (kSeparators == Separators::kCommaAndParen && c == ')');
}

#ifdef __SSE2__
// One bit per byte of the sixteen at p: set where a separator or a line feed stands.
template <Separators kSeparators>
unsigned StopMask(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
  if constexpr (kSeparators == Separators::kCommaAndParen)
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8(')')));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The same mask for the last bytes before `end`, byte by byte.
template <Separators kSeparators>
unsigned TailMask(const char* p, const char* end) {
  unsigned m = 0;
  for (int k = 0; p + k < end; ++k)
    if (IsSeparator<kSeparators>(p[k]) || p[k] == '\n') m |= 1u << k;
  return m;
}

}  // namespace

template <Separators kSeparators>
const char* CutPieces(const char* const start, const char* const end, std::vector<std::string_view>& out) {
  const char* pieceStart = start;
  // The line stops at q (a line feed, or `end`); the last piece counts only
  // when something stands between the last separator and the line end.
  const auto lastPiece = [&](const char* q) {
    const char* stop = q;
    q = LineTextEnd(start, q, end);
    if (q > pieceStart) out.push_back(CutWS({pieceStart, static_cast<std::size_t>(q - pieceStart)}));
    return stop;
  };
  // Sixteen bytes at a time: the set bits of one mask are taken in order.
  for (const char* p = start;; p += 16) {
    const bool full = end - p >= 16;
#ifdef __SSE2__
    unsigned m = full ? StopMask<kSeparators>(p) : TailMask<kSeparators>(p, end);
#else
    unsigned m = TailMask<kSeparators>(p, full ? p + 16 : end);
#endif
    for (; m != 0; m &= m - 1) {
      const char* q = p + __builtin_ctz(m);
      if (*q == '\n') return lastPiece(q);
      out.push_back(CutWS({pieceStart, static_cast<std::size_t>(q - pieceStart)}));
      pieceStart = q + 1;
    }
    if (!full) return lastPiece(end);
  }
}

template const char* CutPieces<Separators::kComma>(const char*, const char*, std::vector<std::string_view>&);
template const char* CutPieces<Separators::kCommaAndParen>(const char*, const char*, std::vector<std::string_view>&);
