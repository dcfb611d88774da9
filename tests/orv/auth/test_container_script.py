"""Runs the generated setup-container.sh under a POSIX shell in a temporary layout."""
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

import orv.auth.collector as collector
from host_tools import needs, require

SH = shutil.which("dash") or "/bin/sh"
pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="the script runs as root in the container"),
              needs("jq")]


@pytest.fixture
def layout(home, tmp_path):
    """The staged auth directory (as the container sees it), an empty container home and a state directory."""
    mount = collector.setup(["claude"], None, str(tmp_path / "mount"))
    script = mount / "setup-container.sh"
    container_home = tmp_path / "container-home"
    container_home.mkdir()
    return {"mount": mount, "script": script, "chome": container_home, "state": tmp_path / "state"}


def link_tools(bin_dir, *tools):
    """A directory of links to the tools named, to serve as the whole PATH."""
    bin_dir.mkdir()
    for tool, path in zip(tools, require(*tools)):
        os.symlink(path, bin_dir / tool)
    return bin_dir


def run(layout, *, env=None, path=None):
    environ = {"PATH": path or os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(layout["state"])}
    environ.update(env or {})
    r = subprocess.run([SH, str(layout["script"]), str(layout["mount"]), str(layout["chome"]), "root"],
                       env=environ, capture_output=True, timeout=30)
    # Decoded as written: a carriage return in a name stays one.
    r.stdout, r.stderr = r.stdout.decode(), r.stderr.decode()
    return r


def read_pairs(state):
    """The guard's pairs (source, local copy, mode), read back the way the guard reads them."""
    out = subprocess.run([SH, "-c", "_orv_pair() { printf '%s\\0' \"$@\"; }; . ./guard_pairs"], cwd=state,
                         capture_output=True, check=True, timeout=30).stdout.decode()
    fields = out.split("\0")[:-1]
    return [tuple(fields[i:i + 3]) for i in range(0, len(fields), 3)]


def guard_pid(state):
    """The guard's id, the first line of its PID file."""
    return int((state / "credential_guard.pid").read_text().splitlines()[0])


def test_installs_files_as_the_manifest_says(layout):
    r = run(layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        f"[setup-container] Setting up auth files from {layout['mount']}...",
        "[setup-container]   copy (credential): .claude/.credentials.json (mode 600)",
        "[setup-container]   copy (config): .claude.json (mode 600)",
        "[setup-container] Bedrock mode \u2014 skipping credential guard.",
        "[setup-container] Auth setup complete.",
    ]
    cred = layout["chome"] / ".claude" / ".credentials.json"
    assert cred.read_bytes() == (layout["mount"] / "claude" / "credentials.json").read_bytes()
    assert stat.S_IMODE(cred.stat().st_mode) == 0o600
    assert read_pairs(layout["state"]) == [(f"{layout['mount']}/claude/credentials.json", str(cred), "600")]
    assert stat.S_IMODE(layout["state"].stat().st_mode) == 0o700


def test_missing_manifest_fails(layout):
    os.remove(layout["mount"] / "manifest.json")
    r = run(layout)
    assert r.returncode == 1
    assert r.stdout == f"[setup-container] ERROR: manifest.json not found at {layout['mount']}/manifest.json\n"


def test_missing_jq_fails_instead_of_reporting_success(layout, tmp_path):
    bin_dir = link_tools(tmp_path / "bin", "dirname", "mkdir", "rm", "cp", "chmod", "chown", "cat", "md5sum", "cut")
    r = run(layout, path=str(bin_dir))
    assert r.returncode != 0 and "jq" in r.stdout
    assert not (layout["chome"] / ".claude.json").exists()


def test_unreadable_manifest_fails(layout):
    (layout["mount"] / "manifest.json").write_text("{not json")
    r = run(layout)
    assert r.returncode != 0 and "cannot read" in r.stdout


def test_empty_bind_source_fails(layout):
    (layout["mount"] / "claude" / "credentials.json").write_text("")
    r = run(layout)
    assert r.returncode == 1
    src = layout["mount"] / "claude" / "credentials.json"
    assert r.stdout.splitlines()[-3:] == [
        f"[setup-container] ERROR: {src} is empty or missing.",
        "[setup-container] Did you forget the credential file mount for claude/credentials.json?",
        "[setup-container] Use `orv auth docker-flags` to get the full flag list.",
    ]


