"""Hands this terminal to a full-screen program through the pty bridge.

    PYTHONPATH=python .venv/bin/python examples/interactive.py vi notes.txt
    PYTHONPATH=python .venv/bin/python examples/interactive.py      # pick from a menu

Afterwards it prints the program's exit code, whether the terminal modes are
exactly those from before, and the tail of the captured output.
"""
import sys
import termios

from orv._menu import select_from_menu
from orv._pty import drive_interactive_pty

CHOICES = [["vi", __file__], ["less", __file__], ["top"]]


def main() -> int:
    cmd = sys.argv[1:]
    if not cmd:
        pick = select_from_menu("Run which program?", [" ".join(c) for c in CHOICES])
        if pick is None:
            print("cancelled")
            return 0
        cmd = CHOICES[pick]
    before = termios.tcgetattr(0)
    result = drive_interactive_pty(cmd, capture_bytes=400, on_exit=lambda: print("\non_exit ran"))
    print(f"exit code: {result.exit_code}")
    print(f"terminal modes as before: {termios.tcgetattr(0) == before}")
    print(f"last {len(result.output)} characters captured: {result.output[-200:]!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
