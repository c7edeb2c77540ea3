#!/usr/bin/env python3
"""Keeps the control block document a reference a programmer can write
from: every public declaration of <quillo/xcontrol.h> - each macro with its
value, each type with all its members, each function with its exact
signature, the word table's declaration - must stand in one of the
document's ```c blocks, spelled as the header spells it (comments and the
amount of white space aside). And every quillo_/QUILLO_ name the document
mentions anywhere must be one the header declares, so no stale name
survives a change of the header.

usage: check_reference.py HEADER DOCUMENT
Exit status 0 when both hold; 1 with every difference listed otherwise.
"""
import re
import sys

# Helpers of the header's own layout checks, not part of what it offers.
PRIVATE = re.compile(r"^(QUILLO_XCONTROL_H|QUILLO_XCTRL_ASSERT\w*)$")
NAME = re.compile(r"\b(?:quillo_xctrl\w*|quillo_scenario\w*|QUILLO_\w+)\b")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def normal(text):
    """One spelling for white space: single blanks, none inside brackets or
    before a comma or semicolon."""
    text = re.sub(r"\s+", " ", text).strip()
    text = re.sub(r"\s*([(\[])\s*", r"\1", text)
    text = re.sub(r"\s*([)\],;])", r"\1", text)
    return re.sub(r"([{])\s*", r"\1 ", text).replace(" }", "}").replace("{ ", "{")


def define(m):
    """A #define as written, the blank between its name and its value kept:
    it tells an object-like macro from a function-like one."""
    return "#define %s%s %s" % (m.group(1), normal(m.group(2) or ""), normal(m.group(3)))


def document_defines(code):
    out = []
    for line in code.splitlines():
        m = re.match(r"\s*#\s*define\s+(\w+)(\([^)]*\))?\s*(.*)$", line)
        if m:
            out.append(define(m))
    return out


def header_items(header):
    """(macros, declarations, names): the public #define lines, the public
    declarations (types, enum, functions, objects) and every name they
    introduce."""
    text = strip_comments(header).replace("\\\n", " ")
    macros, names = [], set()
    body = []
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped.startswith("#"):
            body.append(line)
            continue
        m = re.match(r"#\s*define\s+(\w+)(\([^)]*\))?\s*(.*)$", stripped)
        if m and not PRIVATE.match(m.group(1)):
            macros.append(define(m))
            names.add(m.group(1))
    rest = "\n".join(body)
    rest = rest.replace('extern "C" {', " ")
    declarations = []
    depth, start = 0, 0
    for i, c in enumerate(rest):
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif c == ";" and depth == 0:
            declarations.append(rest[start:i + 1])
            start = i + 1
    kept = []
    for d in declarations:
        d = d.replace("}", "", 1) if d.lstrip().startswith("}") else d
        d = normal(d)
        if not d or d.startswith("QUILLO_XCTRL_ASSERT("):
            continue
        kept.append(d)
        for m in re.finditer(r"\b(?:quillo_\w+|QUILLO_\w+)\b", d):
            names.add(m.group(0))
    return macros, kept, names


def document_code(doc):
    blocks = [strip_comments(b) for b in re.findall(r"^```c\n(.*?)^```", doc, flags=re.S | re.M)]
    return normal(" ".join(blocks)), document_defines("\n".join(blocks))


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        header = f.read()
    with open(argv[2], encoding="utf-8") as f:
        doc = f.read()
    macros, declarations, names = header_items(header)
    code, defines = document_code(doc)
    problems = []
    for item in macros:
        if item not in defines:
            problems.append("not in a ```c block of the document as the header has it: " + item)
    for item in declarations:
        if item not in code:
            problems.append("not in a ```c block of the document as the header has it: " + item)
    for name in sorted(set(NAME.findall(doc)) - names):
        problems.append("the document names %s, which the header does not declare" % name)
    if len(macros) < 30 or len(declarations) < 20:
        problems.append("the header reader found only %d macros and %d declarations" % (len(macros), len(declarations)))
    for p in problems:
        print(p)
    if problems:
        print("%d difference(s) between %s and %s" % (len(problems), argv[1], argv[2]))
        return 1
    print("%d macros and %d declarations of the header are in the document" % (len(macros), len(declarations)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
