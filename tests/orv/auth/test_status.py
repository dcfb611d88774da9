import datetime
import json
import os
import shlex
import shutil
import subprocess
import time

import pytest

import orv.auth.collector as collector
import orv.auth.status as status
from orv.auth.manifest import AgentManifest, Manifest, ManifestFile


@pytest.mark.parametrize("seconds, text", [
    (0, "0s"), (59.9, "59s"), (60, "1m"), (3599, "59m"), (3600, "1h 0m"), (3660, "1h 1m"),
    (86399, "23h 59m"), (86400, "1d 0h"), (90000, "1d 1h"), (400 * 86400, "400d 0h"),
    (-30, "-30s"), (-0.5, "0s"),
])
def test_format_delta(seconds, text):
    assert status._format_delta(datetime.timedelta(seconds=seconds)) == text


def write_credentials(path, expires_at):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"claudeAiOauth": {"expiresAt": expires_at}}))
    return path


@pytest.mark.parametrize("offset_s, text", [
    (90 * 60 + 30, "valid (1h 30m remaining)"),
    (-(2 * 86400 + 3 * 3600 + 5), "EXPIRED (2d 3h ago)"),
    (-0.005, "EXPIRED (0s ago)"),
])
def test_token_expiry(tmp_path, offset_s, text):
    path = write_credentials(tmp_path / "c.json", int((time.time() + offset_s) * 1000))
    assert status._check_token_expiry(path, "claude") == text


@pytest.mark.parametrize("content", [
    json.dumps({"claudeAiOauth": {"expiresAt": 0}}), json.dumps({}), json.dumps({"claudeAiOauth": None}),
    "not json", json.dumps({"claudeAiOauth": {"expiresAt": "soon"}}), json.dumps([1]),
    json.dumps({"claudeAiOauth": {"expiresAt": 10 ** 30}}),
])
def test_token_expiry_unreadable_gives_none(tmp_path, content):
    path = tmp_path / "c.json"
    path.write_text(content)
    assert status._check_token_expiry(path, "claude") is None


def test_token_expiry_only_for_claude(tmp_path):
    path = write_credentials(tmp_path / "c.json", int(time.time() * 1000) + 10 ** 7)
    assert status._check_token_expiry(path, "codex") is None
    assert status._check_token_expiry(tmp_path / "missing", "claude") is None
    with pytest.raises(TypeError, match="agent_name"):
        status._check_token_expiry(path, None)


def test_format_mtime(tmp_path):
    assert status._format_mtime(tmp_path / "missing") == "unknown"
    f = tmp_path / "f"
    f.write_text("x")
    future = time.time() + 30
    os.utime(f, (future, future))
    assert status._format_mtime(f) in ("-29s ago", "-30s ago")


