/*
 * Compiles glob patterns and walks a directory tree for the paths they match, in steps limited by
 * a budget. compile_glob splits a pattern at its slashes and gives wildcard parts a NameMatcher,
 * which turns fnmatch syntax into tokens over code points. GlobWalker keeps a stack of frames,
 * each pairing a path with a position in the pattern. next() works on the top frame and pushes
 * frames for later parts; since progress lives in the frames, a call that runs out of budget can
 * be followed by another. A pattern with several "**" can yield a path twice, so callers must drop
 * repeats.
 */
#include "orv/quicktally/glob_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include "orv/quicktally/utf8_text.hpp"

namespace orv::quicktally {

// Patterns and names both go through this conversion, so an undecodable byte in a pattern matches
// the same byte in a name. The byte 0xFF on its own, for example, becomes 0xDCFF.
std::vector<std::uint32_t> name_code_points(std::string_view name) {
    std::vector<std::uint32_t> out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        // Only well-formed sequences count as characters; everything else is
        // one escaped byte, as surrogateescape decoding gives it.
        const auto b0 = static_cast<unsigned char>(name[i]);
        std::size_t len = 1;
        std::uint32_t cp = b0;
        if (b0 >= 0x80) {
            // Four bytes are enough, as no UTF-8 sequence is longer.
            std::string valid =
                decode_utf8_replace(name.substr(i, std::min<std::size_t>(4, name.size() - i)));
            std::size_t l = 0;
            std::uint32_t c = code_point_at(valid, 0, l);
            // Comparing the decoded character with the source bytes makes sure that it really came
            // from them and that `l` is its length in the name, not merely in the decoded copy.
            if (c != 0xFFFD && l > 1 && name.substr(i, l) == std::string_view(valid).substr(0, l)) {
                cp = c;
                len = l;
            } else {
                cp = 0xDC00 + b0;
            }
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Turns the pattern into tokens, each of which stands for one character, except kStar, which
// stands for a run of them.
NameMatcher::NameMatcher(std::string_view pattern) {
    // Mirrors fnmatch's translation, bracket corner cases included.
    const std::vector<std::uint32_t> pat = name_code_points(pattern);
    const std::size_t n = pat.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t c = pat[i++];
        if (c == '*') {
            // A run of stars matches what a single one does, so "a**b" keeps one star token.
            if (tokens_.empty() || tokens_.back().kind != Token::kStar)
                tokens_.emplace_back(Token::kStar);
        } else if (c == '?') {
            tokens_.emplace_back(Token::kAny);
        } else if (c == '[') {
            // Finds the closing bracket. A ']' straight after '[' or '[!' is a member of the set
            // and does not close it, so "[]a]" matches ']' or 'a'.
            std::size_t j = i;
            if (j < n && pat[j] == '!') ++j;
            if (j < n && pat[j] == ']') ++j;
            while (j < n && pat[j] != ']') ++j;
            // Without a closing bracket the '[' is an ordinary character. `i` has not moved past
            // it, so "[ab" goes on to read 'a' and 'b' as literals.
            if (j >= n) {
                tokens_.emplace_back(Token::kLiteral, '[');
                continue;
            }
            using Chunk = std::vector<std::uint32_t>;
            // The set's text is cut at the dashes that form ranges: the last character of one
            // chunk and the first of the next are the two ends. "[a-cx]" gives "a" and "cx".
            std::vector<Chunk> chunks;
            const bool has_dash =
                std::find(pat.begin() + static_cast<long>(i), pat.begin() + static_cast<long>(j),
                          '-') != pat.begin() + static_cast<long>(j);
            if (!has_dash) {
                chunks.emplace_back(pat.begin() + static_cast<long>(i),
                                    pat.begin() + static_cast<long>(j));
            } else {
                // The search starts one character in, after a '!' if there is one, because a dash
                // in first place has no lower end and is literal.
                std::size_t k = pat[i] == '!' ? i + 2 : i + 1;
                while (true) {
                    std::size_t d = k;
                    while (d < j && pat[d] != '-') ++d;
                    if (k >= j || d >= j) break;
                    chunks.emplace_back(pat.begin() + static_cast<long>(i),
                                        pat.begin() + static_cast<long>(d));
                    i = d + 1;
                    // Skips the range's upper end and the character after it, as a dash right
                    // behind a range cannot start another. "[a-c-e]" is therefore a to c, '-' and
                    // 'e'.
                    k = d + 3;
                }
                Chunk last(pat.begin() + static_cast<long>(i), pat.begin() + static_cast<long>(j));
                if (!last.empty()) {
                    chunks.push_back(std::move(last));
                } else {
                    // The set ended in a dash with no upper end, so the dash is literal: "[a-]"
                    // matches 'a' or '-'.
                    chunks.back().push_back('-');
                }
                // Drops reversed ranges by removing both ends and joining the chunks: "[z-ax]"
                // becomes just "x". Going from the back keeps the indices still to be visited
                // valid while chunks are erased.
                for (std::size_t k2 = chunks.size() - 1; k2 > 0; --k2) {
                    Chunk &a = chunks[k2 - 1];
                    Chunk &b = chunks[k2];
                    if (!a.empty() && !b.empty() && a.back() > b.front()) {
                        a.pop_back();
                        a.insert(a.end(), b.begin() + 1, b.end());
                        chunks.erase(chunks.begin() + static_cast<long>(k2));
                    }
                }
            }
            i = j + 1;
            // The length the set's text would have with its dashes put back, one between each two
            // chunks. Zero means that nothing is left, as in "[z-a]", which can match no
            // character.
            std::size_t total = chunks.size() - 1;
            for (const auto &ch : chunks) total += ch.size();
            if (total == 0) {
                tokens_.emplace_back(Token::kNever);
                continue;
            }
            // Only the negation is left, as in "[!z-a]": the negation of an empty set takes any
            // character.
            if (total == 1 && chunks.size() == 1 && chunks[0][0] == '!') {
                tokens_.emplace_back(Token::kAny);
                continue;
            }
            Token t(Token::kSet);
            bool first_is_bare_dash = false;
            if (chunks[0][0] == '!') {
                t.negated = true;
                chunks[0].erase(chunks[0].begin());
                // "[^-x]": a dash straight after the negation is literal.
                if (chunks[0].empty() && chunks.size() > 1) first_is_bare_dash = true;
            }
            // Each character becomes a range of its own, and each cut between chunks adds the
            // range it stood for. "[a-cx]" gives a-a, a-c, c-c and x-x; the overlap does no harm.
            for (std::size_t k2 = 0; k2 < chunks.size(); ++k2) {
                for (std::uint32_t ch : chunks[k2]) t.ranges.push_back({ch, ch});
                if (k2 + 1 < chunks.size()) {
                    if (k2 == 0 && first_is_bare_dash) {
                        t.ranges.push_back({'-', '-'});
                    } else if (!chunks[k2].empty() && !chunks[k2 + 1].empty()) {
                        t.ranges.push_back({chunks[k2].back(), chunks[k2 + 1].front()});
                    }
                }
            }
            tokens_.push_back(std::move(t));
        } else {
            tokens_.emplace_back(Token::kLiteral, c);
        }
    }
}

// Tests a single character against a single token. Stars do not consume a character in this way;
// matches_chars deals with them before it calls this.
bool NameMatcher::token_matches(const Token &t, std::uint32_t cp) const {
    switch (t.kind) {
    case Token::kLiteral:
        return t.cp == cp;
    case Token::kAny:
        return true;
    case Token::kNever:
        return false;
    case Token::kStar:
        return false;
    case Token::kSet: {
        bool in = false;
        for (const auto &r : t.ranges) {
            if (cp >= r.lo && cp <= r.hi) {
                in = true;
                break;
            }
        }
        // Flips the result for a negated set and leaves it alone otherwise.
        return in != t.negated;
    }
    }
    return false;
}

// The whole name has to match, not just a part of it.
bool NameMatcher::matches(std::string_view name) const {
    // An ASCII name is its own code points: no conversion needed.
    bool ascii = true;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
        return matches_chars(bytes, name.size());
    }
    const std::vector<std::uint32_t> s = name_code_points(name);
    return matches_chars(s, s.size());
}

// Works on raw bytes as well as on code points, so ASCII names need no copy. For "*ab" against
// "aab", the star first takes nothing; 'a' matches but 'b' fails at the second 'a', so the star
// takes one character and the rest matches.
template <typename Chars>
bool NameMatcher::matches_chars(const Chars &s, std::size_t n) const {
    // Classic wildcard walk: every token but '*' consumes one character, so
    // backtracking to the latest star is enough.
    std::size_t ti = 0, si = 0;
    std::size_t star_t = std::string::npos, star_s = 0;
    while (si < n) {
        if (ti < tokens_.size() && tokens_[ti].kind == Token::kStar) {
            // Remembers the star and where it began, and first lets it match nothing.
            star_t = ti++;
            star_s = si;
        } else if (ti < tokens_.size() && token_matches(tokens_[ti], s[si])) {
            ++ti;
            ++si;
        } else if (star_t != std::string::npos) {
            // Lets the latest star take one more character and retries the tokens after it from
            // there.
            ti = star_t + 1;
            si = ++star_s;
        } else {
            return false;
        }
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Token::kStar) ++ti;
    // The name is used up, so the match holds only if no token other than a trailing star is left.
    return ti == tokens_.size();
}

namespace {

// A ']' alone is not special, as it has a meaning only after a '['.
bool has_magic(std::string_view part) {
    return part.find_first_of("*?[") != std::string_view::npos;
}

std::string add_slash(const std::string &p) {
    if (p.empty() || p.back() == '/') return p;
    return p + '/';
}

}  // namespace

PatternError compile_glob(std::string_view pattern, GlobPattern &out) {
    out = GlobPattern{};
    if (!pattern.empty() && pattern.front() == '/') return PatternError::kAbsolute;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= pattern.size()) {
        std::size_t slash = pattern.find('/', pos);
        if (slash == std::string_view::npos) slash = pattern.size();
        std::string_view p = pattern.substr(pos, slash - pos);
        if (!p.empty() && p != ".") parts.emplace_back(p);
        pos = slash + 1;
    }
    if (parts.empty()) return PatternError::kEmpty;
    out.trailing_slash = pattern.back() == '/';
    // An empty last part makes the joined path end in '/', which limits the matches to
    // directories.
    if (out.trailing_slash) parts.emplace_back();

