// orv.providers.opencode: sessions and provider over `opencode run --format json`.
#include "orv/providers/opencode/lookup.hpp"
#include "orv/providers/opencode/opencode.hpp"
#include "orv/providers/opencode/usage_limit.hpp"

#include "common/module_init.hpp"
#include "common/host_objects.hpp"
#include "common/agent_process.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/private_file.hpp"

#include <cerrno>
#include <cstdio>

namespace orv::opencode {

// Filled by bind during module load; the functions below that look names up through it depend on
// that having run.
common::HostBindings bound;

namespace {

// Reads the list from the module at each call, so a list put in its place later takes effect.
std::vector<std::string> fallback_paths() {
    std::vector<std::string> out;
    for (nb::handle p : bound("_OPENCODE_FALLBACKS")) out.push_back(common::fs_path(p));
    return out;
}

nb::object resolve_opencode_path() {
    auto hit = resolve_opencode(fallback_paths());
    if (!hit) return nb::none();
    // Decodes with the filesystem encoding, so path bytes that are not valid text survive the trip
    // through a Python str and back.
    return nb::steal(PyUnicode_DecodeFSDefaultAndSize(hit->data(), (Py_ssize_t)hit->size()));
}

// Calls the resolver through the module, so a replaced `_resolve_opencode_path` is respected. None
// or an empty path falls back to the bare name, which leaves the search to whoever starts the
// program.
nb::object find_opencode_binary() {
    nb::object path = bound("_resolve_opencode_path")();
    return common::truthy(path) ? path : nb::object(nb::str("opencode"));
}

// The version on_error reaches through the module, which is what lets host code replace the check.
nb::object detect_opencode_usage_limit(nb::object text) {
    return detect_usage_limit(text);
}

}  // namespace


// A key that is present with null gives an optional holding None, which differs from the empty
// optional of an absent key. process_event relies on this to tell a missing part from a null one.
std::optional<nb::object> member(nb::handle obj, const char *key) {
    if (!PyDict_Check(obj.ptr()))
        common::raise(PyExc_TypeError,
                      std::string("expected a JSON object, not ") + common::type_name(obj));
    return common::dict_lookup(obj, key);
}

std::optional<nb::object> member(nb::handle obj, nb::handle key) {
    if (!PyDict_Check(obj.ptr()))
        common::raise(PyExc_TypeError,
                      std::string("expected a JSON object, not ") + common::type_name(obj));
    return common::dict_lookup(obj, key);
}

// Besides None, other false values such as "", 0, false and [] also count as empty. The dict
// returned for them is new and not linked to the parent object. `what` opens the error message for
// the rest.
nb::dict object_or_empty(nb::handle value, const char *what) {
    if (PyDict_Check(value.ptr())) return nb::borrow<nb::dict>(value);
    if (value.is_none() || !common::truthy(value)) return nb::dict();
    common::raise(PyExc_TypeError,
                  std::string(what) + " must be a JSON object, not " + common::type_name(value));
}

nb::str json_text(nb::handle value) {
    return nb::borrow<nb::str>(common::import_attr("json", "dumps")(value));
}

nb::object detect_usage_limit(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) common::raise_arg_type("text", "str", text);
    // One UCS4 unit per code point, so the length taken from the str below is also the length of
    // this buffer.
    Py_UCS4 *buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw nb::python_error();
    std::u32string codes(reinterpret_cast<char32_t *>(buf),
                         (std::size_t)PyUnicode_GET_LENGTH(text.ptr()));
    // `codes` holds its own copy, so the buffer can go before the check runs.
    PyMem_Free(buf);
    LimitCheck found = check_usage_limit(codes);
    if (!found.limited) return nb::none();
    // A limit without a retry time uses the module attribute as it stands at this moment.
    if (!found.retry_seconds) return bound("_DEFAULT_WAIT_MINUTES");
    // Python ints: a retry time of any size is read exactly.
    nb::object seconds = nb::steal(PyLong_FromString(found.retry_seconds->c_str(), nullptr, 10));
    if (!seconds.is_valid()) throw nb::python_error();
    // Floor division and the added minute make the wait longer than the retry time, never shorter:
    // 90 s gives 1 + 1 = 2 and 120 s gives 2 + 1 = 3.
    nb::object minutes = nb::steal(PyNumber_FloorDivide(seconds.ptr(), nb::int_(60).ptr()));
    if (!minutes.is_valid()) throw nb::python_error();
    return minutes + nb::int_(1);
}

}  // namespace orv::opencode

// Fills the module at load. Names set here with attr and def can be found through `bound` just
// like the imported ones, because it looks them up on the module; the resolver and the default
// wait are used that way.
ORV_MODULE(opencode, m) {
    namespace nb = nanobind;
    using namespace orv::opencode;
    // Comes first, so that `bound` knows its module before the later definitions. Each pair gives
    // the Python module and the name taken from it.
    bound.bind(m, {
                      {"orv.display", "Display"},
                      {"orv.display", "get_global_display"},
                      {"orv.logger", "AgentLogger"},
                      {"orv.logger", "log_metadata"},
                      {"orv.logger", "log_text"},
                      {"orv.logger", "log_thinking"},
                      {"orv.logger", "log_tool_call"},
                      {"orv.logger", "log_tool_result"},
                      {"orv.logger", "log_turn_end"},
                      {"orv.logger", "log_user_message"},
                      {"orv.models", "ContentBlock"},
                      {"orv.models", "MCPServer"},
                      {"orv.models", "ModelTier"},
                      {"orv.models", "TextBlock"},
                      {"orv.models", "ThinkingBlock"},
                      {"orv.models", "ToolGroup"},
                      {"orv.models", "ToolUse"},
                      {"orv.models", "Trajectory"},
                      {"orv.models", "Turn"},
                      {"orv.models", "UsageStats"},
                      {"orv.pricing", "compute_cost"},
                      {"orv.provider", "Provider"},
                      {"orv.provider", "ProviderSession"},
                  });

    common::install_process_registry(m);

    // The home directory of load time: a later change of HOME does not move it.
    nb::object expanduser = common::import_attr("os.path", "expanduser");
    nb::object join = common::import_attr("os.path", "join");
    nb::list fallbacks;
    // The order is the order of preference: resolve_opencode returns the first candidate it may
    // execute, so the copy in the home directory wins over the two system-wide places.
    fallbacks.append(join(expanduser("~"), ".opencode", "bin", "opencode"));
    fallbacks.append("/usr/local/bin/opencode");
    fallbacks.append("/opt/homebrew/bin/opencode");
    m.attr("_OPENCODE_FALLBACKS") = fallbacks;
    m.def(
        "_resolve_opencode_path", &resolve_opencode_path,
        "The opencode program's path: PATH first, then the install places; None when it is nowhere.");
    m.def("_find_opencode_binary", &find_opencode_binary,
          "The command word that starts opencode: its path, or the bare name when it is nowhere.");

    m.attr("_DEFAULT_WAIT_MINUTES") = 60;
    m.def("detect_opencode_usage_limit", &detect_opencode_usage_limit, common::arg("text"),
          "Whole minutes to wait when `text` reports a usage limit, else None.");
    // How long a turn waits for opencode to exit after its final event.
    m.attr("_EXIT_GRACE_SECONDS") = 10.0;

    // Files of sessions that were never ended: they name tool servers with
    // their environment, so none is left behind.
    common::install_private_file_registry(m);
    define_session(m);
    define_provider(m);
    common::finish_module(
        m, "Provider and session over the opencode program in run mode with JSON events.");
}
