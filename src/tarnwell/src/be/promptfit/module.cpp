// Python binding of context budgeting. The history's messages and parts are
// only read here; the core decides what to elide and truncate, and new parts
// and messages are made with dataclasses.replace on pydantic-ai's own classes.
#include <nanobind/stl/shared_ptr.h>

#include "context_errors.hpp"
#include "fitting.hpp"
#include "limits.hpp"

#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

#include <cmath>

namespace {

namespace nb = nanobind;
using common::arg;
using promptfit::ContextLimit;
using promptfit::PartKind;

// Bound once at load; module globals, as the host would bind them.
struct Bound {
    // Not owned: a handle takes no reference, so the module has to outlive the calls that read it.
    nb::handle module;
    nb::object model_request, tool_return_part, tool_call_part, user_prompt_part, retry_prompt_part;
    nb::object replace;        // dataclasses.replace
    nb::object context_error;  // the ContextError record class
    nb::object number;         // numbers.Number
    nb::str elided, content_name;
};
// Null until the module initializer sets it; the helpers below dereference it without a check.
Bound *bound = nullptr;

// --- arguments ------------------------------------------------------------------

// Any number, converted with int(): fractions truncate toward zero.
long long arg_integer(nb::handle v, const char *name) {
    // Ints take this path so that they are converted exactly; bool is a subclass of int, so True
    // counts as 1. A value outside 64 bits raises OverflowError.
    if (PyLong_Check(v.ptr())) {
        long long r = PyLong_AsLongLong(v.ptr());
        // -1 is also a legal value, so the error indicator decides whether the conversion failed.
        if (r == -1 && PyErr_Occurred()) throw nb::python_error();
        return r;
    }
    if (PyFloat_Check(v.ptr()) || nb::isinstance(v, bound->number)) return common::to_int(v);
    common::raise_arg_type(name, "a number", v);
}

double arg_double(nb::handle v, const char *name) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!PyLong_Check(v.ptr()) && !nb::isinstance(v, bound->number))
        common::raise_arg_type(name, "a number", v);
    // Covers ints and other registered numbers. An int too large for a double raises
    // OverflowError, and a complex number, though a Number, raises TypeError.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// Turns a tuple of str into the table's key, one UTF-8 string per item, so ("a", "b") and ("ab",)
// stay different keys. An exact tuple is required, while its items may be subclasses of str.
// key_to_py() is the inverse.
promptfit::LearnedLimits::Key arg_key(nb::handle key) {
    if (!PyTuple_CheckExact(key.ptr())) common::raise_arg_type("key", "a tuple", key);
    promptfit::LearnedLimits::Key out;
    for (nb::handle item : nb::borrow<nb::tuple>(key)) {
        if (!PyUnicode_Check(item.ptr())) common::raise_arg_type("key items", "str", item);
        // With surrogatepass, a str holding lone surrogates still gets a key instead of a
        // UnicodeEncodeError.
        PyObject *raw = PyUnicode_AsEncodedString(item.ptr(), "utf-8", "surrogatepass");
        if (!raw) throw nb::python_error();
        nb::bytes b = nb::steal<nb::bytes>(raw);
        // The explicit length keeps NUL characters inside an item; a plain C string would end at
        // the first one.
        out.emplace_back(b.c_str(), b.size());
    }
    return out;
}

// Builds a new tuple that equals the one the record was learned under but is not the same object.
nb::tuple key_to_py(const promptfit::LearnedLimits::Key &key) {
    nb::list items;
    for (const std::string &s : key) {
        PyObject *u =
            PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
        if (!u) throw nb::python_error();
        items.append(nb::steal(u));
    }
    return nb::tuple(items);
}

// --- text -----------------------------------------------------------------------

