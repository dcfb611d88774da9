#include "common/private_file.hpp"

#include "common/fork_owner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace common {

namespace {

// A directory of our own (0700) beside the private files of one temporary
// directory, where each file has a hard link while its token lives: the
// link keeps the file's inode from being freed and given to a new file, so
// device and inode tell the file apart without a descriptor held for each.
// One is made on first need and removed once it holds no link.
struct PinDir {
    ProcessOwner owner;
    std::string parent;  // the temporary directory it is in
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long links = 0;  // names given so far

    ~PinDir();
};

// The pin directory of each temporary directory, while it holds a link.
// Used with the GIL held only; left to the process's end, as the tokens are.
std::map<std::string, std::weak_ptr<PinDir>> &pin_dirs() {
    static auto *dirs = new std::map<std::string, std::weak_ptr<PinDir>>;
    return *dirs;
}

PinDir::~PinDir() {
    if (owner.here()) {
        // Only while the name is still the directory made; a directory that
        // still holds anything is left (rmdir refuses it).
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::rmdir(path.c_str());
        auto it = pin_dirs().find(parent);
        if (it != pin_dirs().end() && it->second.expired()) pin_dirs().erase(it);
    }
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<PinDir> pin_dir(const std::string &parent) {
    std::weak_ptr<PinDir> &entry = pin_dirs()[parent];
    if (auto dir = entry.lock(); dir && dir->owner.here()) return dir;
    // None yet, or one a fork left us: that one is the parent's.
    std::string name = parent + "/orv_pins_XXXXXX";
    if (!::mkdtemp(name.data())) return nullptr;  // mode 0700
    auto dir = std::make_shared<PinDir>();
    dir->parent = parent;
    dir->path = name;
    dir->fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir->fd < 0 || ::fstat(dir->fd, &st) != 0) {
        ::rmdir(name.c_str());
        dir->path.clear();
        return nullptr;
    }
    dir->dev = st.st_dev;
    dir->ino = st.st_ino;
    entry = dir;
    return dir;
}

struct Held;

// The tokens whose files are linked in a pin directory. Tokens the
// interpreter never frees (or an exit past its hooks) would leave their links
// behind: at the process's end (after the interpreter's), the links left go,
// and their directories with them.
std::set<Held *> &pinned_tokens() {
    static auto *tokens = new std::set<Held *>;
    return *tokens;
}

void unpin_all_at_exit();

// What a token holds: the device and inode the file had when made, and what
// keeps them its own: a link in a pin directory, or (where no link can be
// made: a file system without hard links, no room) the file's descriptor.
struct Held {
    ProcessOwner owner;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::shared_ptr<PinDir> pins;
    std::string pin;
    bool removed = false;  // we removed it: the name is no longer the file

    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { unpin(); }

    void unpin() noexcept {
        if (pins) {
            if (owner.here()) ::unlinkat(pins->fd, pin.c_str(), 0);
            pinned_tokens().erase(this);
        }
        pins.reset();  // the last link of a directory takes the directory along
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The file is gone, or no longer ours to look after: never the file again.
    void spend() noexcept {
        removed = true;
        unpin();
    }

    // True while the link (or the descriptor) still holds the inode.
    bool pinned() const {
        if (fd >= 0) return true;
        struct stat st;
        return pins && ::fstatat(pins->fd, pin.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               st.st_dev == dev && st.st_ino == ino;
    }
};

// Links the file `fd` was made as (`path`) into the pin directory beside it.
bool pin_file(Held &held, int fd, const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return false;
    std::shared_ptr<PinDir> dir = pin_dir(slash ? path.substr(0, slash) : "/");
    if (!dir) return false;
    std::string name = std::to_string(++dir->links);
    // Through the descriptor where /proc is there; else by name, which the
    // check below confirms.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, dir->fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        ::linkat(AT_FDCWD, path.c_str(), dir->fd, name.c_str(), 0) != 0)
        return false;
    struct stat st;
    if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != held.dev ||
        st.st_ino != held.ino) {
        ::unlinkat(dir->fd, name.c_str(), 0);
        return false;
    }
    held.pins = std::move(dir);
    held.pin = std::move(name);
    static const bool at_exit = std::atexit(unpin_all_at_exit) == 0;
    (void)at_exit;
    pinned_tokens().insert(&held);
    return true;
}

void unpin_all_at_exit() {
    std::vector<Held *> left(pinned_tokens().begin(), pinned_tokens().end());
    for (Held *held : left) held->unpin();
}

const char *const kTokenName = "common.private_file";

Held *held_of(nb::handle token) {
    if (!token.is_valid() || !PyCapsule_IsValid(token.ptr(), kTokenName)) return nullptr;
    return static_cast<Held *>(PyCapsule_GetPointer(token.ptr(), kTokenName));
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
    std::string p;
    try {
        p = fs_path(path);
    } catch (...) {
        ::close(fd);
        throw;
    }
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
        auto held = std::make_unique<Held>();
        held->dev = st.st_dev;
        held->ino = st.st_ino;
        // Pinned by a link, the descriptor is closed as usual; otherwise it
        // stays open in the token (close-on-exec, as Python makes every
        // descriptor).
        if (!pin_file(*held, fd, p)) {
            held->fd = fd;
            fd = -1;
        }
        PyObject *capsule = PyCapsule_New(held.get(), kTokenName, [](PyObject *c) {
            delete static_cast<Held *>(PyCapsule_GetPointer(c, kTokenName));
        });
        if (!capsule) {
            if (fd >= 0) ::close(fd);
            held.reset();
            ::unlink(p.c_str());
            throw nb::python_error();
        }
        held.release();
        *token = nb::steal(capsule);
        if (fd < 0) return path;
    }
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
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
    // A file made before a fork is the parent's, never the child's.
    if (!held || held->removed || !held->owner.here()) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && private_stat(st) && st.st_dev == held->dev &&
           st.st_ino == held->ino && held->pinned();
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
    if (::unlink(path.c_str()) != 0) return errno == ENOENT ? Removal::Missing : Removal::Failed;
    held_of(token)->spend();  // its inode goes with its link
    return Removal::Removed;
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
    // Whatever is at the name now, the token's link goes too: nothing may keep
    // the file's content past the process (a file someone else removed would
    // otherwise live on in the pin directory).
    if (remove_own_file(fs_path(path), token) != Removal::Failed)
        if (Held *held = held_of(token)) held->spend();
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
    // The finaliser lets go of the token, which gives up the file's link (or
    // descriptor).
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
