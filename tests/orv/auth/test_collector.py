import json
import os
import stat

import pytest

import orv.auth.collector as collector
import orv.auth.providers as providers
from orv.auth.manifest import ManifestFile
from orv.auth.providers import CollectedFile


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_default_auth_dir_follows_the_environment(home, monkeypatch):
    assert collector.default_auth_dir() == home / ".orv" / "auth"
    monkeypatch.setenv("ORV_AUTH_DIR", "~/elsewhere")
    assert collector.AUTH_DIR == home / "elsewhere"
    monkeypatch.setenv("ORV_AUTH_DIR", "/srv/auth")
    assert str(collector.AUTH_DIR) == "/srv/auth"
    monkeypatch.setenv("ORV_AUTH_DIR", "")
    assert collector.AUTH_DIR == home / ".orv" / "auth"
    with pytest.raises(AttributeError) as err:
        collector.NOT_THERE
    assert str(err.value) == "NOT_THERE"


@pytest.mark.parametrize("names, expected", [
    (["all"], ["claude", "codex", "opencode"]),
    (["bogus", "all"], ["claude", "codex", "opencode"]),
    (["codex", "claude", "codex"], ["codex", "claude", "codex"]),
])
def test_resolve_providers(names, expected):
    assert [p.name for p in collector._resolve_providers(names)] == expected


def test_resolve_providers_errors():
    with pytest.raises(ValueError) as err:
        collector._resolve_providers(["claude", "nope"])
    assert str(err.value) == "Unknown agent 'nope'. Available: claude, codex, opencode"
    with pytest.raises(ValueError, match="Unknown agent 'None'"):
        collector._resolve_providers([None])
    with pytest.raises(TypeError):
        collector._resolve_providers([3])
    with pytest.raises(TypeError):
        collector._resolve_providers(("claude",))


def test_setup_stages_files_manifest_and_script(home, printed):
    auth = collector.setup(["claude"])
    assert auth == home / ".orv" / "auth"
    assert (auth / "claude" / "credentials.json").read_bytes() == (home / ".claude" / ".credentials.json").read_bytes()
    assert json.loads((auth / "claude" / "claude.json").read_text()) == {"theme": "dark"}
    assert mode_of(auth / "claude" / "credentials.json") == 0o600
    assert mode_of(auth / "claude") == 0o755
    assert mode_of(auth) == 0o700  # credentials are never readable by others
    assert mode_of(auth / "setup-container.sh") == 0o755
    assert (auth / "setup-container.sh").read_text() == collector._generate_setup_container_sh(None)
    manifest = json.loads((auth / "manifest.json").read_text())
    assert list(manifest["agents"]) == ["claude"]
    assert printed[0] == f"[bold]Collecting credentials into {auth}/[/bold]\n"
    assert "[dim]Agents:[/dim] claude\n" in printed
    assert f"Auth files written to: {auth}" in printed
    assert "  [dim]claude/credentials.json[/dim]  (credential, bind)" in printed
    assert [p for p in os.listdir(auth.parent) if p != "auth"] == []  # no staging leftovers


def test_setup_replaces_previous_run_and_warns_about_skipped(home, printed):
    auth = home / "auth"
    os.makedirs(home / ".codex")
    (home / ".codex" / "auth.json").write_text("{}")
    collector.setup(["claude", "codex"], None, str(auth))
    assert (auth / "codex" / "auth.json").exists()
    os.remove(home / ".codex" / "auth.json")
    printed.clear()
    collector.setup(["claude", "codex"], None, str(auth))
    assert not (auth / "codex").exists()
    i = printed.index("[yellow]Warning: codex credentials not found:[/yellow] .codex/auth.json")
    assert printed[i + 1] == "" and printed[i + 2] == "[dim]Agents:[/dim] claude\n"


def test_no_valid_provider_exits_and_keeps_the_old_directory(home, printed):
    auth = home / "auth"
    collector.setup(["claude"], None, str(auth))
    before = sorted(os.listdir(auth))
    printed.clear()
    with pytest.raises(SystemExit) as err:
        collector.setup(["codex", "opencode"], None, str(auth))
    assert err.value.code == 1
    assert printed[1] == "[red]Error: No valid agent credentials found.[/red]"
    assert printed[2] == "  [dim]codex:[/dim] missing .codex/auth.json"
    assert sorted(os.listdir(auth)) == before


