#!/usr/bin/env python3
"""Turns one page source (docs/man/NAME.SECTION.txt) into its manual page
(roff) and into a C header holding the program's --help and --version text,
so the two can never say different things.

The source is a small text format:

    % NAME SECTION "one-line summary"
    # HEADING            a section; "# HEADING [help]" also goes into --help,
                         "# HEADING [help:1]" only its first paragraph
    plain text           paragraphs, separated by blank lines; **bold**, *italic*
    term                 a definition: the term line, then one or more
    : text                 lines that start with ": "
    - text               a bullet item (continuation lines indented)
        code             four spaces: shown as it is

SYNOPSIS lines become the "usage:" lines of --help.

The page's date is the date of the latest entry of the Debian changelog
given, so a rebuild of one version gives the same page.

usage: manpage.py SOURCE VERSION OUT_ROFF OUT_HEADER CHANGELOG
"""
import email.utils
import os
import re
import sys
import textwrap

HELP_WIDTH = 79
TERM_COLUMN = 20


def parse(text):
    """Returns (name, section, summary, [(heading, help_mode, blocks)])."""
    lines = text.splitlines()
    head = re.match(r'^% (\S+) (\d) "(.+)"$', lines[0])
    if not head:
        raise SystemExit("first line must be: % NAME SECTION \"summary\"")
    sections = []
    for line in lines[1:]:
        m = re.match(r"^# (.+?)(?: \[help(:1)?\])?$", line)
        if m:
            mode = None if "[help" not in line else ("first" if m.group(2) else "all")
            sections.append((m.group(1), mode, []))
            continue
        if not sections:
            if line.strip():
                raise SystemExit("text before the first heading: " + line)
            continue
        sections[-1][2].append(line)
    return head.group(1), head.group(2), head.group(3), [(h, m, blocks(b)) for h, m, b in sections]


def blocks(lines):
    """Groups a section's lines into (kind, payload) blocks."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        if line.startswith("    "):
            code = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                code.append(lines[i][4:])
                i += 1
            while code and not code[-1].strip():
                code.pop()
            out.append(("code", code))
            continue
        if i + 1 < len(lines) and lines[i + 1].startswith(": "):
            term = line
            i += 1
            body = []
            while i < len(lines) and (lines[i].startswith(": ") or lines[i].startswith("  ")):
                body.append(lines[i][2:])
                i += 1
            out.append(("def", (term, " ".join(body))))
            continue
        if line.startswith("- "):
            body = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                body.append(lines[i].strip())
                i += 1
            out.append(("item", " ".join(body)))
            continue
        para = []
        while i < len(lines) and lines[i].strip() and not lines[i].startswith("    "):
            para.append(lines[i].strip())
            i += 1
        out.append(("para", para))
    return out


# -------------------------------------------------------------------- roff

def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def roff_inline(text):
    text = roff_escape(text)
    text = re.sub(r"\*\*(.+?)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"\*(.+?)\*", r"\\fI\1\\fR", text)
    return text


def roff_line(text):
    """A text line roff will not take for a request."""
    text = roff_inline(text)
    return "\\&" + text if text[:1] in (".", "'") else text


def changelog_date(path):
    """The date (YYYY-MM-DD) of the changelog's latest entry."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^ -- .+?  (.+)$", line.rstrip("\n"))
            if m:
                return email.utils.parsedate_to_datetime(m.group(1)).strftime("%Y-%m-%d")
    raise SystemExit("no dated entry in " + path)


