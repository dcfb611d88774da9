#!/usr/bin/env bash
# Builds the modules and runs the example: every module imported, then the
# health report of each agent backend, then the cost table of the sample
# trajectories, then a tool server started from synchronous code and called
# with the MCP client, then an update plan over two bundled sample graphs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-env.sh
orv_build build/dev
PYTHONPATH=python "$VENV/bin/python" examples/overview.py
echo
PYTHONPATH=python "$VENV/bin/python" examples/usage_costs.py
echo
PYTHONPATH=python "$VENV/bin/python" examples/tool_server.py
echo
PYTHONPATH=python "$VENV/bin/python" examples/update_plan.py