    for (std::size_t i = 0; i < parts.size();) {
        const std::string &p = parts[i];
        if (p == "**") {
            while (i < parts.size() && parts[i] == "**") ++i;
            // Adjacent "**" parts mean the same as one; keeping them apart would walk the same
            // tree repeatedly.
            out.parts.push_back({GlobPart::kRecursive, "**", std::nullopt});
        } else if (p == ".." || p.empty()) {
            out.parts.push_back({GlobPart::kSpecial, p, std::nullopt});
            ++i;
        } else if (!has_magic(p)) {
            // Runs of plain parts are joined and checked with one lstat.
            std::string joined = p;
            ++i;
            while (i < parts.size() && !has_magic(parts[i])) joined += "/" + parts[i++];
            // The run also takes in ".." and the empty last part, so "a/../b/" is one literal.
            // kSpecial parts are thus left for places where no plain name comes before them.
            out.parts.push_back({GlobPart::kLiteral, std::move(joined), std::nullopt});
        } else {
            GlobPart g{GlobPart::kWildcard, p, std::nullopt};
            // A bare "*" gets no matcher, which the walker reads as "accept each name".
            if (p != "*") g.matcher.emplace(p);
            out.parts.push_back(std::move(g));
            ++i;
        }
    }
    return PatternError::kNone;
}

