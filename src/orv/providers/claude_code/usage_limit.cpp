// Failure texts of a turn and usage-limit detection.
#include "claude_code.hpp"
#include "reset_time.hpp"

#include "common/args.hpp"
#include "common/pyclass.hpp"

#include <algorithm>

namespace orv::claude_code {

namespace {

struct Patterns {
    nb::object reset, exhausted, prefixes;
};
Patterns &patterns() {
    static Patterns *p = new Patterns();
    return *p;
}

// The start of "".join(texts).strip() that decides which prefix the whole
// lower-cased text starts with: its first `n` characters, when the text has
// a character other than whitespace after them and none of them is a capital
// sigma (whose lower case depends on what follows it); none otherwise.
nb::object leading_window(nb::handle texts, Py_ssize_t n) {
    const Py_ssize_t count = PyList_GET_SIZE(texts.ptr());
    // The last character other than whitespace, as (text, index).
    Py_ssize_t last_text = -1, last_at = -1;
    for (Py_ssize_t t = count - 1; t >= 0 && last_text < 0; --t) {
        PyObject *s = PyList_GET_ITEM(texts.ptr(), t);
        for (Py_ssize_t i = PyUnicode_GET_LENGTH(s) - 1; i >= 0; --i)
            if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, i))) {
                last_text = t;
                last_at = i;
                break;
            }
    }
    nb::list pieces;
    Py_ssize_t taken = 0;
    bool started = false;
    for (Py_ssize_t t = 0; t < count && taken < n; ++t) {
        PyObject *s = PyList_GET_ITEM(texts.ptr(), t);
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        Py_ssize_t from = 0;
        if (!started) {
            while (from < len && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, from))) ++from;
            if (from == len) continue;
            started = true;
        }
        const Py_ssize_t to = std::min(len, from + (n - taken));
        // The window must end before the last character other than whitespace.
        if (t > last_text || (t == last_text && to > last_at)) return nb::object();
        for (Py_ssize_t i = from; i < to; ++i)
            if (PyUnicode_READ_CHAR(s, i) == 0x03a3) return nb::object();
        PyObject *piece = PyUnicode_Substring(s, from, to);
        if (!piece) throw nb::python_error();
        pieces.append(nb::steal(piece));
        taken += to - from;
    }
    if (taken < n) return nb::object();
    return nb::str("").attr("join")(pieces);
}

bool failure_text(nb::handle turn) {
    nb::object output = turn.attr("output");
    if (!common::truthy(output)) return false;
    nb::list texts;
    bool all_str = true;
    for (nb::handle block : output) {
        // A turn that ran tools or reasoned and then failed is not a failure report.
        if (!PyObject_IsInstance(block.ptr(), bound(COMMON_STR("TextBlock")).ptr())) return false;
        nb::object text = block.attr(COMMON_STR("text"));
        all_str = all_str && PyUnicode_Check(text.ptr());
        texts.append(text);
    }
    nb::object prefixes = patterns().prefixes;
    if (all_str) {
        // A long answer need not be joined and lower-cased whole to see how it starts.
        Py_ssize_t n = 0;
        for (nb::handle prefix : prefixes) n = std::max(n, PyUnicode_GET_LENGTH(prefix.ptr()));
        nb::object window = leading_window(texts, n);
        if (window.is_valid())
            return common::truthy(window.attr("lower")().attr("startswith")(prefixes));
    }
    nb::object joined = nb::str("").attr("join")(texts).attr("strip")().attr("lower")();
    return common::truthy(joined.attr("startswith")(prefixes));
}

