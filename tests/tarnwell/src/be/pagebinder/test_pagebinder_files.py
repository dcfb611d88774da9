"""Page files the host lists that the pass must not trust, and the worker pool's size."""

import errno
import os
import select
import shutil
import resource
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading

import pytest
from conftest import read_pages

from tarnwell.src.be import doc_layout
from tarnwell.src.be import pagebinder as pb

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def many(n=150):
    pages = {f"p{i:03d}.md": f"# p{i}\n" for i in range(n)}
    return pages, {f"p{i:03d}": f"p{i:03d}.md" for i in range(n)}


class Unblocker:
    """After a bound, lets a reader stuck on the FIFO go (a writer comes and
    leaves), so a pass that waits on it fails instead of hanging the tests."""

    def __init__(self, fifo, writer=None):
        self.fifo, self.writer = fifo, writer
        self.timer = threading.Timer(30, self.release)

    def release(self):
        if self.writer is None:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)  # a reader waits in open
            os.close(fd)
        else:
            os.close(self.writer)
            self.writer = None

    def __enter__(self):
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        self.timer.join()
        if self.writer is not None:
            os.close(self.writer)


# A socket cannot even be opened (ENXIO); the rest open without waiting and
# are refused. A device is made in the wiki where the tests may make one.
@pytest.mark.parametrize("kind, code", [
    ("fifo", errno.EINVAL), ("fifo with a writer", errno.EINVAL), ("device", errno.EINVAL), ("socket", errno.ENXIO),
])
def test_a_page_that_is_not_a_regular_file_is_refused_naming_it(make_wiki, monkeypatch, kind, code):
    pages, listing = many()
    root = make_wiki(pages)
    special = os.path.join(root, "special")
    writer = None
    if kind.startswith("fifo"):
        os.mkfifo(special)
        if kind == "fifo with a writer":
            reader = os.open(special, os.O_RDONLY | os.O_NONBLOCK)
            writer = os.open(special, os.O_WRONLY)
            os.close(reader)
    elif kind == "device":
        try:
            os.mknod(special, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null
        except PermissionError:
            pytest.skip("no device can be made here")
    else:
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(special)
        sock.close()
    listing["p070"] = "special"
    monkeypatch.setattr(doc_layout, "list_doc_files", lambda wd, tree: listing)
    with Unblocker(special, writer), pytest.raises(OSError) as e:
        pb.PageBinder(root, {})
    assert type(e.value) is OSError and e.value.errno == code and e.value.filename == special
    if code == errno.EINVAL:
        assert e.value.strerror == "Not a regular file"


def test_a_directory_page_is_refused_as_reading_one_is(make_wiki, monkeypatch):
    root = make_wiki({"a.md": "# a\n", "dir.md/x": ""})
    monkeypatch.setattr(doc_layout, "list_doc_files", lambda wd, tree: {"a": "a.md", "dir": "dir.md"})
    with pytest.raises(IsADirectoryError) as e:
        pb.PageBinder(root, {})
    assert e.value.filename.endswith("dir.md")


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else ""


CTRL_C = textwrap.dedent("""
    import sys
    from tarnwell.src.be import doc_layout, pagebinder as pb
    listing = {f"p{i:03d}": f"p{i:03d}.md" for i in range(150)}
    listing["p070"] = "pipe"
    doc_layout.list_doc_files = lambda wd, tree: listing
    refused = 0
    try:
        while True:
            try:
                pb.PageBinder(sys.argv[1], {})
            except OSError as e:
                assert e.filename.endswith("pipe") and e.strerror == "Not a regular file", e
                refused += 1
                if refused == 1:
                    print("refused", flush=True)
    except KeyboardInterrupt:
        print("interrupted", refused, flush=True)
""")


def test_ctrl_c_stops_a_pass_whose_listing_holds_a_fifo(make_wiki):
    pages, _ = many()
    root = make_wiki(pages)
    os.mkfifo(os.path.join(root, "pipe"))
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C, root], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        assert read_line(proc, 60) == "refused\n"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert out.startswith("interrupted "), err
    assert proc.returncode == 0


