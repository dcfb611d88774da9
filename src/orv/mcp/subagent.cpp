// The sub-agent tool server: one tool that runs a single turn of a fresh
// host Agent on a worker thread and stores its trajectory.
#include "orv/mcp/mcp.hpp"
#include "orv/shared/random_ids.hpp"
#include "orv/mcp/trajectory_file.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/pyclass.hpp"

namespace orv::mcp {

using namespace nb::literals;
namespace aio = common::aio;

namespace {

// The marker is an HTML comment on its own line after the answer. With id "abc" the tool result
// ends in "\n<!-- orv_traj:abc -->", and the trajectory is in abc.json under traj_dir.
const char kMarkerPrefix[] = "\n<!-- orv_traj:";
const char kMarkerSuffix[] = " -->";

// Set by define_subagent_state, which must run before create_subagent_tool_server calls this
// class. A handle does not count references itself, so the inc_ref there keeps the class alive.
nb::handle g_state_class;

// The type check must come first: PyUnicode_GetLength sets a Python error on a non-str. None
// therefore counts as empty instead of raising.
bool is_nonempty_str(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0;
}

// A new list of the agent description's attribute `name` (absent, None or empty: []).
nb::list copied_list(nb::handle spec, const char *name) {
    // The default covers only a missing attribute; one that is present but None is caught by the
    // next test.
    nb::object value = nb::getattr(spec, name, nb::none());
    nb::list out;
    if (value.is_none() || !common::truthy(value)) return out;
    for (nb::handle item : value) out.append(item);
    return out;
}

// Runs on the event loop and hands the blocking turn to a worker thread, so other tasks keep
// running while the sub-agent works.
Async subagent_call(nb::object prompt, nb::object ctx) {
    nb::object state = get_state_from_context(ctx);
    nb::object runner = common::import_attr("orv.mcp", "_run_subagent_blocking");
    // All ten arguments are bound by position, so their order must match the parameters of
    // run_subagent_blocking. The state is read here, before the worker starts.
    nb::object call = common::import_attr("functools", "partial")(
        runner, prompt, state.attr("system_prompt"), state.attr("model"), state.attr("traj_dir"),
        state.attr("jsonl_path"), state.attr("name"), state.attr("tools"),
        state.attr("tool_servers"), state.attr("mcp_servers"), state.attr("subagents"));
    // None selects the loop's default executor. An exception raised in the worker comes out of
    // this co_await.
    nb::object result = co_await aio::running_loop().attr("run_in_executor")(nb::none(), call);
    co_return result;
}

nb::object make_subagent_tool() {
    nb::object fn = aio::coroutine_function(
        [](nb::args args, nb::kwargs kwargs) -> Async {
            // Both start as null objects, which is how a missing argument is told apart from an
            // explicit None; prompt=None passes the check below.
            nb::object prompt, ctx;
            size_t n = nb::len(args);
            if (n > 2) common::raise(PyExc_TypeError, "subagent_tool() takes 2 arguments");
            if (n > 0) prompt = args[0];
            if (n > 1) ctx = args[1];
            if (kwargs.contains("prompt")) prompt = kwargs["prompt"];
            if (kwargs.contains("ctx")) ctx = kwargs["ctx"];
            if (!prompt.is_valid() || !ctx.is_valid())
                common::raise(PyExc_TypeError,
                              "subagent_tool() needs the arguments 'prompt' and 'ctx'");
            // The lambda has no co_await of its own: it checks the arguments first and only then
            // creates the coroutine.
            return subagent_call(prompt, ctx);
        },
        "subagent_tool");
    nb::object inspect = common::import("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::handle str_type = (PyObject *)&PyUnicode_Type;
    nb::list params;
    params.append(
        Parameter("prompt", Parameter.attr("POSITIONAL_OR_KEYWORD"), "annotation"_a = str_type));
    params.append(Parameter("ctx", Parameter.attr("POSITIONAL_OR_KEYWORD"),
                            "annotation"_a = context_class()));
    // The wrapper itself takes only *args and **kwargs, so introspection could not see prompt and
    // ctx. inspect.signature honours __signature__, and __annotations__ gives the same types to
    // code that reads hints directly.
    fn.attr("__signature__") = inspect.attr("Signature")(params, "return_annotation"_a = str_type);
    nb::dict annotations;
    annotations["prompt"] = str_type;
    annotations["ctx"] = context_class();
    annotations["return"] = str_type;
    fn.attr("__annotations__") = annotations;
    return fn;
}

nb::object list_or_none(nb::handle value, const char *name) {
    // Tuples and other iterables are rejected, while list subclasses pass.
    if (!value.is_none() && !PyList_Check(value.ptr()))
        common::raise_arg_type(name, "list or None", value);
    return nb::borrow(value);
}

// Calls the named method of the agent once per item, in list order. None means nothing to attach,
// and an exception from the method stops the loop and propagates.
void attach_each(nb::handle agent, const char *method, nb::handle items) {
    if (items.is_none()) return;
    nb::object add = agent.attr(method);
    for (nb::handle item : items) add(item);
}

}  // namespace

nb::object define_subagent_state(nb::module_ &m) {
    nb::object dataclasses = common::import("dataclasses");
    nb::object list_factory = nb::borrow((PyObject *)&PyList_Type);
    nb::list fields;
    // These six have no default and must stay ahead of the fields below, because a dataclass
    // refuses a field without a default after one that has it.
    for (const char *name :
         {"name", "description", "system_prompt", "model", "traj_dir", "jsonl_path"})
        fields.append(nb::make_tuple(name, "str"));
    fields.append(
        nb::make_tuple("tools", "Any", dataclasses.attr("field")("default"_a = nb::none())));
    // The factory gives each instance its own new list; dataclasses reject a plain list as a
    // default.
    for (const char *name : {"tool_servers", "mcp_servers", "subagents"})
        fields.append(nb::make_tuple(
            name, "list", dataclasses.attr("field")("default_factory"_a = list_factory)));
    nb::dict ns;
    ns["__doc__"] = "Lifespan state for a subagent tool server.";
    nb::object cls =
        dataclasses.attr("make_dataclass")("SubagentState", fields, "namespace"_a = ns);
    // Names the module that really holds the class, since pickle finds a class by its module and
    // name.
    cls.attr("__module__") = m.attr("__name__");
    m.attr("SubagentState") = cls;
    g_state_class = cls.inc_ref();
    return cls;
}

// Turns an agent description into a server bundle with one registered tool. The settings are
// captured in the state object here, and subagent_call reads them back on each call.
nb::object create_subagent_tool_server(nb::object spec, nb::object traj_dir,
                                       nb::object jsonl_path) {
    common::check_str(traj_dir, "traj_dir");
    common::check_str(jsonl_path, "jsonl_path", true);
    nb::object name = spec.attr("name");
    nb::str tool_name = sanitize_tool_name(name);
    nb::object model = spec.attr("model");
    nb::dict fields;
    fields["name"] = name;
    fields["description"] = spec.attr("description");
    fields["system_prompt"] = spec.attr("system_prompt");
    // The state holds a str even when no model is chosen: None becomes "" here, and
    // run_subagent_blocking turns "" back into None for the Agent.
    fields["model"] = common::truthy(model) ? model : nb::str("");
    fields["traj_dir"] = traj_dir;
    fields["jsonl_path"] = is_nonempty_str(jsonl_path) ? jsonl_path : nb::str("");
    // Passed on as it is, not copied, so None stays distinct from an empty list.
    fields["tools"] = nb::getattr(spec, "tools", nb::none());
    fields["tool_servers"] = copied_list(spec, "tool_servers");
    fields["mcp_servers"] = copied_list(spec, "mcp_servers");
    fields["subagents"] = copied_list(spec, "subagents");
    nb::object state = common::call(g_state_class, nb::tuple(), fields);

    // The display name uses the raw name, so "helper" gives "orv-subagent-helper"; only the tool
    // name is sanitized.
    nb::object display = nb::str("orv-subagent-") + name;
    nb::kwargs none_kwargs;
    nb::object handle = create_bundle(nb::str("subagent"), display, nb::none(), state, nb::none(),
                                      nb::none(), nb::str("error"), nb::none(), none_kwargs);
    nb::object tool = make_subagent_tool();
    // mcp_tool returns a decorator, applied here to the function. Its return value is dropped, and
    // the same function object is then registered.
    mcp_tool(tool_name, nb::none(), spec.attr("description"), nb::none(), nb::none(), nb::none(),
             nb::none())(tool);
    register_tool(handle.attr("server"), tool);
    return handle;
}

// Blocks until the turn ends, so it belongs on a worker thread. Bad arguments and failures while
// building the agent raise; failures within the session come back as text.
nb::object run_subagent_blocking(nb::object prompt, nb::object system_prompt, nb::object model,
                                 nb::object traj_dir, nb::object jsonl_path,
                                 nb::object subagent_name, nb::object tools,
                                 nb::object tool_servers, nb::object mcp_servers,
                                 nb::object subagents) {
    common::check_str(prompt, "prompt");
    common::check_str(system_prompt, "system_prompt");
    common::check_str(model, "model");
    common::check_str(traj_dir, "traj_dir");
    common::check_str(jsonl_path, "jsonl_path");
    common::check_str(subagent_name, "subagent_name");
    list_or_none(tool_servers, "tool_servers");
    list_or_none(mcp_servers, "mcp_servers");
    list_or_none(subagents, "subagents");

    nb::object agent_class = common::import_attr("orv", "Agent");
    nb::object agent = agent_class("system_prompt"_a = system_prompt,
                                   "model"_a = common::truthy(model) ? model : nb::none(),
                                   "tools"_a = tools, "data_dir"_a = nb::none());
    attach_each(agent, "add_tool_server", tool_servers);
    attach_each(agent, "add_mcp_server", mcp_servers);
    attach_each(agent, "add_subagent", subagents);

    // One turn inside the session's context; any failure there is the
    // sub-agent's answer.
    nb::object turn, trajectory;
    try {
        nb::object scope = agent.attr("start_session")();
        // Follows Python's with statement: both methods are looked up on the type, and __exit__ is
        // fetched before entering, so a scope without it fails before anything is opened.
        nb::object scope_type = nb::borrow((PyObject *)Py_TYPE(scope.ptr()));
        nb::object exit = scope_type.attr("__exit__");
        nb::object session = scope_type.attr("__enter__")(scope);
        try {
            turn = session.attr("send")(prompt);
            // Read while the session is still open, because the code below uses it after the exit.
            trajectory = session.attr("trajectory");
        } catch (nb::python_error &e) {
            // The return value of __exit__ is ignored, so a true value does not suppress the error
            // as it would in a with statement.
            exit(scope, e.type(), e.value(), e.traceback());
            throw;
        }
        // Outside the inner try, so __exit__ is not called twice if it raises. Such an error still
        // reaches the outer catch and replaces the answer.
        exit(scope, nb::none(), nb::none(), nb::none());
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through. A
        // ValueError("bad") returns "Error: bad", with no log, stored file or marker.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("Error: ") + nb::str(e.value());
    }

    nb::object result = turn.attr("result");
    nb::object record = trajectory.attr("to_dict")();

    nb::object turns = trajectory.attr("turns");
    if (common::truthy(turns) && is_nonempty_str(jsonl_path)) {
        // The parent's log is a convenience; losing it never fails the call.
        try {
            nb::object writer = common::import_attr("orv.storage", "JsonlWriter")(
                jsonl_path, "subagent"_a = subagent_name);
            // Turn numbers start at 0 on each call, since every call has a fresh agent.
            long long index = 0;
            for (nb::handle t : turns) writer.attr("write_turn_events")(t, index++);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    std::string marker;
    if (common::truthy(record) && is_nonempty_str(traj_dir)) {
        std::string id = uuid_text(uuid4());
        nb::object text = common::import_attr("json", "dumps")(record, "indent"_a = 2);
        // The marker is set only when the store reports success; otherwise it stays empty and the
        // answer is returned without one. An error from json.dumps is not caught and fails the
        // call.
        if (store_text_file(common::fs_path(traj_dir), id + ".json", common::utf8(text)))
            marker = kMarkerPrefix + id + kMarkerSuffix;
    }
    return result + nb::str(marker.c_str());
}

}  // namespace orv::mcp
