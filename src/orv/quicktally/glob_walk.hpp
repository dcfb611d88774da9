// Lazy glob walk over a directory tree with the rules of the standard
// library's Path.glob (recursion through "**" without following symbolic
// links to directories, wildcards within one name, dot files matched like
// any other, case-sensitive). Paths are produced as that walk spells them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::quicktally {

// One name pattern in the shape fnmatch gives it: literals, '?', '*' and
// bracket sets (with '!' negation and ranges).
class NameMatcher {
public:
    explicit NameMatcher(std::string_view pattern);
    bool matches(std::string_view name) const;

private:
    struct Range {
        std::uint32_t lo, hi;
    };
    struct Token {
        enum Kind { kLiteral, kAny, kNever, kStar, kSet } kind;
        explicit Token(Kind k, std::uint32_t c = 0) : kind(k), cp(c) {}
        std::uint32_t cp = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };
    std::vector<Token> tokens_;
    bool token_matches(const Token &t, std::uint32_t cp) const;
    template <typename Chars>
    bool matches_chars(const Chars &s, std::size_t n) const;
};

// Code points of a file name; bytes that are not UTF-8 become U+DC80..U+DCFF
// as os.fsdecode makes them, so patterns and names compare alike.
std::vector<std::uint32_t> name_code_points(std::string_view name);

struct GlobPart {
    enum Kind { kRecursive, kSpecial, kLiteral, kWildcard } kind;
    std::string text;
    std::optional<NameMatcher> matcher;  // wildcard parts other than "*"
};

struct GlobPattern {
    std::vector<GlobPart> parts;
    bool trailing_slash = false;
};

enum class PatternError { kNone, kEmpty, kAbsolute };

// Splits a pattern the way a relative pure path does ("." and empty
// components dropped, a trailing slash kept as an empty last part).
PatternError compile_glob(std::string_view pattern, GlobPattern &out);

class GlobWalker {
public:
    GlobWalker(std::string root, GlobPattern pattern);
    // Next matched path (root-prefixed, as the walk joins it), or nothing
    // when the walk is over. Each step taken is subtracted from `budget`,
    // so the caller can check for interrupts between batches; nothing with
    // `exhausted` false means the budget ran out: call again.
    // `type` receives the entry's d_type when the listing told it, else
    // DT_UNKNOWN.
    std::optional<std::string> next(std::size_t &budget, bool &exhausted, unsigned char &type);

private:
    struct Entry {
        std::string name;
        unsigned char type;
    };
    struct Frame {
        std::size_t part;
        std::string path;
        bool exists;
        int stage = 0;
        std::vector<Entry> entries;
        std::size_t pos = 0;
        std::vector<std::string> stack;
        std::string listed;  // directory whose entries are in `entries`
    };
    GlobPattern pattern_;
    std::deque<Frame> frames_;

    void push(std::size_t part, std::string path, bool exists);
    static bool list_dir(const std::string &path, std::vector<Entry> &out);
    static std::string join(const std::string &dir, const std::string &name);
    static bool is_dir_follow(const std::string &path, unsigned char type);
    static bool is_dir_nofollow(const std::string &path, unsigned char type);
};

}  // namespace orv::quicktally