// UTF-8 of a str; lone surrogates pass through (three bytes each) so that
// slicing by code points and building the text back stay exact.
std::string_view text_view(nb::handle s, std::string &scratch) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    // The usual case copies nothing: the view points into the UTF-8 buffer cached in the str, so
    // it is valid only while that str is alive.
    if (p) return {p, static_cast<size_t>(n)};
    // The failed attempt left an exception set; it has to go before the next Python call.
    PyErr_Clear();
    PyObject *raw = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!raw) throw nb::python_error();
    nb::bytes b = nb::steal<nb::bytes>(raw);
    // The bytes object dies on return, so its content moves to the caller's scratch, which must
    // outlive the view and not be reused while the view is read.
    scratch.assign(b.c_str(), b.size());
    return scratch;
}

nb::str text_from(std::string_view utf8) {
    PyObject *u =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!u) throw nb::python_error();
    return nb::steal<nb::str>(u);
}

// --- parts ----------------------------------------------------------------------

PartKind kind_of(nb::handle part) {
    // isinstance() lets subclasses of the message classes count as their base kind; the first
    // match wins.
    if (nb::isinstance(part, bound->tool_return_part)) return PartKind::ToolReturn;
    if (nb::isinstance(part, bound->tool_call_part)) return PartKind::ToolCall;
    if (nb::isinstance(part, bound->user_prompt_part)) return PartKind::UserPrompt;
    if (nb::isinstance(part, bound->retry_prompt_part)) return PartKind::RetryPrompt;
    return PartKind::Other;
}

