// orv.auth.collector: stages the agents' credential and configuration files
// into the auth directory, with its manifest and container setup script.
#include "container_script.hpp"
#include "staging.hpp"
#include "../shared/safe_paths.hpp"

#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/pyclass.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace nb = nanobind;

namespace orv::auth {
namespace {

nb::object path_of(const std::string &text) {
    return common::import_attr("pathlib", "Path")(text);
}

// The Console stored on the module at init, fetched back through the module attribute instead of
// being held in a C++ static.
nb::object console() {
    return common::import_attr("orv.auth.collector", "console");
}

// The text is read as markup, so callers pass every outside value through shown() first.
void say(const std::string &markup) {
    console().attr("print")(markup);
}
void say_blank() {
    console().attr("print")();
}

// Text shown inside console markup: outside values are escaped so that a
// name holding "[" is shown as it is instead of breaking the markup.
std::string shown(nb::handle value) {
    return common::py_str(common::import_attr("rich.markup", "escape")(nb::str(value)));
}

// Escapes each item but adds the separator as given; no items give an empty string.
std::string joined(nb::handle items, const char *sep) {
    std::string out;
    bool first = true;
    for (nb::handle item : items) {
        if (!first) out += sep;
        out += shown(item);
        first = false;
    }
    return out;
}

// Calling OSError with an errno and a message yields the matching subclass, for example
// PermissionError for EACCES. The exception is therefore set with the type of the object made, not
// with OSError itself.
[[noreturn]] void raise_os(const std::system_error &e) {
    nb::object err =
        common::import_attr("builtins", "OSError")(e.code().value(), std::string(e.what()));
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

// An empty ORV_AUTH_DIR counts as unset. The variable is read at each call, so a change made after
// import is honoured.
nb::object default_auth_dir() {
    const char *value = std::getenv("ORV_AUTH_DIR");
    if (value && *value) return path_of(expand_user(value));
    return path_of(join_path(home_directory(), ".orv/auth"));
}

// Python calls a module's __getattr__ only when normal lookup fails. AUTH_DIR is never stored on
// the module here, so each access works it out again from the environment.
nb::object module_getattr(nb::object name) {
    if (PyUnicode_Check(name.ptr()) && common::utf8(name) == "AUTH_DIR") return default_auth_dir();
    // It has to be AttributeError: hasattr() and getattr() with a default treat that exception
    // alone as "no such attribute".
    PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw nb::python_error();
}

nb::object providers_registry() {
    return common::import_attr("orv.auth.providers", "PROVIDERS");
}

// Turns names into provider objects. "all" anywhere in the list selects the whole registry in its
// own order, and the other names are then not looked at, so ["nosuch", "all"] succeeds. Otherwise
// the caller's order and any duplicates are kept, and the first unknown name raises ValueError.
nb::list resolve_providers(nb::object agent_names) {
    nb::list names = common::arg_list(agent_names, "agent_names");
    nb::object registry = providers_registry();
    nb::list result;
    bool all = false;
    for (nb::handle name : names)
        if (PyUnicode_Check(name.ptr()) && common::utf8(name) == "all") all = true;
    if (all) {
        for (nb::handle key : registry) result.append(registry[key]);
        return result;
    }
    for (nb::handle name : names) {
        common::check_str(name, "agent name", true);
        // None is tested before the registry is asked, and is reported as an unknown agent
        // together with the names that exist.
        if (name.is_none() || !common::truthy(registry.attr("__contains__")(name))) {
            std::vector<std::string> keys;
            std::string available;
            for (nb::handle key : registry) {
                if (!available.empty()) available += ", ";
                available += common::py_str(key);
            }
            common::raise(PyExc_ValueError,
                          "Unknown agent '" + common::py_str(name) + "'. Available: " + available);
        }
        result.append(registry[name]);
    }
    return result;
}

// Each provider's validate() returns what it is missing. An empty answer puts the provider in the
// first list; anything else puts it in the second, paired with that answer so that setup() can
// print it.
nb::tuple validate_providers(nb::object providers, nb::object src_home) {
    nb::list valid, skipped;
    for (nb::handle provider : providers) {
        nb::object missing = provider.attr("validate")(src_home);
        if (common::truthy(missing)) {
            skipped.append(nb::make_tuple(provider, missing));
        } else {
            valid.append(provider);
        }
    }
    return nb::make_tuple(valid, skipped);
}

// Takes any object that exposes a simple contiguous buffer and copies it, so the bytes outlive the
// Python object and the view can be released at once.
std::string content_bytes(nb::handle content) {
    Py_buffer view;
    if (PyObject_GetBuffer(content.ptr(), &view, PyBUF_SIMPLE) != 0) {
        // The buffer error is dropped so that the caller sees a type error naming "content"
        // instead.
        PyErr_Clear();
        common::raise_arg_type("content", "bytes", content);
    }
    std::string out((const char *)view.buf, (size_t)view.len);
    PyBuffer_Release(&view);
    return out;
}

// Works in a fixed order: choose and validate providers, collect their files in memory, check
// every entry, then write and swap in the directory. An error before the last stage leaves the
// destination as it was. Returns the destination as a Path.
nb::object setup(nb::object agents, nb::object source_home, nb::object dest_dir) {
    if (!agents.is_none()) common::arg_list(agents, "agents");
    common::check_str(source_home, "source_home", true);

    // Tested for truth, not for None, so an empty source_home also means the user's home.
    nb::object host_home = common::truthy(source_home)
                               ? path_of(common::utf8(source_home))
                               : common::import_attr("pathlib", "Path").attr("home")();
    // dest_dir goes to Path without a string check, so a Path object is accepted as well as text.
    nb::object auth_dir = common::truthy(dest_dir)
                              ? common::import_attr("pathlib", "Path")(dest_dir)
                              : default_auth_dir();
    // Converting through Path drops a trailing slash: "/x/auth/" becomes "/x/auth". That matters
    // to the lstat calls made on this text, since with the slash a symbolic link would be followed
    // instead of being seen.
    std::string auth_text = common::py_str(auth_dir);

    say("[bold]Collecting credentials into " + shown(auth_dir) + "/[/bold]\n");

    nb::list wanted;
    // None and an empty list both select all agents.
    if (!agents.is_none() && nb::len(agents) > 0) {
        wanted = nb::borrow<nb::list>(agents);
    } else {
        wanted.append("all");
    }
    nb::list selected = resolve_providers(wanted);
    nb::tuple checked = validate_providers(selected, host_home);
    nb::list valid = nb::borrow<nb::list>(checked[0]), skipped = nb::borrow<nb::list>(checked[1]);

    // With nothing usable the reasons are printed and SystemExit(1) is raised; no file has been
    // written by then.
    if (nb::len(valid) == 0) {
        say("[red]Error: No valid agent credentials found.[/red]");
        for (nb::handle pair : skipped)
            say("  [dim]" + shown(pair[0].attr("name")) + ":[/dim] missing " +
                joined(pair[1], ", "));
        PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
        throw nb::python_error();
    }
    // Some missing agents are only a warning; the run goes on with the valid ones.
    if (nb::len(skipped) > 0) {
        for (nb::handle pair : skipped)
            say("[yellow]Warning: " + shown(pair[0].attr("name")) +
                " credentials not found:[/yellow] " + joined(pair[1], ", "));
        say_blank();
    }
    nb::list valid_names;
    for (nb::handle p : valid) valid_names.append(p.attr("name"));
    say("[dim]Agents:[/dim] " + joined(valid_names, ", ") + "\n");
    for (nb::handle p : valid)
        say("[bold]" + shown(p.attr("name")) + ":[/bold] " + shown(p.attr("describe")(host_home)));
    say_blank();

    // Everything is collected in memory before the disk is touched.
    nb::object manifest_module = common::import("orv.auth.manifest");
    nb::dict create_kwargs;
    create_kwargs["host_home"] = nb::str(host_home);
    nb::object manifest =
        common::call(manifest_module.attr("Manifest").attr("create"), nb::tuple(), create_kwargs);
    // all_files and agent_of are parallel: entry i of one belongs to entry i of the other, so both
    // must be appended to together.
    nb::list all_files;
    std::vector<std::string> agent_of;  // the agent of each of all_files, as repr() shows it
    for (nb::handle p : valid) {
        say("[bold]Collecting " + shown(p.attr("name")) + " files...[/bold]");
        nb::object files = p.attr("collect")(host_home);
        nb::list manifest_files;
        for (nb::handle f : files) {
            all_files.append(f);
            agent_of.push_back(common::py_repr(p.attr("name")));
            manifest_files.append(f.attr("manifest_file"));
        }
        nb::dict agent_kwargs;
        agent_kwargs["files"] = manifest_files;
        // The manifest is filled before the entries are checked, which is harmless because a
        // failed check raises before the manifest is saved.
        manifest.attr("agents")[p.attr("name")] =
            common::call(manifest_module.attr("AgentManifest"), nb::tuple(), agent_kwargs);
    }

    // Checked, plain C++ copies of what will be written, so that bad content or a bad mode in the
    // last file is found before the first one is created.
    struct Staged {
        std::string src, content;
        unsigned mode;
    };
    std::vector<Staged> staged;
    size_t index = 0;
    for (nb::handle f : all_files) {
        nb::object mf = f.attr("manifest_file");
        // Must advance exactly once per file to stay in step with all_files.
        const std::string &agent = agent_of[index++];
        // Refused here, before anything is written, rather than by the
        // container's setup script at the container's start.
        for (const char *field : {"src", "container_target"}) {
            nb::object value = mf.attr(field);
            if (auto problem = container_name_problem(common::py_str(value)))
                common::raise(PyExc_ValueError, std::string("Cannot stage the entry of agent ") + agent +
                                                    " whose " + field + " is " +
                                                    common::py_repr(value) + ": " + *problem);
        }
        std::string src = common::arg_str(mf.attr("src"), "src");
        // write_file() joins src to the staging path without checking it, so this test is what
        // stands between a src and a file outside the staging directory.
        if (auto problem = relative_path_problem(src))
            common::raise(PyExc_ValueError, "Unsafe staged path " +
                                                common::py_repr(mf.attr("src")) + ": " + *problem);
        nb::object mode_text = mf.attr("mode");
        // The mode is octal text: "0600" gives 384 in decimal. The error below uses the wording of
        // Python's int(text, 8).
        auto mode = parse_mode(common::py_str(mode_text));
        if (!mode)
            common::raise(PyExc_ValueError, "invalid literal for int() with base 8: " +
                                                common::py_repr(nb::str(mode_text)));
        staged.push_back({src, content_bytes(f.attr("content")), *mode});
    }

    // Asked before StagingDir exists, so a refusal leaves no temporary directory behind.
    if (auto refusal = replace_refusal(auth_text))
        common::raise(PyExc_FileExistsError,
                      "Refusing to replace " + auth_text + ": " + *refusal + ".");
    try {
        // Until commit() succeeds, leaving this block by any exception, including a Python error
        // from save(), destroys dir and removes the staging directory; the existing auth directory
        // is not touched.
        StagingDir dir(auth_text);
        for (const auto &s : staged) dir.write_file(s.src, s.content, s.mode);
        manifest.attr("save")(path_of(dir.path() + "/manifest.json"));
        dir.write_file("setup-container.sh", std::string(container_setup_script()), 0755);
        // Has to follow the last write_file(), which may create directories, and come before
        // commit(), so that the directory appears with its final modes.
        dir.set_directory_modes();
        dir.commit();
    } catch (const std::system_error &e) {
        // Only system errors are translated here; Python exceptions raised by save() pass through
        // unchanged.
        raise_os(e);
    }

    say("\n[bold green]Done![/bold green]");
    say("Auth files written to: " + shown(auth_dir));
    say("\n[dim]Contents:[/dim]");
    for (nb::handle f : all_files) {
        nb::object mf = f.attr("manifest_file");
        say("  [dim]" + shown(mf.attr("src")) + "[/dim]  (" + shown(mf.attr("type")) + ", " +
            shown(mf.attr("strategy")) + ")");
    }
    say("  [dim]manifest.json[/dim]");
    say("  [dim]setup-container.sh[/dim]");
    say("\n[dim]Host credential files are untouched; they will be bind-mounted into the container at run time. "
        "Use `orv auth docker-flags` to get the full -v flag list.[/dim]");
    return auth_dir;
}

}  // namespace
}  // namespace orv::auth

ORV_MODULE(collector, m) {
    using namespace orv::auth;
    // Set during init because say() and say_blank() find the console through this attribute.
    m.attr("console") = common::import_attr("rich.console", "Console")();
    m.def("default_auth_dir", &default_auth_dir,
          "The auth directory: $ORV_AUTH_DIR, else ~/.orv/auth.");
    m.def("__getattr__", &module_getattr, common::arg("name"));
    m.def("_resolve_providers", &resolve_providers, common::arg("agent_names"));
    m.def("_validate_providers", &validate_providers, common::arg("providers"),
          common::arg("src_home"));
    // The manifest argument is accepted and ignored, since the script is the same for every
    // manifest.
    m.def(
        "_generate_setup_container_sh",
        [](nb::object) { return std::string(container_setup_script()); }, common::arg("manifest"));
    m.def("setup", &setup, common::arg("agents") = nb::none(),
          common::arg("source_home") = nb::none(), common::arg("dest_dir") = nb::none(),
          "Collect the selected agents' credentials into the auth directory.");
    common::finish_module(
        m,
        "Collects agents' credential files into an auth directory with a manifest and a container setup script.");
}
