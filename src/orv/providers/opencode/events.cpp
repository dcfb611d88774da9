// OpencodeSession._process_event: one JSON event of `opencode run` into the
// turn's blocks, usage and session id.
#include "orv/providers/opencode/opencode.hpp"

#include "common/agent_session.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/host_objects.hpp"

namespace orv::opencode {

namespace {

// The default stands in only for an absent key. A key that holds null yields None, so callers test
// the result for truth or type as well.
nb::object get(nb::handle obj, nb::handle key, nb::handle dflt) {
    auto v = member(obj, key);
    return v ? *v : nb::borrow(dflt);
}

// Tells the display (when there is one) and the agent logger.
void announce(nb::handle self, nb::handle display, nb::handle block, nb::handle display_method,
              nb::handle log_function) {
    // The logger is handed on without a test for None, unlike in warn.
    if (common::truthy(display)) display.attr(display_method)(block);
    bound(log_function)(self.attr(COMMON_STR("_logger")), block);
}

// Appends `block`, then announces it.
void add_block(nb::handle self, nb::handle blocks, nb::handle display, nb::object block,
               nb::handle display_method, nb::handle log_function) {
    // The block joins the list first, so it is already part of the turn if the display or the log
    // function raises.
    nb::borrow<nb::list>(blocks).append(block);
    announce(self, display, block, display_method, log_function);
}

void on_text(nb::handle self, nb::handle part, nb::handle blocks, nb::handle display) {
    nb::object text = get(part, COMMON_STR("text"), nb::str(""));
    // Missing, null and empty text all end here, without a block.
    if (!common::truthy(text)) return;
    add_block(self, blocks, display,
              common::call_kw(bound(COMMON_STR("TextBlock")), COMMON_KWNAMES("text"), {text}),
              COMMON_STR("on_text"), COMMON_STR("log_text"));
}

void on_reasoning(nb::handle self, nb::handle part, nb::handle blocks, nb::handle display) {
    nb::object text = get(part, COMMON_STR("text"), nb::str(""));
    if (!common::truthy(text)) {
        // Reasoning that arrived only encrypted still shows that it happened.
        nb::dict metadata =
            object_or_empty(get(part, COMMON_STR("metadata"), nb::none()), "reasoning metadata");
        for (auto [key, value] : metadata) {
            // Looks one level down, in each dict among the metadata's values. The key's presence
            // is enough; its content is neither read nor shown.
            if (PyDict_Check(value.ptr()) &&
                PyDict_Contains(value.ptr(), nb::str("reasoningEncryptedContent").ptr()) == 1) {
                text = nb::str("[encrypted reasoning]");
                break;
            }
        }
    }
    if (!common::truthy(text)) return;
    add_block(self, blocks, display,
              common::call_kw(bound(COMMON_STR("ThinkingBlock")), COMMON_KWNAMES("text"), {text}),
              COMMON_STR("on_thinking"), COMMON_STR("log_thinking"));
}

// Picks the text shown as a call's result. For a failed call the error wins over the output: its
// message if it is a dict with one, the whole dict as JSON if not, or its string form when it is
// another non-empty value. Without a usable error the output is kept, and the fixed phrase serves
// only when that is empty too. An error of {"code": 1} therefore reads '{"code": 1}'.
nb::object tool_output(nb::handle state, bool is_error) {
    nb::object output = get(state, COMMON_STR("output"), nb::str(""));
    if (is_error) {
        nb::object err = get(state, COMMON_STR("error"), nb::none());
        if (PyDict_Check(err.ptr())) {
            auto message = member(err, COMMON_STR("message"));
            output = message ? *message : nb::object(json_text(err));
        } else if (common::truthy(err)) {
            output = PyUnicode_Check(err.ptr()) ? err : nb::object(nb::str(err));
        } else if (!common::truthy(output)) {
            output = nb::str("tool call failed");
        }
    }
    // A structured output, or a message that is not a string, becomes JSON here, so the block's
    // output is text in either case.
    if (!PyUnicode_Check(output.ptr())) output = json_text(output);
    return output;
}

// Turns the reports of a tool call into one ToolUse block. `tool_blocks` maps call ids to blocks
// already made: the first report of an id creates and announces the block, and later ones find it
// there and only renew its output and error flag. The name and arguments stay those of the first
// report.
void on_tool_use(nb::handle self, nb::handle part, nb::handle blocks, nb::handle tool_blocks,
                 nb::handle display) {
    if (!get(part, COMMON_STR("type"), nb::none()).equal(nb::str("tool"))) return;
    nb::object id = get(part, COMMON_STR("callID"), nb::none());
    if (!common::truthy(id)) id = get(part, COMMON_STR("id"), nb::none());
    // A fresh id matches no earlier report, so a report without any id gets a block of its own.
    if (!common::truthy(id)) id = common::to_py(common::new_uuid4());
    nb::dict state = object_or_empty(get(part, COMMON_STR("state"), nb::none()), "tool state");
    const bool is_error = get(state, COMMON_STR("status"), nb::none()).equal(nb::str("error"));

    nb::object block;
    PyObject *known = PyObject_GetItem(tool_blocks.ptr(), id.ptr());
    if (known) {
        block = nb::steal(known);
    } else {
        // Only a KeyError means the id is new. Another failure, such as the TypeError for an id
        // that cannot be hashed, is passed on.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        // The error must be cleared before the next calls into Python, which may not run with an
        // exception pending.
        PyErr_Clear();
        // An input of null is treated like a missing one: both give an empty dict.
        nb::object arguments = get(state, COMMON_STR("input"), nb::none());
        if (arguments.is_none()) arguments = nb::dict();
        nb::object name = get(part, COMMON_STR("tool"), nb::str("tool"));
        block = common::call_kw(bound(COMMON_STR("ToolUse")),
                                COMMON_KWNAMES("id", "name", "arguments"), {id, name, arguments});
        nb::borrow<nb::list>(blocks).append(block);
        tool_blocks[id] = block;
        announce(self, display, block, COMMON_STR("on_tool_call"), COMMON_STR("log_tool_call"));
    }
    // Every report of a call updates its one block: the last one stands.
    block.attr(COMMON_STR("output")) = tool_output(state, is_error);
    block.attr(COMMON_STR("is_error")) = nb::bool_(is_error);
    // Runs for each report, the first included, so a call reported three times is announced once
    // as a call and three times as a result.
    announce(self, display, block, COMMON_STR("on_tool_result"), COMMON_STR("log_tool_result"));
}

// A token count as a Python int. Missing, null and zero values give 0, a numeric string is
// converted, and a value int() refuses raises its error.
nb::object count(nb::handle obj, nb::handle key) {
    nb::object v = get(obj, key, nb::none());
    if (!common::truthy(v)) return nb::int_(0);
    PyObject *n = PyNumber_Long(v.ptr());  // int(): a fraction is cut toward zero
    if (!n) throw nb::python_error();
    return nb::steal(n);
}

// The agent logger's warning, when there is a logger.
void warn(nb::handle self, const std::string &text) {
    nb::object logger = self.attr(COMMON_STR("_logger"));
    if (!logger.is_none()) logger.attr(COMMON_STR("warn"))(common::to_py(text));
}

// Builds the UsageStats of one finished step and adds no block. The step's own cost is used when
// it is not zero; otherwise compute_cost works it out from the model and the token counts, if the
// session has a model.
nb::object on_step_finish(nb::handle self, nb::handle part) {
    nb::dict tokens = object_or_empty(get(part, COMMON_STR("tokens"), nb::none()), "step tokens");
    nb::dict cache =
        object_or_empty(get(tokens, COMMON_STR("cache"), nb::none()), "step cache tokens");
    nb::object cost_value = get(part, COMMON_STR("cost"), nb::none());
    nb::object cost =
        common::truthy(cost_value) ? nb::steal(PyNumber_Float(cost_value.ptr())) : nb::float_(0.0);
    // PyNumber_Float returns null with the error set when the cost is not a number, so this check
    // must come before `cost` is used.
    if (!cost.is_valid()) throw nb::python_error();
    nb::object usage = bound(COMMON_STR("UsageStats"))(
        nb::arg("input_tokens") = count(tokens, COMMON_STR("input")),
        nb::arg("output_tokens") =
            count(tokens, COMMON_STR("output")) + count(tokens, COMMON_STR("reasoning")),
        nb::arg("cache_read_tokens") = count(cache, COMMON_STR("read")),
        nb::arg("cache_write_tokens") = count(cache, COMMON_STR("write")),
        nb::arg("cost_usd") = cost);
    nb::object model = self.attr(COMMON_STR("_model"));
    // The usage object is already complete with a cost of 0.0 here, because compute_cost takes it
    // as an argument.
    if (PyFloat_AsDouble(cost.ptr()) == 0.0 && common::truthy(model)) {
        try {
            usage.attr(COMMON_STR("cost_usd")) =
                bound(COMMON_STR("compute_cost"))("opencode", model, usage);
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they still stop
            // the turn.
            if (!e.matches(PyExc_Exception)) throw;
            // The step's work is done: a price table problem must not throw
            // the turn away. The cost stays 0.0; one warning per turn.
            usage.attr(COMMON_STR("cost_usd")) = nb::float_(0.0);
            // The flag lives on the session object, and the default covers a session that has not
            // set it yet.
            if (!common::truthy(nb::getattr(self, "_pricing_warned", nb::bool_(false)))) {
                self.attr(COMMON_STR("_pricing_warned")) = nb::bool_(true);
                warn(self,
                     "opencode: cost of model " + common::py_str(model) +
                         " could not be computed, counted as 0.0: " + common::py_str(e.value()));
            }
        }
    }
    return usage;
}

// The text of an error event. opencode puts it in error.data.message;
// error.name is only a class name such as "APIError".
nb::object error_text(nb::handle err) {
    // Empty values are passed over at each stage, so {"name": "APIError", "data": {"message": ""}}
    // gives "APIError". With no usable field the whole object is returned as JSON. A message that
    // is not a string is returned as it is, and on_error rejects it.
    if (PyDict_Check(err.ptr())) {
        auto data = member(err, COMMON_STR("data"));
        if (data && PyDict_Check(data->ptr())) {
            nb::object message = get(*data, COMMON_STR("message"), nb::none());
            if (common::truthy(message)) return message;
        }
        for (nb::handle key : {COMMON_STR("message"), COMMON_STR("name")}) {
            nb::object v = get(err, key, nb::none());
            if (common::truthy(v)) return v;
        }
        return json_text(err);
    }
    if (common::truthy(err))
        return PyUnicode_Check(err.ptr()) ? nb::borrow(err) : nb::object(nb::str(err));
    return nb::str("opencode error");
}

// Ends in one of two ways: a usage limit becomes an ordinary text block and the turn goes on,
// while any other error is logged and raised as RuntimeError.
void on_error(nb::handle self, nb::handle event, nb::handle blocks, nb::handle display) {
    nb::object message = error_text(get(event, COMMON_STR("error"), nb::none()));
    // Must precede the usage-limit check, which accepts only a str and would raise a less specific
    // error.
    if (!PyUnicode_Check(message.ptr()))
        common::raise(PyExc_TypeError,
                      "opencode error message must be str, not " + common::type_name(message));
    if (!bound(COMMON_STR("detect_opencode_usage_limit"))(message).is_none()) {
        // A usage limit is an answer, not a failure: the caller reads the wait from it.
        add_block(
            self, blocks, display,
            common::call_kw(bound(COMMON_STR("TextBlock")), COMMON_KWNAMES("text"), {message}),
            COMMON_STR("on_text"), COMMON_STR("log_text"));
        return;
    }
    nb::object text = nb::str("opencode error: ") + message;
    nb::object logger = self.attr(COMMON_STR("_logger"));
    if (!logger.is_none()) logger.attr(COMMON_STR("error"))(text);
    // python_error takes over the pending Python exception, so it has to be set before the throw.
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
}

}  // namespace

// Sorts one event by its type and changes `blocks` and `tool_blocks` in place. Only step_finish
// returns a value, its UsageStats; the other types that are handled, and unknown ones, return
// None.
nb::object process_event(nb::object self, nb::object event, nb::object blocks,
                         nb::object tool_blocks, nb::object display) {
    if (!PyDict_Check(event.ptr()))
        common::raise(PyExc_TypeError,
                      "an opencode event must be a JSON object, not " + common::type_name(event));
    nb::object type = get(event, COMMON_STR("type"), nb::none());
    // Done before the type is looked at, so an error event or an unknown one can supply the
    // session id too. Once set, the id is not replaced here.
    if (self.attr(COMMON_STR("_opencode_session_id")).is_none()) {
        nb::object sid = get(event, COMMON_STR("sessionID"), nb::none());
        if (common::truthy(sid)) self.attr(COMMON_STR("_opencode_session_id")) = sid;
    }
    // The comparison below requires a str, so a missing type or one of another kind is ignored
    // first.
    if (!PyUnicode_Check(type.ptr())) return nb::none();
    auto is = [&](const char *name) {
        return PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0;
    };
    if (is("error")) {
        on_error(self, event, blocks, display);
        return nb::none();
    }
    // Unknown types leave before `part` is examined, so its shape cannot make them fail.
    if (!is("text") && !is("reasoning") && !is("tool_use") && !is("step_finish")) return nb::none();
    auto part_value = member(event, COMMON_STR("part"));
    // An absent part counts as empty, but a part of null is None and raises the TypeError below.
    nb::object part = part_value ? *part_value : nb::object(nb::dict());
    if (!PyDict_Check(part.ptr()))
        common::raise(PyExc_TypeError, "the part of an opencode event must be a JSON object, not " +
                                           common::type_name(part));
    if (is("text"))
        on_text(self, part, blocks, display);
    else if (is("reasoning"))
        on_reasoning(self, part, blocks, display);
    else if (is("tool_use"))
        on_tool_use(self, part, blocks, tool_blocks, display);
    else
        return on_step_finish(self, part);
    return nb::none();
}

// A shortcut for text events that avoids building Python objects for the whole event. NotHandled
// may be returned only while nothing has been changed, because process_event then handles the same
// event from the start; a block added earlier would appear twice.
common::NativeEvent process_event_native(nb::handle self, const common::JsonDocument::Value &event,
                                         nb::handle blocks, nb::handle display) {
    // A piece of the answer's text: what a turn is mostly made of. Every
    // other event goes to process_event as Python objects.
    using common::NativeEvent;
    if (!event.is_object()) return NativeEvent::NotHandled;
    auto type = event.member("type");
    if (!type || !type->equals("text")) return NativeEvent::NotHandled;
    // The session id is learnt from the first event that has one.
    if (self.attr(COMMON_STR("_opencode_session_id")).is_none() && event.member("sessionID"))
        return NativeEvent::NotHandled;
    auto part = event.member("part");
    if (!part) return NativeEvent::Handled;  // no text: no block
    // Malformed shapes are left to process_event, so its TypeError is raised in one place.
    if (!part->is_object()) return NativeEvent::NotHandled;
    auto text_value = part->member("text");
    if (!text_value) return NativeEvent::Handled;
    if (!text_value->is_string()) return NativeEvent::NotHandled;
    // Handled without a block, matching on_text, which also drops empty text.
    if (text_value->text().empty()) return NativeEvent::Handled;
    nb::object text = text_value->to_python();
    if (!text.is_valid()) return NativeEvent::NotHandled;
    add_block(self, blocks, display,
              common::new_record(bound(COMMON_STR("TextBlock")), COMMON_KWNAMES("text"), {text}),
              COMMON_STR("on_text"), COMMON_STR("log_text"));
    return NativeEvent::Handled;
}

void add_event_members(common::ClassBuilder &cls) {
    cls.method("_process_event", &process_event, common::arg("event"), common::arg("blocks"),
               common::arg("tool_blocks"), common::arg("display"));
}

}  // namespace orv::opencode