def to_roff(name, section, summary, sections, version, date):
    out = ['.\\" Generated from docs/man/%s.%s.txt by docs/man/manpage.py; edit that file.' % (name, section),
           '.TH "%s" "%s" "%s" "quillo %s" "Quillo mannequin"' % (name.upper(), section, date, version),
           ".SH NAME",
           "%s \\- %s" % (roff_escape(name), roff_escape(summary))]
    for heading, _, body in sections:
        out.append('.SH "%s"' % heading)
        first = True
        for kind, payload in body:
            if kind == "para":
                if not first:
                    out.append(".PP")
                if heading == "SYNOPSIS":
                    out.extend(roff_line(l) + "\n.br" for l in payload)
                else:
                    out.extend(roff_line(l) for l in payload)
            elif kind == "def":
                out.append(".TP")
                out.append(roff_line(payload[0]))
                out.append(roff_line(payload[1]))
            elif kind == "item":
                out.append(".IP \\(bu 2")
                out.append(roff_line(payload))
            elif kind == "code":
                out.append(".PP" if not first else ".sp 0")
                out.append(".RS 4\n.nf")
                out.extend("\\&" + roff_escape(l) for l in payload)
                out.append(".fi\n.RE")
            first = False
    return "\n".join(out) + "\n"


# -------------------------------------------------------------------- help

def plain(text):
    return re.sub(r"\*\*?(.+?)\*\*?", r"\1", text)


def help_block(kind, payload):
    wrap = textwrap.TextWrapper(width=HELP_WIDTH, break_on_hyphens=False, break_long_words=False)
    if kind == "para":
        wrap.initial_indent = wrap.subsequent_indent = ""
        return wrap.fill(plain(" ".join(payload)))
    if kind == "item":
        wrap.initial_indent, wrap.subsequent_indent = "  - ", "    "
        return wrap.fill(plain(payload))
    if kind == "code":
        return "\n".join("    " + l for l in payload)
    term, body = plain(payload[0]), plain(payload[1])
    wrap.subsequent_indent = " " * TERM_COLUMN
    if len(term) + 2 < TERM_COLUMN - 1:
        wrap.initial_indent = ("  " + term).ljust(TERM_COLUMN)
        return wrap.fill(body)
    wrap.initial_indent = wrap.subsequent_indent
    return "  " + term + "\n" + wrap.fill(body)


def to_help(sections):
    parts = []
    for heading, mode, body in sections:
        if heading == "SYNOPSIS":
            usage = [plain(l) for kind, p in body if kind == "para" for l in p]
            lines = ["usage: " + usage[0]] + ["       " + u for u in usage[1:]]
            parts.insert(0, "\n".join(lines))
            continue
        if mode is None:
            continue
        chosen = body[:1] if mode == "first" else body
        text = []
        previous = None
        for kind, payload in chosen:
            # Definitions and items run on; anything else stands apart.
            if text and not (kind == previous and kind in ("def", "item")):
                text.append("")
            text.append(help_block(kind, payload))
            previous = kind
        title = heading.lower() + ":\n" if heading not in ("DESCRIPTION",) else ""
        parts.append(title + "\n".join(text))
    return "\n\n".join(parts) + "\n"


def c_string(text):
    out = []
    for line in text.splitlines(True):
        esc = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        out.append('    "%s"' % esc)
    return "\n".join(out)


def to_header(name, source, help_text, version):
    macro = re.sub(r"[^A-Za-z0-9]", "_", name).upper()
    return ("/* Generated from docs/man/%s by docs/man/manpage.py; edit that file.\n"
            " * %s_HELP is what --help prints, %s_VERSION what --version prints. */\n"
            "#ifndef %s_HELP\n"
            "#define %s_HELP \\\n%s\n"
            "#define %s_VERSION \"%s %s\\n\"\n"
            "#endif\n") % (source, macro, macro, macro, macro, c_string(help_text).replace("\n", " \\\n"),
                           macro, name, version)


def main(argv):
    if len(argv) != 6:
        raise SystemExit(__doc__)
    source, version, out_roff, out_header, changelog = argv[1:]
    date = changelog_date(changelog)
    with open(source, encoding="utf-8") as f:
        name, section, summary, sections = parse(f.read())
    with open(out_roff, "w", encoding="utf-8") as f:
        f.write(to_roff(name, section, summary, sections, version, date))
    with open(out_header, "w", encoding="utf-8") as f:
        f.write(to_header(name, os.path.basename(source), to_help(sections), version))


if __name__ == "__main__":
    main(sys.argv)
