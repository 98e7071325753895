#pragma once
// Internal to the JSON module: fast scanning of string content.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qeln::json::detail {

// First byte in [p, end) that is '"', '\\' or below 0x20, and also, when
// `stop_at_non_ascii`, above 0x7F; `end` when there is none.
template <bool stop_at_non_ascii>
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl_max), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctl);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // The sign bits of v itself flag bytes above 0x7F.
    if constexpr (stop_at_non_ascii) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return p;
  }
  return end;
}

}  // namespace qeln::json::detail