def make_auth(tmp_path, agents, mount_point="/tmp/orv_auth", host_home=None, auth_name="auth"):
    """An auth directory whose manifest lists `agents`: name -> [(src, strategy, type, host_original)].

    The host home (tmp_path/home) exists; `host_home` puts another text into the manifest."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    auth = tmp_path / auth_name
    auth.mkdir(parents=True)
    manifest = Manifest(host_home=str(home) if host_home is None else host_home, mount_point=mount_point)
    for name, files in agents.items():
        manifest.agents[name] = AgentManifest(files=[
            ManifestFile(src=src, container_target=orig, strategy=strategy, mode="600", type=kind,
                         host_original=orig)
            for src, strategy, kind, orig in files])
    manifest.save(auth / "manifest.json")
    return home, auth


def test_get_status_reads_backing_files(tmp_path):
    home, auth = make_auth(tmp_path, {
        "claude": [("claude/settings.json", "copy", "config", ".claude/settings.json"),
                   ("claude/credentials.json", "bind", "credential", ".claude/.credentials.json"),
                   ("claude/second.json", "bind", "credential", ".claude/second.json")],
        "codex": [("codex/auth.json", "copy", "credential", ".codex/auth.json")],
        "empty": [],
    })
    write_credentials(home / ".claude" / ".credentials.json", int((time.time() + 100) * 1000))
    # The staged snapshot of a bind entry is never what counts.
    (auth / "claude").mkdir()
    (auth / "claude" / "settings.json").write_text("{}")
    (auth / "claude" / "second.json").write_text("{}")
    rows = status.get_status(auth_dir=str(auth))
    assert [(r.agent, r.file, r.exists, r.token_expiry) for r in rows] == [
        ("claude", ".claude/settings.json", True, None),
        ("claude", ".claude/.credentials.json", True, "valid (1m remaining)"),
        ("claude", ".claude/second.json", False, "valid (1m remaining)"),
        ("codex", ".codex/auth.json", False, None),
    ]
    assert status.get_status(["codex"], auth) == rows[3:]
    assert status.get_status(["nobody"], auth) == []
    assert status.get_status(["nobody", "all"], auth) == rows
    with pytest.raises(TypeError, match="agents"):
        status.get_status(("codex",), auth)


def test_missing_manifest(tmp_path, monkeypatch, printed):
    monkeypatch.setenv("ORV_AUTH_DIR", str(tmp_path / "nothing"))
    with pytest.raises(FileNotFoundError) as err:
        status.get_status(auth_dir="")
    assert str(err.value) == f"No manifest.json found at {tmp_path}/nothing/manifest.json"
    with pytest.raises(FileNotFoundError):
        status.get_docker_flags()
    status.status()
    assert printed == ["[yellow]No auth directory found.[/yellow] Run `orv auth setup` first."]


def test_docker_flags_mount_the_directory_read_only(tmp_path):
    home, auth = make_auth(tmp_path, {
        "claude": [("claude/credentials.json", "bind", "credential", ".claude/.credentials.json"),
                   ("claude/claude.json", "copy", "config", ".claude.json")],
        "codex": [("codex/auth.json", "bind", "credential", ".codex/auth.json")],
    })
    assert status.get_docker_flags(auth) == (
        f"-v {auth}:/tmp/orv_auth:ro "
        f"-v {home}/.claude/.credentials.json:/tmp/orv_auth/claude/credentials.json:rw "
        f"-v {home}/.codex/auth.json:/tmp/orv_auth/codex/auth.json:rw")


@pytest.mark.parametrize("entry, in_flags, in_status", [
    (("claude/c.json", "bind", "credential", "../../etc/shadow"), True, True),
    (("claude/c.json", "bind", "credential", "/etc/shadow"), True, True),
    (("../outside", "copy", "credential", ".claude/c.json"), False, True),
    (("../outside", "bind", "credential", ".claude/c.json"), True, False),
    (("claude/c.json", "bind", "credential", ".ssh/x:/root/.ssh"), True, False),
])
def test_unsafe_manifest_paths_are_refused(tmp_path, entry, in_flags, in_status):
    home, auth = make_auth(tmp_path, {"claude": [entry]})
    for refused, call in [(in_flags, lambda: status.get_docker_flags(auth)),
                          (in_status, lambda: status.get_status(auth_dir=auth))]:
        if refused:
            with pytest.raises(ValueError):
                call()
        else:
            call()


def test_symlink_escaping_home_is_refused(tmp_path):
    home, auth = make_auth(tmp_path, {"claude": [("claude/c.json", "bind", "credential", "link/shadow")]})
    os.symlink("/etc", home / "link")
    with pytest.raises(ValueError, match="outside"):
        status.get_docker_flags(auth)


CRED = ".claude/.credentials.json"


def foreign_dir(tmp_path):
    """A directory owned by someone other than the caller."""
    if os.geteuid() != 0:
        return "/usr"
    d = tmp_path / "foreign"
    d.mkdir()
    os.chown(d, 65534, 65534)
    return str(d)


def plant(home, tmp_path):
    """Files and links an attacker could leave in the host home."""
    (home / ".claude").mkdir()
    (home / ".claude" / ".credentials.json").write_text("{}")
    os.symlink(".", home / "self")
    os.symlink("/etc/passwd", home / "passwd")
    os.symlink("/etc/no-such-file", home / "dangling")
    os.symlink("loop-b", home / "loop-a")
    os.symlink("loop-a", home / "loop-b")
    os.symlink("/", tmp_path / "root-link")
    (tmp_path / "plain-file").write_text("")


# Each row: manifest fields (a "{tmp}" in host_home stands for tmp_path), the field the error must name and
# the reason it must give.
@pytest.mark.parametrize("fields, entry, reason", [
    ({"host_original": "."}, "host_original of agent 'claude'", "itself"),
    ({"host_original": "./"}, "host_original of agent 'claude'", "itself"),
    ({"host_original": ".claude/."}, "host_original of agent 'claude'", "not a regular file"),
    ({"host_original": ".claude"}, "host_original of agent 'claude'", "not a regular file"),
    ({"host_original": "self"}, "host_original of agent 'claude'", "itself"),
    ({"host_original": "self/.claude/"}, "host_original of agent 'claude'", "not a regular file"),
    ({"host_original": "passwd"}, "host_original of agent 'claude'", "outside"),
    ({"host_original": "dangling"}, "host_original of agent 'claude'", "outside"),
    ({"host_original": "loop-a"}, "host_original of agent 'claude'", "loop"),
    ({"host_original": "../home/" + CRED}, "host_original of agent 'claude'", "'..'"),
    ({"host_original": ".claude/x\t-v/etc"}, "host_original of agent 'claude'", "whitespace"),
    ({"host_original": ".claude/x\n--privileged"}, "host_original of agent 'claude'", "whitespace"),
    ({"host_original": ".claude/x\u00a0y"}, "host_original of agent 'claude'", "whitespace"),
    ({"host_original": ".claude/x\u2028y"}, "host_original of agent 'claude'", "whitespace"),
    ({"host_original": ".claude/\x1b]0;x\x07"}, "host_original of agent 'claude'", "control character"),
    ({"src": "claude/c\u2003json"}, "src of agent 'claude'", "whitespace other than a plain space"),
    ({"src": "."}, "src of agent 'claude'", "itself"),
    ({"host_home": "/", "host_original": "etc/shadow"}, "host_home", "root directory"),
    ({"host_home": "{tmp}/root-link", "host_original": "etc/shadow"}, "host_home", "root directory"),
    ({"host_home": "home"}, "host_home", "not an absolute path"),
    ({"host_home": ""}, "host_home", "not an absolute path"),
    ({"host_home": "{tmp}/nowhere"}, "host_home", "does not exist"),
    ({"host_home": "{tmp}/plain-file"}, "host_home", "not a directory"),
    ({"host_home": "foreign"}, "host_home", "not owned"),
    ({"host_home": "{tmp}/ho\tme"}, "host_home", "whitespace other than a plain space"),
    ({"mount_point": "/tmp/orv\nauth"}, "mount_point", "whitespace other than a plain space"),
])
def test_hostile_manifests_mount_nothing(tmp_path, printed, fields, entry, reason):
    home = tmp_path / "home"
    home.mkdir()
    plant(home, tmp_path)
    fields = dict(fields)
    if fields.get("host_home") == "foreign":
        fields["host_home"] = foreign_dir(tmp_path)
    elif "host_home" in fields:
        fields["host_home"] = fields["host_home"].replace("{tmp}", str(tmp_path))
    entry_fields = {"src": "claude/credentials.json", "host_original": CRED}
    entry_fields.update({k: v for k, v in fields.items() if k in entry_fields})
    _, auth = make_auth(tmp_path, {"claude": [(entry_fields["src"], "bind", "credential",
                                               entry_fields["host_original"])]},
                        mount_point=fields.get("mount_point", "/tmp/orv_auth"), host_home=fields.get("host_home"))
    with pytest.raises(ValueError, match=f"Unsafe {entry} in manifest.json") as err:
        status.get_docker_flags(auth)
    assert reason in str(err.value)
    del printed[:]
    with pytest.raises(ValueError, match="Unsafe "):
        status.status(auth_dir=auth)
    assert not any("-v " in str(line) for line in printed)


# Binds that would let a container rewrite what decides its own next start, or hide one mount under
# another. Each row: the bind entries (src, host_original) or a mount point, the entry the error must name
# and its reason. The auth directory lies inside the host home, as it does by default.
@pytest.mark.parametrize("binds, mount_point, entry, reason", [
    ([("manifest.json", CRED)], "/tmp/orv_auth", "src of agent 'claude'", "mount over the manifest.json"),
    ([("./setup-container.sh", CRED)], "/tmp/orv_auth", "src of agent 'claude'", "setup-container.sh"),
    ([("staged/manifest.json", CRED)], "/tmp/orv_auth", "src of agent 'claude'", "manifest.json"),
    ([("claude/c.json", ".orv/auth/manifest.json")], "/tmp/orv_auth", "host_original of agent 'claude'",
     "auth directory"),
    ([("claude/c.json", ".orv/auth/claude/c.json")], "/tmp/orv_auth", "host_original of agent 'claude'",
     "auth directory"),
    ([("claude/c.json", "auth-link/setup-container.sh")], "/tmp/orv_auth", "host_original of agent 'claude'",
     "auth directory"),
    ([("claude/c.json", CRED), ("claude//./c.json", ".claude/other.json")], "/tmp/orv_auth",
     "src of agent 'claude'", "/tmp/orv_auth/claude/c.json is mounted already"),
    ([("claude/c.json", CRED), ("alias/c.json", ".claude/other.json")], "/tmp/orv_auth",
     "src of agent 'claude'", "/tmp/orv_auth/claude/c.json is mounted already"),
    ([("claude/c.json", CRED)], "/", "mount_point", "root directory"),
    ([("claude/c.json", CRED)], "/./", "mount_point", "root directory"),
    ([("claude/c.json", CRED)], "/etc", "mount_point", "system directory /etc"),
    ([("claude/c.json", CRED)], "/usr/local/orv", "mount_point", "system directory /usr"),
    ([("claude/c.json", CRED)], "/etc/", "mount_point", "system directory /etc"),
    ([("claude/c.json", CRED)], "/root/.orv", "mount_point", "system directory /root, in or below which nothing"),
    ([("claude/c.json", CRED)], "/tmp/../etc", "mount_point", "'..'"),
    ([("claude/c.json", CRED)], "tmp/orv_auth", "mount_point", "not an absolute path"),
])
def test_flags_that_would_rewrite_the_next_start_are_refused(tmp_path, printed, binds, mount_point, entry,
                                                             reason):
    home = tmp_path / "home"
    (home / ".orv").mkdir(parents=True)
    os.symlink("auth", home / ".orv" / "auth-link")
    os.symlink(".orv/auth", home / "auth-link")
    manifest = Manifest(host_home=str(home), mount_point=mount_point)
    manifest.agents["claude"] = AgentManifest(files=[
        ManifestFile(src=src, container_target=orig, strategy="bind", mode="600", type="credential",
                     host_original=orig) for src, orig in binds])
    auth = home / ".orv" / "auth"
    (auth / "claude").mkdir(parents=True)
    os.symlink("claude", auth / "alias")
    os.symlink(".", auth / "staged")
    manifest.save(auth / "manifest.json")
    with pytest.raises(ValueError, match=f"Unsafe {entry} in manifest.json") as err:
        status.get_docker_flags(auth)
    assert reason in str(err.value)
    with pytest.raises(ValueError, match="Unsafe "):
        status.status(auth_dir=auth)
    assert not any("-v " in str(line) for line in printed)


# Mount points: below /tmp, /home, /opt, /run and /var they are fine (/run/secrets is where containers keep
# secrets); a system directory itself never is, as the mount would hide all the container keeps there.
@pytest.mark.parametrize("mount_point, reason", [
    ("/tmp/orv_auth", None),
    ("/run/secrets/orv", None),
    ("/run/secrets", None),
    ("/var/tmp/orv_auth", None),
    ("/var/lib/orv/auth", None),
    ("/home/bramlet/.orv-auth", None),
    ("/opt/orv/auth", None),
    ("/orv_auth", None),
    ("/tmp", "system directory /tmp; a mount point may lie below a system directory"),
    ("/tmp/", "system directory /tmp;"),
    ("/home", "system directory /home;"),
    ("/opt", "system directory /opt;"),
    ("/run", "system directory /run;"),
    ("/var", "system directory /var;"),
    ("/var/lib", "system directory /var/lib;"),
    ("/var/tmp", "system directory /var/tmp;"),
    ("/mnt", "system directory /mnt;"),
    ("/var/lib/orv-auth", "where the container's setup script keeps its state"),
    ("/var/lib/orv-auth/x", "where the container's setup script keeps its state"),
])
def test_mount_points(tmp_path, mount_point, reason):
    home, auth = make_auth(tmp_path, {"claude": [("claude/c.json", "bind", "credential", CRED)]},
                           mount_point=mount_point)
    if reason is None:
        mount = mount_point.rstrip("/")
        assert status.get_docker_flags(auth).split(" ") == [
            "-v", f"{auth}:{mount}:ro", "-v", f"{home}/{CRED}:{mount}/claude/c.json:rw"]
        return
    with pytest.raises(ValueError, match="Unsafe mount_point in manifest.json") as err:
        status.get_docker_flags(auth)
    assert reason in str(err.value)


# Spaces are plain names: the flags quote them. Each row names where the space goes.
@pytest.mark.parametrize("where", ["host_home", "host_original", "src", "mount_point", "auth_dir"])
def test_names_with_spaces_are_mounted(tmp_path, printed, where):
    home_name = "my home" if where == "host_home" else "home"
    # Words that look like more flags stay inside the one quoted word.
    original = ".claude/x --privileged -v /etc" if where == "host_original" else CRED
    src = "claude/my c.json" if where == "src" else "claude/c.json"
    mount = "/tmp/orv auth" if where == "mount_point" else "/tmp/orv_auth"
    auth = tmp_path / ("my auth" if where == "auth_dir" else "auth")
    home = tmp_path / home_name
    home.mkdir()
    auth.mkdir()
    manifest = Manifest(host_home=str(home), mount_point=mount)
    manifest.agents["claude"] = AgentManifest(files=[
        ManifestFile(src=src, container_target=CRED, strategy="bind", mode="600", type="credential",
                     host_original=original)])
    manifest.save(auth / "manifest.json")
    expected = ["-v", f"{auth}:{mount}:ro", "-v", f"{home}/{original}:{mount}/{src}:rw"]
    flags = status.get_docker_flags(auth)
    assert flags == " ".join(shlex.quote(word) for word in expected)
    shell = shutil.which("dash") or "/bin/sh"
    out = subprocess.run([shell, "-c", "printf '%s\\n' " + flags], capture_output=True, text=True,
                         check=True).stdout
    assert out.splitlines() == expected
    status.status(auth_dir=auth)
    from rich.markup import escape
    assert printed[-2:] == [f"[dim]  {escape(expected[0] + ' ' + shlex.quote(expected[1]))}[/dim]",
                            f"[dim]  {escape(expected[2] + ' ' + shlex.quote(expected[3]))}[/dim]"]


def test_links_that_stay_inside_the_home_are_mounted(tmp_path):
    home, auth = make_auth(tmp_path, {"claude": [
        ("claude/credentials.json", "bind", "credential", ".claude/.credentials.json"),
        ("claude/missing.json", "bind", "credential", ".claude/not-yet-there.json"),
    ]})
    (home / "real").mkdir()
    (home / "real" / "cred.json").write_text("{}")
    (home / ".claude").mkdir()
    os.symlink("../real/cred.json", home / ".claude" / ".credentials.json")
    linked_home = tmp_path / "home-link"
    os.symlink(home, linked_home)
    assert status.get_docker_flags(auth).split(" ")[2:] == [
        "-v", f"{home}/.claude/.credentials.json:/tmp/orv_auth/claude/credentials.json:rw",
        "-v", f"{home}/.claude/not-yet-there.json:/tmp/orv_auth/claude/missing.json:rw"]


@pytest.mark.parametrize("name", ["my auth", "it's", "$(touch pwned)", "`touch pwned`", "a;touch pwned",
                                  "*", "x&&touch pwned", "back\\slash", "~", "semi'\"quote"])
def test_flags_paste_safely_into_a_shell(tmp_path, printed, name):
    home, auth = make_auth(tmp_path, {"claude": [("claude/c.json", "bind", "credential", CRED)]},
                           auth_name=name)
    expected = ["-v", f"{auth}:/tmp/orv_auth:ro", "-v", f"{home}/{CRED}:/tmp/orv_auth/claude/c.json:rw"]
    flags = status.get_docker_flags(auth)
    assert flags == " ".join(shlex.quote(word) for word in expected)
    shell = shutil.which("dash") or "/bin/sh"
    out = subprocess.run([shell, "-c", "printf '%s\\n' " + flags], cwd=tmp_path, capture_output=True,
                         text=True, check=True).stdout
    assert out.splitlines() == expected
    assert not (tmp_path / "pwned").exists()
    status.status(auth_dir=auth)
    from rich.markup import escape
    assert printed[-2:] == [f"[dim]  {escape(expected[0] + ' ' + shlex.quote(expected[1]))}[/dim]",
                            f"[dim]  {escape(expected[2] + ' ' + shlex.quote(expected[3]))}[/dim]"]


def test_status_table(tmp_path, printed):
    home, auth = make_auth(tmp_path, {
        "claude": [("claude/claude.json", "copy", "config", ".claude.json"),
                   ("claude/credentials.json", "bind", "credential", ".claude/.credentials.json")],
        "od[d]": [("odd/x", "copy", "config", "x[/red]")],
    })
    write_credentials(home / ".claude" / ".credentials.json", int((time.time() - 3 * 86400) * 1000))
    status.status(auth_dir=auth)
    table = printed[0]
    assert table.title == "orv auth status" and table.show_lines
    assert [c.header for c in table.columns] == ["Agent", "File", "Type", "Strategy", "Source", "Last Modified",
                                                 "Token"]
    cells = [list(c._cells) for c in table.columns]
    rows = list(zip(*cells))
    assert rows[0][0] == "claude" and rows[1][0] == ""
    assert rows[0][4] == f"[red]missing[/red] {auth}/claude/claude.json" and rows[0][5] == "[red]missing[/red]"
    assert rows[1][4] == f"[dim]host[/dim] {home}/.claude/.credentials.json" and rows[1][5].endswith(" ago")
    assert rows[0][6].startswith("EXPIRED (3d 0h ago") and rows[1][6] == ""
    assert rows[2][0] == "od\\[d]" and rows[2][1] == "x\\[/red]"
    assert printed[1] == "\n[dim]Docker mount flags:[/dim]"
    assert printed[2:] == [f"[dim]  -v {auth}:/tmp/orv_auth:ro[/dim]",
                           f"[dim]  -v {home}/.claude/.credentials.json:/tmp/orv_auth/claude/credentials.json:rw[/dim]"]


def test_status_renders_with_rich(home, capsys):
    auth = collector.setup(["claude"])
    status.status()  # the real console: markup and escapes must parse
    out = capsys.readouterr().out
    assert "orv auth status" in out and "Docker mount flags" in out and str(auth) in out.replace("\n", "")
