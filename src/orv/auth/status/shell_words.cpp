/*
 * Turns one word into text that a POSIX shell reads back as that same word, copying it if it needs
 * no quotes.
 */
#include "shell_words.hpp"

namespace orv::auth {

namespace {

bool plain(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string shell_quote(std::string_view word) {
    if (word.empty()) return "''";
    bool safe = true;
    for (unsigned char c : word) safe = safe && plain(c);
    if (safe) return std::string(word);
    // The word it's comes out as 'it'"'"'s': close the quotes, add a double-quoted single quote,
    // reopen them.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

}  // namespace orv::auth