@pytest.mark.parametrize("make", ["home", "cwd", "foreign", "file", "link"])
def test_setup_never_replaces_what_is_not_an_auth_directory(home, tmp_path, printed, make):
    if make == "home":
        target = home
    elif make == "cwd":
        target = tmp_path
    else:
        target = tmp_path / "target"
        if make == "foreign":
            target.mkdir()
            (target / "thesis.tex").write_text("precious")
        elif make == "file":
            target.write_text("precious")
        else:
            (tmp_path / "real").mkdir()
            target.symlink_to(tmp_path / "real")
    before = sorted(os.listdir(target)) if target.is_dir() else target.read_text()
    with pytest.raises(OSError, match="Refusing to replace"):
        collector.setup(["claude"], None, str(target))
    after = sorted(os.listdir(target)) if target.is_dir() else target.read_text()
    assert after == before
    assert not any(p.startswith(".") and ".new-" in p for p in os.listdir(target.parent))


def test_setup_replaces_an_empty_directory(home, tmp_path, printed):
    (tmp_path / "empty").mkdir()
    assert str(collector.setup(["claude"], None, "empty")) == "empty"
    assert (tmp_path / "empty" / "manifest.json").exists()


def test_failed_collection_leaves_disk_untouched(home, printed, monkeypatch):
    auth = home / "auth"
    collector.setup(["claude"], None, str(auth))
    before = (auth / "manifest.json").read_text()

    def broken(h):
        raise RuntimeError("cannot read")

    monkeypatch.setattr(providers.PROVIDERS["claude"], "collect", broken)
    with pytest.raises(RuntimeError):
        collector.setup(["claude"], None, str(auth))
    assert (auth / "manifest.json").read_text() == before


@pytest.mark.parametrize("src, mode, error", [
    ("../escape", "600", ValueError),
    ("/etc/passwd", "600", ValueError),
    ("ok/file", "9x", ValueError),
])
def test_bad_collected_entries_are_refused_before_writing(home, printed, monkeypatch, src, mode, error):
    mf = ManifestFile(src=src, container_target="t", strategy="copy", mode=mode, type="config", host_original="x")
    monkeypatch.setattr(providers.PROVIDERS["claude"], "collect", lambda h: [CollectedFile(mf, b"data")])
    with pytest.raises(error):
        collector.setup(["claude"], None, str(home / "auth"))
    assert not (home / "auth").exists()


# Names the container's setup script installs and keeps in step are staged; a NUL or a line break in a
# src or target, which it cannot carry, is refused before anything is written, naming the entry.
@pytest.mark.parametrize("src, target, refused", [
    ("claude/a b.json", ".claude/a b/c|d.json", None),
    ("claude/a\tb\\c.json", ".cla\tude\\x/c.json", None),
    ("claude/a\rb.json", ".claude/c.json", None),
    ("claude/a\nb.json", ".claude/c.json", "src is 'claude/a\\nb.json': it holds a line break"),
    ("claude/c.json", ".claude/a\nb.json", "container_target is '.claude/a\\nb.json': it holds a line break"),
    ("claude/c.json", ".claude/a\0b.json", "container_target is '.claude/a\\x00b.json': it holds a NUL"),
])
def test_names_the_container_cannot_carry_are_refused_before_writing(home, printed, monkeypatch, src, target,
                                                                      refused):
    mf = ManifestFile(src=src, container_target=target, strategy="bind", mode="600", type="credential",
                      host_original="x")
    monkeypatch.setattr(providers.PROVIDERS["claude"], "collect", lambda h: [CollectedFile(mf, b"data")])
    if refused is None:
        auth = collector.setup(["claude"], None, str(home / "auth"))
        assert (auth / src).read_bytes() == b"data"
        return
    with pytest.raises(ValueError) as err:
        collector.setup(["claude"], None, str(home / "auth"))
    assert str(err.value).startswith("Cannot stage the entry of agent 'claude' whose " + refused), str(err.value)
    assert not (home / "auth").exists()


def test_markup_in_names_is_shown_not_parsed(home, tmp_path):
    auth = tmp_path / "odd[/bold]dir"
    collector.setup(["claude"], None, str(auth))  # prints through the real rich console
    assert (auth / "manifest.json").exists()


def test_argument_types(home):
    with pytest.raises(TypeError):
        collector.setup(("claude",))
    with pytest.raises(TypeError):
        collector.setup(["claude"], 5)
