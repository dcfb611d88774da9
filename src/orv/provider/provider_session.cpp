// ProviderSession: the abstract base of one live conversation with an agent.
#include "classes.hpp"

#include "common/errors.hpp"
#include "common/pyclass.hpp"

namespace orv::provider {

using common::ClassBuilder;

namespace {

[[noreturn]] void must_override(const char *member) {
    common::raise(PyExc_NotImplementedError,
                  std::string(member) + " must be implemented by the session");
}

void restore_from_trajectory(nb::object self, nb::object trajectory) {
    // Each attribute is read when its step needs it; a missing one stops the
    // restore there, with the earlier steps kept.
    nb::list turns;
    for (nb::handle turn : trajectory.attr("turns")) turns.append(turn);
    self.attr("_turns") = turns;
    // The total is shared, not copied: sessions only ever replace totals.
    // Each value is read into an object before it is assigned: an accessor on
    // the right is read inside nanobind's conversion of the value, which
    // older nanobind releases declare non-throwing (a missing attribute
    // would end the process instead of raising AttributeError).
    nb::object usage = trajectory.attr("usage");
    self.attr("_total_usage") = usage;
    nb::object duration = trajectory.attr("duration_ms");
    self.attr("_total_duration_ms") = duration;
    nb::object created = trajectory.attr("created_at");
    bool empty_text = PyUnicode_Check(created.ptr()) && PyUnicode_GetLength(created.ptr()) == 0;
    if (!created.is_none() && !empty_text) self.attr("_created_at") = created;
    self.attr("_has_sent") = true;
}

}  // namespace

nb::object define_provider_session(nb::module_ &m) {
    auto none = [](nb::object) { return nb::none(); };
    return ClassBuilder::abstract_base(m, "ProviderSession")
        .attr("__doc__", nb::str("A live conversation with a coding-agent program."))
        .abstract_method(
            "send", [](nb::object, nb::object) -> nb::object { must_override("send"); },
            common::arg("message"))
        .abstract_method("end", [](nb::object) -> nb::object { must_override("end"); })
        .abstract_property("trajectory",
                           [](nb::object) -> nb::object { must_override("trajectory"); })
        .method(
            "detect_usage_limit", [](nb::object, nb::object) { return nb::none(); },
            common::arg("turn"))
        .property("session_id", none)
        .property("resume_key", none)
        .method("_restore_from_trajectory", restore_from_trajectory, common::arg("trajectory"))
        .property("last_raw_output", none)
        .method(
            "set_step_callback", [](nb::object, nb::object) {}, common::arg("callback"))
        .method(
            "set_logger", [](nb::object, nb::object) {}, common::arg("logger"))
        .finish();
}

}  // namespace orv::provider
