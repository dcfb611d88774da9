// Text rules of Python's str applied to UTF-8 text in C++.
#pragma once

#include <string_view>

namespace common {

// Python's str.isspace() for one code point (what `re` matches with \s).
bool is_py_space(char32_t c);

// The value of a Unicode decimal digit (category Nd, what `re` matches with
// \d and int() reads), or -1.
int py_decimal_value(char32_t c);

// Python's str.strip() with no argument: trims the characters for which
// str.isspace() is true. A malformed UTF-8 sequence stops the trimming.
std::string_view strip_py_whitespace(std::string_view text);

}  // namespace common
