// Stream-JSON events of the claude program turned into content blocks, and
// the announcements that go with them.
#include "claude_code.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/pyclass.hpp"

namespace orv::claude_code {

namespace {

using common::truthy;

bool equals(nb::handle v, const char* text) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// Looked up on every call, so a replaced logger function is the one called.
nb::object log_fn(const char* name) { return host().logger.attr(name); }

void require(bool ok, const char* name, const char* kind, nb::handle v) {
  if (!ok) common::raise_arg_type(name, kind, v);
}

nb::list parse_assistant_blocks(nb::object self, nb::object event) {
  (void)self;
  nb::list out;
  nb::object message = get(event, "message", nb::dict());
  nb::object content = get(message, "content", nb::list());
  if (!truthy(content)) return out;
  const Host& h = host();
  for (nb::handle item : content) {
    nb::object kind = get(item, "type", nb::none());
    if (equals(kind, "text")) {
      nb::object text = get(item, "text", nb::str(""));
      if (truthy(text)) out.append(h.TextBlock(nb::arg("text") = text));
    } else if (equals(kind, "thinking")) {
      nb::object text = get(item, "thinking", nb::str(""));
      if (truthy(text)) out.append(h.ThinkingBlock(nb::arg("text") = text));
    } else if (equals(kind, "tool_use")) {
      out.append(h.ToolUse(nb::arg("id") = get(item, "id", nb::str("")),
                           nb::arg("name") = get(item, "name", nb::str("")),
                           nb::arg("arguments") = get(item, "input", nb::dict())));
    }
  }
  return out;
}

void emit_blocks(nb::object self, nb::object new_blocks, nb::object blocks, nb::object tool_blocks,
                 nb::object display) {
  const Host& h = host();
  for (nb::handle block : new_blocks) {
    if (PyList_Append(blocks.ptr(), block.ptr()) != 0) throw nb::python_error();
    if (PyObject_IsInstance(block.ptr(), h.TextBlock.ptr())) {
      if (!display.is_none()) display.attr("on_text")(block);
      log_fn("log_text")(self.attr("_logger"), block);
    } else if (PyObject_IsInstance(block.ptr(), h.ThinkingBlock.ptr())) {
      if (!display.is_none()) display.attr("on_thinking")(block);
      log_fn("log_thinking")(self.attr("_logger"), block);
    } else if (PyObject_IsInstance(block.ptr(), h.ToolUse.ptr())) {
      if (!display.is_none()) display.attr("on_tool_call")(block);
      log_fn("log_tool_call")(self.attr("_logger"), block);
      nb::object id = block.attr("id");
      if (PyObject_SetItem(tool_blocks.ptr(), id.ptr(), block.ptr()) != 0) throw nb::python_error();
    }
  }
}

// The text of a tool result, unwrapped when it is a JSON object carrying "result".
nb::object tool_output(nb::handle content) {
  nb::object text;
  if (PyUnicode_Check(content.ptr())) {
    text = nb::borrow(content);
  } else if (PyList_Check(content.ptr())) {
    nb::list parts;
    for (nb::handle part : content) {
      if (!PyDict_Check(part.ptr())) continue;
      if (!equals(get(part, "type", nb::none()), "text")) continue;
      parts.append(get(part, "text", nb::str("")));
    }
    text = nb::str("\n").attr("join")(parts);
  } else {
    text = nb::str("");
  }
  try {
    nb::object decoded = host().json_loads(text);
    if (PyDict_Check(decoded.ptr())) {
      PyObject* value = PyDict_GetItemWithError(decoded.ptr(), nb::str("result").ptr());
      if (value) return PyUnicode_Check(value) ? nb::borrow(value) : nb::str(nb::handle(value));
      if (PyErr_Occurred()) throw nb::python_error();
    }
  } catch (nb::python_error& e) {
    if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
  }
  return text;
}

void pair_tool_results(nb::object self, nb::object event, nb::object tool_blocks,
                       nb::object display) {
  nb::object message = get(event, "message", nb::dict());
  nb::object content = get(message, "content", nb::list());
  // The program's own log carries the prompt as a plain string here.
  if (!PyList_Check(content.ptr())) return;
  for (nb::handle item : content) {
    if (!PyDict_Check(item.ptr()) || !equals(get(item, "type", nb::none()), "tool_result")) continue;
    nb::object id = get(item, "tool_use_id", nb::str(""));
    if (!truthy(id)) continue;
    nb::object output = tool_output(get(item, "content", nb::str("")));
    nb::object is_error = get(item, "is_error", nb::bool_(false));
    PyObject* tool = PyDict_GetItemWithError(tool_blocks.ptr(), id.ptr());
    if (!tool) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    nb::object use = nb::borrow(tool);
    use.attr("output") = output;
    use.attr("is_error") = is_error;
    if (!display.is_none()) display.attr("on_tool_result")(use);
    log_fn("log_tool_result")(self.attr("_logger"), use);
  }
}

nb::object parse_usage(nb::object self, nb::object event) {
  (void)self;
  nb::object usage = get(event, "usage", nb::dict());
  return host().UsageStats(nb::arg("input_tokens") = get(usage, "input_tokens", nb::int_(0)),
                           nb::arg("output_tokens") = get(usage, "output_tokens", nb::int_(0)),
                           nb::arg("cache_read_tokens") = get(usage, "cache_read_input_tokens", nb::int_(0)),
                           nb::arg("cache_write_tokens") =
                               get(usage, "cache_creation_input_tokens", nb::int_(0)),
                           nb::arg("cost_usd") = get(event, "total_cost_usd", nb::float_(0.0)));
}

void learn_model(nb::object self, nb::object event, nb::handle display) {
  if (truthy(self.attr("_model"))) return;
  nb::object model = get(event, "model", nb::str(""));
  self.attr("_model") = model;
  if (!truthy(model)) return;
  if (!display.is_none()) display.attr("on_metadata")(nb::arg("model") = model);
  log_fn("log_metadata")(self.attr("_logger"), nb::arg("model") = model);
}

nb::object process_event(nb::object self, nb::object event, nb::object blocks,
                         nb::object tool_blocks, nb::object display) {
  require(PyDict_Check(event.ptr()), "event", "a dict", event);
  require(PyList_Check(blocks.ptr()), "blocks", "a list", blocks);
  require(PyDict_Check(tool_blocks.ptr()), "tool_blocks", "a dict", tool_blocks);
  nb::object kind = get(event, "type", nb::none());
  if (equals(kind, "system")) {
    if (equals(get(event, "subtype", nb::none()), "init")) learn_model(self, event, display);
  } else if (equals(kind, "assistant")) {
    nb::list parsed = nb::borrow<nb::list>(self.attr("_parse_assistant_blocks")(event));
    self.attr("_emit_blocks")(parsed, blocks, tool_blocks, display);
  } else if (equals(kind, "user")) {
    self.attr("_pair_tool_results")(event, tool_blocks, display);
  } else if (equals(kind, "result")) {
    self.attr("_last_is_error") = nb::bool_(truthy(get(event, "is_error", nb::none())));
    nb::object subtype = get(event, "subtype", nb::none());
    self.attr("_last_subtype") = truthy(subtype) ? nb::str(subtype) : nb::str("");
    nb::object usage = self.attr("_parse_usage")(event);
    return nb::make_tuple(usage, get(event, "duration_ms", nb::int_(0)));
  }
  return nb::none();
}

void emit_send_preamble(nb::object self, nb::object message, nb::object display) {
  require(PyUnicode_Check(message.ptr()), "message", "str", message);
  bool first = !truthy(self.attr("_has_sent"));
  nb::object agent = self.attr("_AGENT_NAME");
  nb::object model = self.attr("_model");
  if (!truthy(model)) model = nb::str("");
  nb::object sid = self.attr("_session_id");
  if (!display.is_none()) {
    if (first)
      display.attr("on_metadata")(nb::arg("agent") = agent, nb::arg("model") = model,
                                  nb::arg("session") = sid);
    display.attr("on_user_message")(message);
  }
  if (first)
    log_fn("log_metadata")(self.attr("_logger"), nb::arg("agent") = agent,
                           nb::arg("model") = model, nb::arg("session") = sid);
  log_fn("log_user_message")(self.attr("_logger"), message);
}

}  // namespace

nb::object get(nb::handle obj, const char* key, nb::handle dflt) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* v = PyDict_GetItemString(obj.ptr(), key);
    return v ? nb::borrow(v) : nb::borrow(dflt);
  }
  return nb::borrow(obj).attr("get")(key, dflt);
}

void add_stream_event_members(common::ClassBuilder& cls) {
  cls.method("detect_usage_limit",
             [](nb::object, nb::object turn) { return detect_usage_limit(turn.attr("result")); },
             common::arg("turn"))
      .method("set_step_callback",
              [](nb::object self, nb::object cb) { self.attr("_step_callback") = cb; },
              common::arg("callback"))
      .method("set_logger", [](nb::object self, nb::object logger) { self.attr("_logger") = logger; },
              common::arg("logger"))
      .method("_emit_send_preamble", emit_send_preamble, common::arg("message"), common::arg("display"))
      .method("_process_event", process_event, common::arg("event"), common::arg("blocks"),
              common::arg("tool_blocks"), common::arg("display"))
      .method("_parse_assistant_blocks", parse_assistant_blocks, common::arg("event"))
      .method("_emit_blocks", emit_blocks, common::arg("new_blocks"), common::arg("blocks"),
              common::arg("tool_blocks"), common::arg("display"))
      .method("_pair_tool_results", pair_tool_results, common::arg("event"), common::arg("tool_blocks"),
              common::arg("display"))
      .method("_parse_usage", parse_usage, common::arg("event"));
}

}  // namespace orv::claude_code
