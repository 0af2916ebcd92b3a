#!/usr/bin/python3
"""docs/pages.md names only what the app has.

- Every route it names (`GET /files`, `/status`, api("/save-asset") in an
  example, APP + "/video/" …) is a row of the route table, a route of the
  audio or pictures routes, or one of the two sockets, with that method.
- Every text it quotes outside its code ("metadataPending", "Too many
  requests", "export-done", "Allow exports to the chosen folder" …) is in
  the app's source: keys, messages, socket message types, the window's words.
- Every row of its HTTP error table is an error the app answers: that
  status, code and message together.
- The media worker it shows is docs/pages/media-worker.js, the file the
  browser test runs.

Usage: pages_doc_test.py SOURCE_DIR
"""

import os
import re
import sys

SOURCE = os.path.abspath(sys.argv[1])
DOC = os.path.join(SOURCE, "docs", "pages.md")
WORKER = os.path.join(SOURCE, "docs", "pages", "media-worker.js")
CORE = os.path.join(SOURCE, "quillmoor-core")
CODE_FOLDERS = ["quillmoor-core/src", "quillmoor-core/include", "link", "app/ui", "app/src", "app/shell", "player/src"]
# Names of the page's own, not the app's.
PAGE_PATHS = {"/media-worker.js", "/tarnwick-token"}
METHODS = ("GET", "HEAD", "POST", "DELETE", "PATCH")

failures = []


def fail(what):
    failures.append(what)
    print("FAIL", what)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def source_text():
    parts = []
    for folder in CODE_FOLDERS:
        for root, _, files in os.walk(os.path.join(SOURCE, folder)):
            for name in files:
                if name.endswith((".cpp", ".h", ".js", ".html")):
                    parts.append(read(os.path.join(root, name)))
    return "\n".join(parts)


def route_table():
    """(methods or None for any, prefix) rows, (method, path) exact rows, and
    the exact paths of the routes behind the "/audio/", "/sounds/" and
    "/pictures/" rows."""
    routes = read(os.path.join(CORE, "src", "http", "routes.cpp"))
    prefix = [(set(re.findall(r'"([A-Z]+)"', methods)) or None, path)
              for methods, path in re.findall(r'\{\{([^}]*)\}, "(/[^"]*)",', routes)]
    exact = set(re.findall(r'\{"([A-Z]+)", "(/[^"]*)",', routes))
    behind = set()
    for name in ("src/http/audio_routes.cpp", "src/http/picture_routes.cpp"):
        behind |= set(re.findall(r'path == "(/[^"]*)"', read(os.path.join(CORE, name))))
    if len(prefix) < 10 or len(exact) < 20:
        fail(f"the route table was not read: {len(prefix)} prefix rows, {len(exact)} exact rows")
    return prefix, exact, behind


def route_exists(method, path, table):
    prefix, exact, behind = table
    path = path.split("?", 1)[0]
    if (method, path) in {("GET", "/audio/ws"), ("GET", "/")}:  # the two sockets
        return True
    if "<" in path:  # a prefix route with its rest
        stem = path[: path.index("<")]
        return any(stem == p and (m is None or method in m) for m, p in prefix)
    if method is None and (any(path == p for _, p in exact) or path in behind or path in ("/audio/ws", "/")):
        return True
    if (method, path) in exact:
        return True
    # A prefix route with a name after it, or the prefix itself in an example that adds the name.
    if any(path.startswith(p) and p.endswith("/") and (m is None or method is None or method in m) for m, p in prefix):
        return True
    # Behind an any-method prefix row; those routes check their methods themselves.
    return path in behind and any(m is None and path.startswith(p) for m, p in prefix)


def prose_and_code(doc):
    """The doc's text outside fenced code, and the code blocks."""
    prose, code, block = [], [], None
    for line in doc.splitlines():
        if line.strip().startswith("```"):
            if block is None:
                block = []
            else:
                code.append("\n".join(block))
                block = None
            continue
        (prose if block is None else block).append(line)
    return "\n".join(prose), code


def main():
    doc = read(DOC)
    prose, code = prose_and_code(doc)
    table = route_table()
    source = source_text()

    # Routes named in the prose: `METHOD /path` and bare `/path`.
    named = 0
    for method, path in re.findall(r"`(?:(" + "|".join(METHODS) + r") )?(/[^`\s]*)`", prose):
        if path in PAGE_PATHS:
            continue
        named += 1
        if not route_exists(method or None, path, table):
            fail(f"the doc names a route the app does not have: {method} {path}")
    # Routes the examples call: api("/…") and APP + "/…".
    for block in code:
        for path in re.findall(r'(?:api\(|APP \+ )"(/[^"]*)"', block):
            named += 1
            if not route_exists(None, path, table):
                fail(f"an example calls a route the app does not have: {path}")
    print(f"{named} route names checked")

    # Quoted texts: each must be in the source (emphasised placeholders and
    # an ellipsis stand for what the page fills in).
    quoted = 0
    # Code spans are the page's own words; a paragraph's lines are one text.
    words = re.sub(r"`[^`]*`", "", re.sub(r"\n[ \t]*(?![|\n])", " ", prose))
    for text in re.findall(r'"([^"\n]+)"', words):
        for piece in re.split(r"\*[^*]+\*|…", text):
            piece = piece.strip()
            if len(piece) < 2:
                continue
            quoted += 1
            # Whole: "metadataPendin" is not "metadataPending".
            if not re.search(r"(?<!\w)" + re.escape(piece) + r"(?!\w)", source):
                fail(f"the doc quotes a text the app does not have: {piece!r}")
    print(f"{quoted} quoted texts checked")

    # The HTTP error table: status, code and message as the app answers them.
    errors_h = read(os.path.join(CORE, "include", "quillmoor", "base", "error.h"))
    rows = re.findall(r'^\| (\d{3}) \| "([a-z_]+)" \| "([^"]+)" \|', prose, re.M)
    for status, code_name, message in rows:
        if code_name == "invalid_request":
            ok = status == "400" and f'invalid("{message}")' in source
        else:
            # The shared errors live in error.h; a route's own beside its code.
            wanted = f'{{{status}, "{code_name}", "{message}"}}'
            ok = wanted in re.sub(r"\s+", " ", errors_h) or wanted in re.sub(r"\s+", " ", source)
        if not ok:
            fail(f"the error table has an error the app does not answer: {status} {code_name} {message!r}")
    if len(rows) < 15:
        fail(f"the error table was not read: {len(rows)} rows")
    print(f"{len(rows)} error rows checked")

    # The worker shown is the worker served.
    worker = read(WORKER).strip()
    if not any(block.strip() == worker for block in code):
        fail("the media worker in the doc is not docs/pages/media-worker.js")

    # Its links within itself lead to headings (as the forge makes their anchors).
    def slug(heading):
        return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
    anchors = {slug(h) for h in re.findall(r"^#+ (.*)$", prose, re.M)}
    for anchor in re.findall(r"\]\(#([^)]+)\)", prose):
        if anchor not in anchors:
            fail(f"the doc links to a heading it does not have: #{anchor}")

    # The README links the guide.
    if "docs/pages.md" not in read(os.path.join(SOURCE, "README.md")):
        fail("the README does not link docs/pages.md")

    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
