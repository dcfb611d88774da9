"""Plans an incremental wiki update for two bundled versions of a small repository.

    PYTHONPATH=python .venv/bin/python examples/update_plan.py

Diffs the two code graphs in examples/update_graphs/, prints the change counts,
repairs the module tree (a scripted routing agent places what the rules cannot)
and shows the ownership closure.
"""

import json
import logging
import os

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater.arbormend import RoutingDecision, repair_tree
from tarnwell.src.be.updater.deltascan import diff_graphs
from tarnwell.src.be.updater.options import UpdateOptions
from tarnwell.src.be.updater.ownership import close_ownership

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "update_graphs")


def load_graph(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return {cid: Node(**fields) for cid, fields in json.load(f).items()}


def routing_agent(ids, context):
    # Stands in for the host's routing agent: every orphan gets one new leaf.
    return [RoutingDecision(cid, "agent", ("tools",), True, "scripted") for cid in ids]


def main():
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
    old, new = load_graph("v1.json"), load_graph("v2.json")
    with open(os.path.join(HERE, "tree.json"), encoding="utf-8") as f:
        tree = json.load(f)
    opts = UpdateOptions()
    diff = diff_graphs(old, new, opts)
    print("change counts:", diff.counts())
    tracked = set(new)
    repair = repair_tree(tree, diff, new, tracked, opts, routing_agent)
    print(json.dumps(repair.to_dict(), indent=2))
    adopted = close_ownership(diff, tree, repair.tree, old, new, opts, routing_agent, repair)
    print("adoptions:", {cid: a.to_dict() for cid, a in adopted.items()})


if __name__ == "__main__":
    main()
