/*
 * Registers a Python callable through os.register_at_fork, for the child only.
 */
#include "common/fork_owner.hpp"

namespace common {

void at_fork_in_child(nb::handle reset) {
    import_attr("os", "register_at_fork")(nb::arg("after_in_child") = reset);
}

}  // namespace common
