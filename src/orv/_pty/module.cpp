// Python binding of the pseudo-terminal bridge.
#include "common/module_init.hpp"
#include "common/host_objects.hpp"
#include "common/args.hpp"
#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/pycompat.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

#include <system_error>

#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Refuses an embedded NUL because a C string ends at its first one: "a\0b" would be seen as just
// "a" once handed to the system.
std::string text_arg(nb::handle value, const char *name) {
    std::string s = common::arg_str(value, name);
    if (s.find('\0') != std::string::npos)
        common::raise(PyExc_ValueError, std::string(name) + " must not contain a NUL character");
    return s;
}

// An OSError of the subclass Python gives the errno, saying what failed.
void check_args(nb::handle cmd, nb::handle env, nb::handle cwd, nb::handle capture_bytes,
                nb::handle on_exit) {
    // Only types are checked in this function, and it runs before on_exit takes effect, so a wrong
    // type raises without on_exit being called.
    for (nb::handle item : common::arg_list(cmd, "cmd")) common::check_str(item, "cmd items");
    if (!env.is_none()) {
        if (!common::is_mapping(env))
            common::raise_arg_type("env", "a mapping of str to str or None", env);
        for (nb::handle key : env) {
            common::check_str(key, "env keys");
            common::check_str(env[key], "env values");
        }
    }
    common::check_str(cwd, "cwd", true);
    if (!PyLong_Check(capture_bytes.ptr()))
        common::raise_arg_type("capture_bytes", "int", capture_bytes);
    if (!on_exit.is_none() && !PyCallable_Check(on_exit.ptr()))
        common::raise_arg_type("on_exit", "callable or None", on_exit);
}

orv::pty::Command command_of(nb::handle cmd, nb::handle env, nb::handle cwd) {
    orv::pty::Command c;
    for (nb::handle item : nb::borrow<nb::list>(cmd)) c.argv.push_back(text_arg(item, "cmd"));
    if (!env.is_none()) {
        for (nb::handle key : env) {
            std::string name = text_arg(key, "env");
            // The environment is a set of NAME=value strings, so a name "A=B" with value "c" would
            // be read back as A with the value "B=c".
            if (name.empty() || name.find('=') != std::string::npos)
                common::raise(PyExc_ValueError, "illegal environment variable name: " + name);
            c.env.emplace_back(std::move(name), text_arg(env[key], "env"));
        }
    }
    // None leaves cwd empty, which Command takes as "inherited"; an empty string from the caller
    // therefore means the same.
    if (!cwd.is_none()) c.cwd = text_arg(cwd, "cwd");
    return c;
}

nb::object drive_interactive_pty(nb::object cmd, nb::object env, nb::object cwd,
                                 nb::object capture_bytes, nb::object on_exit) {
    check_args(cmd, env, cwd, capture_bytes, on_exit);
    // Looked up before the bridge starts, so a failing import surfaces before a child has run
    // rather than after its output is lost.
    nb::object result_type = common::import_attr("orv.models", "InteractiveResult");

    // The arguments are accepted: from here on_exit runs on every way out,
    // after the bridge has put everything back.
    orv::pty::Outcome outcome = common::with_finally(
        [&] {
            // Bad values, such as a NUL or an illegal variable name, are found here inside the
            // guarded part, so on_exit does run for them.
            orv::pty::Command c = command_of(cmd, env, cwd);
            int overflow = 0;
            // A value outside long long, such as 2**63, returns -1 with overflow set and no Python
            // exception, so the result must not be used as it is.
            long long limit = PyLong_AsLongLongAndOverflow(capture_bytes.ptr(), &overflow);
            if (overflow != 0) limit = 0;  // no output is that long: keep it all
            orv::pty::Waits waits{common::poll_fds, common::poll_fds_in_cleanup};
            try {
                return orv::pty::run(c, limit, waits);
            } catch (const orv::pty::Busy &e) {
                common::raise(PyExc_RuntimeError, e.what());
            } catch (const std::system_error &e) {
                common::raise_system_error(e);
            }
        },
        [&] {
            if (!on_exit.is_none()) on_exit();
        });

    // The capture is cut by bytes, so a limited one may begin in the middle of a multi-byte
    // character; decoding has to tolerate that.
    return result_type("exit_code"_a = outcome.exit_code,
                       "output"_a = common::decode_utf8_replace(outcome.output));
}

}  // namespace

ORV_MODULE(_pty, m) {
    // Everything after cmd is keyword-only, and the default capture_bytes of 0 keeps the whole
    // output.
    m.def("drive_interactive_pty", &drive_interactive_pty, common::arg("cmd"), nb::kw_only(),
          common::arg("env") = nb::none(), common::arg("cwd") = nb::none(),
          common::arg("capture_bytes") = nb::int_(0), common::arg("on_exit") = nb::none(),
          "Run cmd on a new pseudo-terminal mirrored to this process's terminal until it ends;\n"
          "return an InteractiveResult with its exit code and (the tail of) its output.");
    common::finish_module(m, "Runs a program on a pseudo-terminal bridged to the user's terminal.");
}
