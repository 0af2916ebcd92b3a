"""Prints, as JSON, what a screen reader finds in the web document of the
application named by the first argument: every node below the document with
its role, name, text, attributes and whether it has the focus or is checked.
Waits until the document shows every text given after it (in any letter
case: the reader gets the text as styled), since the tree fills in as the
page draws.
"""

import json
import sys
import time

import pyatspi

APP, UNTIL = sys.argv[1], sys.argv[2:]
LIMIT = time.monotonic() + 60  # only stops a search that would never end


def attributes(node):
    try:
        return dict(a.split(":", 1) for a in node.getAttributes() if ":" in a)
    except Exception:
        return {}


def text(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def children(node, count):
    """The first `count` children of a node that can still be reached (a
    child may go away while the tree is read)."""
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            child = None
        if child is not None:
            yield child


def nodes(node, out):
    """Adds the node and those below it to `out`; gives the text of them all
    (a node's own text holds a placeholder for each child that has one)."""
    try:
        entry = {"role": node.getRoleName(), "name": node.name or "", "text": text(node), "attrs": attributes(node)}
        states = node.getState()
        entry["focused"] = states.contains(pyatspi.STATE_FOCUSED)
        entry["checked"] = states.contains(pyatspi.STATE_CHECKED)
        count = node.childCount
    except Exception:
        return ""
    out.append(entry)
    below = [nodes(child, out) for child in children(node, count)]
    own = entry["text"].replace("\ufffc", "")
    entry["all"] = own if not below else own + "".join(below)
    return entry["all"]


def documents(node, found):
    try:
        if node.getRoleName() == "document web":
            found.append(node)
            return
        count = node.childCount
    except Exception:
        return
    for child in children(node, count):
        documents(child, found)


def search():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != APP:
            continue
        found = []
        documents(app, found)
        for document in found:
            out = []
            nodes(document, out)
            shown = [(n["text"] + n["name"]).lower() for n in out]
            if all(any(u.lower() in s for s in shown) for u in UNTIL):
                return out
    return None


def seen():
    """What the registry holds, for a search that found nothing."""
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None:
            out = []
            nodes(app, out)
            apps.append({"app": app.name, "nodes": out[:40]})
    return apps


while True:
    tree = search()
    if tree is not None or time.monotonic() > LIMIT:
        break
    time.sleep(0.2)
print(json.dumps(tree if tree is not None else {"not found": seen()}))
