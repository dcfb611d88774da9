import os
import signal
import termios

import pytest

from orv._menu import select_from_menu
from userterm import UserTerminal

MENU = r"""
import threading  # now, not at the menu's first wait: the tests count what the menu reads
from orv._menu import select_from_menu
before = modes()
try:
    out = {"result": select_from_menu(ARGS["title"], ARGS["options"], **ARGS["kw"])}
except BaseException as e:
    out = {"error": type(e).__name__, "message": str(e)}
report(**out, modes_restored=modes() == before)
"""

ESC = b"\x1b"
OPTIONS = ["alpha", "beta", "gamma"]


@pytest.fixture
def menu():
    made = []

    def start(title="Pick one", options=OPTIONS, **kw):
        env = {**os.environ, "PYTHONIOENCODING": "utf-8"}
        t = UserTerminal(MENU, {"title": title, "options": options, "kw": kw}, env=env)
        made.append(t)
        t.expect(title.encode())
        t.expect(b"\x1b[0m")  # the highlighted line closes the first drawing
        return t

    yield start
    for t in made:
        t.close()


def drawing(title, options, idx, first):
    s = "" if first else f"\x1b[{len(options)}A"
    s += "\r\x1b[2K" + title
    for i, o in enumerate(options):
        s += "\n\r\x1b[2K" + (f"\x1b[36m \u276f {o}\x1b[0m" if i == idx else "   " + o)
    return s.encode()


@pytest.mark.parametrize(
    "chunks, default, expected",
    [
        ([b"\r"], 0, 0),
        ([b"\n"], 0, 0),
        ([b"j\r"], 0, 1),
        ([b"jjj\r"], 0, 0),  # down on the last wraps to the first
        ([b"k\r"], 0, 2),  # up on the first wraps to the last
        ([ESC + b"[B", b"\r"], 0, 1),
        ([ESC + b"[A", b"\r"], 0, 2),
        ([ESC + b"OA", b"\r"], 0, 0),  # other escape sequences change nothing
        ([ESC + b"[", b"A\r"], 0, 0),  # a lone "[" after Esc, then "A" as a plain byte
        ([b"x", b"\r"], 1, 1),
        ([b"q"], 0, None),
        ([b"Q"], 2, None),
        ([ESC], 0, None),  # a lone Esc cancels
        ([b"\r"], 7, 2),
        ([b"\r"], -4, 0),
        ([b"k\r"], 10**30, 1),
    ],
)
def test_keys_choose_the_expected_option(menu, chunks, default, expected):
    t = menu(default=default)
    assert not t.modes()[3] & (termios.ICANON | termios.ECHO | termios.ISIG)
    for chunk in chunks:
        t.send_read(chunk)  # read before the next arrives: ESC "[" then "A" are not an arrow key
    rep = t.finish()
    assert rep == {"result": expected, "modes_restored": True}
    assert t.screen.endswith(b"\r\n")  # the cursor ends below the menu


def test_single_option_wraps_onto_itself_and_redraws(menu):
    t = menu(options=["only"])
    t.send(b"j")
    t.expect(b"\x1b[1A")
    t.send_read(ESC + b"[A")
    t.send(b"\r")
    assert t.finish()["result"] == 0
    first = drawing("Pick one", ["only"], 0, True)
    again = drawing("Pick one", ["only"], 0, False)
    assert bytes(t.screen) == first + again + again + b"\r\n"


def test_drawing_matches_byte_for_byte(menu):
    t = menu(title="Provider?", options=["claude", 7, None], default=1)
    t.send(b"j")
    t.expect(b"\x1b[3A")
    t.send(b"x")  # ignored: nothing is redrawn
    t.send(b"\r")
    assert t.finish()["result"] == 2
    opts = ["claude", "7", "None"]
    assert bytes(t.screen) == (drawing("Provider?", opts, 1, True) + drawing("Provider?", opts, 2, False)
                               + b"\r\n")


@pytest.mark.parametrize("how", ["key", "signal"])
def test_ctrl_c_raises_keyboard_interrupt_after_restoring(menu, how):
    t = menu()
    if how == "key":
        t.send(b"\x03")
    else:
        t.proc.send_signal(signal.SIGINT)
    rep = t.finish()
    assert rep == {"error": "KeyboardInterrupt", "message": "", "modes_restored": True}
    assert t.screen.endswith(b"\r\n")


class Stream:
    def __init__(self, tty):
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize("stdin_tty, stdout_tty", [(False, True), (True, False), (False, False)])
def test_needs_a_terminal_on_both_sides(monkeypatch, stdin_tty, stdout_tty):
    monkeypatch.setattr("sys.stdin", Stream(stdin_tty))
    monkeypatch.setattr("sys.stdout", Stream(stdout_tty))
    with pytest.raises(RuntimeError) as e:
        select_from_menu("t", ["a"])
    assert str(e.value) == "select_from_menu requires an interactive terminal (tty)."


def test_empty_options_are_refused_first(monkeypatch):
    monkeypatch.setattr("sys.stdin", Stream(False))
    with pytest.raises(ValueError) as e:
        select_from_menu("t", [])
    assert str(e.value) == "select_from_menu requires at least one option"


@pytest.mark.parametrize(
    "args, kw",
    [((5, ["a"]), {}), (("t", ("a",)), {}), (("t", ["a"]), {"default": "1"}),
     (("t", ["a"]), {"default": 1.0}), (("t", ["a"], 0), {})],
)
def test_wrong_argument_kinds(args, kw):
    with pytest.raises(TypeError):
        select_from_menu(*args, **kw)
