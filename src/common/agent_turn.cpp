#include "common/agent_turn.hpp"

#include "common/agent_session.hpp"
#include "common/errors.hpp"
#include "common/json_decode.hpp"
#include "common/prefault.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace common {

namespace {

bool is_utf8(const std::string &encoding) {
    std::string n;
    for (char c : encoding)
        if (c != '-' && c != '_') n += (char)std::tolower((unsigned char)c);
    return n == "utf8";
}

// "\n".join(lines), releasing each line as soon as it has been copied, so the
// whole output is not held twice (a turn's output can run to gigabytes).
nb::object join_consuming(nb::list &lines) {
    Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
    Py_ssize_t total = n > 0 ? n - 1 : 0;
    Py_UCS4 maxchar = 127;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *line = PyList_GET_ITEM(lines.ptr(), i);
        total += PyUnicode_GET_LENGTH(line);
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(line));
    }
    PyObject *out = PyUnicode_New(total, maxchar);
    if (!out) throw nb::python_error();
    nb::object result = nb::steal(out);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) PyUnicode_WRITE(PyUnicode_KIND(out), PyUnicode_DATA(out), at++, '\n');
        PyObject *line = PyList_GET_ITEM(lines.ptr(), i);
        Py_ssize_t len = PyUnicode_GET_LENGTH(line);
        if (PyUnicode_CopyCharacters(out, at, line, 0, len) < 0) throw nb::python_error();
        at += len;
        Py_INCREF(Py_None);
        PyList_SET_ITEM(lines.ptr(), i, Py_None);  // the list's reference to the line goes
        Py_DECREF(line);
    }
    PyList_SetSlice(lines.ptr(), 0, n, nullptr);
    return result;
}

bool is_ascii(std::string_view text) {
    const char *p = text.data();
    std::size_t n = text.size();
    std::uint64_t high = 0;
    for (; n >= 32; p += 32, n -= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, 32);
        high |= w[0] | w[1] | w[2] | w[3];
    }
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= (unsigned char)*p;
    return (high & 0x8080808080808080ull) == 0;
}

// The output's lines, kept for the session's raw output. UTF-8 output that is
// ASCII is written straight into the str that becomes the raw output; once a
// line is not ASCII, the text goes on as bytes and is made one str at the end
// (every line was checked as it came). Other encodings keep a str per line.
// Both buffers grow by realloc, which moves a large block by remapping its
// pages rather than copying them.
class RawOutput {
public:
    explicit RawOutput(bool utf8) : utf8_(utf8) {}
    RawOutput(const RawOutput &) = delete;
    RawOutput &operator=(const RawOutput &) = delete;
    ~RawOutput() {
        std::free(data_);
        Py_XDECREF(ascii_);
    }

    void add_bytes(std::string_view line) {
        const std::size_t need = size_ + line.size() + 1;
        if (!data_ && is_ascii(line)) {
            // Still ASCII: the str is private to this object until take(),
            // so it may be resized in place.
            if (need > cap_) {
                std::size_t cap = std::max(need, cap_ * 2 + 4096);
                if (!ascii_) {
                    ascii_ = PyUnicode_New((Py_ssize_t)cap, 127);
                    if (!ascii_) throw nb::python_error();
                } else if (PyUnicode_Resize(&ascii_, (Py_ssize_t)cap) != 0) {
                    throw nb::python_error();
                }
                cap_ = cap;
            }
            append(static_cast<char *>(PyUnicode_DATA(ascii_)), line);
            return;
        }
        if (!data_) {
            // The first line that is not ASCII: what came before goes over as bytes.
            std::size_t cap = std::max(need, cap_ * 2 + 4096);
            data_ = static_cast<char *>(std::malloc(cap));
            if (!data_) throw std::bad_alloc();
            if (ascii_) std::memcpy(data_, PyUnicode_DATA(ascii_), size_);
            Py_CLEAR(ascii_);
            cap_ = cap;
            faulted_ = size_;
        } else if (need > cap_) {
            std::size_t cap = std::max(need, cap_ * 2 + 4096);
            char *grown = static_cast<char *>(std::realloc(data_, cap));
            if (!grown) throw std::bad_alloc();
            data_ = grown;
            cap_ = cap;
        }
        append(data_, line);
    }
    void add_text(nb::handle text) {
        ++count_;
        if (PyList_Append(lines_.ptr(), text.ptr()) != 0) throw nb::python_error();
    }
    Py_ssize_t count() const { return count_; }

    nb::object take() {
        if (!utf8_) return join_consuming(lines_);
        if (!data_) {
            if (!ascii_) return nb::str("");
            PyObject *s = ascii_;
            ascii_ = nullptr;
            if (PyUnicode_Resize(&s, (Py_ssize_t)size_) != 0) throw nb::python_error();
            size_ = cap_ = faulted_ = 0;
            return nb::steal(s);
        }
        PyObject *s = PyUnicode_DecodeUTF8(data_, (Py_ssize_t)size_, "strict");
        std::free(data_);
        data_ = nullptr;
        size_ = cap_ = faulted_ = 0;
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }

private:
    void append(char *into, std::string_view line) {
        if (count_++) into[size_++] = '\n';
        const std::size_t end = size_ + line.size();
        if (end > faulted_) {
            // Fresh pages are mapped a stretch ahead in one call rather
            // than by a fault per page as the lines reach them.
            const std::size_t from = std::max(size_, faulted_);
            faulted_ = std::min(cap_, std::max(end, from + kFaultAhead));
            prefault_for_write(into + from, faulted_ - from);
        }
        std::memcpy(into + size_, line.data(), line.size());
        size_ = end;
    }

    static constexpr std::size_t kFaultAhead = std::size_t(1) << 20;

