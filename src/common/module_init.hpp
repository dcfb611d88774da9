// The init function of every extension module.
#pragma once

#include "common/py.hpp"

namespace common {

// Runs a module's body. An ImportError on the way (a host module that is not
// installed, found by an import the body makes) leaves it as an ImportError
// naming the module missing and the module that needs it, instead of
// nanobind's generic "error while initializing the extension" with the cause
// only in the chained traceback.
void init_module(nb::module_ m, void (*body)(nb::module_ &));

}  // namespace common

// NB_MODULE with the above: ORV_MODULE(quicktally, m) { ...m... }
#define ORV_MODULE(name, m)                                                                     \
    static void orv_module_body_##name(nanobind::module_ &m);                                   \
    NB_MODULE(name, orv_module_) { common::init_module(orv_module_, orv_module_body_##name); } \
    static void orv_module_body_##name(nanobind::module_ &m)