def test_a_page_path_with_a_nul_is_refused_before_it_is_read(make_wiki, monkeypatch):
    root = make_wiki({"a.md": "# a\n", "core.md": "# core\n"})
    monkeypatch.setattr(doc_layout, "list_doc_files",
                        lambda wd, tree: {"a": "a.md", "core": "a.md\0/../core.md"})
    with pytest.raises(ValueError, match=r"^embedded null byte in the path of page 'core': "):
        pb.PageBinder(root, {})


def test_a_page_path_with_a_nul_stops_the_pass_before_any_write(make_wiki):
    root = make_wiki({"alpha.md": "# alpha\nsee zeta\n", "zeta.md": "# zeta\nsee alpha\n"})
    binder = pb.PageBinder(root, {"alpha": {}, "zeta": {}})
    binder.page_rel = {**binder.page_rel, "zeta": "zeta.md\0/x"}
    before = read_pages(root)
    with pytest.raises(ValueError, match="embedded null byte in the path of page 'zeta'"):
        binder.run()
    assert read_pages(root) == before
    assert binder.docs["alpha"] != before["alpha.md"]  # changed, not written


def test_a_tree_node_whose_type_check_raises_stops_the_pass_with_that_error(make_wiki):
    class Odd:
        @property
        def __class__(self):
            raise RuntimeError("no class to give")

    root = make_wiki({"core.md": "# core\n"})
    binder = pb.PageBinder(root, {"core": {}})
    binder.module_tree = {"core": Odd()}
    with pytest.raises(RuntimeError, match="no class to give"):
        binder.run()


POOL = "import os, sys; {before}; from tarnwell.src.be import pagebinder as pb; print(pb._worker_threads())"
ALLOWED = sorted(os.sched_getaffinity(0))


def pool_size(before="pass", wrap=()):
    out = subprocess.run([*wrap, sys.executable, "-c", POOL.format(before=before)], capture_output=True, text=True,
                         env=ENV, timeout=60)
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


def workers_for(cpus):
    # One CPU is the pass's own; a lone worker beside it costs more than it gives.
    return 0 if cpus <= 2 else min(cpus - 1, 8)


@pytest.mark.parametrize("cpus", [1, 2, 3, len(ALLOWED)])
def test_the_pass_starts_one_worker_per_allowed_cpu_but_one(cpus):
    if cpus > len(ALLOWED):
        pytest.skip("fewer CPUs allowed")
    assert pool_size(f"os.sched_setaffinity(0, {ALLOWED[:cpus]})") == workers_for(cpus)


def can_mount_privately():
    with open("/proc/self/cgroup") as f:
        if not any(line.startswith("0::") for line in f):
            return False  # no cgroup v2 hierarchy to read
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_mount_privately(), reason="needs cgroup v2 and a mount namespace of its own")
@pytest.mark.parametrize("cpu_max, cpus", [
    ("max 100000", len(ALLOWED)),
    ("100000 100000", 1),
    ("50000 100000", 1),
    ("150000 100000", 2),
    ("10000000 100000", len(ALLOWED)),
])
def test_a_cgroup_cpu_quota_bounds_the_pool(cpu_max, cpus):
    # A file system of its own over /sys/fs/cgroup, in a mount namespace that
    # ends with the command: the process's cgroup and those above it read
    # this cpu.max.
    script = (f"mount -t tmpfs none /sys/fs/cgroup && printf '%s\\n' '{cpu_max}' > /sys/fs/cgroup/cpu.max && "
              f"mkdir -p /sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup) && exec \"$@\"")
    wrap = ("unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh")
    assert pool_size(wrap=wrap) == workers_for(min(cpus, len(ALLOWED)))


SECRET = "token=hunter2-do-not-leak"


