"""Runs the generated setup-container.sh under a POSIX shell in a temporary layout."""
import json
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

import orv.auth.collector as collector

SH = shutil.which("dash") or "/bin/sh"
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the script runs as root in the container")


@pytest.fixture
def layout(home, tmp_path):
    """The staged auth directory (as the container sees it), an empty container home and a state directory."""
    mount = collector.setup(["claude"], None, str(tmp_path / "mount"))
    script = mount / "setup-container.sh"
    container_home = tmp_path / "container-home"
    container_home.mkdir()
    return {"mount": mount, "script": script, "chome": container_home, "state": tmp_path / "state"}


def run(layout, *, env=None, path=None):
    environ = {"PATH": path or os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(layout["state"])}
    environ.update(env or {})
    return subprocess.run([SH, str(layout["script"]), str(layout["mount"]), str(layout["chome"]), "root"],
                          env=environ, capture_output=True, text=True, timeout=30)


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
    pairs = (layout["state"] / "guard_pairs").read_text()
    assert pairs == f"{layout['mount']}/claude/credentials.json|{cred}|600\n"
    assert stat.S_IMODE(layout["state"].stat().st_mode) == 0o700


def test_missing_manifest_fails(layout):
    os.remove(layout["mount"] / "manifest.json")
    r = run(layout)
    assert r.returncode == 1
    assert r.stdout == f"[setup-container] ERROR: manifest.json not found at {layout['mount']}/manifest.json\n"


def test_missing_jq_fails_instead_of_reporting_success(layout, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "mkdir", "rm", "cp", "chmod", "chown", "cat", "md5sum", "cut"):
        os.symlink(shutil.which(tool), bin_dir / tool)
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


@pytest.mark.skipif(not shutil.which("shellcheck"), reason="shellcheck is not installed")
def test_shellcheck_finds_nothing(layout):
    r = subprocess.run(["shellcheck", "-s", "sh", str(layout["script"])], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout


@pytest.mark.skipif(not shutil.which("inotifywait"), reason="inotify-tools is not installed")
def test_guard_syncs_both_ways(layout, tmp_path):
    log = open(tmp_path / "out.txt", "w")
    env = {"PATH": os.environ["PATH"], "ORV_AUTH_STATE_DIR": str(layout["state"])}
    proc = subprocess.Popen([SH, str(layout["script"]), str(layout["mount"]), str(layout["chome"]), "root"],
                            env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        assert proc.wait(timeout=30) == 0
        src = layout["mount"] / "claude" / "credentials.json"
        local = layout["chome"] / ".claude" / ".credentials.json"

        def wait_for(check):
            deadline = time.time() + 10
            while time.time() < deadline:
                if check():
                    return True
                time.sleep(0.05)
            return False

        out = tmp_path / "out.txt"
        assert wait_for(lambda: "Watching directories" in out.read_text())
        time.sleep(0.3)
        src.write_text(json.dumps({"claudeAiOauth": {"expiresAt": 1}}))
        assert wait_for(lambda: local.read_text() == src.read_text())
        local.write_text("{}")
        assert wait_for(lambda: src.read_text() == "{}")
        text = out.read_text()
        assert f"[credential-guard] synced {src} -> {local}" in text
        assert f"[credential-guard] synced {local} -> {src}" in text
        pid = int((layout["state"] / "credential_guard.pid").read_text())
        assert f"[setup-container] Credential guard started (PID {pid})." in text
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        log.close()
