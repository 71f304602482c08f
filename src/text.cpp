#include "text.h"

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
void CutPieces(const char* const start, const char* const end, std::vector<std::string_view>& out) {
  const char* pieceStart = start;
  // The line stops at q (a line feed, or `end`); the last piece counts only
  // when something stands between the last separator and the line end.
  const auto lastPiece = [&](const char* q) {
    q = LineTextEnd(start, q, end);
    if (q > pieceStart) out.push_back(CutWS({pieceStart, static_cast<std::size_t>(q - pieceStart)}));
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

Line ScanLineAt(std::string_view file, std::size_t start, LineShape& shape) {
  const char* const p = file.data() + start;
  const char* const fileEnd = file.data() + file.size();
  const char* q = p;
  const char* stop = nullptr;  // the line feed, once found
  std::size_t commas = 0;
  bool tab = false;
#ifdef __SSE2__
  // Sixteen bytes at a time: commas are summed and tabs gathered up to the
  // line feed.
  const __m128i zero = _mm_setzero_si128();
  const __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i commaSums = zero, tabs = zero;
  for (; stop == nullptr && fileEnd - q >= 16; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i isComma = _mm_cmpeq_epi8(x, _mm_set1_epi8(','));
    __m128i isTab = _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'));
    const unsigned lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
    if (lf != 0) {
      const int at = __builtin_ctz(lf);
      const __m128i before = _mm_cmplt_epi8(positions, _mm_set1_epi8(static_cast<char>(at)));
      isComma = _mm_and_si128(isComma, before);
      isTab = _mm_and_si128(isTab, before);
      stop = q + at;
    }
    commaSums = _mm_add_epi64(commaSums, _mm_sad_epu8(_mm_and_si128(isComma, _mm_set1_epi8(1)), zero));
    tabs = _mm_or_si128(tabs, isTab);
  }
  commas = static_cast<std::size_t>(_mm_cvtsi128_si64(commaSums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(commaSums, commaSums)));
  tab = _mm_movemask_epi8(tabs) != 0;
#endif
  // The last bytes before the end of the file, byte by byte.
  for (; stop == nullptr && q < fileEnd; ++q) {
    if (*q == '\n') stop = q;
    commas += *q == ',';
    tab = tab || *q == '\t';
  }
  const bool lineFeed = stop != nullptr;
  if (!lineFeed) stop = fileEnd;
  const char* const end = LineTextEnd(p, stop, fileEnd);
  shape = {commas, tab};
  return {{p, static_cast<std::size_t>(end - p)}, static_cast<std::size_t>(stop - file.data()) + (lineFeed ? 1 : 0)};
}

template void CutPieces<Separators::kComma>(const char*, const char*, std::vector<std::string_view>&);
template void CutPieces<Separators::kCommaAndParen>(const char*, const char*, std::vector<std::string_view>&);
