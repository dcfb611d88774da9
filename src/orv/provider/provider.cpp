// Provider: the abstract base of one coding-agent backend.
#include "classes.hpp"
#include "options.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/pyclass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace orv::provider {

using common::ClassBuilder;

namespace {

// System prompt of the session that check_limit opens; it keeps the answer to the probe message
// short.
const char *const kProbePrompt = "Reply with the single word 'ok'.";
const char *const kIgnoredOptionsFormat =
    "%s: ignoring unsupported session option(s): %s \u2014 this backend does not implement them, "
    "so they will have no effect.";

// Set by define_provider, which has to run before warn_unknown_options can log.
const common::Logger *module_logger = nullptr;

std::string provider_name(nb::handle self) {
    return common::py_str(self.attr("name"));
}

// Takes any Python iterable, so a subclass may declare its options as a set, list or tuple.
std::vector<std::string> str_items(nb::handle iterable, const char *what) {
    std::vector<std::string> out;
    for (nb::handle item : iterable) out.push_back(common::arg_str(item, what));
    return out;
}

// Only logs: the options are not changed and an unknown name is no error. The known names are read
// through self, so a subclass's own sets apply. With the default sets, the options model, zeta and
// alpha produce one warning that names "alpha, zeta".
void warn_unknown_options(nb::object self, nb::object kwargs) {
    nb::dict options = common::arg_dict(kwargs, "kwargs");
    std::vector<std::string> known = str_items(self.attr("SESSION_OPTIONS"), "SESSION_OPTIONS");
    for (auto &name : str_items(self.attr("EXTRA_SESSION_OPTIONS"), "EXTRA_SESSION_OPTIONS"))
        known.push_back(std::move(name));
    std::vector<std::string> given;
    for (auto [key, value] : options) given.push_back(common::arg_str(key, "option name"));
    auto unknown = unknown_options(given, known);
    if (unknown.empty()) return;
    module_logger->warning(kIgnoredOptionsFormat, self.attr("name"), join(unknown, ", "));
}

// Checks the directory but returns the path text as given, so a relative path stays relative and
// depends on the current directory when it is used later. None passes through.
nb::object resolve_cwd(nb::object, nb::object cwd) {
    if (cwd.is_none()) return nb::none();
    nb::object path = cwd;
    if (!PyUnicode_Check(cwd.ptr())) {
        // Path objects give their text; bytes paths and other values are refused.
        if (PyBytes_Check(cwd.ptr()) || !nb::hasattr(cwd, "__fspath__"))
            common::raise_arg_type("cwd", "str, os.PathLike or None", cwd);
        path = common::import_attr("os", "fspath")(cwd);
        // A path object's __fspath__ may also return bytes, so the result needs its own check.
        if (!PyUnicode_Check(path.ptr())) common::raise_arg_type("cwd", "a text path", path);
    }
    std::string text = common::utf8(path);
    if (!is_directory(text))
        common::raise(PyExc_NotADirectoryError, "cwd is not a directory: " + text);
    return path;
}

// The tier's name is read before the refusal is raised, so an argument without a name attribute
// fails with that error instead.
nb::object resolve_model(nb::object self, nb::object tier) {
    std::string member = common::py_str(tier.attr("name"));
    common::raise(
        PyExc_NotImplementedError,
        provider_name(self) +
            " provider does not implement resolve_model(); pass an explicit model string instead of "
            "ModelTier." +
            member);
}

// The probe's minutes as an integer: numbers are truncated, anything else refused.
nb::object probe_minutes(nb::object answer) {
    // None stays None, which check_health reports as not rate limited. 2.9 becomes 2, and 0.5
    // becomes 0, which still counts as limited because it is not None.
    if (answer.is_none()) return answer;
    // numbers.Number also lets in types such as Decimal and Fraction.
    bool number =
        PyLong_Check(answer.ptr()) || PyFloat_Check(answer.ptr()) ||
        PyObject_IsInstance(answer.ptr(), common::import_attr("numbers", "Number").ptr()) == 1;
    if (!number) common::raise_arg_type("detect_usage_limit() result", "a number or None", answer);
    // NaN and infinity pass the type test but have no integer value; Python's conversion error is
    // passed on.
    PyObject *i = PyNumber_Long(answer.ptr());
    if (!i) throw nb::python_error();
    return nb::steal(i);
}

// Opens a session, sends one short message and asks the session whether the answer shows a usage
// limit. Both cleanups are nested, so the session is ended first and the global display is put
// back after that, also when the probe fails.
nb::object check_limit(nb::object self, nb::object model) {
    common::check_str(model, "model", true);
    nb::object get_display = common::import_attr("orv.display", "get_global_display");
    nb::object set_display = common::import_attr("orv.display", "set_global_display");
    // Fetched before the display is cleared, so that the outer cleanup can restore the same
    // object.
    nb::object saved = get_display();
    set_display(nb::none());
    return common::with_finally(
        [&]() -> nb::object {
            nb::object probe = self.attr("_limit_probe_kwargs")();
            nb::dict kwargs;
            kwargs["mcp_servers"] = nb::list();
            kwargs["model"] = model;
            kwargs["system_prompt"] = kProbePrompt;
            // Follows Python's ** unpacking: a dict is used directly, another object with a keys
            // attribute is converted, and anything else is a TypeError.
            if (!PyDict_Check(probe.ptr())) {
                if (!nb::hasattr(probe, "keys"))
                    common::raise(PyExc_TypeError, "argument after ** must be a mapping, not " +
                                                       common::type_name(probe));
                probe = common::import_attr("builtins", "dict")(probe);
            }
            for (auto [key, value] : nb::borrow<nb::dict>(probe)) {
                // A repeated name is refused as in a Python call, so _limit_probe_kwargs can add
                // options but not replace mcp_servers, model or system_prompt.
                if (kwargs.contains(key))
                    common::raise(PyExc_TypeError,
                                  "start_session() got multiple values for keyword argument '" +
                                      common::py_str(key) + "'");
                kwargs[key] = value;
            }
            // Runs outside the inner cleanup: if the start fails there is no session to end, and
            // only the display is restored.
            nb::object session = common::call(self.attr("start_session"), nb::tuple(), kwargs);
            return common::with_finally(
                [&]() -> nb::object {
                    nb::object turn = session.attr("send")("hi");
                    return probe_minutes(session.attr("detect_usage_limit")(turn));
                },
                [&] { session.attr("end")(); });
        },
        [&] { set_display(saved); });
}

// Searches for binary_name, which is the provider's name unless a subclass overrides it.
// check_health takes None from here as "not installed".
nb::object find_binary(nb::object self) {
    nb::object name = self.attr("binary_name");
    auto found = common::find_executable(common::arg_str(name, "binary_name"));
    if (!found) return nb::none();
    return common::to_py(*found);
}

// The first place on PATH where starting `name` fails with something other
// than "not there" (a file without execute permission, a directory), in the
// order a start tries them, and that error as the start raises it; none when
// the name is simply nowhere.
std::optional<std::pair<std::string, nb::object>> unrunnable_candidate(const std::string &name) {
    // A name with a slash is started as a path, without a PATH search, so there are no places to
    // go through.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char *env = ::getenv("PATH");
    // The fixed pair serves only when PATH is unset. A PATH that is set but empty gives one empty
    // entry, which means the current directory.
    const std::string dirs = env ? env : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        // An empty entry stands for the current directory, so the bare name is tried there: with
        // PATH "/bin::/opt" the name x gives /bin/x, x and /opt/x.
        std::string candidate = dir.empty() ? name : dir + "/" + name;
        struct stat st;
        int error = 0;
        // ENOENT and ENOTDIR mean nothing is there, so the search moves on; another stat error,
        // such as a directory that may not be searched, ends it. A runnable file also leaves error
        // at 0 and is passed over, which fits the one caller: it asks only after find_binary found
        // nothing.
        if (::stat(candidate.c_str(), &st) != 0)
            error = errno == ENOENT || errno == ENOTDIR ? 0 : errno;
        else if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
            error = EACCES;
        if (error) {
            // OSError(errno, text, path) is the subclass the errno calls for.
            nb::object exc = nb::handle(PyExc_OSError)(error, std::strerror(error),
                                                       common::to_py(candidate));
            return std::pair{candidate, exc};
        }
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

// Collects the path, name and authentication state through self, so overrides in a subclass count.
// Without live, no session is started; with it, check_limit runs as well, provided the program is
// installed.
nb::object check_health(nb::object self, nb::object live, nb::object model) {
    common::check_str(model, "model", true);
    nb::object health_type = common::import_attr("orv.health", "ProviderHealth");
    nb::object path = self.attr("find_binary")();
    nb::object name = self.attr("name");
    nb::object auth = self.attr("check_auth")();
    // A program that is there but cannot be started is what a send would
    // run into: a live report names it and says why.
    std::optional<std::pair<std::string, nb::object>> unrunnable;
    if (common::truthy(live) && path.is_none())
        unrunnable =
            unrunnable_candidate(common::arg_str(self.attr("binary_name"), "binary_name"));
    nb::dict kwargs;
    kwargs["provider"] = name;
    // Follows find_binary alone. A program that is there but cannot be started is therefore
    // reported as not installed, yet with its path and the reason in error.
    kwargs["installed"] = nb::bool_(!path.is_none());
    kwargs["binary_path"] = unrunnable ? nb::object(common::to_py(unrunnable->first)) : path;
    kwargs["auth"] = auth;
    nb::object health = common::call(health_type, nb::tuple(), kwargs);
    if (unrunnable) health.attr("error") = nb::str(unrunnable->second);
    if (common::truthy(live) && common::truthy(health.attr("installed"))) {
        // Set before the probe runs, so a failed probe still shows as probed; rate_limited and
        // wait_minutes are then not assigned here, and error holds the exception's text.
        health.attr("probed") = true;
        try {
            nb::dict probe_kwargs;
            probe_kwargs["model"] = model;
            nb::object minutes = common::call(self.attr("check_limit"), nb::tuple(), probe_kwargs);
            health.attr("rate_limited") = nb::bool_(!minutes.is_none());
            health.attr("wait_minutes") = minutes;
        } catch (nb::python_error &e) {
            // Only the ordinary error family becomes the report's text;
            // interrupts and exit requests go on.
            if (!e.matches(PyExc_Exception)) throw;
            health.attr("error") = nb::str(e.value());
        }
    }
    return health;
}

// Default for backends without an interactive mode. The arguments are checked before the refusal,
// so a call with wrong ones reports that first.
nb::object start_interactive(nb::object self, nb::object initial_prompt, nb::object mcp_servers,
                             nb::object capture_bytes, nb::kwargs) {
    common::check_str(initial_prompt, "initial_prompt");
    common::arg_list(mcp_servers, "mcp_servers");
    common::to_int(capture_bytes);
    common::raise(PyExc_NotImplementedError,
                  provider_name(self) + " provider does not support interactive mode.");
}

// Default for backends that cannot resume, matching resume_key_from_trajectory, which gives None
// unless overridden. As in start_interactive, argument errors come before the refusal.
nb::object resume_session(nb::object self, nb::object mcp_servers, nb::object session_id,
                          nb::object resume_key, nb::object, nb::kwargs) {
    common::arg_list(mcp_servers, "mcp_servers");
    common::check_str(session_id, "session_id");
    common::check_str(resume_key, "resume_key");
    common::raise(PyExc_NotImplementedError,
                  provider_name(self) + " provider does not support resuming sessions.");
}

}  // namespace

// Builds the abstract class from the functions above. A subclass has to supply name and
// start_session; the rest has a default, though resolve_model, start_interactive and
// resume_session only raise NotImplementedError until overridden.
nb::object define_provider(nb::module_ &m) {
    // Static because module_logger keeps its address after this function returns.
    static const common::Logger logger("orv.provider");
    module_logger = &logger;
    m.attr("logger") = logger.object();

    // Options that count as known for a provider by default. A backend lists its own in
    // EXTRA_SESSION_OPTIONS and so need not repeat these.
    nb::object session_options =
        nb::frozenset(nb::make_tuple("model", "system_prompt", "session_id", "reasoning", "cwd"));

    return ClassBuilder::abstract_base(m, "Provider")
        .attr("__doc__", nb::str("A coding-agent backend: builds sessions and reports its health."))
        .attr("SESSION_OPTIONS", session_options)
        .attr("EXTRA_SESSION_OPTIONS", nb::frozenset())
        .abstract_property("name",
                           [](nb::object) -> nb::object {
                               common::raise(PyExc_NotImplementedError,
                                             "name must be implemented by the provider");
                           })
        .method("warn_unknown_options", warn_unknown_options, common::arg("kwargs"))
        .method("resolve_cwd", resolve_cwd, common::arg("cwd"))
        .method("resolve_model", resolve_model, common::arg("tier"))
        .method(
            "resolve_tool_restrictions", [](nb::object, nb::object) { return nb::dict(); },
            common::arg("tools"))
        .method("check_limit", check_limit, common::arg("model") = nb::none())
        .method("_limit_probe_kwargs", [](nb::object) { return nb::dict(); })
        .property("binary_name", [](nb::object self) { return self.attr("name"); })
        .method("find_binary", find_binary)
        .method("check_auth", [](nb::object) { return nb::none(); })
        .method("check_health", check_health, nb::kw_only(), common::arg("live") = false,
                common::arg("model") = nb::none())
        .method("start_interactive", start_interactive, common::arg("initial_prompt"),
                common::arg("mcp_servers"), common::arg("capture_bytes") = 0, nb::arg("kwargs"))
        .abstract_method(
            "start_session",
            [](nb::object, nb::object, nb::kwargs) -> nb::object {
                common::raise(PyExc_NotImplementedError,
                              "start_session must be implemented by the provider");
            },
            common::arg("mcp_servers"), nb::arg("kwargs"))
        .method(
            "resume_key_from_trajectory", [](nb::object, nb::object) { return nb::none(); },
            common::arg("trajectory"))
        .method("resume_session", resume_session, common::arg("mcp_servers"), nb::kw_only(),
                common::arg("session_id"), common::arg("resume_key"),
                common::arg("trajectory") = nb::none(), nb::arg("kwargs"))
        .finish();
}

}  // namespace orv::provider