// getattr(part, "content", None)
nb::object content_of(nb::handle part) {
    PyObject *v = PyObject_GetAttr(part.ptr(), bound->content_name.ptr());
    if (v) return nb::steal(v);
    // Only a missing attribute becomes None. Other exceptions, such as one raised inside a
    // property, reach the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// A snapshot of a list, so that callbacks changing the caller's list cannot
// pull items from under us.
nb::list snapshot(nb::handle seq) {
    // Accepts any iterable, so a message whose parts are a tuple works as well.
    PyObject *copy = PySequence_List(seq.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

nb::object checked_text(nb::object v, const char *accessor) {
    // tokens_of_text() reads the length with an unchecked macro, so a result of another type has
    // to be stopped here.
    if (v.is_none() || PyUnicode_Check(v.ptr())) return v;
    common::raise(PyExc_TypeError,
                  std::string(accessor) + " must return str or None, not " + common::type_name(v));
}

nb::object part_text(nb::handle part, PartKind kind) {
    // Tool results and calls are measured by the text their own methods render, which can differ
    // from the content field: a result holding a dict still has a text here.
    if (kind == PartKind::ToolReturn)
        return checked_text(part.attr("model_response_str")(), "model_response_str");
    if (kind == PartKind::ToolCall)
        return checked_text(part.attr("args_as_json_str")(), "args_as_json_str");
    nb::object content = content_of(part);
    if (PyUnicode_Check(content.ptr())) return content;
    // Mixed content contributes its str items joined by newlines, and items of other types add
    // nothing: ["a", image, "b"] gives "a\nb". A list without any str gives an empty text, not
    // None.
    if (PyList_Check(content.ptr()) || PyTuple_Check(content.ptr())) {
        nb::list texts;
        for (nb::handle item : content)
            if (PyUnicode_Check(item.ptr())) texts.append(item);
        return nb::str("\n").attr("join")(texts);
    }
    return nb::none();
}

int64_t count(nb::handle text) {
    // Looked up on the module at each call, so a function assigned to count_tokens later is the
    // one used. It may run arbitrary Python code, which is why lists are copied before parts are
    // measured.
    nb::object n = bound->module.attr("count_tokens")(text);
    return arg_integer(n, "count_tokens result");
}

int64_t tokens_of_text(nb::handle text) {
    // The overhead is charged even for a part without text: None and "" cost 8 without calling the
    // tokenizer, and a text of 100 tokens costs 108.
    int64_t size = promptfit::kPartOverheadTokens;
    if (!text.is_none() && PyUnicode_GET_LENGTH(text.ptr()) > 0) size += count(text);
    return size;
}

// Measures a part the same way as the History constructor does, so sizes of proposed parts compare
// directly with those read at the start.
int64_t part_tokens(nb::handle part) {
    return tokens_of_text(part_text(part, kind_of(part)));
}

nb::object replace_content(nb::handle part, nb::handle content) {
    // dataclasses.replace builds a new part with the other fields carried over, so the part in the
    // caller's history keeps its content.
    nb::dict kw;
    kw["content"] = content;
    return common::call(bound->replace, nb::make_tuple(part), kw);
}

// Reads a history into the core's terms: kinds, text flags and sizes.
struct History {
    // The three vectors share the message index i, and parts[i] and fit[i].parts share the part
    // index j. Host relies on this to find the Python object behind a decision of the core.
    std::vector<nb::object> messages;  // the caller's message objects
    std::vector<nb::list> parts;       // our own shallow copies of their parts
    std::vector<promptfit::FitMessage> fit;

    // Expects a list that nothing else changes while it is read: the length is taken once, yet the
    // loop calls into Python through attributes and the tokenizer. fit_messages() passes a
    // snapshot for this reason.
    explicit History(nb::list list) {
        size_t n = nb::len(list);
        messages.reserve(n);
        parts.reserve(n);
        fit.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            nb::object msg = list[i];
            // Serves two ends: it holds the parts steady during measuring, and it is the list in
            // which Host later swaps parts without touching the message.
            nb::list ps = snapshot(msg.attr("parts"));
            promptfit::FitMessage fm;
            fm.request = nb::isinstance(msg, bound->model_request);
            fm.parts.reserve(nb::len(ps));
            for (nb::handle part : ps) {
                promptfit::FitPart fp;
                fp.kind = kind_of(part);
                fp.size = tokens_of_text(part_text(part, fp.kind));
                // The flag is read from the content field itself, not from the rendered text. A
                // tool result holding a dict has a size from its rendering but keeps the flag
                // false, as there is no str to cut. Tool calls and other parts also keep false.
                if (fp.kind == PartKind::ToolReturn || fp.kind == PartKind::UserPrompt ||
                    fp.kind == PartKind::RetryPrompt)
                    fp.text_content = PyUnicode_Check(content_of(part).ptr());
                fm.parts.push_back(fp);
            }
            messages.push_back(std::move(msg));
            parts.push_back(std::move(ps));
            fit.push_back(std::move(fm));
        }
    }
};

// Carries out the core's decisions on the part lists owned by History. It writes neither the
// caller's messages nor the sizes in History::fit, and the History must outlive it.
class Host final : public promptfit::FitHost {
public:
    explicit Host(History &h) : h_(h) {}

    int64_t note_tokens() override {
        // Builds a throwaway result with an empty name and id to measure the note like any other
        // part: the text rendered for it plus the fixed overhead.
        nb::dict kw;
        kw["tool_name"] = "";
        kw["content"] = bound->elided;
        kw["tool_call_id"] = "";
        return part_tokens(common::call(bound->tool_return_part, nb::tuple(), kw));
    }

    void elide(size_t i, size_t j) override {
        // The slot in our copied list gets the new part; the caller's list still refers to the old
        // one.
        h_.parts[i][j] = replace_content(h_.parts[i][j], bound->elided);
    }

    std::string_view content(size_t i, size_t j) override {
        // Keeping the object in a member holds alive the buffer that the view may point into. The
        // next call replaces both it and the scratch text, so one view is usable at a time. The
        // content must be a str here.
        current_ = content_of(h_.parts[i][j]);
        return text_view(current_, scratch_);
    }

    int64_t propose(size_t i, size_t j, std::string text) override {
        // Holds a single proposal, built from the part now in the slot; a second call discards the
        // first. Nothing in the history changes until accept().
        pending_ = replace_content(h_.parts[i][j], text_from(text));
        return part_tokens(pending_);
    }

    // Stores the latest proposal, so i and j must be those given to the propose() call just before
    // it.
    void accept(size_t i, size_t j) override { h_.parts[i][j] = pending_; }

private:
    History &h_;
    nb::object current_, pending_;
    std::string scratch_;
};

// --- operations -----------------------------------------------------------------

nb::object fit_messages(nb::object messages, nb::object budget_arg) {
    if (!PyList_CheckExact(messages.ptr())) common::raise_arg_type("messages", "list", messages);
    long long budget = arg_integer(budget_arg, "budget");
    // A budget of 0 is what input_budget() returns for an unknown window, so it means no trimming
    // rather than trimming to nothing. Negative budgets and an empty list are handed back in the
    // same way.
    if (budget <= 0 || PyList_GET_SIZE(messages.ptr()) == 0) return messages;

    // The Host below keeps a reference to this object, so it has to be declared first and live as
    // long.
    History history(snapshot(messages));
    Host host(history);
    std::vector<bool> changed = promptfit::fit(history.fit, budget, host);

    bool any = false;
    for (bool c : changed) any = any || c;
    if (!any) return messages;
    nb::list out;
    for (size_t i = 0; i < history.messages.size(); ++i) {
        // An untouched message goes into the new list as the same object, so only messages with a
        // new part cost a copy.
        if (!changed[i]) {
            out.append(history.messages[i]);
            continue;
        }
        nb::dict kw;
        // The new message receives our edited list itself; the history is not used for this
        // message afterwards, so no further copy is needed.
        kw["parts"] = history.parts[i];
        out.append(common::call(bound->replace, nb::make_tuple(history.messages[i]), kw));
    }
    return out;
}

nb::int_ estimate_tokens(nb::object messages) {
    if (!PyList_CheckExact(messages.ptr())) common::raise_arg_type("messages", "list", messages);
    // Sums parts alone: a message adds no overhead of its own, and an empty history gives 0. Both
    // levels are copied before measuring, since the tokenizer could change the lists.
    int64_t total = 0;
    for (nb::handle msg : snapshot(messages))
        for (nb::handle part : snapshot(msg.attr("parts"))) total += part_tokens(part);
    return nb::int_(total);
}

nb::str truncate_text_py(nb::object text, nb::object tokens, nb::object keep_tokens) {
    if (!PyUnicode_CheckExact(text.ptr())) common::raise_arg_type("text", "str", text);
    long long t = arg_integer(tokens, "tokens");
    long long k = arg_integer(keep_tokens, "keep_tokens");
    // Declared outside the call so that a view into it stays valid until the shortened text has
    // been built.
    std::string scratch;
    return text_from(promptfit::truncate_text(text_view(text, scratch), t, k));
}

nb::object int_from_digits(const std::optional<std::string> &digits) {
    if (!digits) return nb::none();
    // The host's int() of the digits (never longer than its limit).
    PyObject *v = PyLong_FromString(digits->c_str(), nullptr, 10);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object parse_context_error(nb::object body) {
    // None and other falsy bodies are searched as an empty text instead of as "None"; anything
    // else goes through str().
    nb::object text = common::truthy(body) ? nb::str(body) : nb::str("");
    // The copy gives one 32-bit unit per code point whatever the str's internal width. It comes
    // from Python's allocator, hence PyMem_Free() below.
    Py_UCS4 *ucs4 = PyUnicode_AsUCS4Copy(text.ptr());
    if (!ucs4) throw nb::python_error();
    std::u32string_view view(reinterpret_cast<const char32_t *>(ucs4),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    // Digits and lower case come from the interpreter's own Unicode tables, so folding follows the
    // host's idea of a digit. Built once, as the rules hold no state of a call.
    static const promptfit::CharRules rules{
        [](char32_t c) { return Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c)); },
        [](char32_t c) {
            return static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)));
        },
    };
    std::string folded = promptfit::fold_for_patterns(view, rules);
    // The view is dead from here on; the search works on the folded string.
    PyMem_Free(ucs4);
    // The host's current limit on digits it converts to an integer.
    nb::object limit = common::import_attr("sys", "get_int_max_str_digits")();
    auto match = promptfit::parse_context_error(folded, nb::cast<std::size_t>(limit));
    if (!match) return nb::none();
    // Positional, so the order must match the field order given to make_dataclass in the module
    // initializer.
    return bound->context_error(int_from_digits(match->limit),
                                int_from_digits(match->input_tokens));
}

