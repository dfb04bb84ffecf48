"""Every Python example of the README and of the user's guide in docs/ runs as written.

Each page's fenced ```python blocks run in order, in one fresh interpreter per page, in an
empty working directory, so an example that goes stale fails here. A fragment that cannot
run on its own is fenced as ```python no-run. Tracebacks name the page and its line. A block
followed at once by a ```text block must print exactly that text: the page shows its output.
"""

import difflib
import json
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import fresh_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
# Pages for the system's developers, not the user's guide.
NOT_GUIDE = {"architecture.md"}
FENCE_LANGUAGES = {"python", "text", "json", "bash"}
OPEN = re.compile(r"^```(\S*)(.*)$")

# Compiles each block under the page's name with its own line numbers, so a failure
# points at the line of the page; the blocks share one namespace, as a reader's session.
# Each block's printed output is kept apart and written to the second argument.
RUNNER = """
import contextlib, io, json, sys
page, blocks = json.load(open(sys.argv[1]))
scope = {"__name__": "__main__"}
printed = []
for line, code in blocks:
    with contextlib.redirect_stdout(io.StringIO()) as out:
        exec(compile("\\n" * (line - 1) + code, page, "exec"), scope)
    printed.append(out.getvalue())
json.dump(printed, open(sys.argv[2], "w"))
"""


def guide_pages():
    return [ROOT / "README.md"] + sorted(p for p in DOCS.glob("*.md") if p.name not in NOT_GUIDE)


def fenced_blocks(path):
    """(language, flags, first code line, code) of every fenced block of the page."""
    blocks, current = [], None
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        if current is None:
            assert not (line.lstrip().startswith("```") and not line.startswith("```")), \
                f"{path.name}:{number}: an indented fence is not read as an example"
            m = OPEN.match(line)
            if m:
                current = (m.group(1), m.group(2).split(), number + 1, [])
        elif line.rstrip() == "```":
            language, flags, first, lines = current
            blocks.append((language, flags, first, "\n".join(lines) + "\n"))
            current = None
        else:
            current[3].append(line)
    assert current is None, f"{path.name}: the fence opened at line {current[2] - 1} is never closed"
    return blocks


def runnable(path):
    return [(first, code) for language, flags, first, code in fenced_blocks(path)
            if language == "python" and "no-run" not in flags]


def shown_outputs(path):
    """Per runnable block, the text block that follows it at once (the output the page shows), else None."""
    blocks = fenced_blocks(path)
    return [nxt[3] if nxt is not None and nxt[0] == "text" else None
            for (language, flags, _, _), nxt in zip(blocks, blocks[1:] + [None])
            if language == "python" and "no-run" not in flags]


def label(path):
    return str(path.relative_to(ROOT))


PAGES_WITH_EXAMPLES = [p for p in guide_pages() if runnable(p)]


@pytest.mark.parametrize("page", PAGES_WITH_EXAMPLES, ids=label)
def test_page_examples_run(page, tmp_path):
    blocks = tmp_path / "blocks.json"
    blocks.write_text(json.dumps([label(page), runnable(page)]))
    env = fresh_env()
    for name in ("VOSTREL_PROFILE", "VOSTREL_NUM_THREADS"):
        env.pop(name, None)
    printed = tmp_path / "printed.json"
    proc = subprocess.run([sys.executable, "-c", RUNNER, str(blocks), str(printed)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"{label(page)}:\n{proc.stderr}"
    for (first, _), shown, got in zip(runnable(page), shown_outputs(page), json.loads(printed.read_text())):
        if shown is not None and got != shown:
            diff = "".join(difflib.unified_diff(shown.splitlines(True), got.splitlines(True), "the page",
                                                "printed"))
            pytest.fail(f"{label(page)}:{first - 1}: the block prints other than the page shows\n{diff}")


@pytest.mark.parametrize("page", guide_pages(), ids=label)
def test_page_fences_are_tagged(page):
    # An untagged or misspelt fence (```py, ```Python) would silently never run.
    for language, flags, first, _ in fenced_blocks(page):
        assert language in FENCE_LANGUAGES, f"{label(page)}:{first - 1}: fence language {language!r}"
        assert set(flags) <= ({"no-run"} if language == "python" else set()), \
            f"{label(page)}:{first - 1}: fence flags {flags}"


LINK = re.compile(r"\]\(([^)#:]+\.md)(#[^)]*)?\)")


@pytest.mark.parametrize("page", guide_pages(), ids=label)
def test_page_links_resolve(page):
    for target, _ in LINK.findall(page.read_text()):
        assert (page.parent / target).is_file(), f"{label(page)} links a missing page {target}"


def test_index_lists_every_guide_page():
    linked = [target for target, _ in LINK.findall((DOCS / "README.md").read_text())]
    assert len(linked) == len(set(linked)), "a page is listed twice"
    pages = {p.name for p in guide_pages() if p.parent == DOCS} - {"README.md"}
    assert pages <= set(linked), f"pages missing from docs/README.md: {sorted(pages - set(linked))}"
    readme_links = [target for target, _ in LINK.findall((ROOT / "README.md").read_text())]
    assert "docs/README.md" in readme_links, "the README does not link the guide"


def test_fit_page_lists_every_booster_option_with_its_default(native):
    import inspect

    text = (DOCS / "fit.md").read_text()
    table = text[text.index("## The booster options"):text.index("## Categorical features")]
    listed = re.findall(r"^\| `(\w+)` \| ([^|]+?) \|", table, re.M)
    signature = [(name, repr(p.default)) for name, p in inspect.signature(native._Booster).parameters.items()]
    assert listed == signature
