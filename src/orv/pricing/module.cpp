// orv.pricing: token usage priced per agent and model, from the shipped
// price table with the user's overrides laid over it field by field.
#include <cmath>

#include "common/module_init.hpp"
#include "common/host_objects.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"
#include "rates.hpp"

namespace nb = nanobind;

namespace orv::pricing {
namespace {

// Null until the module initializer points it at its static logger.
const common::Logger *logger = nullptr;
nb::handle this_module;    // module attributes are read per call: tests replace them
nb::handle config_module;  // orv.config, bound at import

// Even functions defined below are fetched through this, so a replacement set on the module from
// Python takes effect inside the C++ code as well.
nb::object module_attr(const char *name) {
    return this_module.attr(name);
}
nb::object config_fn(const char *name) {
    return config_module.attr(name);
}

// Reading, storing and removing rates all key the agent level by this name, so an override is
// found again under the key it was saved with.
nb::str canonical(nb::handle agent) {
    nb::object name = config_fn("canonical_provider")(agent);
    common::check_str(name, "canonical_provider() result");
    return nb::borrow<nb::str>(name);
}

bool is_dict(nb::handle v) {
    return PyDict_Check(v.ptr());
}

using common::dict_get;

// The result is the same dict object, not a copy. set_user_pricing and unset_user_pricing rely on
// this: what they write into the result lands in the configuration they then save.
nb::dict require_dict(nb::handle v, const std::string &what) {
    if (!is_dict(v))
        common::raise(PyExc_TypeError,
                      what + " must be a JSON object, not " + common::type_name(v));
    return nb::borrow<nb::dict>(v);
}

// `agent` table of a price table: an empty one when absent, an error when it
// is not an object.
nb::dict agent_table(nb::handle table, nb::handle agent, const char *which) {
    nb::dict t = require_dict(table, std::string(which) + " price table");
    return require_dict(dict_get(t, agent, nb::dict()),
                        std::string(which) + " pricing for agent " + common::py_repr(agent));
}

// Baked entry fields first, then fields only the user entry has; a user
// entry that is not an object is ignored.
nb::dict merge(nb::handle baked_entry, nb::handle user_entry) {
    // A fresh dict takes the fields, so neither the cached shipped table nor the configuration
    // changes. For example, shipped {input: 3, output: 15} with user {input: 2} gives {input: 2,
    // output: 15}.
    nb::dict merged;
    PyDict_Update(merged.ptr(), baked_entry.ptr());
    if (is_dict(user_entry) && PyDict_Update(merged.ptr(), user_entry.ptr()) < 0)
        throw nb::python_error();
    return merged;
}

bool is_number(nb::handle v) {
    // bool is an int subclass, so true/false count as 1.0/0.0.
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

double as_double(nb::handle v) {
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
    // -1.0 can also be a real value, so only a pending Python exception marks a failure, such as
    // an int too large for a double.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// The table is read once and then kept in the module attribute _baked_cache; setting that back to
// None forces a new read. When the file cannot be opened or is not valid JSON, a warning is logged
// and an empty table is cached in its place, so later calls neither retry nor warn again.
nb::object baked_pricing() {
    nb::object cached = module_attr("_baked_cache");
    if (!cached.is_none()) return cached;
    nb::object os_path = common::import("os.path");
    nb::object file = module_attr("__file__");
    nb::object path = common::import_attr("pathlib", "Path")(os_path.attr("dirname")(file),
                                                             "defaults", "pricing.json");
    nb::object table;
    try {
        // Read in the platform's default encoding; a decoding error is not
        // caught here and leaves the cache empty for the next call.
        nb::object text = path.attr("read_text")();
        table = common::import_attr("json", "loads")(text);
    } catch (nb::python_error &e) {
        nb::object decode_error = common::import_attr("json", "JSONDecodeError");
        if (!e.matches(PyExc_OSError) && !e.matches(decode_error)) throw;
        logger->object().attr("warning")("Could not read baked pricing at %s", path,
                                         nb::arg("exc_info") = nb::borrow(e.value()));
        table = nb::dict();
    }
    this_module.attr("_baked_cache") = table;
    return table;
}

// A "pricing" value that is not an object counts as no overrides here, while set_user_pricing and
// unset_user_pricing raise for it, so they never write over it.
nb::dict user_pricing() {
    nb::object config = config_fn("_load_user_config")();
    nb::dict cfg = require_dict(config, "user configuration");
    nb::object pricing = dict_get(cfg, nb::str("pricing"), nb::dict());
    return is_dict(pricing) ? nb::borrow<nb::dict>(pricing) : nb::dict();
}

// Entries whose value is not an object are left out, so describe_pricing can treat every remaining
// value as a table of models. Only the outer dict is new; the inner tables are shared with the
// input.
nb::dict agent_tables(nb::object table) {
    nb::dict t = require_dict(table, "price table");
    nb::dict out;
    for (auto [k, v] : t)
        if (is_dict(v)) out[k] = v;
    return out;
}

// An unknown agent or model gives an empty dict, not an error, because each lookup falls back to
// an empty dict. A malformed shipped entry raises, but a malformed user entry is passed over by
// merge.
nb::dict get_pricing(nb::object agent, nb::object model) {
    common::check_str(agent, "agent");
    common::check_str(model, "model");
    nb::str name = canonical(agent);
    nb::object baked_entry =
        dict_get(agent_table(module_attr("_baked_pricing")(), name, "baked"), model, nb::dict());
    require_dict(baked_entry, "baked rates for model " + common::py_repr(model));
    nb::object user_entry =
        dict_get(agent_table(module_attr("_user_pricing")(), name, "user"), model, nb::dict());

    nb::dict rates;
    for (auto [field, value] : merge(baked_entry, user_entry)) {
        // The filter runs after the merge, so a user value that is not a number still hides the
        // shipped one: shipped input 3 with user input null leaves no input rate at all.
        if (!PyUnicode_Check(field.ptr()) || !is_rate_field(common::utf8(field))) continue;
        // Text, null, arrays and objects count as if the field were missing.
        if (is_number(value)) rates[field] = nb::float_(as_double(value));
    }
    return rates;
}

// PyNumber_Float converts like Python's float(), so any count that float() takes will do, and its
// error is passed on for the rest.
double count_of(nb::handle usage, const char *name) {
    nb::object v = usage.attr(name);
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// A field without a rate becomes nullopt, which cost_usd prices at zero. With rates input 3 and
// output 15, 1,000,000 input and 200,000 output tokens give (3,000,000 + 3,000,000) / 1,000,000 =
// 6 dollars.
double compute_cost(nb::object agent, nb::object model, nb::object usage) {
    nb::object rates = module_attr("get_pricing")(agent, model);
    auto rate = [&](const char *field) -> std::optional<double> {
        nb::object v = rates.attr("get")(field);
        if (v.is_none()) return std::nullopt;
        return as_double(nb::float_(v));
    };
    Rates r{rate("input"), rate("cached_input"), rate("output")};
    Counts c{count_of(usage, "input_tokens"), count_of(usage, "cache_read_tokens"),
             count_of(usage, "output_tokens")};
    return cost_usd(c, r);
}

// Lays the given rates over the stored entry for the model. Unknown fields and None values are
// skipped without an error, so None does not clear a stored rate; unset_user_pricing removes the
// whole entry instead. A call with no usable field still creates an empty entry when there was
// none, and saves.
void set_user_pricing(nb::object agent, nb::object model, nb::object rates) {
    common::check_str(agent, "agent");
    common::check_str(model, "model");
    if (!common::is_mapping(rates)) common::raise_arg_type("rates", "a mapping", rates);
    // Every value is checked before the configuration is touched.
    nb::list updates;
    for (nb::handle item : rates.attr("items")()) {
        nb::object field = item[0], value = item[1];
        if (!PyUnicode_Check(field.ptr()) || !is_rate_field(common::utf8(field)) || value.is_none())
            continue;
        if (!is_number(value))
            common::raise(PyExc_TypeError, "rate " + common::py_repr(field) +
                                               " must be a number or None, not " +
                                               common::type_name(value));
        const double d = as_double(value);
        if (!acceptable_override(d))
            common::raise(PyExc_ValueError, "rate " + common::py_repr(field) +
                                                " must be a finite number not below zero, not " +
                                                common::py_repr(nb::float_(d)));
        updates.append(nb::make_tuple(field, nb::float_(d)));
    }

    nb::str name = canonical(agent);
    nb::object config = config_fn("_load_user_config")();
    nb::dict cfg = require_dict(config, "user configuration");
    nb::str key("pricing");
    // Each missing level is put into its parent before it is fetched again, so the path from
    // configuration to agent to model is complete and the final writes reach the object that gets
    // saved.
    if (!cfg.contains(key)) cfg[key] = nb::dict();
    nb::dict pricing = require_dict(cfg[key], "user pricing");
    if (!pricing.contains(name)) pricing[name] = nb::dict();
    nb::dict table = require_dict(pricing[name], "user pricing for agent " + common::py_repr(name));
    if (!table.contains(model)) table[model] = nb::dict();
    nb::dict entry = require_dict(table[model], "user rates for model " + common::py_repr(model));
    for (nb::handle u : updates) entry[u[0]] = u[1];
    config_fn("_save_user_config")(config);
}

// Returns false, without saving, when the user has no entry for the model. The shipped rates are
// not touched, so they apply again once the override is gone.
bool unset_user_pricing(nb::object agent, nb::object model) {
    common::check_str(agent, "agent");
    common::check_str(model, "model");
    nb::str name = canonical(agent);
    nb::object config = config_fn("_load_user_config")();
    nb::dict cfg = require_dict(config, "user configuration");
    nb::str key("pricing");
    nb::dict pricing = require_dict(dict_get(cfg, key, nb::dict()), "user pricing");
    nb::object table = dict_get(pricing, name, nb::dict());
    // This test accepts any container, so a stored list that lacks the model simply yields false;
    // the value must be an object only once something is to be deleted from it.
    const int present = PySequence_Contains(table.ptr(), model.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) return false;
    nb::dict t = require_dict(table, "user pricing for agent " + common::py_repr(name));
    if (PyDict_DelItem(t.ptr(), model.ptr()) < 0) throw nb::python_error();
    // Emptied levels go too, innermost first: removing the only model of the only agent also drops
    // the agent's table and then the "pricing" key, so no empty objects are left in the saved
    // configuration.
    if (t.size() == 0 && PyDict_DelItem(pricing.ptr(), name.ptr()) < 0) throw nb::python_error();
    if (pricing.size() == 0 && cfg.contains(key) && PyDict_DelItem(cfg.ptr(), key.ptr()) < 0)
        throw nb::python_error();
    config_fn("_save_user_config")(config);
    return true;
}

// Iterating a dict gives its keys, and the set drops those found on both sides. The sort needs
// keys that Python can compare with each other; otherwise its error is passed on.
nb::list sorted_union(nb::handle a, nb::handle b) {
    nb::object keys = nb::steal(PySet_New(a.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    for (nb::handle k : b)
        if (PySet_Add(keys.ptr(), k.ptr()) < 0) throw nb::python_error();
    nb::list out = nb::steal<nb::list>(PySequence_List(keys.ptr()));
    if (PyList_Sort(out.ptr()) < 0) throw nb::python_error();
    return out;
}

// Gives one row for each agent and model found in either table, ordered by agent and then model.
// Rates are shown as stored, without the number filter of get_pricing, and a missing field shows
// as None.
nb::list describe_pricing() {
    nb::dict baked = agent_tables(module_attr("_baked_pricing")());
    nb::dict user = agent_tables(module_attr("_user_pricing")());
    nb::list rows;
    for (nb::handle agent : sorted_union(baked, user)) {
        nb::object b = dict_get(baked, agent, nb::dict()), u = dict_get(user, agent, nb::dict());
        for (nb::handle model : sorted_union(b, u)) {
            nb::object baked_entry = dict_get(b, model, nb::dict());
            require_dict(baked_entry, "baked rates for model " + common::py_repr(model));
            nb::object user_entry = dict_get(u, model, nb::dict());
            nb::dict merged = merge(baked_entry, user_entry);
            nb::dict row;
            row["agent"] = agent;
            row["model"] = model;
            for (std::string_view field : kRateFields) {
                nb::str f(field.data(), field.size());
                row[f] = dict_get(merged, f, nb::none());
            }
            // Any non-empty user entry marks the whole row as "user", even when some of its rates
            // come from the shipped table. An empty one, as set_user_pricing can leave behind,
            // counts as "baked".
            row["source"] = common::truthy(user_entry) ? "user" : "baked";
            rows.append(row);
        }
    }
    return rows;
}

}  // namespace
}  // namespace orv::pricing

ORV_MODULE(pricing, m) {
    using namespace orv::pricing;
    // Static because the functions above keep using its address after the initializer has
    // returned.
    static const common::Logger log("orv.pricing");
    logger = &log;
    this_module = m;
    // release() gives up ownership without dropping the reference, so the plain handle keeps
    // pointing at a live module.
    config_module = common::import("orv.config").release();
    common::import_attr("orv.models", "UsageStats");

    nb::list fields;
    for (std::string_view f : kRateFields) fields.append(nb::str(f.data(), f.size()));
    m.attr("_RATE_FIELDS") = nb::tuple(fields);
    // None stands for "not read yet"; an empty dict would count as a finished read.
    m.attr("_baked_cache") = nb::none();

    m.def("get_pricing", &get_pricing, common::arg("agent"), common::arg("model"));
    m.def("compute_cost", &compute_cost, common::arg("agent"), common::arg("model"),
          common::arg("usage"));
    m.def("set_user_pricing", &set_user_pricing, common::arg("agent"), common::arg("model"),
          common::arg("rates"));
    m.def("unset_user_pricing", &unset_user_pricing, common::arg("agent"), common::arg("model"));
    m.def("describe_pricing", &describe_pricing);
    m.def("_baked_pricing", &baked_pricing);
    m.def("_user_pricing", &user_pricing);
    m.def("_agent_tables", &agent_tables, common::arg("table"));
    common::finish_module(m, "Token pricing from the shipped price table with user overrides.");
}
