#include "common/private_file.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace common {

namespace {

// What a token holds: the file's descriptor (which pins its inode) and the
// device and inode it had when made.
struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
};

const char *const kTokenName = "common.private_file";

const Held *held_of(nb::handle token) {
    if (!token.is_valid() || !PyCapsule_IsValid(token.ptr(), kTokenName)) return nullptr;
    return static_cast<const Held *>(PyCapsule_GetPointer(token.ptr(), kTokenName));
}

bool private_stat(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

nb::str write_private_temp(const std::string &text, const char *prefix, const char *suffix,
                           nb::object *token) {
    nb::object made =
        import_attr("tempfile", "mkstemp")(nb::arg("prefix") = prefix, nb::arg("suffix") = suffix);
    int fd = nb::cast<int>(made[0]);
    nb::str path = nb::borrow<nb::str>(made[1]);
    std::size_t off = 0;
    int err = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    struct stat st;
    if (!err && token && ::fstat(fd, &st) != 0) err = errno;
    if (!err && token) {
        // The descriptor stays open in the token (close-on-exec, as Python
        // makes every descriptor).
        Held *held = new Held{fd, st.st_dev, st.st_ino};
        PyObject *capsule = PyCapsule_New(held, kTokenName, [](PyObject *c) {
            Held *h = static_cast<Held *>(PyCapsule_GetPointer(c, kTokenName));
            ::close(h->fd);
            delete h;
        });
        if (!capsule) {
            delete held;
            ::close(fd);
            ::unlink(fs_path(path).c_str());
            throw nb::python_error();
        }
        *token = nb::steal(capsule);
        return path;
    }
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        std::string p = fs_path(path);
        ::unlink(p.c_str());
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
        throw nb::python_error();
    }
    return path;
}

bool is_private_file(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && private_stat(st);
}

bool is_same_private_file(const std::string &path, nb::handle token) {
    const Held *held = held_of(token);
    struct stat st;
    return held && ::lstat(path.c_str(), &st) == 0 && private_stat(st) && st.st_dev == held->dev &&
           st.st_ino == held->ino;
}

void remove_file(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw nb::python_error();
    }
}

Removal remove_own_file(const std::string &path, nb::handle token) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Removal::Missing;
    if (!is_same_private_file(path, token)) return Removal::NotOurs;
    if (::unlink(path.c_str()) == 0) return Removal::Removed;
    return errno == ENOENT ? Removal::Missing : Removal::Failed;
}

namespace {

// The module's record of a listed path: its token.
nb::object listed_token(nb::handle module, nb::handle path) {
    return module.attr("_config_file_tokens").attr("get")(path);
}

// Removes `path` if the module still lists it (its owner has not) and it is
// still the file made; forgets it either way.
void remove_listed(nb::handle module, nb::handle path, nb::handle token) {
    nb::object files = module.attr("_config_files");
    int listed = PySet_Contains(files.ptr(), path.ptr());
    if (listed < 0) throw nb::python_error();
    if (!listed) return;
    remove_own_file(fs_path(path), token);  // a failure is left to the next exit
    files.attr("discard")(path);
    module.attr("_config_file_tokens").attr("pop")(path, nb::none());
}

// owner._private_files: path -> (token, finaliser) of the files it holds.
nb::object owner_files(nb::handle owner, bool make) {
    nb::object files = nb::getattr(owner, "_private_files", nb::none());
    if (PyDict_Check(files.ptr()) || !make) return files;
    files = nb::dict();
    owner.attr("_private_files") = files;
    return files;
}

nb::object owner_token(nb::handle owner, nb::handle path) {
    nb::object files = owner_files(owner, false);
    if (!PyDict_Check(files.ptr())) return nb::none();
    PyObject *entry = PyDict_GetItemWithError(files.ptr(), path.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return nb::none();
    return nb::borrow(PyTuple_GET_ITEM(entry, 0));
}

}  // namespace

void install_private_file_registry(nb::module_ &m) {
    m.attr("_config_files") = nb::steal(PySet_New(nullptr));
    m.attr("_config_file_tokens") = nb::dict();
    nb::handle mod = m;
    m.def(
        "_remove_config_files",
        [mod]() {
            // A path listed without a token was never made here: it is only forgotten.
            for (nb::handle path : list_of(mod.attr("_config_files")))
                remove_listed(mod, path, listed_token(mod, path));
        },
        "Remove the configuration files of sessions that were not ended.");
    import_attr("atexit", "register")(m.attr("_remove_config_files"));
}

void hold_private_file(nb::handle module, nb::handle owner, nb::handle path, nb::handle token) {
    module.attr("_config_files").attr("add")(path);
    module.attr("_config_file_tokens")[path] = token;
    nb::handle mod = module;
    nb::object remove =
        nb::cpp_function([mod](nb::object p, nb::object t) { remove_listed(mod, p, t); });
    nb::object finalizer = import_attr("weakref", "finalize")(owner, remove, path, token);
    // The module's own exit hook removes what is left at exit.
    finalizer.attr("atexit") = false;
    owner_files(owner, true)[path] = nb::make_tuple(token, finalizer);
}

void release_private_file(nb::handle module, nb::handle owner, nb::handle path) {
    module.attr("_config_files").attr("discard")(path);
    module.attr("_config_file_tokens").attr("pop")(path, nb::none());
    nb::object files = owner_files(owner, false);
    if (!PyDict_Check(files.ptr())) return;
    nb::object entry = files.attr("pop")(path, nb::none());
    // The finaliser lets go of the token, which closes the file's descriptor.
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2)
        entry[1].attr("detach")();
}

bool holds_own_file(nb::handle owner, nb::handle path) {
    return is_same_private_file(fs_path(path), owner_token(owner, path));
}

Removal remove_owned_file(nb::handle owner, nb::handle path) {
    return remove_own_file(fs_path(path), owner_token(owner, path));
}

nb::object ensure_session_file(nb::handle module, nb::handle session, const char *field,
                               const char *prefix, const std::function<std::string()> &text) {
    nb::object current = session.attr(field);
    if (!current.is_none()) {
        if (holds_own_file(session, current)) return current;
        // Gone or replaced: the name is known to others (it was on a command
        // line or in a child's environment), so it is never used again; a new
        // file takes its place.
        release_private_file(module, session, current);
        session.attr(field) = nb::none();
    }
    std::string body = text();
    nb::object token;
    nb::str path = write_private_temp(body, prefix, ".json", &token);
    hold_private_file(module, session, path, token);
    session.attr(field) = path;
    return path;
}

nb::object run_with_private_file(
    const std::string &text, const char *prefix, bool strict,
    const std::function<nb::object(nb::handle path, nb::handle on_exit)> &launch) {
    nb::object path = nb::none(), token;
    if (!text.empty()) path = write_private_temp(text, prefix, ".json", &token);
    auto handed_over = std::make_shared<bool>(false);
    nb::object on_exit = nb::cpp_function([path, token, handed_over, strict]() {
        *handed_over = true;
        if (path.is_none()) return;
        std::string p = fs_path(path);
        if (remove_own_file(p, token) == Removal::Failed && strict) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
            throw nb::python_error();
        }
    });
    try {
        return launch(path, on_exit);
    } catch (...) {
        if (!*handed_over && !path.is_none()) remove_own_file(fs_path(path), token);
        throw;
    }
}

}  // namespace common
