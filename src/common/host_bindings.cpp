/*
 * Imports each listed host name and sets it on the loading module.
 */
#include "common/host_bindings.hpp"

namespace common {

void HostBindings::bind(nb::module_ &m, std::initializer_list<HostName> names) {
    module_ = m.ptr();
    for (const HostName &n : names) m.attr(n.name) = import_attr(n.module, n.name);
}

}  // namespace common
