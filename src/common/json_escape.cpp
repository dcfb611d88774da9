#include "common/json_escape.hpp"

namespace common {

namespace {

// The four hex digits at p as a number, or -1.
int hex4(const char *p, const char *end) {
    if (end - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= c - '0';
        else if (c >= 'a' && c <= 'f')
            v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v |= c - 'A' + 10;
        else
            return -1;
    }
    return v;
}

}  // namespace

bool read_json_escape(const char *&p, const char *end, char32_t &out) {
    if (p >= end) return false;
    switch (*p++) {
    case '"':
        out = '"';
        return true;
    case '\\':
        out = '\\';
        return true;
    case '/':
        out = '/';
        return true;
    case 'b':
        out = '\b';
        return true;
    case 'f':
        out = '\f';
        return true;
    case 'n':
        out = '\n';
        return true;
    case 'r':
        out = '\r';
        return true;
    case 't':
        out = '\t';
        return true;
    case 'u': {
        int u = hex4(p, end);
        if (u < 0) return false;
        p += 4;
        if (u >= 0xd800 && u <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            int low = hex4(p + 2, end);
            // Anything but a low surrogate, including -1 for bad digits, leaves p before the
            // second escape, so that one is read on its own.
            if (low >= 0xdc00 && low <= 0xdfff) {
                u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
                p += 6;
            }
        }
        out = static_cast<char32_t>(u);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace common