    bool utf8_;
    Py_ssize_t count_ = 0;
    PyObject *ascii_ = nullptr;  // the raw output while it is all ASCII
    char *data_ = nullptr;       // the raw output as bytes, once a line was not
    std::size_t size_ = 0, cap_ = 0;
    std::size_t faulted_ = 0;  // the buffer's pages up to here were mapped ahead
    nb::list lines_;
};

// One output line made an event: none when it is blank or not JSON. UTF-8
// events are first read into a JsonDocument, which the provider's native
// handler may take as it is; Python objects are made only of the rest.
class EventDecoder {
public:
    explicit EventDecoder(const std::string &encoding)
        : utf8_(is_utf8(encoding)), encoding_(encoding), json_loads_(import_attr("json", "loads")) {
    }

    bool utf8() const { return utf8_; }

    // Keeps `bytes` in `raw` (decoded strictly: a byte the encoding refuses
    // fails the turn at its line), then decodes the event it holds. When
    // `native` takes the event, returns none and sets `handled`.
    nb::object decode(std::string_view bytes, RawOutput &raw, const NativeEventHandler &native,
                      NativeEvent &handled) {
        handled = NativeEvent::NotHandled;
        nb::object text, stripped;
        if (utf8_) {
            // What strip() leaves and the native decoder takes is valid
            // UTF-8, and so is the whitespace around it: such a line needs
            // no str of its own.
            std::string_view view = strip_py_whitespace(bytes);
            if (view.empty()) {
                raw.add_bytes(bytes);
                return nb::object();
            }
            if (doc_.parse(view)) {
                raw.add_bytes(bytes);
                if (native) {
                    handled = native(doc_.root());
                    if (handled != NativeEvent::NotHandled) return nb::object();
                }
                nb::object event = doc_.root().to_python();
                if (event.is_valid()) return event;
                // Valid UTF-8 that Python declines to make natively (an
                // integer longer than int() takes): json.loads decides.
                stripped = to_py(view);
            } else {
                PyObject *s =
                    PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
                if (!s) throw nb::python_error();
                text = nb::steal(s);
                raw.add_bytes(bytes);
                stripped = view.size() == bytes.size() ? text : to_py(view);
            }
        } else {
            text = decode_strict(std::string(bytes), encoding_);
            raw.add_text(text);
            stripped = text.attr("strip")();
            if (!truthy(stripped)) return nb::object();
        }
        try {
            return json_loads_(stripped);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ValueError))
                return nb::object();  // not JSON: kept in the raw output only
            throw;
        }
    }

private:
    bool utf8_;
    std::string encoding_;
    nb::object json_loads_;
    JsonDocument doc_;
};

}  // namespace

AgentTurn run_agent_turn(nb::handle module, const AgentTurnSpec &spec,
                         const std::function<bool(nb::handle event)> &on_event,
                         const NativeEventHandler &on_native) {
    AgentRunOptions options;
    if (spec.input) options.input = std::string_view(*spec.input);
    options.tolerate_closed_input = spec.tolerate_closed_input;
    options.linger_seconds = spec.grace_seconds;

    AgentTurn turn;
    EventDecoder decoder(spec.encoding);
    RawOutput raw(decoder.utf8());
    bool last_was_event = true;
    static PyObject *callback_name = PyUnicode_InternFromString("_step_callback");
    auto on_line = [&](std::string_view line) {
        NativeEvent handled;
        nb::object event = decoder.decode(line, raw, on_native, handled);
        const bool native = handled != NativeEvent::NotHandled;
        last_was_event = native || event.is_valid() || strip_py_whitespace(line).empty();
        if (!native && !event.is_valid()) return false;
        const bool final_event = native ? handled == NativeEvent::Final : on_event(event);
        if (final_event) turn.saw_final = true;
        nb::object callback = spec.session.attr(nb::handle(callback_name));
        if (truthy(callback) && PyList_GET_SIZE(spec.blocks.ptr()) > 0)
            callback(list_of(spec.blocks));
        return final_event;
    };

    AgentRun run;
    try {
        run = run_agent(module, spec.spawn, options, on_line);
    } catch (const SpawnError &e) {
        if (e.error == ENOENT && !e.in_chdir)
            raise(PyExc_RuntimeError,
                  std::string(spec.program) + " CLI not found. " + spec.install_hint);
        raise_spawn_error(e);
    }
    turn.returncode = run.returncode;
    turn.status_known = run.status_known;
    turn.stderr_bytes = std::move(run.stderr_text);
    turn.terminated = run.terminated;
    turn.line_count = raw.count();
    spec.session.attr("_last_raw_output") = raw.take();
    if (run.cut_off && !last_was_event && !turn.saw_final) {
        std::string text =
            std::string(spec.program) +
            " CLI output ended mid-event: its last line has no line end and is not a whole event, "
            "and no final event came";
        if (turn.returncode != 0 || !turn.status_known)
            text += " (exit code " + exit_code_text(turn) + ")";
        raise(PyExc_RuntimeError, text);
    }
    return turn;
}

bool exit_failed(const AgentTurn &turn) {
    return turn.status_known ? turn.returncode != 0 : !turn.saw_final;
}

std::string exit_code_text(const AgentTurn &turn) {
    return turn.status_known ? std::to_string(turn.returncode) : "unknown";
}

std::string exit_status_prefix(const char *program, const AgentTurn &turn) {
    return std::string(program) + " CLI exited with code " + exit_code_text(turn) + ": ";
}

nb::str stderr_text(const AgentTurn &turn, const std::string &encoding) {
    return decode_strict(translate_newlines(turn.stderr_bytes), encoding);
}

}  // namespace common