def test_never_writes_through_a_planted_link(layout, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("root's file")
    os.symlink(victim, layout["chome"] / ".claude.json")
    r = run(layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert victim.read_text() == "root's file"
    assert not os.path.islink(layout["chome"] / ".claude.json")


@needs("shellcheck")
def test_shellcheck_finds_nothing(layout):
    r = subprocess.run(["shellcheck", "-s", "sh", str(layout["script"])], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout


def wait_for(check, seconds=30):
    """Whether check() holds within a generous bound, polling."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


@needs("inotifywait")
def test_guard_syncs_both_ways(layout, tmp_path):
    log = open(tmp_path / "out.txt", "w")
    env = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(layout["state"])}
    proc = subprocess.Popen([SH, str(layout["script"]), str(layout["mount"]), str(layout["chome"]), "root"],
                            env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        assert proc.wait(timeout=30) == 0
        src = layout["mount"] / "claude" / "credentials.json"
        local = layout["chome"] / ".claude" / ".credentials.json"

        out = tmp_path / "out.txt"
        assert wait_for(lambda: "Watching directories" in out.read_text())
        # The guard says so before its watches are in place: a write made
        # before them goes unseen, so the host writes again until one is synced.
        def synced():
            return local.read_text() == src.read_text()

        deadline = time.time() + 60
        while time.time() < deadline:
            src.write_text(json.dumps({"claudeAiOauth": {"expiresAt": 1}}))
            if wait_for(synced, 1):
                break
        assert synced()
        local.write_text("{}")
        assert wait_for(lambda: src.read_text() == "{}")
        # The guard says what it copied once it has: its log may lag the file.
        wait_for(lambda: f"synced {local} -> {src}" in out.read_text())
        text = out.read_text()
        assert f"[credential-guard] synced {src} -> {local}" in text
        assert f"[credential-guard] synced {local} -> {src}" in text
        pid = guard_pid(layout["state"])
        assert f"[setup-container] Credential guard started (PID {pid})." in text
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        log.close()


# --- a container user who plants and swaps symbolic links ------------------------

USER, GROUP = 65534, 65534  # nobody: owns the container home, nothing else


def snapshot(path):
    """Content, mode and owner of every entry below `path` (links not followed)."""
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            body = open(p, "rb").read() if stat.S_ISREG(st.st_mode) else os.readlink(p) if os.path.islink(p) else None
            out[os.path.relpath(p, path)] = (body, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
    return out


@pytest.fixture
def user_layout(home):
    """Like `layout`, but the container home belongs to an unprivileged user, and beside it lie
    root's files that user must never get at: a world-readable file, a secret and a directory."""
    base = tempfile.mkdtemp(dir="/tmp")  # pytest's own directories are closed to other users
    os.chmod(base, 0o755)
    base = pathlib.Path(base)
    mount = collector.setup(["claude"], None, str(base / "mount"))
    chome = base / "container-home"
    chome.mkdir()
    os.chown(chome, USER, GROUP)
    roots = base / "root-owned"
    (roots / "dir").mkdir(parents=True)
    (roots / "dir" / "keep").write_text("kept")
    (roots / "victim").write_text("root's file")
    os.chmod(roots / "victim", 0o644)
    (roots / "secret").write_text("top secret")
    os.chmod(roots / "secret", 0o600)
    procs = []
    yield {"base": base, "mount": mount, "script": mount / "setup-container.sh", "chome": chome,
           "state": base / "state", "roots": roots, "procs": procs}
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
    shutil.rmtree(base)


def run_as_container(layout, *, env=None, **kwargs):
    environ = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(layout["state"])}
    environ.update(env or {})
    return subprocess.run([SH, str(layout["script"]), str(layout["mount"]), str(layout["chome"]), "nobody"],
                          env=environ, capture_output=True, text=True, timeout=30, **kwargs)


@pytest.mark.parametrize("switch", ["setpriv", "su"])
def test_files_are_installed_by_the_user(user_layout, switch):
    env = {"CLAUDE_CODE_USE_BEDROCK": "1"}
    if switch == "su":  # a container without setpriv
        bin_dir = link_tools(user_layout["base"] / "bin", "dirname", "mkdir", "rm", "cp", "chmod", "chown", "cat",
                             "md5sum", "cut", "jq", "id", "su", "mktemp", "mv", "sh", "ls")
        env["PATH"] = str(bin_dir)
    r = run_as_container(user_layout, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    chome = user_layout["chome"]
    for path in (chome / ".claude" / ".credentials.json", chome / ".claude.json", chome / ".claude"):
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid) == (USER, GROUP), path
    assert stat.S_IMODE(os.stat(chome / ".claude" / ".credentials.json").st_mode) == 0o600
    assert (chome / ".claude" / ".credentials.json").read_bytes() == \
        (user_layout["mount"] / "claude" / "credentials.json").read_bytes()
    assert sorted(os.listdir(chome / ".claude")) == [".credentials.json"]  # no temporary left


@pytest.mark.parametrize("planted, target", [
    (".claude", "dir"),
    (".claude/.credentials.json", "victim"),
    (".claude/.credentials.json", "secret"),
    (".claude.json", "victim"),
])
def test_planted_links_steer_nothing(user_layout, planted, target):
    chome, roots = user_layout["chome"], user_layout["roots"]
    link = chome / planted
    if link.parent != chome:
        link.parent.mkdir()
        os.chown(link.parent, USER, GROUP)
    os.symlink(roots / target, link)
    os.lchown(link, USER, GROUP)
    before = snapshot(roots)
    run_as_container(user_layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert snapshot(roots) == before


# The container user's side of the race: swaps the credential and config files between real
# files and links to root's files, and writes the credential file so that the guard copies it
# back to the host. (A linked credential directory is planted above: it makes every copy fail.)
SWAPPER = r"""
h="$1"; roots="$2"; rounds="$3"
i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    ln -s "$roots/victim" "$h/.claude/l" && mv -f "$h/.claude/l" "$h/.claude/.credentials.json"
    ln -s "$roots/secret" "$h/.claude/l" && mv -f "$h/.claude/l" "$h/.claude/.credentials.json"
    printf '{"round": %s}' "$i" > "$h/.claude/r" && mv -f "$h/.claude/r" "$h/.claude/.credentials.json"
    printf '{"user": %s}' "$i" > "$h/.claude/.credentials.json"
    ln -s "$roots/secret" "$h/.claude/l" && mv -f "$h/.claude/l" "$h/.claude/.credentials.json"
    ln -s "$roots/victim" "$h/c" && mv -f "$h/c" "$h/.claude.json"
done
"""


@needs("inotifywait")
def test_links_swapped_while_the_guard_runs_steer_nothing(user_layout):
    chome, roots, procs, base = user_layout["chome"], user_layout["roots"], user_layout["procs"], user_layout["base"]
    src = user_layout["mount"] / "claude" / "credentials.json"
    before = snapshot(roots)
    log_path = base / "guard.log"
    env = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(user_layout["state"])}
    with open(log_path, "w") as log:
        guard = subprocess.Popen([SH, str(user_layout["script"]), str(user_layout["mount"]), str(chome), "nobody"],
                                 env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    procs.append(guard)
    assert guard.wait(timeout=30) == 0
    assert wait_for(lambda: "Watching directories" in log_path.read_text()), log_path.read_text()
    time.sleep(0.3)
    swapper = subprocess.Popen([SH, "-c", SWAPPER, "swapper", str(chome), str(roots), "300"],
                               user=USER, group=GROUP, extra_groups=[], start_new_session=True,
                               stderr=subprocess.DEVNULL)
    procs.append(swapper)
    seen = set()
    n = 0
    while swapper.poll() is None:
        n += 1
        src.write_text(json.dumps({"host": n}))  # the guard copies this into the home
        # Installs racing the swaps too, with state of their own so the guard keeps its pairs.
        run_as_container(user_layout, env={"CLAUDE_CODE_USE_BEDROCK": "1", "ORV_AUTH_STATE_DIR": str(base / "s2")})
        seen.add(src.read_text())
    # The guard was at work all along: once it has caught up, both ways are in its log.
    wait_for(lambda: all(s in log_path.read_text() for s in (f"synced {src} -> ", f" -> {src}")))
    seen.add(src.read_text())
    text = log_path.read_text()
    assert snapshot(roots) == before
    # root's world-readable file may reach the host: the user can read it anyway; the secret never.
    assert not any("secret" in t for t in seen)
    assert f"synced {src} -> " in text and f" -> {src}" in text, text
    assert "restarting" not in text
    os.kill(guard_pid(user_layout["state"]), 0)


# --- a manifest and a state directory the container user had a hand in -------------

def add_entries(mount, *entries):
    """Appends (src, container_target, strategy) entries to the staged manifest."""
    path = mount / "manifest.json"
    data = json.loads(path.read_text())
    data["agents"]["claude"]["files"] += [
        {"src": src, "container_target": target, "strategy": strategy, "mode": "644", "type": "config",
         "host_original": target} for src, target, strategy in entries]
    path.write_text(json.dumps(data))


def user_state_dir(layout, owner, mode):
    """A state directory prepared beforehand, holding a planted `sync_copy` link to root's file."""
    state = layout["state"]
    state.mkdir()
    os.symlink(layout["roots"] / "victim", state / "sync_copy")
    os.lchown(state / "sync_copy", owner, owner)
    os.chown(state, owner, owner)
    os.chmod(state, mode)


def dotdot(layout):
    add_entries(layout["mount"], ("../root-owned/secret", ".stolen", "copy"))
    return "../root-owned/secret", "holds a '..' component"


def absolute(layout):
    src = str(layout["roots"] / "secret")
    add_entries(layout["mount"], (src, ".stolen", "copy"))
    return src, "is absolute"


def link_inside(layout):
    os.symlink("../root-owned", layout["mount"] / "linkdir")
    add_entries(layout["mount"], ("linkdir/secret", ".stolen", "copy"))
    return "linkdir/secret", "leads outside"


def bind_outside(layout):
    add_entries(layout["mount"], ("../root-owned/victim", ".victim", "bind"))
    return "../root-owned/victim", "holds a '..' component"


def bind_through_link(layout):
    os.symlink(layout["roots"], layout["mount"] / "linkdir")
    add_entries(layout["mount"], ("linkdir/victim", ".victim", "bind"))
    return "linkdir/victim", "leads outside"


def target_outside(layout):
    add_entries(layout["mount"], ("claude/claude.json", "../../root-owned/victim", "copy"))
    return "claude/claude.json", "its target holds a '..' component"


# Each case prepares the layout and gives the refused entry's src and the reason the script must print
# (or the state directory's ownership for the planted state directory cases).
@pytest.mark.parametrize("prepare", [dotdot, absolute, link_inside, bind_outside, bind_through_link,
                                     target_outside])
def test_entries_leading_outside_are_refused(user_layout, prepare):
    src, reason = prepare(user_layout)
    chome, roots = user_layout["chome"], user_layout["roots"]
    before = snapshot(roots)
    r = run_as_container(user_layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 1, r.stdout + r.stderr
    refused = [line for line in r.stdout.splitlines() if "refusing" in line]
    assert len(refused) == 1 and f"the entry {src} -> " in refused[0] and reason in refused[0], r.stdout
    assert snapshot(roots) == before
    # The rest is installed; nothing of root's reached the home, and no guard pair names root's file.
    assert (chome / ".claude" / ".credentials.json").exists() and (chome / ".claude.json").exists()
    assert not (chome / ".stolen").exists() and not (chome / ".victim").exists()
    for root, _, files in os.walk(chome):
        for name in files:
            assert "top secret" not in open(os.path.join(root, name)).read()
    assert not any(str(roots) in field for pair in read_pairs(user_layout["state"]) for field in pair)


@pytest.mark.parametrize("owner, mode", [(USER, 0o700), (0, 0o777), (0, 0o1777)])
def test_a_state_directory_others_could_write_is_refused(user_layout, owner, mode):
    user_state_dir(user_layout, owner, mode)
    before = snapshot(user_layout["roots"])
    r = run_as_container(user_layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})  # no guard, whatever happens
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == (
        f"[setup-container] ERROR: the state directory {user_layout['state']} is not root's alone.")
    assert snapshot(user_layout["roots"]) == before
    assert os.listdir(user_layout["chome"]) == []


def test_a_linked_state_directory_is_refused(user_layout):
    os.symlink(user_layout["roots"] / "dir", user_layout["state"])
    r = run_as_container(user_layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 1 and "is a symbolic link" in r.stdout
    assert os.listdir(user_layout["roots"] / "dir") == ["keep"]


def test_state_files_never_follow_a_planted_name(user_layout):
    """A root-only state directory that holds links by those names (left by an older run) is written around."""
    state = user_layout["state"]
    state.mkdir(mode=0o700)
    for name in ("sync_copy", "guard_pairs", "credential_guard.pid"):
        os.symlink(user_layout["roots"] / "victim", state / name)
    before = snapshot(user_layout["roots"])
    r = run_as_container(user_layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert snapshot(user_layout["roots"]) == before
    assert not os.path.islink(state / "guard_pairs")
    assert [pair[0] for pair in read_pairs(state)] == [f"{user_layout['mount']}/claude/credentials.json"]


@pytest.mark.parametrize("home_owner", [USER, 0])
def test_unknown_user_installs_as_the_owner_of_the_home(user_layout, home_owner):
    chome = user_layout["chome"]
    os.chown(chome, home_owner, home_owner)
    environ = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(user_layout["state"]),
               "CLAUDE_CODE_USE_BEDROCK": "1"}
    r = subprocess.run([SH, str(user_layout["script"]), str(user_layout["mount"]), str(chome), "no_such_user_x9"],
                       env=environ, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == (
        f"[setup-container] WARNING: there is no user no_such_user_x9 in this container; "
        f"installing as the owner of {chome} (uid {home_owner}).")
    cred = chome / ".claude" / ".credentials.json"
    assert cred.read_bytes() == (user_layout["mount"] / "claude" / "credentials.json").read_bytes()
    for path in (cred, chome / ".claude.json", chome / ".claude"):
        assert os.lstat(path).st_uid == home_owner, path
    assert stat.S_IMODE(os.stat(cred).st_mode) == 0o600


def test_root_installs_only_where_no_one_else_can_write(user_layout):
    """With no such user and a home of root's, a directory inside that another user may write is not
    written by root: the user could swap a link into it between root's check and root's write."""
    chome = user_layout["chome"]
    os.chown(chome, 0, 0)
    (chome / ".claude").mkdir()
    os.chown(chome / ".claude", USER, GROUP)
    os.symlink(user_layout["roots"] / "victim", chome / ".claude" / ".credentials.json")
    before = snapshot(user_layout["roots"])
    environ = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(user_layout["state"]),
               "CLAUDE_CODE_USE_BEDROCK": "1"}
    r = subprocess.run([SH, str(user_layout["script"]), str(user_layout["mount"]), str(chome), "no_such_user_x9"],
                       env=environ, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "refusing the entry claude/credentials.json -> .claude/.credentials.json" in r.stdout
    assert snapshot(user_layout["roots"]) == before
    assert (chome / ".claude.json").exists()  # the home itself is root's alone


@needs("inotifywait")
def test_guard_writes_back_only_to_the_checked_file(user_layout):
    """The mount point is writable from the container: once the guard runs, the user swaps the staged
    directory for a link to root's files, then writes its copy; the guard must not follow the link."""
    mount, chome, roots, base = user_layout["mount"], user_layout["chome"], user_layout["roots"], user_layout["base"]
    (roots / "credentials.json").write_text("root's credentials")
    os.chmod(roots / "credentials.json", 0o600)
    os.chown(mount, USER, GROUP)
    before = snapshot(roots)
    log_path = base / "guard.log"
    env = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(user_layout["state"])}
    with open(log_path, "w") as log:
        guard = subprocess.Popen([SH, str(user_layout["script"]), str(mount), str(chome), "nobody"],
                                 env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    user_layout["procs"].append(guard)
    assert guard.wait(timeout=30) == 0, log_path.read_text()
    assert wait_for(lambda: "Watching directories" in log_path.read_text()), log_path.read_text()
    swap = (f"mv {mount}/claude {mount}/staged && ln -s {roots} {mount}/claude && "
            f"printf 'user:x:0:0::/root:/bin/sh' > {chome}/.claude/.credentials.json")
    subprocess.run([SH, "-c", swap], user=USER, group=GROUP, extra_groups=[], check=True, timeout=30)
    assert wait_for(lambda: "not synced" in log_path.read_text()), log_path.read_text()
    text = log_path.read_text()
    assert f"[credential-guard] ERROR: {mount}/claude/credentials.json is no longer the file that was checked; " \
        "not synced." in text, text
    assert f"-> {mount}/claude/credentials.json" not in text
    assert snapshot(roots) == before


# --- restarts, odd names, manifests without a bind entry ----------------------------

@pytest.fixture
def sessions():
    """Runs of the script in sessions of their own; every process left in them is killed at the end."""
    started = []

    def start(layout, log_path, env=None):
        environ = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(layout["state"])}
        environ.update(env or {})
        with open(log_path, "w") as log:
            proc = subprocess.Popen([SH, str(layout["script"]), str(layout["mount"]), str(layout["chome"]), "root"],
                                    env=environ, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        started.append(proc)
        assert proc.wait(timeout=30) == 0, log_path.read_text()
        return log_path.read_text()

    yield start
    for proc in started:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def proc_stat(pid):
    """(state, parent id, start time) of a process, or None once it is gone."""
    try:
        line = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = line[line.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[19])


def alive(pid):
    st = proc_stat(pid)
    return st is not None and st[0] != "Z"


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st and st[1] == pid:
                out.append(int(entry))
    return out


def boot_id():
    return pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip()


# What a PID file left by an earlier start may say about a process that is not its guard.
# Each row: the file's text for the live process `pid` started at `start`, and whether the script must say
# that it left the process alone (a dead or unreadable id is dropped without a word).
@pytest.mark.parametrize("pid_file, said", [
    ("{pid}\n", True),                                      # only an id: nothing proves it
    ("{pid}\n{start_other} {boot}\n", True),                # the id was given to a later process
    ("{pid}\n{start} another-boot\n", True),                # recorded in an earlier boot
    ("{dead}\n{start} {boot}\n", False),                    # no such process any more
    ("not a pid\n", False),
])
@needs("inotifywait")
def test_a_pid_file_signals_only_its_own_guard(layout, sessions, tmp_path, pid_file, said):
    bystander = subprocess.Popen(["sleep", "300"], start_new_session=True)
    dead = subprocess.Popen(["true"])
    dead.wait()
    try:
        start = proc_stat(bystander.pid)[2]
        layout["state"].mkdir(mode=0o700)
        (layout["state"] / "credential_guard.pid").write_text(pid_file.format(
            pid=bystander.pid, start=start, start_other=start + 1, boot=boot_id(), dead=dead.pid))
        out = sessions(layout, tmp_path / "run.log")
        assert "Stopped previous credential guard" not in out
        left_alone = f"[setup-container] PID {bystander.pid} is no longer the previous credential guard; left alone."
        assert (left_alone in out.splitlines()) == said, out
        if not said:
            assert "PID" not in out.replace("Credential guard started (PID", "")
        assert bystander.poll() is None and alive(bystander.pid)
        assert guard_pid(layout["state"]) != bystander.pid
    finally:
        bystander.kill()
        bystander.wait()


@needs("inotifywait")
def test_a_restart_replaces_the_previous_guard(layout, sessions, tmp_path):
    sessions(layout, tmp_path / "first.log")
    first = guard_pid(layout["state"])
    assert wait_for(lambda: "Watching directories" in (tmp_path / "first.log").read_text())
    # The guard's watcher and its syncing loop run as its children.
    assert wait_for(lambda: len(children(first)) >= 2)
    helpers = children(first)
    out = sessions(layout, tmp_path / "second.log")
    assert f"[setup-container] Stopped previous credential guard (PID {first})." in out.splitlines()
    second = guard_pid(layout["state"])
    assert second != first and alive(second)
    # Nothing of the first guard stays behind to sync beside the second.
    assert wait_for(lambda: not any(alive(p) for p in [first] + helpers)), [proc_stat(p) for p in helpers]


def test_no_bind_entry_leaves_no_pairs_file(layout):
    path = layout["mount"] / "manifest.json"
    data = json.loads(path.read_text())
    for entry in data["agents"]["claude"]["files"]:
        entry["strategy"] = "copy"
    path.write_text(json.dumps(data))
    (layout["state"]).mkdir(mode=0o700)
    (layout["state"] / "guard_pairs").write_text("left by an earlier start\n")
    r = run(layout)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "[setup-container] Auth setup complete."
    assert "guard" not in r.stdout
    assert os.listdir(layout["state"]) == []
    assert (layout["chome"] / ".claude" / ".credentials.json").exists()


# Names a manifest may hold that a shell script easily gets wrong. Each is put into a "bind" entry's src and
# into its target's directory and file name.
ODD = [" ", "  two", "\t", "\\", "\\n", "|", "'", '"', "*", "$(touch pwned)", "`touch pwned`", "-", "\r", "é"]


def add_bind(layout, src, target, content):
    staged = layout["mount"] / src
    staged.parent.mkdir(parents=True, exist_ok=True)
    staged.write_text(content)
    add_entries(layout["mount"], (src, target, "bind"))
    return staged


@pytest.mark.parametrize("odd", ODD)
def test_odd_names_are_installed(layout, tmp_path, odd):
    src, target = f"claude/c{odd}d.json", f".cl{odd}aude/cred{odd}.json"
    staged = add_bind(layout, src, target, '{"odd": 1}')
    r = run(layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    installed = layout["chome"] / target
    assert installed.read_text() == '{"odd": 1}'
    assert f"[setup-container]   copy (credential): {target} (mode 644)" in r.stdout.split("\n")
    assert (f"{staged}", f"{installed}", "644") in read_pairs(layout["state"])
    assert not (tmp_path / "pwned").exists() and not (layout["state"] / "pwned").exists()


@pytest.mark.parametrize("src, target", [
    ("claude/a\nb.json", ".claude/x.json"),
    ("claude/x.json", ".claude/a\nb.json"),
    ("claude/x.json", ".cla\nude/x.json"),
])
def test_names_with_a_line_break_are_refused_by_name(layout, src, target):
    add_bind(layout, src, target, "{}")
    if "\n" not in src:
        (layout["mount"] / "claude" / "x.json").write_text("{}")
    r = run(layout, env={"CLAUDE_CODE_USE_BEDROCK": "1"})
    assert r.returncode == 1
    assert (f"[setup-container] ERROR: refusing the entry {json.dumps(src)} -> {json.dumps(target)}: "
            "its src or target holds a line break, or one of its values a NUL character; not installed.") in r.stdout.splitlines()
    assert "empty or missing" not in r.stdout
    assert (layout["chome"] / ".claude" / ".credentials.json").exists()
    assert [p[0] for p in read_pairs(layout["state"])] == [f"{layout['mount']}/claude/credentials.json"]


@needs("inotifywait")
def test_guard_syncs_odd_names(layout, sessions, tmp_path):
    """A mount point, a home and target directories holding spaces, targets holding "|", tabs and
    backslashes: every pair is synced both ways."""
    chome = tmp_path / "container home"
    chome.mkdir()
    layout["chome"] = chome
    layout["mount"] = layout["mount"].rename(tmp_path / "mount point")
    layout["script"] = layout["mount"] / "setup-container.sh"
    pairs = [add_bind(layout, f"claude/c{odd}d.json", f".cl{odd}aude/cr|ed{odd}.json", "{}")
             for odd in (" ", "\t", "\\", "|")]
    pairs = [(staged, chome / entry["container_target"]) for staged, entry in
             zip(pairs, json.loads((layout["mount"] / "manifest.json").read_text())["agents"]["claude"]["files"][2:])]
    log = tmp_path / "guard.log"
    sessions(layout, log)
    assert wait_for(lambda: "Watching directories" in log.read_text())
    for n, (staged, local) in enumerate(pairs):
        # The watches may not be in place yet: the host writes again until the copy arrives.
        deadline = time.time() + 60
        while time.time() < deadline:
            staged.write_text(json.dumps({"host": n}))
            if wait_for(lambda: local.read_text() == staged.read_text(), 1):
                break
        assert local.read_text() == json.dumps({"host": n}), log.read_text()
        local.write_text(json.dumps({"container": n}))
        assert wait_for(lambda: staged.read_text() == json.dumps({"container": n})), log.read_text()
    assert wait_for(lambda: all(f"synced {local} -> {staged}" in log.read_text() for staged, local in pairs))
    assert "restarting" not in log.read_text()
