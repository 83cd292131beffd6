"""The gallery: one ``{example}`` directive per script of examples/.

Each shows the script's docstring, the pictures it writes (kept in docs/ by
the commands the page gives) and the script itself, read from examples/ at
build time. A script of examples/ that the gallery leaves out is a warning
(an error in the test command's build), so the gallery cannot fall behind.
"""
import ast
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
logger = logging.getLogger(__name__)


def docstring_markdown(doc):
    """A script's docstring as the page's Markdown: its paragraphs as they
    are (``code`` reads the same), its command lines ("Usage:", "Run:" or
    indented) as a shell block."""
    lines = []
    for paragraph in doc.split("\n\n"):
        rows = paragraph.splitlines()
        label = rows[0].split(":", 1)[0] if rows else ""
        if label in ("Usage", "Run") or all(row.startswith("    ") for row in rows):
            commands = [rows[0].split(":", 1)[1] if label in ("Usage", "Run") else rows[0]] + rows[1:]
            lines += ["```bash"] + [row.strip() for row in commands if row.strip()] + ["```", ""]
        else:
            lines += rows + [""]
    return lines


class Example(SphinxDirective):
    required_arguments = 1
    option_spec = {"picture": directives.unchanged}

    def run(self):
        name = self.arguments[0]
        path = EXAMPLES / name
        if not path.is_file():
            raise self.error(f"no example {name} in {EXAMPLES}")
        self.env.note_dependency(str(path))
        self.env.domaindata.setdefault("gallery", {}).setdefault("shown", set()).add(name)
        doc = ast.get_docstring(ast.parse(path.read_text())) or ""
        lines = docstring_markdown(doc)
        for picture in (self.options.get("picture") or "").split():
            lines += [f"![what {name} draws](/{picture})", ""]
        lines += [f"```{{literalinclude}} /../examples/{name}", ":language: python", "```", ""]
        container = nodes.container(classes=["sorvat-example"])
        nested_parse_with_titles(self.state, StringList(lines, source=str(path)), container)
        return [container]


def check_all_shown(app, env):
    shown = env.domaindata.get("gallery", {}).get("shown", set())
    for path in sorted(EXAMPLES.glob("*.py")):
        if path.name not in shown:
            logger.warning(f"examples/{path.name} is not in the gallery (add an example directive)")


def merge(app, env, docnames, other):
    env.domaindata.setdefault("gallery", {}).setdefault("shown", set()).update(
        other.domaindata.get("gallery", {}).get("shown", set()))


def setup(app):
    app.add_directive("example", Example)
    app.connect("env-check-consistency", check_all_shown)
    app.connect("env-merge-info", merge)
    return {"parallel_read_safe": True, "env_version": 1}
