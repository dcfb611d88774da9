// Stream-JSON events of the claude program turned into content blocks, and
// the announcements that go with them.
#include "claude_code.hpp"

#include "common/host_objects.hpp"
#include "common/agent_session.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/json_decode.hpp"
#include "common/pyclass.hpp"

#include <vector>

namespace orv::claude_code {

namespace {

using common::truthy;

// dict.get(key, default) on a decoded JSON value. A value that is not a dict
// fails the way a member lookup on it would; the default is made only when needed.
template <typename F>
nb::object get(nb::handle obj, nb::handle key, F make_default) {
    // A key that is present with null comes back as None, not as the default, so callers test the
    // result with truthy or a type check. On any other type the default is built up front, because
    // Python's own get takes it as an argument.
    if (PyDict_Check(obj.ptr())) {
        if (auto v = common::dict_lookup(obj, key)) return *v;
        return make_default();
    }
    return nb::borrow(obj).attr("get")(key, make_default());
}
nb::object none() {
    return nb::none();
}
nb::object empty_str() {
    return nb::str("");
}
// A new dict on each call, so a ToolUse that keeps it as its arguments shares it with no other
// block.
nb::object empty_dict() {
    return nb::dict();
}
nb::object empty_list() {
    return nb::list();
}

// A value that is not a str compares unequal instead of raising, so a missing or null type simply
// matches no branch.
bool equals(nb::handle v, const char *text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// Looked up on every call, so a replaced logger function is the one called.
nb::object log_fn(nb::handle name) {
    return host().logger.attr(name);
}
nb::object logger_of(nb::handle self) {
    return self.attr(COMMON_STR("_logger"));
}

void require(bool ok, const char *name, const char *kind, nb::handle v) {
    if (!ok) common::raise_arg_type(name, kind, v);
}

// Builds the blocks in the order of the message content and touches neither the session nor the
// display; emit_blocks does the announcing. Items of an unknown type are skipped, while an item
// without a get method raises.
nb::list parse_assistant_blocks(nb::object, nb::object event) {
    nb::list out;
    nb::object message = get(event, COMMON_STR("message"), empty_dict);
    nb::object content = get(message, COMMON_STR("content"), empty_list);
    // Content of null arrives here as None, and iterating that would raise.
    if (!truthy(content)) return out;
    const BlockClasses h = block_classes();
    for (nb::handle item : content) {
        nb::object kind = get(item, COMMON_STR("type"), none);
        if (equals(kind, "text")) {
            nb::object text = get(item, COMMON_STR("text"), empty_str);
            if (truthy(text))
                out.append(common::call_kw(h.TextBlock, COMMON_KWNAMES("text"), {text}));
        } else if (equals(kind, "thinking")) {
            // The event keeps the reasoning under "thinking", but the block takes it as text, like
            // a TextBlock.
            nb::object text = get(item, COMMON_STR("thinking"), empty_str);
            if (truthy(text))
                out.append(common::call_kw(h.ThinkingBlock, COMMON_KWNAMES("text"), {text}));
        } else if (equals(kind, "tool_use")) {
            // Unlike empty text, a tool call without id, name or input still yields a block, with
            // "" and {} filled in. The id matters later: pair_tool_results uses it to find this
            // block again.
            nb::object id = get(item, COMMON_STR("id"), empty_str);
            nb::object name = get(item, COMMON_STR("name"), empty_str);
            nb::object arguments = get(item, COMMON_STR("input"), empty_dict);
            out.append(common::call_kw(h.ToolUse, COMMON_KWNAMES("id", "name", "arguments"),
                                       {id, name, arguments}));
        }
    }
    return out;
}

void emit_block(nb::handle self, nb::object block, nb::handle blocks, nb::handle tool_blocks,
                nb::handle display, const BlockClasses &h);

void emit_blocks(nb::object self, nb::object new_blocks, nb::object blocks, nb::object tool_blocks,
                 nb::object display) {
    const BlockClasses h = block_classes();
    // The exact check leaves list subclasses, which may define their own iteration, to the general
    // loop below. The size is read again on each pass and the item gets its own reference, because
    // the callbacks in emit_block run Python code that could change the list.
    if (PyList_CheckExact(new_blocks.ptr())) {
        // By index, as a list iterator goes, without making one.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(new_blocks.ptr()); ++i)
            emit_block(self, nb::borrow(PyList_GET_ITEM(new_blocks.ptr(), i)), blocks, tool_blocks,
                       display, h);
        return;
    }
    for (nb::handle block : new_blocks)
        emit_block(self, nb::borrow(block), blocks, tool_blocks, display, h);
}

// Records one block, then tells the display, if there is one, and after it the logger. A block of
// none of the three classes is recorded without any announcement.
void emit_block(nb::handle self, nb::object block, nb::handle blocks, nb::handle tool_blocks,
                nb::handle display, const BlockClasses &h) {
    // Recording comes first, so a display or logger that raises leaves the block in the list
    // already.
    if (PyList_Append(blocks.ptr(), block.ptr()) != 0) throw nb::python_error();
    if (PyObject_IsInstance(block.ptr(), h.TextBlock.ptr())) {
        if (!display.is_none()) display.attr(COMMON_STR("on_text"))(block);
        log_fn(COMMON_STR("log_text"))(logger_of(self), block);
    } else if (PyObject_IsInstance(block.ptr(), h.ThinkingBlock.ptr())) {
        if (!display.is_none()) display.attr(COMMON_STR("on_thinking"))(block);
        log_fn(COMMON_STR("log_thinking"))(logger_of(self), block);
    } else if (PyObject_IsInstance(block.ptr(), h.ToolUse.ptr())) {
        if (!display.is_none()) display.attr(COMMON_STR("on_tool_call"))(block);
        log_fn(COMMON_STR("log_tool_call"))(logger_of(self), block);
        nb::object id = block.attr(COMMON_STR("id"));
        // The same object goes into both containers, so filling in its output later also shows in
        // blocks. A repeated id replaces the earlier entry here, while both calls stay in blocks.
        if (PyObject_SetItem(tool_blocks.ptr(), id.ptr(), block.ptr()) != 0)
            throw nb::python_error();
    }
}

// The text of a tool result, unwrapped when it is a JSON object carrying "result".
nb::object tool_output(nb::handle content) {
    nb::object text;
    // A str is taken as it is, and a list contributes its text parts joined by newlines: parts "a"
    // and "b" around an image give "a\nb". Content of any other type, null included, counts as
    // empty output.
    if (PyUnicode_Check(content.ptr())) {
        text = nb::borrow(content);
    } else if (PyList_Check(content.ptr())) {
        nb::list parts;
        for (nb::handle part : content) {
            if (!PyDict_Check(part.ptr())) continue;
            if (!equals(get(part, COMMON_STR("type"), none), "text")) continue;
            parts.append(get(part, COMMON_STR("text"), empty_str));
        }
        text = nb::str("\n").attr("join")(parts);
    } else {
        return nb::str("");
    }
    // Only a JSON object can carry "result"; other texts are not decoded at all.
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), i = 0;
    // Skips the four characters JSON allows as whitespace, so for two spaces followed by
    // {"result": "ok"} the index stops at 2, on the brace.
    while (i < n) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++i;
    }
    if (i >= n || PyUnicode_READ_CHAR(text.ptr(), i) != '{') return text;
    try {
        nb::object decoded = common::json_loads(text);
        if (PyDict_Check(decoded.ptr())) {
            // The lookup returns null both for a missing key and for an error, hence the
            // PyErr_Occurred check further down. A result that is not a str is converted as
            // Python's str() does: 3 becomes "3" and null becomes "None". The value is borrowed
            // from decoded, so the return has to take its own reference.
            PyObject *value = PyDict_GetItemWithError(decoded.ptr(), COMMON_STR("result").ptr());
            if (value)
                return PyUnicode_Check(value) ? nb::borrow(value) : nb::str(nb::handle(value));
            if (PyErr_Occurred()) throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        // Text that merely starts with a brace is ordinary output, so a decoding failure of these
        // two kinds falls through to the unchanged text. Other exceptions still reach the caller.
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
    }
    return text;
}

// Completes the ToolUse blocks that emit_block stored in tool_blocks. An entry is not removed
// after pairing, so a second result with the same id overwrites the first and is announced again.
void pair_tool_results(nb::object self, nb::object event, nb::object tool_blocks,
                       nb::object display) {
    nb::object message = get(event, COMMON_STR("message"), empty_dict);
    nb::object content = get(message, COMMON_STR("content"), empty_list);
    // The program's own log carries the prompt as a plain string here.
    if (!PyList_Check(content.ptr())) return;
    for (nb::handle item : content) {
        if (!PyDict_Check(item.ptr()) ||
            !equals(get(item, COMMON_STR("type"), none), "tool_result"))
            continue;
        nb::object id = get(item, COMMON_STR("tool_use_id"), empty_str);
        // Without an id there is nothing to look up, so the result is dropped.
        if (!truthy(id)) continue;
        nb::object output = tool_output(get(item, COMMON_STR("content"), empty_str));
        nb::object is_error =
            get(item, COMMON_STR("is_error"), [] { return nb::object(nb::bool_(false)); });
        PyObject *tool = PyDict_GetItemWithError(tool_blocks.ptr(), id.ptr());
        // Null means either an unknown id, whose result is skipped, or a failed lookup, such as an
        // unhashable id, which must be raised.
        if (!tool) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        // The dict lent its reference; an own one keeps the block alive while the attribute writes
        // and callbacks run Python code.
        nb::object use = nb::borrow(tool);
        // Both attributes are set before the announcements, so display and logger receive the
        // finished call.
        use.attr(COMMON_STR("output")) = output;
        use.attr(COMMON_STR("is_error")) = is_error;
        if (!display.is_none()) display.attr(COMMON_STR("on_tool_result"))(use);
        log_fn(COMMON_STR("log_tool_result"))(logger_of(self), use);
    }
}

// Renames the event's two cache counters to the fields of UsageStats and puts zero where a key is
// missing. The cost is read from the event itself, not from its usage dict.
nb::object parse_usage(nb::object, nb::object event) {
    nb::object usage = get(event, COMMON_STR("usage"), empty_dict);
    auto zero = [] { return nb::object(nb::int_(0)); };
    return bound(COMMON_STR("UsageStats"))(
        nb::arg("input_tokens") = get(usage, COMMON_STR("input_tokens"), zero),
        nb::arg("output_tokens") = get(usage, COMMON_STR("output_tokens"), zero),
        nb::arg("cache_read_tokens") = get(usage, COMMON_STR("cache_read_input_tokens"), zero),
        nb::arg("cache_write_tokens") = get(usage, COMMON_STR("cache_creation_input_tokens"), zero),
        nb::arg("cost_usd") =
            get(event, COMMON_STR("total_cost_usd"), [] { return nb::object(nb::float_(0.0)); }));
}

void learn_model(nb::object self, nb::object event, nb::handle display) {
    // The first model known to the session stays: a later init event neither changes nor announces
    // it.
    if (truthy(self.attr(COMMON_STR("_model")))) return;
    nb::object model = get(event, COMMON_STR("model"), empty_str);
    // Stored even when empty, which leaves the check above open for a later init event that does
    // name a model.
    self.attr(COMMON_STR("_model")) = model;
    if (!truthy(model)) return;
    if (!display.is_none()) display.attr("on_metadata")(nb::arg("model") = model);
    log_fn(COMMON_STR("log_metadata"))(logger_of(self), nb::arg("model") = model);
}

// Whether a subclass or the instance replaced the session operation `name`.
bool overridden(nb::handle self, nb::handle name) {
    // The comparison is against what the ClaudeCodeSession class itself holds under that name.
    nb::object own = bound.module().attr(COMMON_STR("ClaudeCodeSession"));
    return !common::is_own(self, name, nb::getattr(own, name));
}

// Routes one event by its type. With direct the steps are plain C++ calls; without it they go
// through the attributes of self, so that a replacement is the one that runs. A "result" event
// yields the tuple (usage, duration_ms), and other events yield None.
nb::object dispatch(nb::object self, nb::object event, nb::object blocks, nb::object tool_blocks,
                    nb::object display, bool direct) {
    nb::object kind = get(event, COMMON_STR("type"), none);
    if (equals(kind, "system")) {
        if (equals(get(event, COMMON_STR("subtype"), none), "init"))
            learn_model(self, event, display);
    } else if (equals(kind, "assistant")) {
        if (direct) {
            emit_blocks(self, parse_assistant_blocks(self, event), blocks, tool_blocks, display);
        } else {
            nb::object parsed = self.attr("_parse_assistant_blocks")(event);
            self.attr("_emit_blocks")(parsed, blocks, tool_blocks, display);
        }
    } else if (equals(kind, "user")) {
        if (direct)
            pair_tool_results(self, event, tool_blocks, display);
        else
            self.attr("_pair_tool_results")(event, tool_blocks, display);
    } else if (equals(kind, "result")) {
        // The outcome goes onto the session before usage is parsed, so it stays recorded even if
        // that parsing raises. A missing or null is_error becomes False.
        self.attr(COMMON_STR("_last_is_error")) =
            nb::bool_(truthy(get(event, COMMON_STR("is_error"), none)));
        nb::object subtype = get(event, COMMON_STR("subtype"), none);
        // A missing or null subtype is stored as "", not as the text "None"; turn_failed accepts
        // only a str there.
        self.attr(COMMON_STR("_last_subtype")) = truthy(subtype) ? nb::str(subtype) : nb::str("");
        nb::object usage = direct ? parse_usage(self, event) : self.attr("_parse_usage")(event);
        return nb::make_tuple(
            usage, get(event, COMMON_STR("duration_ms"), [] { return nb::object(nb::int_(0)); }));
    }
    return nb::none();
}

// One replaced step is enough to send all four through attribute lookup in dispatch.
bool steps_overridden(nb::handle self) {
    return overridden(self, COMMON_STR("_parse_assistant_blocks")) ||
           overridden(self, COMMON_STR("_emit_blocks")) ||
           overridden(self, COMMON_STR("_pair_tool_results")) ||
           overridden(self, COMMON_STR("_parse_usage"));
}

nb::object process_event(nb::object self, nb::object event, nb::object blocks,
                         nb::object tool_blocks, nb::object display) {
    // These checks come before any work because the steps pass the containers to list and dict
    // functions of the C API, which need the real types.
    require(PyDict_Check(event.ptr()), "event", "a dict", event);
    require(PyList_Check(blocks.ptr()), "blocks", "a list", blocks);
    require(PyDict_Check(tool_blocks.ptr()), "tool_blocks", "a dict", tool_blocks);
    return dispatch(self, event, blocks, tool_blocks, display, !steps_overridden(self));
}

// Announces a message about to be sent: session metadata ahead of the first one, then the message
// itself, to the display before the logger.
void emit_send_preamble(nb::object self, nb::object message, nb::object display) {
    require(PyUnicode_Check(message.ptr()), "message", "str", message);
    // The flag is only read here, so metadata is announced again on each call until something else
    // sets it.
    bool first = !truthy(self.attr("_has_sent"));
    nb::object agent = self.attr("_AGENT_NAME");
    nb::object model = self.attr("_model");
    // A model not yet known is shown as an empty string; learn_model may announce the real one
    // later.
    if (!truthy(model)) model = nb::str("");
    nb::object sid = self.attr("_session_id");
    if (!display.is_none()) {
        if (first)
            display.attr("on_metadata")(nb::arg("agent") = agent, nb::arg("model") = model,
                                        nb::arg("session") = sid);
        display.attr("on_user_message")(message);
    }
    if (first)
        log_fn(COMMON_STR("log_metadata"))(logger_of(self), nb::arg("agent") = agent,
                                           nb::arg("model") = model, nb::arg("session") = sid);
    log_fn(COMMON_STR("log_user_message"))(logger_of(self), message);
}

}  // namespace

// Handles the common assistant event straight from the parsed document, without building a Python
// dict for it. NotHandled means that nothing was changed and the event can still go the Python
// way; Handled also covers events that yield no block. Replaced steps are not consulted here, so
// that question belongs to process_event_overridden.
common::NativeEvent process_event_native(nb::handle self, const common::JsonDocument::Value &event,
                                         nb::handle blocks, nb::handle tool_blocks,
                                         nb::handle display) {
    // An answer's text and thinking: what a turn is mostly made of. An
    // event with anything else (a tool call, a value of another shape) goes
    // to process_event as Python objects.
    using common::NativeEvent;
    using Value = common::JsonDocument::Value;
    if (!event.is_object()) return NativeEvent::NotHandled;
    auto type = event.member("type");
    if (!type || !type->equals("assistant")) return NativeEvent::NotHandled;
    auto message = event.member("message");
    if (!message) return NativeEvent::Handled;  // no content: no block
    // Shapes the Python path would judge in its own way, such as a null message, are left to it so
    // that the outcome stays the same.
    if (!message->is_object()) return NativeEvent::NotHandled;
    auto content = message->member("content");
    if (!content) return NativeEvent::Handled;
    if (!content->is_array()) return NativeEvent::NotHandled;
    // Checked whole before anything is made, so that a fallback finds nothing done.
    struct Found {
        Value text;
        bool thinking;
    };
    // Room for the blocks of an ordinary message; a message with more goes
    // the Python way.
    constexpr std::size_t kMost = 8;
    std::optional<Found> found[kMost];
    std::size_t blocks_found = 0;
    Value item = content->first();
    for (std::uint32_t i = 0; i < content->count(); ++i, item = item.next()) {
        if (!item.is_object()) return NativeEvent::NotHandled;
        auto kind = item.member("type");
        if (!kind || !kind->is_string()) continue;  // not a block
        const bool thinking = kind->equals("thinking");
        if (!thinking && !kind->equals("text")) {
            // One tool call hands the whole event over, including text found before it, which
            // keeps the blocks in their order.
            if (kind->equals("tool_use")) return NativeEvent::NotHandled;
            continue;
        }
        auto text = item.member(thinking ? "thinking" : "text");
        if (!text) continue;  // no text: no block
        if (!text->is_string()) return NativeEvent::NotHandled;
        if (text->text().empty()) continue;
        // Only non-empty text and thinking count towards the limit, so eight fill the array and
        // the ninth causes the fallback.
        if (blocks_found == kMost) return NativeEvent::NotHandled;
        found[blocks_found++] = Found{*text, thinking};
    }
    const BlockClasses h = block_classes();
    nb::object made[kMost];
    // All records are made before the first is emitted, so a failure in this loop leaves blocks
    // and the display untouched.
    for (std::size_t i = 0; i < blocks_found; ++i) {
        const Found &f = *found[i];
        nb::object text = f.text.to_python();
        if (!text.is_valid()) {
            PyErr_NoMemory();  // a string of valid UTF-8 fails to be made only so
            throw nb::python_error();
        }
        made[i] = common::new_record(f.thinking ? h.ThinkingBlock : h.TextBlock,
                                     COMMON_KWNAMES("text"), {text});
    }
    for (std::size_t i = 0; i < blocks_found; ++i)
        emit_block(self, made[i], blocks, tool_blocks, display, h);
    return NativeEvent::Handled;
}

// Also asks about _process_event itself, which steps_overridden leaves out because process_event
// is already running when it asks.
bool process_event_overridden(nb::handle self) {
    return overridden(self, COMMON_STR("_process_event")) || steps_overridden(self);
}

// Takes the C++ steps whether or not the session replaced them, so a caller that must honour
// replacements asks process_event_overridden first. Only the event is checked: blocks has to be a
// list and tool_blocks a dict already.
nb::object process_event_direct(nb::object self, nb::object event, nb::object blocks,
                                nb::object tool_blocks, nb::object display) {
    require(PyDict_Check(event.ptr()), "event", "a dict", event);
    return dispatch(self, event, blocks, tool_blocks, display, true);
}

void add_stream_event_members(common::ClassBuilder &cls) {
    // The underscored step names are the same strings that dispatch and steps_overridden look up,
    // so renaming one here means renaming it there too.
    cls.method(
           "detect_usage_limit",
           [](nb::object, nb::object turn) { return detect_usage_limit(turn.attr("result")); },
           common::arg("turn"))
        .method("set_step_callback", common::set_step_callback, common::arg("callback"))
        .method("set_logger", common::set_logger, common::arg("logger"))
        .method("_emit_send_preamble", emit_send_preamble, common::arg("message"),
                common::arg("display"))
        .method("_process_event", process_event, common::arg("event"), common::arg("blocks"),
                common::arg("tool_blocks"), common::arg("display"))
        .method("_parse_assistant_blocks", parse_assistant_blocks, common::arg("event"))
        .method("_emit_blocks", emit_blocks, common::arg("new_blocks"), common::arg("blocks"),
                common::arg("tool_blocks"), common::arg("display"))
        .method("_pair_tool_results", pair_tool_results, common::arg("event"),
                common::arg("tool_blocks"), common::arg("display"))
        .method("_parse_usage", parse_usage, common::arg("event"));
}

}  // namespace orv::claude_code
