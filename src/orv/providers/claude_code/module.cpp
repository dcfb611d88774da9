// orv.providers.claude_code: the provider for the claude agent program.
#include "claude_code.hpp"

#include "common/module_init.hpp"
#include "common/agent_process.hpp"
#include "common/args.hpp"
#include "common/signatures.hpp"
#include "common/json_decode.hpp"
#include "common/private_file.hpp"
#include "common/pyclass.hpp"

namespace orv::claude_code {

common::HostBindings bound;

HostModules &host_modules() {
    static HostModules *h = new HostModules();  // never destroyed: outlives interpreter shutdown order
    return *h;
}

const HostModules &host() {
    return host_modules();
}

BlockClasses block_classes() {
    return {bound(COMMON_STR("TextBlock")), bound(COMMON_STR("ThinkingBlock")),
            bound(COMMON_STR("ToolUse"))};
}

}  // namespace orv::claude_code

ORV_MODULE(claude_code, m) {
    using namespace orv::claude_code;
    bound.bind(m, {
                      {"orv.models", "TextBlock"},
                      {"orv.models", "ThinkingBlock"},
                      {"orv.models", "ToolUse"},
                      {"orv.models", "UsageStats"},
                      {"orv.models", "Turn"},
                      {"orv.models", "Trajectory"},
                      {"orv.models", "ToolGroup"},
                  });
    HostModules &h = host_modules();
    h.display = common::import("orv.display");
    h.logger = common::import("orv.logger");

    common::install_process_registry(m);
    // MCP configuration files of sessions never ended hold the servers'
    // secrets: none is left behind.
    common::install_private_file_registry(m);
    // How long a turn waits for claude to exit after its final event.
    m.attr("_EXIT_GRACE_SECONDS") = 10.0;
    init_usage_limit(m);
    define_session(m);
    define_provider(m);
    // The decoder of event lines: json.loads for a str, mostly without calling it.
    m.def(
        "_json_loads",
        [](nb::object text) {
            common::check_str(text, "text");
            return common::json_loads(text);
        },
        common::arg("text"));
    common::finish_module(m, "Provider and session over the claude program in stream-JSON mode.");
}