nb::object parse_reset_minutes(nb::handle text) {
    common::check_str(text, "text");
    nb::object match = patterns().reset.attr("search")(text);
    if (match.is_none()) return nb::none();
    // int() as Python reads digits: \d also matches digits of other scripts.
    int hour = (int)common::to_int(match.attr("group")(1));
    nb::object minute_text = match.attr("group")(2);
    int minute = minute_text.is_none() ? 0 : (int)common::to_int(minute_text);
    bool pm = common::utf8(match.attr("group")(3).attr("lower")()) == "pm";
    nb::object zone_name = match.attr("group")(4).attr("strip")();

    nb::object zone;
    if (common::utf8(zone_name.attr("upper")()) == "UTC") {
        zone = common::import_attr("datetime", "timezone").attr("utc");
    } else {
        // The name comes from the agent's output: it must never become a path.
        if (!plausible_zone_name(common::utf8(zone_name))) return nb::none();
        try {
            zone = common::import_attr("zoneinfo", "ZoneInfo")(zone_name);
        } catch (nb::python_error &e) {
            // Unknown zone, no zone database, or a name the database refuses.
            if (e.matches(PyExc_KeyError) || e.matches(PyExc_ValueError) ||
                e.matches(PyExc_OSError))
                return nb::none();
            throw;
        }
    }
    nb::object now = bound.module().attr("_now")(zone);
    WallClock clock{nb::cast<int>(now.attr("hour")), nb::cast<int>(now.attr("minute")),
                    nb::cast<int>(now.attr("second")), nb::cast<int>(now.attr("microsecond"))};
    std::optional<int> minutes = minutes_until_reset(hour, minute, pm, clock);
    if (!minutes) return nb::none();
    return nb::int_(*minutes);
}

}  // namespace

bool turn_failed(nb::handle turn, nb::handle is_error, nb::handle subtype) {
    common::check_str(subtype, "subtype");
    if (common::truthy(is_error)) return true;
    if (common::utf8(subtype).rfind("error", 0) == 0) return true;
    return failure_text(turn);
}

nb::object detect_usage_limit(nb::handle text) {
    common::check_str(text, "text");
    nb::object lower = nb::borrow(text).attr("lower")();
    auto contains = [&](const char *word) {
        int r = PySequence_Contains(lower.ptr(), nb::str(word).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    bool has_limit = contains("limit") || !patterns().exhausted.attr("search")(text).is_none();
    if (has_limit && contains("resets")) {
        nb::object minutes = parse_reset_minutes(text);
        if (!minutes.is_none()) return minutes;
        return bound.module().attr("_DEFAULT_WAIT_MINUTES");
    }
    return nb::none();
}

void init_usage_limit(nb::module_ &m) {
    nb::object re = common::import("re");
    Patterns &p = patterns();
    p.prefixes = nb::make_tuple("request timed out", "api error:");
    p.reset = re.attr("compile")(R"(resets\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)\s*\(([^)]+)\))",
                                 re.attr("IGNORECASE"));
    p.exhausted = re.attr("compile")(R"(\bout of (?:extra\s+)?usage\b)", re.attr("IGNORECASE"));
    m.attr("_FAILURE_TEXT_PREFIXES") = p.prefixes;
    m.attr("FAILED_TURN_RETRIES") = 2;
    m.attr("_LIMIT_RESET_RE") = p.reset;
    m.attr("_USAGE_EXHAUSTED_RE") = p.exhausted;
    m.attr("_DEFAULT_WAIT_MINUTES") = 60;

    m.def(
        "_failure_text", [](nb::object turn) { return failure_text(turn); }, common::arg("turn"));
    m.def(
        "_turn_failed",
        [](nb::object turn, nb::object is_error, nb::object subtype) {
            return turn_failed(turn, is_error, subtype);
        },
        common::arg("turn"), nb::kw_only(), common::arg("is_error"), common::arg("subtype"));
    m.def(
        "_parse_reset_minutes", [](nb::object text) { return parse_reset_minutes(text); },
        common::arg("text"));
    m.def(
        "detect_usage_limit", [](nb::object text) { return detect_usage_limit(text); },
        common::arg("text"));
    // The clock the reset arithmetic reads, replaceable in tests.
    m.def(
        "_now",
        [](nb::object zone) {
            return common::import_attr("datetime", "datetime").attr("now")(zone);
        },
        common::arg("zone"));
}

}  // namespace orv::claude_code