std::shared_ptr<ContextLimit> get_limit(nb::object key) {
    auto k = arg_key(key);
    // A known key yields the live record: assigning to its fields from Python changes what the
    // table holds. Changes to the default object below affect that object alone.
    if (auto rec = promptfit::learned_limits().find(k)) return rec;
    return std::make_shared<ContextLimit>();
}

std::optional<int64_t> error_field(nb::handle error, const char *name) {
    // Any object with these attributes will do, not just a ContextError. None means the error did
    // not reveal the value.
    nb::object v = error.attr(name);
    if (v.is_none()) return std::nullopt;
    return arg_integer(v, name);
}

void learn_limit(nb::object key, nb::object error, nb::object estimated_tokens) {
    // Everything is read and checked before the table changes.
    auto k = arg_key(key);
    auto limit = error_field(error, "limit");
    auto input = error_field(error, "input_tokens");
    long long estimate = arg_integer(estimated_tokens, "estimated_tokens");
    // The mutex is taken inside this call, after the last Python code has run, so a thread holding
    // it never waits for the interpreter.
    promptfit::learned_limits().learn(k, limit, input, estimate);
}

nb::int_ input_budget(nb::object window, nb::object max_output_tokens, nb::object token_ratio) {
    long long w = arg_integer(window, "window");
    long long reserve = arg_integer(max_output_tokens, "max_output_tokens");
    double ratio = arg_double(token_ratio, "token_ratio");
    auto budget = promptfit::input_budget(w, reserve, ratio);
    if (!budget) common::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    // The budget can exceed 64 bits when the reserve is very negative, so it is converted from the
    // double directly. It is finite, as the divisor is at least 1.0.
    return nb::steal<nb::int_>(PyLong_FromDouble(*budget));
}

