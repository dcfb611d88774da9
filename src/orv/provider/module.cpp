// orv.provider: the provider and session contract every agent backend implements.
#include "classes.hpp"
#include "common/module_init.hpp"
#include "common/signatures.hpp"

ORV_MODULE(provider, m) {
    // The records and the agent logger are part of the contract's types.
    nanobind::module_::import_("orv.models");
    nanobind::module_::import_("orv.logger");
    orv::provider::define_provider_session(m);
    orv::provider::define_provider(m);
    common::finish_module(
        m, "The abstract provider and session contract every agent backend implements.");
}