// The root is not assumed to exist: a path built from it alone is checked before it is yielded.
GlobWalker::GlobWalker(std::string root, GlobPattern pattern) : pattern_(std::move(pattern)) {
    push(0, std::move(root), false);
}

// `exists` records that the path was found in a listing, which saves the lstat before it is
// yielded.
void GlobWalker::push(std::size_t part, std::string path, bool exists) {
    Frame f;
    f.part = part;
    f.path = std::move(path);
    f.exists = exists;
    frames_.push_back(std::move(f));
}

std::string GlobWalker::join(const std::string &dir, const std::string &name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + '/' + name;
}

// Fills `out` with the names in a directory, without "." and "..". On failure it returns false and
// may leave a partial list, which the callers clear.
bool GlobWalker::list_dir(const std::string &path, std::vector<Entry> &out) {
    out.clear();
    // Raw getdents64: opendir() would add an fstat and a buffer allocation
    // per directory, and a scan lists every directory of the tree.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Aligned because the records are read in place. One buffer per thread is enough, as the names
    // are copied out before the function returns.
    alignas(8) static thread_local char buf[32768];
    bool ok = true;
    while (true) {
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto *d = reinterpret_cast<const dirent64 *>(buf + off);
            // Advances before the name is looked at, so skipping an entry cannot leave the loop on
            // the same record.
            off += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            out.push_back({name, d->d_type});
        }
    }
    ::close(fd);
    return ok;
}