// A read-only view of the learned table, keyed by the callers' tuples.
struct LearnedView {};

nb::object view_get(const promptfit::LearnedLimits::Key &k) {
    auto rec = promptfit::learned_limits().find(k);
    // An invalid object, not None, marks a missing key, so the callers can choose between KeyError
    // and a default.
    return rec ? nb::cast(rec) : nb::object();
}

void bind_context_limit(nb::module_ &m) {
    // Capturing this reference in the lambdas is valid because the table is a function-local
    // static, not an object of this call.
    auto &table = promptfit::learned_limits();
    nb::class_<ContextLimit> cls(m, "ContextLimit",
                                 "What we know about one (endpoint, model) pair's context window.");
    cls.def(
           "__init__",
           [](ContextLimit *self, nb::object window, nb::object token_ratio) {
               // nanobind supplies raw storage, so the object is constructed in place. Braces fix
               // the order of evaluation: window is checked before token_ratio.
               new (self) ContextLimit{arg_integer(window, "window"),
                                       arg_double(token_ratio, "token_ratio")};
           },
           arg("window") = 0, arg("token_ratio") = 1.0)
        .def_prop_rw(
            "window", [&table](const ContextLimit &r) { return table.window(r); },
            [&table](ContextLimit &r, nb::object v) {
                // The argument is converted before set_window() locks, so a custom number's Python
                // code does not run under the mutex.
                table.set_window(r, arg_integer(v, "window"));
            })
        .def_prop_rw(
            "token_ratio", [&table](const ContextLimit &r) { return table.token_ratio(r); },
            [&table](ContextLimit &r, nb::object v) {
                table.set_token_ratio(r, arg_double(v, "token_ratio"));
            })
        .def("__eq__",
             [&table](const ContextLimit &a, nb::object other) -> nb::object {
                 // The type must match exactly; for a subclass or another type Python goes on to
                 // try the other operand's comparison.
                 if (!other.type().is(nb::type<ContextLimit>()))
                     return nb::borrow(Py_NotImplemented);
                 const ContextLimit &b = nb::cast<const ContextLimit &>(other);
                 // Each accessor locks and releases on its own. Holding the lock across them would
                 // deadlock, as the mutex is not recursive.
                 return nb::bool_(table.window(a) == table.window(b) &&
                                  table.token_ratio(a) == table.token_ratio(b));
             })
        .def("__repr__", [&table](const ContextLimit &r) {
            // Formatting through Python objects gives Python's own number style: a default record
            // prints as ContextLimit(window=0, token_ratio=1.0).
            return nb::str("ContextLimit(window={!r}, token_ratio={!r})")
                .format(nb::int_(table.window(r)), nb::float_(table.token_ratio(r)));
        });
    // Equality depends on fields that can change, so instances are made unhashable, as Python does
    // for a mutable dataclass.
    cls.attr("__hash__") = nb::none();
    // Allows positional patterns such as case ContextLimit(w, r).
    cls.attr("__match_args__") = nb::make_tuple("window", "token_ratio");
}

