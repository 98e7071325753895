/*
 * Turns wide integers, text and doubles into their JSON characters, appended to a string the
 * caller owns. What the string already holds stays, so a document can be built piece by piece.
 * Numbers are formatted in small stack buffers whose sizes rest on the digit limits of their
 * types; text is copied in runs between escapes.
 */
#include "ledger/json_writer.h"

#include "ledger/json_scan.h"

#include <array>
#include <cmath>
#include <cstring>

namespace qeln {

void append_u128(std::string& out, u128 v) {
  if (v <= UINT64_MAX) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  // Split into base-10^19 chunks so each fits a u64.
  constexpr std::uint64_t chunk = 10000000000000000000ULL;
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  // Each pass takes exactly 19 digits, zeros included, filling the buffer from the back. 2^64
  // gives low = 8446744073709551616 and leaves v = 1 for the head. The largest u128 needs two
  // passes, so 38 digits, which fit in 40.
  while (v > UINT64_MAX) {
    auto low = static_cast<std::uint64_t>(v % chunk);
    v /= chunk;
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  char head[24];
  auto res = std::to_chars(head, head + sizeof head, static_cast<std::uint64_t>(v));
  out.append(head, res.ptr);
  out.append(p, end);
}

std::string u128_to_string(u128 v) {
  std::string out;
  append_u128(out, v);
  return out;
}

namespace json {
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while ((p = detail::find_string_special<false>(p, end)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    // Copies the plain bytes since the last escape in one piece; run then restarts after the
    // special byte.
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case 0x08: out.append("\\b", 2); break;
      case 0x09: out.append("\\t", 2); break;
      case 0x0A: out.append("\\n", 2); break;
      case 0x0C: out.append("\\f", 2); break;
      case 0x0D: out.append("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  int exp10 = 0;
  // from_chars rejects a leading plus sign, so it is stepped over.
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp10);
  // value = 0.d1..dn * 10^kk
  const int kk = exp10 + 1;
  // kk is the position of the decimal point. 1e15 has kk = 16 and prints as 1000000000000000.0,
  // while 1e16 has kk = 17 and takes the exponent form.
  if (n <= kk && kk <= 16) {
    out.append(digits, n);
    out.append(kk - n, '0');
    out.append(".0", 2);
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, n - kk);
  } else if (-5 < kk && kk <= 0) {
    out.append("0.", 2);
    // 0.0001 has kk = -3, so three zeros precede its digit. 1e-5 (kk = -4) still lands here; 1e-6
    // does not.
    out.append(-kk, '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

}  // namespace json
}  // namespace qeln
