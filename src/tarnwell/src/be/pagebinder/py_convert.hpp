// Conversions between host objects and the pass's C++ data.
#pragma once

#include "binder.hpp"

#include "common/py.hpp"

namespace pagebinder {

namespace nb = nanobind;

Text to_text(nb::handle str);                       // a str (unchecked)
Text arg_text(nb::handle value, const char *name);  // TypeError naming `name`
nb::str to_str(TextView text);
// A str's own code points, in its own storage width, and back.
PageText page_text(nb::handle str);
nb::str to_str(const PageText &text);
// Whether a str holds exactly `text`.
bool same_text(nb::handle str, const PageText &text);
// `text` as a str: the str it is held in when there is one, else a copy.
nb::str page_str(const PageText &text);
// Whether a heading list holds exactly the tuples from_headings makes of `hs`.
bool same_headings(nb::handle list, const std::vector<Heading> &hs);

// Fills the Unicode tables from the interpreter's own database, on the
// first call (they take most of a tenth of a second to build, so importing
// the module does not build them). Every entry point that scans text calls
// this before it reaches the core.
void unicode_ready();

// Which parts of a PageBinder's state a call needs.
enum Need : unsigned {
    kDocs = 1,
    kRel = 2,
    kLowerStems = 4,
    kModules = 8,  // module_page and the module tree
    kOwners = 16,
    kComponents = 32,
    kSlugs = 64,
    kDocStems = 128,
    kModulePage = 256,  // module_page alone
};

PageSet load_pageset(nb::handle self, unsigned need);
// A value of page_rel as text (a path object through os.fspath).
Text page_path(nb::handle value);

std::vector<Heading> to_headings(nb::handle list);
nb::list from_headings(const std::vector<Heading> &hs);

// The host's relative_link, looked up once per call of ours.
class PyHost : public Host {
public:
    PyHost();
    void relative_link(size_t from, const Text &from_rel, size_t to, const Text &to_rel,
                       Text &out) override;
    // A long pass still answers Ctrl-C.
    void check_interrupt() override {
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
    // Waits with the GIL released.
    void while_waiting(const std::function<void()> &wait) override {
        nb::gil_scoped_release released;
        wait();
    }
    // Only an ordinary exception of the host's function (not KeyboardInterrupt
    // or SystemExit) may be dropped.
    bool may_ask_again(const std::exception_ptr &error) override;
    // Final texts go into `docs` as each page is done, so each start text is
    // let go early; changed() marks the pages whose text changed.
    void track_pages(nb::object docs, const std::vector<Text> *stems);
    void page_done(size_t page, const PageText &text) override;
    PageText adopt(PageText text) override { return page_text(to_str(text)); }
    const std::vector<uint8_t> &changed() const { return changed_; }

private:
    nb::object fn_;
    std::vector<nb::object> paths_;  // page paths as str, by position in page_rel
    nb::object docs_;
    const std::vector<Text> *stems_ = nullptr;
    std::vector<uint8_t> changed_;
    nb::object &path(size_t i, const Text &rel);
};

// Runs `body`; C++ failures of the core become the Python errors the host
// expects (KeyError for a missing page).
template <typename F>
auto translate_errors(F &&body) {
    try {
        return body();
    } catch (const KeyLookupError &e) {
        nb::str key = to_str(e.key);
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
}

Target to_target(nb::handle obj, TermTable &table);  // texts held by `table`
nb::object from_target(const Target &t);
TermTable to_terms(nb::handle mapping, const char *name);
nb::dict from_terms(const TermTable &t);
Neighbours to_neighbours(nb::handle mapping, const char *name);
nb::dict from_neighbours(const Neighbours &n);

// Adds the counts to the report's fields (Python +, whatever they hold).
void add_counts(nb::handle report, const Counters &c);

// The module's own classes, set at init.
extern nb::handle g_target_cls, g_report_cls;  // kept for the life of the process

}  // namespace pagebinder