void bind_learned_view(nb::module_ &m) {
    // Returns a copy of the table's pairs, so the methods below build Python objects without
    // holding the lock, and a key learned meanwhile does not disturb their loops.
    auto items = [] { return promptfit::learned_limits().items(); };
    nb::class_<LearnedView>(m, "_LearnedLimitsView",
                            "Read-only view of the learned context limits.")
        .def("__len__", [](const LearnedView &) { return promptfit::learned_limits().size(); })
        .def("__contains__",
             [](const LearnedView &, nb::handle key) {
                 // A key that is not a tuple is simply absent, here and in the lookups below, but
                 // a tuple with an item that is not a str raises TypeError in arg_key().
                 if (!PyTuple_CheckExact(key.ptr())) return false;
                 return promptfit::learned_limits().find(arg_key(key)) != nullptr;
             })
        .def("__getitem__",
             [](const LearnedView &, nb::object key) {
                 nb::object v =
                     PyTuple_CheckExact(key.ptr()) ? view_get(arg_key(key)) : nb::object();
                 if (!v.is_valid()) {
                     // Raised with the caller's own key object, as a dict would do.
                     PyErr_SetObject(PyExc_KeyError, key.ptr());
                     throw nb::python_error();
                 }
                 return v;
             })
        .def(
            "get",
            [](const LearnedView &, nb::object key, nb::object dflt) {
                nb::object v =
                    PyTuple_CheckExact(key.ptr()) ? view_get(arg_key(key)) : nb::object();
                // Tests for a valid object rather than for None, so the default is used just when
                // the key is missing.
                return v.is_valid() ? v : dflt;
            },
            arg("key"), arg("default") = nb::none())
        .def("keys",
             [items](const LearnedView &) {
                 // A plain list, not a live dict view. Order follows the UTF-8 bytes of the keys,
                 // not the order of learning, and values() and items() run in the same order.
                 nb::list out;
                 for (auto &[k, rec] : items()) out.append(key_to_py(k));
                 return out;
             })
        .def("values",
             [items](const LearnedView &) {
                 nb::list out;
                 for (auto &[k, rec] : items()) out.append(nb::cast(rec));
                 return out;
             })
        .def("items",
             [items](const LearnedView &) {
                 nb::list out;
                 for (auto &[k, rec] : items())
                     out.append(nb::make_tuple(key_to_py(k), nb::cast(rec)));
                 return out;
             })
        .def("__iter__",
             [items](const LearnedView &) {
                 // Iterates over a finished list, so learning a key inside a for loop does not
                 // raise as changing a dict would.
                 nb::list out;
                 for (auto &[k, rec] : items()) out.append(key_to_py(k));
                 return out.attr("__iter__")();
             })
        .def("__repr__", [items](const LearnedView &) {
            // Borrows the dict's text form; the records inside print through their own __repr__.
            nb::dict d;
            for (auto &[k, rec] : items()) d[key_to_py(k)] = nb::cast(rec);
            return nb::repr(d);
        });
    // Registration makes isinstance(view, Mapping) true but adds no methods, so the ones a caller
    // needs are defined above.
    common::import_attr("collections.abc", "Mapping")
        .attr("register")(m.attr("_LearnedLimitsView"));
}

}  // namespace

