/*
 * Declares the two functions with which the module initializer builds its session and provider
 * classes.
 */
#pragma once

#include "common/py.hpp"

namespace orv::provider {

namespace nb = nanobind;

nb::object define_provider_session(nb::module_ &m);
nb::object define_provider(nb::module_ &m);

}  // namespace orv::provider
