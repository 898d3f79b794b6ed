#!/usr/bin/env python3
"""Applies the rename table scripts/style-renames.tsv to the C++ sources.

Run from the top of a checkout (scripts/style-renames.sh does that). Only C++
identifiers change: string and character literals and #include lines are left
as they are, and comments only see names that cannot be ordinary words (ones
with an underscore or an inner capital). Running it twice changes nothing the
second time.

Table lines (tab separated, '#' starts a comment line):
  word  OLD  NEW            every OLD token in every file
  in    PATH-REGEX  OLD  NEW  OLD tokens in files whose path matches
  re    PATH-REGEX  REGEX  REPLACEMENT
                            a regular expression over the code of matching
                            files (for names that are also library words and
                            need their context, such as 'ctx.wait')
  at    PATH-REGEX  LINE  OLD  NEW  N[,N...]
                            on lines that read LINE (without the indentation)
                            in matching files, the N-th occurrences of OLD
"""

import os
import re
import shutil
import subprocess
import sys

ROOTS = ("src", "tests", "bench", "fuzz")
EXTS = (".h", ".hh", ".hpp", ".cc", ".cpp", ".cxx", ".inc", ".ipp")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
LIBRARY_QUALIFIERS = ("std::", "nlohmann::", "grpc::", "google::", "testing::",
                      "absl::", "fmt::", "boost::")


def load_table(path):
    words, scoped, regexes, lines = {}, [], [], []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cols = line.split("\t")
            kind = cols[0]
            if kind == "word" and len(cols) == 3:
                words[cols[1]] = cols[2]
            elif kind == "in" and len(cols) == 4:
                scoped.append((re.compile(cols[1]), cols[2], cols[3]))
            elif kind == "re" and len(cols) == 4:
                regexes.append((re.compile(cols[1]), re.compile(cols[2]), cols[3]))
            elif kind == "at" and len(cols) == 6:
                lines.append((re.compile(cols[1]), cols[2], cols[3], cols[4],
                              {int(x) for x in cols[5].split(",")}))
            else:
                sys.exit(f"{path}:{n}: cannot read this line")
    return words, scoped, regexes, lines


def apply_lines(text, rules):
    by_line = {}
    for line, old, new, index in rules:
        by_line.setdefault(line, []).append((old, new, index))
    out = text.split("\n")
    for i, raw in enumerate(out):
        todo = by_line.get(raw.strip())
        if not todo:
            continue
        for old, new, index in todo:
            seen = [-1]

            def sub(m, old=old, new=new, index=index, seen=seen):
                if m.group(0) != old:
                    return m.group(0)
                seen[0] += 1
                return new if seen[0] in index else old

            raw = IDENT.sub(sub, raw)
        out[i] = raw
    return "\n".join(out)


def segments(text):
    """Yields (kind, piece) with kind in code/comment/literal/include."""
    i, n, start = 0, len(text), 0
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            m = re.compile(r"#\s*include[^\n]*").match(text, i)
            if m:
                if start < i:
                    yield "code", text[start:i]
                yield "literal", m.group(0)
                i = start = m.end()
                continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            if start < i:
                yield "code", text[start:i]
            yield "comment", text[i:j]
            i = start = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            if start < i:
                yield "code", text[start:i]
            yield "comment", text[i:j]
            i = start = j
            continue
        if c == '"' or c == "'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and \
                    not re.search(r"(?<![A-Za-z0-9_])(u8|u|U|L)$", text[start:i]):
                i += 1
                continue
            raw = re.search(r"(?<![A-Za-z0-9_])(u8|u|U|L)?R$", text[start:i])
            if c == '"' and raw:
                m = re.compile(r'"([^()\\\s]{0,16})\(').match(text, i)
                if m:
                    close = ")" + m.group(1) + '"'
                    j = text.find(close, m.end())
                    j = n if j < 0 else j + len(close)
                    if start < i:
                        yield "code", text[start:i]
                    yield "literal", text[i:j]
                    i = start = j
                    continue
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n":
                    break
                j += 1
            j = min(j + 1, n)
            if start < i:
                yield "code", text[start:i]
            yield "literal", text[i:j]
            i = start = j
            continue
        i += 1
    if start < n:
        yield "code", text[start:n]


def looks_like_identifier(word):
    return "_" in word.strip("_") or re.search(r"[a-z0-9][A-Z]", word) is not None


def rename_tokens(piece, table, comment):
    def sub(m):
        word = m.group(0)
        new = table.get(word)
        if new is None:
            return word
        if comment and not looks_like_identifier(word):
            return word
        before = piece[max(0, m.start() - 12):m.start()]
        if before.endswith(LIBRARY_QUALIFIERS):
            return word
        return new

    return IDENT.sub(sub, piece)


def apply(path, text, words, scoped, regexes, lines):
    line_rules = [(line, old, new, index) for where, line, old, new, index in lines if where.search(path)]
    if line_rules:
        text = apply_lines(text, line_rules)
    table = dict(words)
    for where, old, new in scoped:
        if where.search(path):
            table[old] = new
    file_res = [(rx, repl) for where, rx, repl in regexes if where.search(path)]
    out = []
    for kind, piece in segments(text):
        if kind == "code":
            for rx, repl in file_res:
                piece = rx.sub(repl, piece)
            piece = rename_tokens(piece, table, comment=False)
        elif kind == "comment":
            piece = rename_tokens(piece, table, comment=True)
        out.append(piece)
    return "".join(out)


def source_files():
    try:
        listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", *ROOTS],
                                check=True, capture_output=True, text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        listed = [os.path.join(d, f) for root in ROOTS for d, _, fs in os.walk(root) for f in fs]
    return sorted(p for p in listed if p.endswith(EXTS) and os.path.isfile(p) and "node_modules" not in p)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    table = load_table(os.path.join(here, "style-renames.tsv"))
    changed = []
    for path in source_files():
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
        new = apply(path, text, *table)
        if new != text:
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(new)
            changed.append(path)
    # A longer or shorter name moves the wrapping of the lines around it.
    if changed and shutil.which("clang-format"):
        for i in range(0, len(changed), 50):
            subprocess.run(["clang-format", "-i", *changed[i:i + 50]], check=True)
    print(f"style-renames: {len(changed)} files changed")


if __name__ == "__main__":
    main()
