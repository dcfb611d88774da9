// The host names a provider module calls (the host's record classes, display
// and logger functions): bound onto the module when it loads, from a table,
// and looked up on the module at every use, so host code (and tests) may
// replace them there.
#pragma once

#include "common/py.hpp"

#include <initializer_list>

namespace common {

struct HostName {
    const char *module;  // the host module, imported at load
    const char *name;    // the name, bound on our module under the same name
};

class HostBindings {
public:
    // Keeps `m` (the module being initialised) and sets m.<name> to
    // <module>.<name> for every entry, in order.
    void bind(nb::module_ &m, std::initializer_list<HostName> names);

    nb::handle module() const { return nb::handle(module_); }
    // module.<name>, looked up now.
    nb::object operator()(const char *name) const { return module().attr(name); }
    nb::object operator()(nb::handle name) const { return module().attr(name); }

private:
    PyObject *module_ = nullptr;  // borrowed: the module outlives every call into it
};

}  // namespace common
