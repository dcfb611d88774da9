"""Runs the wiki cross-linking pass over a copy of the sample wiki.

    PYTHONPATH=python .venv/bin/python examples/crosslink_wiki.py [--show PAGE]

Copies examples/sample_wiki/docs to a temporary directory, runs
crosslink_docs with the sample's module tree and component graph, prints the
report's summary (and, with --show, one rewritten page), then runs the pass
again to show that a second run changes nothing.
"""

import argparse
import json
import os
import shutil
import tempfile
from types import SimpleNamespace

from tarnwell.src.be.pagebinder import crosslink_docs

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_wiki")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--show", metavar="PAGE", help="print this page (a path under docs/) after the pass")
    args = ap.parse_args()
    with open(os.path.join(HERE, "model.json"), encoding="utf-8") as f:
        model = json.load(f)
    components = {cid: SimpleNamespace(component_type="function", node_type="function", **fields)
                  for cid, fields in model["components"].items()}
    with tempfile.TemporaryDirectory() as tmp:
        wiki = os.path.join(tmp, "docs")
        shutil.copytree(os.path.join(HERE, "docs"), wiki)
        report = crosslink_docs(wiki, model["module_tree"], components)
        print(report.summary())
        print("changed:", ", ".join(report.pages_changed))
        if args.show:
            with open(os.path.join(wiki, args.show), encoding="utf-8") as f:
                print("\n" + f.read())
        print("second run:", crosslink_docs(wiki, model["module_tree"], components).summary())


if __name__ == "__main__":
    main()
