/*
 * Turns Python patterns into PCRE2 patterns, compiles them and runs them over 32-bit text. The
 * Regex constructor translates and compiles; match and search both go through run, which writes
 * the group offsets into a Match built from the same Regex. Matching also uses a context and JIT
 * stack that belong to the calling thread. The Unicode tables have to be installed before the
 * first pattern with \s or \w is translated, because the class texts are built once and kept.
 */
#include "regex.hpp"

#include "unicode_props.hpp"

#include <cstdio>
#include <stdexcept>

namespace pagebinder {

namespace {

// Returns the inside of a character class without brackets, so it can be wrapped or placed in a
// class that is already open. A range from 0x30 to 0x39 becomes \x{30}-\x{39}, and a single
// underscore becomes \x{5f}.
std::u32string class_body(uint8_t flag, bool with_underscore) {
    std::u32string out;
    char buf[40];
    auto add = [&](char32_t a, char32_t b) {
        if (a == b)
            std::snprintf(buf, sizeof buf, "\\x{%x}", (unsigned)a);
        else
            std::snprintf(buf, sizeof buf, "\\x{%x}-\\x{%x}", (unsigned)a, (unsigned)b);
        out += from_ascii(buf);
    };
    if (with_underscore) add(U'_', U'_');
    for (auto [a, b] : ranges_with(flag)) add(a, b);
    return out;
}

// The text is built on the first call and never refreshed, so it keeps whatever the tables held
// then.
const std::u32string &space_class() {
    static const std::u32string s = class_body(kSpace, false);
    return s;
}
const std::u32string &word_class() {
    static const std::u32string s = class_body(kAlnum, true);
    return s;
}

// PCRE2 keeps its JIT stack small by default; a long line with many
// backtracking points must be slow (as in Python), not an error. A JIT stack
// serves one thread at a time, so each thread has its own, freed when the
// thread ends (the pass runs pages on worker threads).
class MatchContext {
public:
    MatchContext() {
        ctx_ = pcre2_match_context_create(nullptr);
        stack_ = pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr);
        // With no callback, PCRE2 takes the last argument as the stack itself; it starts at 64 KiB
        // and may grow to 64 MiB.
        pcre2_jit_stack_assign(ctx_, nullptr, stack_);
        pcre2_set_match_limit(ctx_, 0xFFFFFFFFu);
        pcre2_set_depth_limit(ctx_, 0xFFFFFFFFu);
    }
    ~MatchContext() {
        pcre2_match_context_free(ctx_);
        pcre2_jit_stack_free(stack_);
    }
    MatchContext(const MatchContext &) = delete;
    MatchContext &operator=(const MatchContext &) = delete;
    pcre2_match_context *get() const { return ctx_; }

private:
    pcre2_match_context *ctx_;
    pcre2_jit_stack *stack_;
};

// The pointer belongs to the calling thread and must not be passed to another one or kept past its
// end.
pcre2_match_context *match_context() {
    thread_local MatchContext ctx;
    return ctx.get();
}

}  // namespace

// Only \s, \w and the bounds of classes are interpreted; other escapes, \S and \W among them, pass
// through unchanged. Inside a class the body goes in bare, since a second pair of brackets would
// change the meaning.
std::u32string translate_pattern(std::u32string_view p) {
    std::u32string out;
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char32_t c = p[i];
        // Taking escapes in pairs keeps \[ and \] from opening or closing a class, and reads \\s
        // as a backslash followed by a plain s. A lone backslash at the end is copied as it is.
        if (c == U'\\' && i + 1 < p.size()) {
            char32_t n = p[++i];
            if (n == U's' || n == U'w') {
                const std::u32string &body = n == U's' ? space_class() : word_class();
                if (in_class)
                    out += body;
                else
                    out += U"[" + body + U"]";
            } else {
                out.push_back(c);
                out.push_back(n);
            }
            continue;
        }
        if (in_class) {
            if (c == U']') in_class = false;
            out.push_back(c);
            continue;
        }
        if (c == U'[') {
            in_class = true;
            out.push_back(c);
            // A "]" or "^]" right after the opening bracket is literal.
            if (i + 1 < p.size() && p[i + 1] == U'^') out.push_back(p[++i]);
            if (i + 1 < p.size() && p[i + 1] == U']') out.push_back(p[++i]);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

Regex::Regex(std::u32string_view python_pattern, uint32_t flags) : python_pattern_(python_pattern) {
    std::u32string text = translate_pattern(python_pattern);
    pcre2_compile_context *cc = pcre2_compile_context_create(nullptr);
    // Makes only a line feed end a line for the dot and the anchors, as in Python, whatever
    // default the library was built with.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), flags, &err, &off,
                          cc);
    pcre2_compile_context_free(cc);
    if (!code_) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, 256);
        std::string m;
        for (int i = 0; i < 256 && msg[i]; ++i) m.push_back((char)msg[i]);
        throw std::runtime_error("pattern does not compile: " + m);
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

// A negative number covers both an unknown name and one that several groups share.
int Regex::group(const char *name) const {
    std::u32string n = from_ascii(name);
    int r = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (r < 0) throw std::logic_error(std::string("no group ") + name);
    return r;
}

// Group 0, the whole match, is not counted: a result of 2 means that groups 0 to 2 can be asked
// for.
int Regex::group_count() const {
    uint32_t n = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
    return (int)n;
}

// The whole subject is passed with an offset rather than a slice, so offsets count from its
// beginning and a lookbehind can see text before start. After false, the offsets in m are not to
// be read.
bool Regex::run(std::u32string_view s, size_t start, uint32_t options, Match &m) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, options,
                         m.data_, match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(rc, msg, 256);
        std::string t;
        for (int i = 0; i < 256 && msg[i]; ++i) t.push_back((char)msg[i]);
        throw std::runtime_error("regular expression failed: " + t);
    }
    return true;
}

bool Regex::match(std::u32string_view s, size_t start, Match &m) const {
    return run(s, start, PCRE2_ANCHORED, m);
}

bool Regex::search(std::u32string_view s, size_t start, Match &m) const {
    return run(s, start, 0, m);
}

// Allocates a Match on every call, so a loop does better with the overload that takes one.
bool Regex::search(std::u32string_view s) const {
    Match m(*this);
    return search(s, 0, m);
}

// The block is sized for this pattern's groups, and ov_ points into it, so it stays valid across
// runs until the destructor frees the block.
Match::Match(const Regex &re) {
    data_ = pcre2_match_data_create_from_pattern(re.code_, nullptr);
    ov_ = pcre2_get_ovector_pointer(data_);
}

Match::~Match() {
    pcre2_match_data_free(data_);
}

}  // namespace pagebinder