def wiki_texts(root):
    """Every regular file below root, read without following a link."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                with open(full, encoding="utf-8", errors="replace") as f:
                    out[os.path.relpath(full, root)] = f.read()
    return out


@pytest.fixture
def outside(tmp_path):
    """A directory beside the wiki holding a 0600 page-like file with a secret."""
    where = tmp_path / "outside"
    where.mkdir()
    secret = where / "notes.md"
    secret.write_text("# notes\nsee alpha\n" + SECRET + "\n")
    secret.chmod(0o600)
    return where


def state_of(directory):
    return sorted((str(p.relative_to(directory)), p.read_bytes(), p.stat().st_mtime_ns)
                  for p in directory.rglob("*"))


def swap(root, outside, what):
    """Puts a link to the outside in place of the page sub/notes.md or of its directory."""
    if what == "page":
        os.unlink(os.path.join(root, "sub", "notes.md"))
        os.symlink(outside / "notes.md", os.path.join(root, "sub", "notes.md"))
    else:
        shutil.rmtree(os.path.join(root, "sub"))
        os.symlink(outside, os.path.join(root, "sub"), target_is_directory=True)


WIKI = {"alpha.md": "# alpha\nsee notes\n", "sub/notes.md": "# notes\nsee alpha\n"}
TREE = {"alpha": {}, "notes": {}}


@pytest.mark.parametrize("what", ["page", "directory"])
def test_a_link_swapped_in_after_the_listing_is_refused_and_nothing_outside_is_read(
        make_wiki, monkeypatch, outside, what):
    root = make_wiki(WIKI)
    listed = doc_layout.list_doc_files

    def listing_then_swap(wd, tree):
        pages = listed(wd, tree)
        swap(root, outside, what)
        return pages

    monkeypatch.setattr(doc_layout, "list_doc_files", listing_then_swap)
    before = state_of(outside)
    with pytest.raises(OSError) as e:
        pb.crosslink_docs(root, TREE)
    assert e.value.errno == errno.ELOOP and e.value.filename == os.path.join(root, "sub/notes.md")
    assert not any(SECRET in text for text in wiki_texts(root).values())
    assert state_of(outside) == before


@pytest.mark.parametrize("what", ["page", "directory"])
def test_a_link_swapped_in_between_read_and_write_is_never_written_through(
        make_wiki, outside, what):
    root = make_wiki(WIKI)
    binder = pb.PageBinder(root, TREE)  # every page is read here
    swap(root, outside, what)
    before = state_of(outside)
    with pytest.raises(OSError) as e:
        binder.run()
    assert e.value.errno == errno.ELOOP and e.value.filename == os.path.join(root, "sub/notes.md")
    assert state_of(outside) == before
    assert os.path.islink(os.path.join(root, "sub/notes.md" if what == "page" else "sub"))
    # The page before it in order was written; no temporary file is left.
    assert wiki_texts(root) == {"alpha.md": "# alpha\nsee [notes](sub/notes.md)\n"}


def test_a_link_swapped_in_during_the_pass_is_never_written_through(make_wiki, monkeypatch, outside):
    # The swap happens at the pass's first call to the host, after every
    # page is read and before any is written.
    root = make_wiki(WIKI)
    real = doc_layout.relative_link
    swapped = []

    def link_and_swap(a, b):
        if not swapped:
            swap(root, outside, "directory")
            swapped.append(True)
        return real(a, b)

    monkeypatch.setattr(doc_layout, "relative_link", link_and_swap)
    before = state_of(outside)
    with pytest.raises(OSError) as e:
        pb.crosslink_docs(root, TREE)
    assert swapped and e.value.errno == errno.ELOOP
    assert state_of(outside) == before


@pytest.mark.parametrize("rel", ["../outside/notes.md", "sub/../../outside/notes.md", "ABS"])
def test_a_listed_path_leading_outside_the_wiki_is_refused_before_it_is_read(
        make_wiki, monkeypatch, outside, rel):
    root = make_wiki(WIKI)
    if rel == "ABS":
        rel = str(outside / "notes.md")
    monkeypatch.setattr(doc_layout, "list_doc_files",
                        lambda wd, tree: {"alpha": "alpha.md", "notes": rel})
    with pytest.raises(OSError) as e:
        pb.PageBinder(root, TREE)
    assert (e.value.errno, e.value.strerror) == (errno.EINVAL, "Path leads outside its directory")
    assert e.value.filename == os.path.join(root, rel)


def test_a_path_leading_outside_stops_the_pass_before_any_write(make_wiki, outside):
    root = make_wiki(WIKI)
    binder = pb.PageBinder(root, TREE)
    binder.page_rel = {**binder.page_rel, "notes": "../outside/notes.md"}
    before, outside_before = read_pages(root), state_of(outside)
    with pytest.raises(OSError, match="Path leads outside its directory"):
        binder.run()
    assert read_pages(root) == before and state_of(outside) == outside_before


@pytest.mark.parametrize("size", [pb._MAX_PAGE_BYTES + 1, 2 << 30])
def test_a_page_over_the_size_limit_is_refused_naming_it_before_it_is_read(make_wiki, size):
    # Sparse: costs its writer nothing, and the pass nothing when it is refused.
    root = make_wiki({"alpha.md": "# alpha\nsee huge\n", "huge.md": ""})
    huge = os.path.join(root, "huge.md")
    os.truncate(huge, size)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(OSError) as e:
        pb.crosslink_docs(root, {"alpha": {}, "huge": {}})
    assert e.value.errno == errno.EFBIG and e.value.filename == huge
    assert e.value.strerror == "Page larger than the limit of 64 MiB"
    # Not read: far less memory taken than the limit.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 32 << 10
    with open(os.path.join(root, "alpha.md")) as f:
        assert f.read() == "# alpha\nsee huge\n"


def test_a_page_at_the_size_limit_is_read(make_wiki):
    root = make_wiki({"alpha.md": "# alpha\n"})
    with open(os.path.join(root, "alpha.md"), "a") as f:
        f.truncate(pb._MAX_PAGE_BYTES)  # NULs: text, if no wiki's
    binder = pb.PageBinder(root, {})
    assert len(binder.docs["alpha"]) == pb._MAX_PAGE_BYTES


BIG_PAGE = textwrap.dedent("""
    import os, resource, sys
    from tarnwell.src.be import pagebinder as pb
    para = ("## Section {n}\\n\\n" + "The alpha module reads beta, and gamma writes it back; "
            "each value is checked first, then stored. " * 5 + "See [alpha](alpha.md) and `beta` "
            "for the rest.\\n\\n```python\\nreturn [x](y.md)\\n```\\n\\n")
    with open(os.path.join(sys.argv[1], "big.md"), "w") as f:
        f.write("# big\\n\\n" + "".join(para.format(n=n) for n in range(int(sys.argv[2]))))
    size = os.path.getsize(os.path.join(sys.argv[1], "big.md"))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    report = pb.crosslink_docs(sys.argv[1], {"alpha": {}, "beta": {}, "gamma": {}, "big": {}})
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(report.pages_changed, grown * 1024 / size)
""")


@pytest.mark.memory_growth
def test_the_pass_holds_a_large_page_a_few_times_over(make_wiki):
    # Four bytes a character while a step works on the page and on its new
    # text, the page itself, its headings: 13-14 times an ASCII page of 16
    # MiB; 25 times before buffers were let go between steps and changed
    # lines were no longer held apart.
    root = make_wiki({f"{n}.md": f"# {n}\nsee alpha, beta and gamma\n" for n in ("alpha", "beta", "gamma")})
    out = subprocess.run([sys.executable, "-c", BIG_PAGE, root, "30000"], capture_output=True,
                         text=True, env=ENV, timeout=300)
    assert out.returncode == 0, out.stderr
    changed, ratio = out.stdout.rsplit(" ", 1)
    assert "'big'" in changed and float(ratio) < 20, out.stdout