bool GlobWalker::is_dir_follow(const std::string &path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Used for "**", which does not descend into links; a link back to a parent directory would
// otherwise keep the walk going round.
bool GlobWalker::is_dir_nofollow(const std::string &path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the next match, or nothing. In the latter case `exhausted` tells the two reasons apart:
// false means the budget ran out and the call can be repeated, true means the walk is over. `type`
// is the listing's entry type, or DT_UNKNOWN when the path did not come straight from a listing.
std::optional<std::string> GlobWalker::next(std::size_t &budget, bool &exhausted,
                                            unsigned char &type) {
    exhausted = false;
    type = DT_UNKNOWN;
    const std::size_t nparts = pattern_.parts.size();
    while (!frames_.empty()) {
        if (budget == 0) return std::nullopt;
        --budget;
        Frame &f = frames_.back();
        // All the parts are used up, so the path is a result, provided it exists. Literal parts
        // are appended without a look at the disk, and this is where they are checked.
        if (f.part == nparts) {
            std::string p = std::move(f.path);
            const bool exists = f.exists;
            frames_.pop_back();
            struct stat st {};
            if (exists || ::lstat(p.c_str(), &st) == 0) return p;
            continue;
        }
        const GlobPart &part = pattern_.parts[f.part];
        // More parts follow, so only a directory is of use here.
        const bool dir_only = f.part + 1 < nparts;
        switch (part.kind) {
        case GlobPart::kLiteral:
        case GlobPart::kSpecial: {
            std::string p = add_slash(f.path) + part.text;
            // ".." or a trailing slash keeps what was known about the path before it, while a
            // literal name has to be checked again.
            const bool exists = part.kind == GlobPart::kSpecial && f.exists;
            const std::size_t nxt = f.part + 1;
            frames_.pop_back();
            // The frame is replaced by its successor, since a fixed part has just one
            // continuation.
            push(nxt, std::move(p), exists);
            continue;
        }
        case GlobPart::kWildcard: {
            // The directory is listed on the first visit; later visits go on from `pos`, also
            // after a match was returned or a child frame finished. A directory that cannot be
            // read counts as empty.
            if (f.stage == 0) {
                f.stage = 1;
                if (!list_dir(f.path, f.entries)) f.entries.clear();
            }
            bool pushed = false;
            while (f.pos < f.entries.size()) {
                const Entry &e = f.entries[f.pos++];
                if (part.matcher && !part.matcher->matches(e.name)) continue;
                std::string p = join(f.path, e.name);
                if (!dir_only) {
                    type = e.type;
                    return p;
                }
                if (!is_dir_follow(p, e.type)) continue;
                const std::size_t nxt = f.part + 1;
                // The child frame is worked off completely before this one looks at its next
                // entry.
                push(nxt, std::move(p), true);  // `f` stays valid: deque
                pushed = true;
                break;
            }
            if (!pushed) frames_.pop_back();
            continue;
        }
        case GlobPart::kRecursive: {
            // "**" followed by one last name part: each directory is
            // listed once and its entries matched here, which finds what
            // listing it again (or an lstat per directory) would.
            const GlobPart *last = f.part + 2 == nparts ? &pattern_.parts[f.part + 1] : nullptr;
            if (last &&
                !(last->kind == GlobPart::kWildcard ||
                  (last->kind == GlobPart::kLiteral && last->text.find('/') == std::string::npos)))
                last = nullptr;
            if (f.stage == 0) {
                f.stage = 1;
                f.path = add_slash(f.path);
                // The starting directory is the first to be listed, and the directories found on
                // the way are added to the same stack.
                f.stack.push_back(f.path);
                // No frame is needed for "**" standing for no directory at all: the listing of the
                // starting directory covers that case.
                if (last) continue;
                if (dir_only) {
                    // "**" may also stand for no directory, so the rest of the pattern is tried on
                    // the starting directory itself.
                    push(f.part + 1, f.path, f.exists);
                } else {
                    push(nparts, f.path, f.exists);
                }
                continue;
            }
            if (f.pos >= f.entries.size()) {
                if (f.stack.empty()) {
                    frames_.pop_back();
                    continue;
                }
                // The current listing is used up, so the directory added last is listed next.
                f.listed = std::move(f.stack.back());
                f.stack.pop_back();
                f.pos = 0;
                if (!list_dir(f.listed, f.entries)) f.entries.clear();
                continue;
            }
            const Entry &e = f.entries[f.pos++];
            // The joined path is only made for a directory to descend or
            // a name to yield (or to ask the file system the type).
            const bool hit = last && (last->kind == GlobPart::kLiteral
                                          ? e.name == last->text
                                          : !last->matcher || last->matcher->matches(e.name));
            // Such an entry can neither match nor be descended into. An unknown type has to go on,
            // as it may turn out to be a directory.
            if (last && !hit && e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
            std::string p = join(f.listed, e.name);
            const bool is_dir = is_dir_nofollow(p, e.type);
            if (is_dir) {
                if (last && !hit) {
                    f.stack.push_back(std::move(p));
                    continue;
                }
                // A directory that matches is both yielded and searched later, so the stack gets a
                // copy of the path.
                f.stack.push_back(p);
            }
            if (last) {
                if (!hit) continue;
                type = e.type;
                return p;
            }
            if (!is_dir && dir_only) continue;
            // "**" is the last part here, so files and directories are both results.
            if (!dir_only) {
                type = e.type;
                return p;
            }
            // Tries the remaining parts from this directory; its own subdirectories are reached
            // later through the stack.
            push(f.part + 1, std::move(p), true);
            continue;
        }
        }
    }
    exhausted = true;
    return std::nullopt;
}

}  // namespace orv::quicktally
