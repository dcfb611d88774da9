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

Host &host() {
    static Host *h = new Host();  // never destroyed: outlives interpreter shutdown order
    return *h;
}

}  // namespace orv::claude_code

ORV_MODULE(claude_code, m) {
    using namespace orv::claude_code;
    Host &h = host();
    h.module = nb::borrow(m);
    nb::object models = common::import("orv.models");
    h.TextBlock = models.attr("TextBlock");
    h.ThinkingBlock = models.attr("ThinkingBlock");
    h.ToolUse = models.attr("ToolUse");
    h.UsageStats = models.attr("UsageStats");
    h.Turn = models.attr("Turn");
    h.Trajectory = models.attr("Trajectory");
    h.ToolGroup = models.attr("ToolGroup");
    h.display = common::import("orv.display");
    h.logger = common::import("orv.logger");
    nb::object json = common::import("json");
    h.json_loads = json.attr("loads");
    h.json_dumps = json.attr("dumps");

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
