// The event handler of a codex turn: JSON events (as Python dicts) become
// content blocks, completed tool calls, the thread id and priced usage.
#include "orv/providers/codex/host.hpp"

#include "orv/providers/codex/usage_limit.hpp"
#include "common/host_objects.hpp"
#include "common/agent_session.hpp"
#include "common/errors.hpp"

#include <cstring>

namespace orv::codex {

using common::dict_get;
using common::dict_lookup;
using host::bound;

namespace {

// The default that lookups in this file fall back on when an event lacks a text field, so blocks
// get a str there and not None.
nb::object empty_str() {
    return nb::str("");
}

// A value that is not a str, such as None or an int, answers false and does not raise, so callers
// can pass the result of a lookup straight in. `text` has to be plain ASCII.
bool equals_str(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The event's "item", an empty dict when it has none (made only then).
nb::object item_of(nb::handle event) {
    auto item = dict_lookup(event, COMMON_STR("item"));
    return item ? *item : nb::dict();
}

// Updates and completions both come here, but only a completion is shown and logged: a tool with
// three updates and one completion reports its result once. Callers write the output into the
// block before this call, so the display and the logger see the new state.
void tool_result(nb::handle self, nb::handle display, nb::handle block, bool final) {
    if (!final) return;
    host::show_block(display, COMMON_STR("on_tool_result"), COMMON_STR("log_tool_result"),
                     self.attr(COMMON_STR("_logger")), block);
}

nb::object new_tool_use(nb::object id, nb::object name, nb::object arguments) {
    return common::call_kw(bound(COMMON_STR("ToolUse")), COMMON_KWNAMES("id", "name", "arguments"),
                           {id, name, arguments});
}

// The real program describes a file change as a list of {path, kind}.
nb::object file_change_arguments(nb::handle item) {
    // A list under "changes" keeps only the two known keys of each dict: {"path": "a.txt", "kind":
    // "add", "size": 3} becomes {"path": "a.txt", "kind": "add"}, and a missing key becomes "". An
    // entry that is not a dict passes through as it came. Without such a list the flat file and
    // action form below is used.
    auto changes = dict_lookup(item, COMMON_STR("changes"));
    nb::dict args;
    if (changes && PyList_Check(changes->ptr())) {
        nb::list out;
        for (nb::handle change : nb::borrow<nb::list>(*changes)) {
            if (PyDict_Check(change.ptr())) {
                nb::dict entry;
                entry["path"] = dict_get(change, COMMON_STR("path"), empty_str());
                entry["kind"] = dict_get(change, COMMON_STR("kind"), empty_str());
                out.append(entry);
            } else {
                out.append(change);
            }
        }
        args["changes"] = out;
        return args;
    }
    args["file"] = dict_get(item, COMMON_STR("file"), empty_str());
    args["action"] = dict_get(item, COMMON_STR("action"), empty_str());
    return args;
}

// A message's or a reasoning's text as its block: kept in the turn, shown
// and logged.
void add_text_block(nb::handle self, nb::handle blocks, nb::handle display, bool thinking,
                    nb::handle text) {
    nb::object block =
        common::new_record(bound(thinking ? COMMON_STR("ThinkingBlock") : COMMON_STR("TextBlock")),
                           COMMON_KWNAMES("text"), {text});
    // The block joins the turn before the display and the logger are called, so it is kept even
    // when one of those raises.
    nb::borrow<nb::list>(blocks).append(block);
    host::show_block(display, thinking ? COMMON_STR("on_thinking") : COMMON_STR("on_text"),
                     thinking ? COMMON_STR("log_thinking") : COMMON_STR("log_text"),
                     self.attr(COMMON_STR("_logger")), block);
}

// Opens a tool call. The same ToolUse object goes into `blocks` and, under the item's id, into
// `tool_blocks`; item_progress finds it in the second and writes the output onto it, which also
// changes the entry in the first. Messages and reasoning are ignored here and picked up when they
// complete.
void item_started(nb::handle self, nb::handle event, nb::handle blocks, nb::handle tool_blocks,
                  nb::handle display) {
    nb::dict item = host::require_dict(item_of(event), "codex event item");
    nb::object kind = dict_get(item, COMMON_STR("type"), nb::none());
    bool command = equals_str(kind, "command_execution");
    bool mcp = equals_str(kind, "mcp_tool_call");
    bool file = equals_str(kind, "file_change");
    if (!command && !mcp && !file) return;

    auto given_id = dict_lookup(item, COMMON_STR("id"));
    // A fresh UUID stands in when the event gives no id, because the ToolUse and its `tool_blocks`
    // entry both need one.
    nb::object id = given_id ? *given_id : nb::object(nb::str(common::new_uuid4().c_str()));

    nb::object name, arguments;
    if (command) {
        name = nb::str("command_execution");
        nb::dict args;
        args["command"] = dict_get(item, COMMON_STR("command"), empty_str());
        arguments = args;
    } else if (mcp) {
        nb::object server = dict_get(item, COMMON_STR("server"), empty_str());
        nb::object tool = dict_get(item, COMMON_STR("tool"), empty_str());
        // Server "docs" with tool "search" is named "docs.search". An empty server leaves the
        // tool's name alone, without a leading dot.
        if (common::truthy(server))
            name = nb::str((common::py_str(server) + "." + common::py_str(tool)).c_str());
        else
            name = tool;
        // ToolUse gets a dict in each case: missing arguments become {}, a dict is passed on as
        // the same object, and another value such as "abc" is wrapped as {"input": "abc"}.
        auto given = dict_lookup(item, COMMON_STR("arguments"));
        if (!given) {
            arguments = nb::dict();
        } else if (PyDict_Check(given->ptr())) {
            arguments = *given;
        } else {
            nb::dict args;
            args["input"] = *given;
            arguments = args;
        }
    } else {
        name = nb::str("file_change");
        arguments = file_change_arguments(item);
    }

    nb::object block = new_tool_use(id, name, arguments);
    nb::borrow<nb::list>(blocks).append(block);
    // A later start with the same id takes over this entry, while the earlier block stays in
    // `blocks`.
    tool_blocks[id] = block;
    host::show_block(display, COMMON_STR("on_tool_call"), COMMON_STR("log_tool_call"),
                     self.attr(COMMON_STR("_logger")), block);
}

// Finds the block that item_started filed under the item's id. Only a KeyError means that no such
// call was opened and gives nullopt; another error, such as the TypeError of an unhashable id, is
// passed on to the caller.
std::optional<nb::object> find_tool(nb::handle item, nb::handle tool_blocks) {
    nb::object id = dict_get(item, COMMON_STR("id"), empty_str());
    PyObject *found = PyObject_GetItem(tool_blocks.ptr(), id.ptr());
    if (!found) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw nb::python_error();
    }
    // PyObject_GetItem returns a new reference; steal takes it over, where borrow would leak one.
    return nb::steal(found);
}

// The command's output: the real program fills `aggregated_output`, older
// streams `output`.
nb::object command_output(nb::handle item) {
    // A non-empty aggregate wins. An empty or None one gives way to `output`, and only when that
    // key is absent too does the empty aggregate or "" come back. So {"aggregated_output": "",
    // "output": "hi"} gives "hi", and {"aggregated_output": None} gives "".
    auto aggregated = dict_lookup(item, COMMON_STR("aggregated_output"));
    if (aggregated && !aggregated->is_none() && common::truthy(*aggregated)) return *aggregated;
    if (auto output = dict_lookup(item, COMMON_STR("output"))) return *output;
    if (aggregated && !aggregated->is_none()) return *aggregated;
    return empty_str();
}

// Joins the text parts of a result with newlines. Dicts count only with type "text", bare strings
// count as they are, and other parts are skipped: a text part "a", an image part and the string
// "b" give "a" and "b" on two lines. Missing content gives "".
nb::object mcp_result_text(nb::handle result) {
    nb::dict res = host::require_dict(result, "MCP tool result");
    nb::object content = dict_get(res, COMMON_STR("content"), nb::list());
    std::vector<nb::object> texts;
    for (nb::handle part : content) {
        if (PyDict_Check(part.ptr())) {
            if (equals_str(dict_get(part, COMMON_STR("type"), nb::none()), "text"))
                texts.push_back(dict_get(part, COMMON_STR("text"), empty_str()));
        } else if (PyUnicode_Check(part.ptr())) {
            texts.push_back(nb::borrow(part));
        }
    }
    nb::list joined;
    for (auto &t : texts) {
        // Checked ahead of the join so that the error speaks of MCP text and names the offending
        // type, in place of str.join's own message about a sequence item.
        if (!PyUnicode_Check(t.ptr()))
            common::raise(PyExc_TypeError,
                          "MCP result text must be a string, not " + common::type_name(t));
        joined.append(t);
    }
    return nb::str("\n").attr(COMMON_STR("join"))(joined);
}

// Writes progress onto a call opened earlier, or adds a text block when a message or reasoning
// completes. A tool item whose id was not opened is passed over in silence. New output replaces
// the old and is not appended to it.
void item_progress(nb::handle self, nb::handle event, nb::handle tool_blocks, nb::handle blocks,
                   nb::handle display, bool final) {
    nb::dict item = host::require_dict(item_of(event), "codex event item");
    nb::object kind = dict_get(item, COMMON_STR("type"), nb::none());

    if (equals_str(kind, "command_execution")) {
        auto block = find_tool(item, tool_blocks);
        if (!block) return;
        block->attr(COMMON_STR("output")) = command_output(item);
        // A missing exit code counts as success. The comparison is Python's because JSON may hold
        // another type here: 0 and 0.0 are success, while 2 and the string "0" are errors.
        nb::object code = dict_get(item, COMMON_STR("exit_code"), nb::int_(0));
        int ne = PyObject_RichCompareBool(code.ptr(), nb::int_(0).ptr(), Py_NE);
        // -1 means that the comparison itself raised, so it must be ruled out before the answer is
        // used as a flag.
        if (ne < 0) throw nb::python_error();
        block->attr(COMMON_STR("is_error")) = nb::bool_(ne == 1);
        tool_result(self, display, *block, final);
    } else if (equals_str(kind, "mcp_tool_call")) {
        auto block = find_tool(item, tool_blocks);
        if (!block) return;
        nb::object result = dict_get(item, COMMON_STR("result"), nb::none());
        nb::object error = dict_get(item, COMMON_STR("error"), nb::none());
        // The result is written first and the error second, so an item that carries both ends with
        // the error's text as its output. An empty result leaves the output untouched.
        if (common::truthy(result)) block->attr(COMMON_STR("output")) = mcp_result_text(result);
        if (common::truthy(error)) {
            block->attr(COMMON_STR("is_error")) = nb::bool_(true);
            if (PyDict_Check(error.ptr())) {
                // An error dict is reduced to its "message"; one without that key is kept whole as
                // its str() form, so no detail is lost.
                auto message = dict_lookup(error, COMMON_STR("message"));
                block->attr(COMMON_STR("output")) =
                    message ? *message : nb::object(host::text_of(error));
            } else {
                block->attr(COMMON_STR("output")) = host::text_of(error);
            }
        } else if (equals_str(dict_get(item, COMMON_STR("status"), nb::none()), "failed")) {
            // A failed status without an error payload sets only the flag; the output stays what
            // the result gave.
            block->attr(COMMON_STR("is_error")) = nb::bool_(true);
        }
        tool_result(self, display, *block, final);
    } else if (equals_str(kind, "file_change")) {
        auto block = find_tool(item, tool_blocks);
        if (!block) return;
        // `patch` is preferred to `content`. The error flag is not touched for file changes, so it
        // keeps the value ToolUse was made with.
        auto patch = dict_lookup(item, COMMON_STR("patch"));
        block->attr(COMMON_STR("output")) =
            patch ? *patch : dict_get(item, COMMON_STR("content"), empty_str());
        tool_result(self, display, *block, final);
    } else if (final && (equals_str(kind, "reasoning") || equals_str(kind, "agent_message"))) {
        // Text is taken only from the completed item, because each pass through here appends a new
        // block; taking updates as well would repeat the message. Empty text makes no block.
        nb::object text = dict_get(item, COMMON_STR("text"), empty_str());
        if (!common::truthy(text)) return;
        add_text_block(self, blocks, display, equals_str(kind, "reasoning"), text);
    }
}

// The text of a failure event's payload.
nb::object failure_text(nb::handle event) {
    // Looks at most two levels deep, "message" before "error" at both. {"error": {"message":
    // "boom"}} gives "boom"; a dict with neither key inside is rendered whole by text_of.
    nb::object value;
    if (auto m = dict_lookup(event, COMMON_STR("message")))
        value = *m;
    else if (auto e = dict_lookup(event, COMMON_STR("error")))
        value = *e;
    else
        return nb::str("Unknown error");
    if (PyDict_Check(value.ptr())) {
        if (auto m = dict_lookup(value, COMMON_STR("message")))
            value = *m;
        else if (auto e = dict_lookup(value, COMMON_STR("error")))
            value = *e;
    }
    return host::text_of(value);
}

// Compares with TextBlock instances only, so a block of another type that holds the same text does
// not count as shown. The whole list is scanned, since other blocks may have followed the first
// report.
bool has_text_block(nb::handle blocks, nb::handle text) {
    nb::object text_block = bound(COMMON_STR("TextBlock"));
    for (nb::handle b : blocks) {
        int is = PyObject_IsInstance(b.ptr(), text_block.ptr());
        if (is < 0) throw nb::python_error();
        if (!is) continue;
        int eq = PyObject_RichCompareBool(b.attr(COMMON_STR("text")).ptr(), text.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return true;
    }
    return false;
}

// Sorts a failure into three outcomes, in this order: a usage limit becomes answer text, a
// reconnect notice becomes a warning, and the rest is raised as RuntimeError. The first two return
// normally, so the turn can go on reading events.
void failure(nb::handle self, bool is_error_event, nb::handle event, nb::handle blocks,
             nb::handle display) {
    nb::object text = failure_text(event);
    if (detect_limit_py(text)) {
        // The real program reports a limit twice (an "error" event, then
        // "turn.failed" with the same message); the answer shows it once.
        if (has_text_block(blocks, text)) return;
        nb::object block =
            common::call_kw(bound(COMMON_STR("TextBlock")), COMMON_KWNAMES("text"), {text});
        nb::borrow<nb::list>(blocks).append(block);
        host::show_block(display, COMMON_STR("on_text"), COMMON_STR("log_text"),
                         self.attr(COMMON_STR("_logger")), block);
        return;
    }
    nb::object logger = self.attr(COMMON_STR("_logger"));
    // Only an "error" event can be a retry in progress. The same text in "turn.failed" goes on to
    // the raise below.
    if (is_error_event && is_transient_reconnect(host::utf8_pass(text))) {
        if (!logger.is_none())
            logger.attr(COMMON_STR("warn"))(
                nb::str("codex transient stream error, letting it retry: ") + nb::str(text));
        return;
    }
    if (!logger.is_none())
        logger.attr(COMMON_STR("error"))(nb::str("codex turn failed: ") + nb::str(text));
    // The message stays a Python str up to the exception, so text with no strict UTF-8 form, such
    // as a lone surrogate, still reaches the caller.
    nb::object full = nb::str("Codex turn failed: ") + text;
    PyErr_SetObject(PyExc_RuntimeError, full.ptr());
    throw nb::python_error();
}

}  // namespace

// Dispatches one event by its type. Only "turn.completed" returns a value, the priced usage;
// unknown types are passed over, so a new kind of event does not stop a turn. The caller must pass
// the same `blocks` and `tool_blocks` for the whole turn, or a completion cannot find its start.
nb::object process_event(nb::object self, nb::object event, nb::object blocks,
                         nb::object tool_blocks, nb::object display) {
    if (!PyDict_Check(event.ptr()))
        common::raise(PyExc_TypeError,
                      "codex event must be a JSON object, not " + common::type_name(event));
    if (!PyList_Check(blocks.ptr())) common::raise_arg_type("blocks", "a list", blocks);
    nb::object type = dict_get(event, COMMON_STR("type"), nb::none());
    if (equals_str(type, "thread.started")) {
        // The value that resume_key returns and that the trajectory's metadata stores, so it is
        // what a later session needs to resume this thread.
        self.attr(COMMON_STR("_thread_id")) = dict_get(event, COMMON_STR("thread_id"), nb::none());
    } else if (equals_str(type, "item.started")) {
        item_started(self, event, blocks, tool_blocks, display);
    } else if (equals_str(type, "item.updated") || equals_str(type, "item.completed")) {
        item_progress(self, event, tool_blocks, blocks, display,
                      equals_str(type, "item.completed"));
    } else if (equals_str(type, "turn.completed")) {
        // Called through the Python attribute, so a subclass or a test that replaces _parse_usage
        // is honoured.
        return self.attr(COMMON_STR("_parse_usage"))(event);
    } else if (equals_str(type, "turn.failed") || equals_str(type, "error")) {
        failure(self, equals_str(type, "error"), event, blocks, display);
    }
    return nb::none();
}

// Must end in the same block that process_event would make for the event. Each NotHandled is
// returned before anything is appended or shown, so the caller can hand the event on without the
// message appearing twice.
common::NativeEvent process_event_native(nb::handle self, const common::JsonDocument::Value &event,
                                         nb::handle blocks, nb::handle display) {
    // A completed message or reasoning with its text: what a turn is mostly
    // made of. Everything else goes to process_event as Python objects.
    using common::NativeEvent;
    if (!event.is_object()) return NativeEvent::NotHandled;
    auto type = event.member("type");
    if (!type || !type->equals("item.completed")) return NativeEvent::NotHandled;
    auto item = event.member("item");
    if (!item || !item->is_object()) return NativeEvent::NotHandled;
    auto kind = item->member("type");
    if (!kind) return NativeEvent::NotHandled;
    const bool thinking = kind->equals("reasoning");
    if (!thinking && !kind->equals("agent_message")) return NativeEvent::NotHandled;
    auto text_value = item->member("text");
    if (!text_value) return NativeEvent::Handled;  // no text: no block
    // Text of another type is left to item_progress, which skips falsy values and puts others into
    // the block unchanged.
    if (!text_value->is_string()) return NativeEvent::NotHandled;
    if (text_value->text().empty()) return NativeEvent::Handled;
    nb::object text = text_value->to_python();
    // Nothing has been appended yet, so a failed conversion can still take the Python path.
    if (!text.is_valid()) return NativeEvent::NotHandled;
    add_text_block(self, blocks, display, thinking, text);
    return NativeEvent::Handled;
}

// Builds the UsageStats of a finished turn and prices it for the session's model. A missing
// "usage" or a missing count reads as 0, so a turn without figures still gets a record.
nb::object parse_usage(nb::object self, nb::object event) {
    nb::dict ev = host::require_dict(event, "codex event");
    nb::dict usage =
        host::require_dict(dict_get(ev, COMMON_STR("usage"), nb::dict()), "codex usage");
    nb::object input = dict_get(usage, COMMON_STR("input_tokens"), nb::int_(0));
    nb::object cached = dict_get(usage, COMMON_STR("cached_input_tokens"), nb::int_(0));
    nb::object output = dict_get(usage, COMMON_STR("output_tokens"), nb::int_(0));
    // The input count includes the cached tokens, so they are taken off to avoid counting them
    // twice: input 1000 with 800 cached gives 200 input and 800 cache-read tokens.
    PyObject *uncached = PyNumber_Subtract(input.ptr(), cached.ptr());
    if (!uncached) throw nb::python_error();
    nb::object stats = bound(COMMON_STR("UsageStats"))(
        nb::arg("input_tokens") = nb::steal(uncached), nb::arg("output_tokens") = output,
        nb::arg("cache_read_tokens") = cached, nb::arg("cache_write_tokens") = nb::int_(0));
    nb::object model = self.attr(COMMON_STR("_model"));
    if (!common::truthy(model)) model = nb::str("");
    nb::object cost;
    try {
        // The lookup sits inside the try, so a failing import of orv.pricing also ends in a cost
        // of 0.0 and does not lose the turn.
        nb::object compute_cost = nb::hasattr(host::module(), "compute_cost")
                                      ? bound(COMMON_STR("compute_cost"))
                                      : common::import_attr("orv.pricing", "compute_cost");
        cost = compute_cost(nb::str("codex"), model, stats);
    } catch (nb::python_error &e) {
        // The turn's work is done; a broken price table must not throw it away.
        if (!e.matches(PyExc_Exception)) throw;
        // KeyboardInterrupt and SystemExit do not derive from Exception, so the test above has
        // already let them through.
        cost = nb::float_(0.0);
        nb::object logger = self.attr(COMMON_STR("_logger"));
        if (!logger.is_none()) {
            std::string why = common::py_str(e.value());
            logger.attr(COMMON_STR("warn"))(
                nb::str(("codex turn cost could not be computed, recording 0.0: " + why).c_str()));
        }
    }
    // Set last because compute_cost needs the finished token counts as its input.
    stats.attr(COMMON_STR("cost_usd")) = cost;
    return stats;
}

}  // namespace orv::codex