ORV_MODULE(promptfit, m) {
    // Kept for the life of the process: these references must not be dropped
    // after the interpreter has gone.
    Bound &b = *new Bound;
    b.module = m;
    nb::object messages = common::import("pydantic_ai.messages");
    b.model_request = messages.attr("ModelRequest");
    b.tool_return_part = messages.attr("ToolReturnPart");
    b.tool_call_part = messages.attr("ToolCallPart");
    b.user_prompt_part = messages.attr("UserPromptPart");
    b.retry_prompt_part = messages.attr("RetryPromptPart");
    b.replace = common::import_attr("dataclasses", "replace");
    b.number = common::import_attr("numbers", "Number");
    b.elided = nb::str(promptfit::kElidedToolResult);
    b.content_name = nb::str("content");
    // Published once the classes and strings are in place; context_error is still empty here and
    // is filled in further down, before the functions are defined.
    bound = &b;
    for (const char *name :
         {"ModelRequest", "ToolReturnPart", "ToolCallPart", "UserPromptPart", "RetryPromptPart"})
        m.attr(name) = messages.attr(name);
    // count() reads this attribute back, so replacing it on the module changes the measuring. The
    // classes set above are only exported: kind_of() uses the references in Bound.
    m.attr("count_tokens") = common::import_attr("tarnwell.src.be.utils", "count_tokens");

    // Copies of compile-time constants: assigning to these attributes does not change what the
    // core uses.
    m.attr("SAFETY_FACTOR") = promptfit::kSafetyFactor;
    m.attr("PART_OVERHEAD_TOKENS") = promptfit::kPartOverheadTokens;
    m.attr("MIN_ELIDE_TOKENS") = promptfit::kMinElideTokens;
    m.attr("MIN_TRUNCATED_TOKENS") = promptfit::kMinTruncatedTokens;
    m.attr("UNKNOWN_LIMIT_SHRINK") = promptfit::kUnknownLimitShrink;
    m.attr("ELIDED_TOOL_RESULT") = b.elided;
    m.attr("TRUNCATED_NOTE") = nb::str(promptfit::kTruncatedNote);

    // The same pattern texts the core searches with, as host pattern objects.
    nb::object compile = common::import_attr("re", "compile");
    nb::object ignorecase = common::import_attr("re", "IGNORECASE");
    // parse_context_error() does not read these objects; it searches through the core, so both
    // sides draw on one set of pattern texts.
    m.attr("_CONTEXT_ERROR") = compile(promptfit::kContextErrorPattern, ignorecase);
    nb::list limits, inputs;
    for (const char *p : promptfit::kLimitPatterns) limits.append(compile(p, ignorecase));
    for (const char *p : promptfit::kInputPatterns) inputs.append(compile(p, ignorecase));
    m.attr("_LIMIT_PATTERNS") = nb::tuple(limits);
    m.attr("_INPUT_PATTERNS") = nb::tuple(inputs);

    bind_context_limit(m);
    // Evaluates int | None at run time, giving the annotation shared by both fields.
    nb::object optional_int =
        nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type)) | nb::none().type();
    nb::dict ns;
    // A docstring supplied here stops dataclass from generating one out of the signature.
    ns["__doc__"] = "The context-length details read from one provider error body.";
    ns["__module__"] = m.attr("__name__");
    nb::dict kw;
    kw["namespace"] = ns;
    b.context_error =
        common::call(common::import_attr("dataclasses", "make_dataclass"),
                     nb::make_tuple("ContextError",
                                    nb::make_tuple(nb::make_tuple("limit", optional_int),
                                                   nb::make_tuple("input_tokens", optional_int))),
                     kw);
    // Set again on the finished class, because make_dataclass can assign a module name of its own;
    // pickle finds the class through this name.
    b.context_error.attr("__module__") = m.attr("__name__");
    m.attr("ContextError") = b.context_error;

    bind_learned_view(m);
    // The view is stateless and reads the process-wide table, so this one instance shows later
    // changes too. Its class has to be bound before the cast.
    m.attr("_LEARNED_LIMITS") = nb::cast(LearnedView{});

    auto def = [&m](const char *name, const char *params, const char *doc, nb::object impl) {
        common::def_documented(m, name, params, doc, std::move(impl));
    };
    def("parse_context_error", "body",
        "Return the context-length details in a provider error body, or None.",
        nb::cpp_function(&parse_context_error, nb::name("parse_context_error"), arg("body")));
    def("get_limit", "key", "The learned limit of *key*, or a default one (not stored).",
        nb::cpp_function(&get_limit, nb::name("get_limit"), arg("key")));
    def("learn_limit", "key, error, estimated_tokens",
        "Record the window and the token ratio that a context-length error reveals for *key*.",
        nb::cpp_function(&learn_limit, nb::name("learn_limit"), arg("key"), arg("error"),
                         arg("estimated_tokens")));
    // The default appears twice, in the text shown to users and in the binding; the two must be
    // changed together. At 1.0 the estimate is taken to match the provider's count.
    def("input_budget", "window, max_output_tokens, token_ratio=1.0",
        "Input tokens (in our tokenizer) a request may use, or 0 if unknown.",
        nb::cpp_function(&input_budget, nb::name("input_budget"), arg("window"),
                         arg("max_output_tokens"), arg("token_ratio") = 1.0));
    def("estimate_tokens", "messages",
        "Estimate the input tokens of a pydantic-ai message history.",
        nb::cpp_function(&estimate_tokens, nb::name("estimate_tokens"), arg("messages")));
    def("fit_messages", "messages, budget",
        "Return *messages* trimmed to about *budget* input tokens.\n\n"
        "The same list object is returned when nothing had to change, so callers can tell\n"
        "whether trimming happened. Pairing between tool calls and their results is\n"
        "preserved: results are shortened, never dropped.",
        nb::cpp_function(&fit_messages, nb::name("fit_messages"), arg("messages"), arg("budget")));
    // The kind is worked out here because part_text() trusts the one it is given.
    def("_part_text", "part", "The text a part contributes to the request, or None if not textual.",
        nb::cpp_function([](nb::object part) { return part_text(part, kind_of(part)); },
                         nb::name("_part_text"), arg("part")));
    def("_part_tokens", "part", "Tokens of one part: its text plus the per-part overhead.",
        nb::cpp_function([](nb::object part) { return part_tokens(part); },
                         nb::name("_part_tokens"), arg("part")));
    def("_truncate", "text, tokens, keep_tokens",
        "Keep the share keep_tokens/tokens of *text*'s characters and append the truncation note.",
        nb::cpp_function(&truncate_text_py, nb::name("_truncate"), arg("text"), arg("tokens"),
                         arg("keep_tokens")));
    common::finish_module(
        m, "Token budgets, learned context-window limits and trimming of message histories.");
}
