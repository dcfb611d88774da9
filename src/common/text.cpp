#include "common/text.hpp"

namespace common {

namespace {

// Code points for which Python's str.isspace() is true.
bool is_py_space(char32_t c) {
  if (c <= 0x7f) return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  switch (c) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes the code point starting at s[i]; returns its length, 0 if malformed.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  unsigned char b = s[i];
  if (b < 0x80) { out = b; return 1; }
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = s[i + k];
    if ((t & 0xc0) != 0x80) return 0;
    c = (c << 6) | (t & 0x3f);
  }
  out = c;
  return n;
}

// Start of the code point that ends just before s[end], or end if malformed.
size_t start_before(std::string_view s, size_t end) {
  size_t i = end;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (i > limit) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return i;
  }
  return end;
}

}  // namespace

std::string_view strip_py_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    size_t n = decode_at(text, begin, c);
    if (n == 0 || !is_py_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t at = start_before(text, end);
    if (at == end) break;
    char32_t c;
    size_t n = decode_at(text, at, c);
    if (n == 0 || at + n != end || !is_py_space(c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace common
