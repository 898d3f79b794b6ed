#!/usr/bin/env python3
"""Turns clang-tidy's readability-identifier-naming fixes into rename table rows.

  style_renames_find.py FIXES-DIR [OTHER-CHECKOUT...] > rows.tsv  (notes on stderr)

FIXES-DIR holds the --export-fixes YAML files of one clang-tidy run per
translation unit with scripts/style-naming.clang-tidy. A name becomes a 'word'
row when every place it stands in the code is one clang-tidy renamed; a name
that only lives inside some files (locals, parameters, private members) becomes
'in' rows for those files; anything else is reported on stderr for a rule with
context, written by hand.
"""

import collections
import glob
import os
import re
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import style_renames  # noqa: E402

LOCAL_KINDS = {"local variable", "parameter", "local constant", "private member", "protected member",
               "constexpr variable", "local pointer", "pointer parameter", "constant parameter",
               "static variable", "local constexpr"}
HEADERS = (".h", ".hh", ".hpp", ".inc")
# Members and aliases with the standard library's names, which templates and
# range-for rely on.
STD_SHAPED = {"value_type", "value_or", "iterator", "const_iterator", "size_type", "difference_type",
              "reference", "const_reference", "pointer", "element_type", "key_type", "mapped_type",
              "is_transparent", "error", "cause", "has_value"}
# The logger's methods are renamed by rules of their own (see the table).
LOGGER_METHODS = {"Debug", "Info", "Warn", "Error"}
# Names that keep their spelling: a library's namespace we declare into, a C
# symbol looked up by its name, Google Benchmark's BM_ prefix.
KEEP = {"YAML", "hv_shell_module"}
KEEP_PATTERN = re.compile(r"^(BM_|k[A-Z])")
# clang-tidy splits a plural or a digit after an initialism badly.
SPELLING = [("ur_ls", "urls"), ("sh_a", "sha"), ("ShA", "Sha")]
CALLABLE_KINDS = {"function", "method", "global function"}
WINDOWS = re.compile(r"(/windows/|_win\.cc$)")
MSG = re.compile(r"invalid case style for (.+?) '(.+)'")


LIBRARY_HEADERS = ["/usr/include/c++", "/usr/include/grpcpp", "/usr/include/grpc", "/usr/include/nlohmann",
                   "/usr/include/fmt", "/usr/include/gtest", "/usr/include/gmock", "/usr/include/openssl",
                   "/usr/include/google/protobuf", "/usr/include/yaml-cpp", "/usr/include/absl",
                   "/usr/include/x86_64-linux-gnu/sys", "/usr/include/x86_64-linux-gnu/bits",
                   "/usr/include/x86_64-linux-gnu/curl", "/usr/include/linux"]


def library_identifiers():
    """Every identifier the system and library headers use outside comments."""
    names = set()
    files = [os.path.join("/usr/include", f) for f in os.listdir("/usr/include") if f.endswith(".h")]
    for top in LIBRARY_HEADERS:
        for d, _, fs in os.walk(top):
            files += [os.path.join(d, f) for f in fs]
    strip = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
    for path in files:
        try:
            with open(path, encoding="latin-1") as f:
                names.update(style_renames.IDENT.findall(strip.sub(" ", f.read())))
        except OSError:
            pass
    return names


def is_trivial_accessor(path, offset, name):
    """A const method without parameters that only returns a member reads as a value."""
    try:
        with open(path, encoding="latin-1") as f:
            text = f.read()
    except OSError:
        return False
    return re.compile(re.escape(name) + r"\(\)\s*const\s*(noexcept\s*)?\{\s*return\s+[A-Za-z_][A-Za-z0-9_.]*;\s*\}"
                      ).match(text, offset) is not None


def main():
    # Other checkouts the translation units may have been read from.
    roots = [os.getcwd() + "/"] + [r.rstrip("/") + "/" for r in sys.argv[2:]]
    fixes = collections.defaultdict(set)  # old -> {(path, offset)}
    news = collections.defaultdict(set)
    new_at = {}  # (old, path, offset) -> new
    kinds = collections.defaultdict(set)
    nofix = set()
    keep = set()
    for y in sorted(glob.glob(os.path.join(sys.argv[1], "*.yaml"))):
        with open(y) as f:
            doc = yaml.safe_load(f)
        for d in (doc or {}).get("Diagnostics") or []:
            m = MSG.match(d["DiagnosticMessage"]["Message"])
            if not m:
                continue
            kind, old = m.groups()
            if KEEP_PATTERN.match(old):
                continue
            reps = d["DiagnosticMessage"].get("Replacements") or []
            if not reps:
                nofix.add((kind, old, d["DiagnosticMessage"]["FilePath"]))
                continue
            for r in reps:
                path = next((r["FilePath"][len(x):] for x in roots if r["FilePath"].startswith(x)), None)
                if path is None:
                    continue
                fixes[old].add((path, r["Offset"]))
                new = r["ReplacementText"]
                for bad, good in SPELLING:
                    new = new.replace(bad, good)
                news[old].add(new)
                new_at[(old, path, r["Offset"])] = new
            kinds[old].add(kind)
            decl = d["DiagnosticMessage"]["FilePath"]
            decl = next((decl[len(x):] for x in roots if decl.startswith(x)), decl)
            if kind == "method" and is_trivial_accessor(decl,
                                                        d["DiagnosticMessage"]["FileOffset"], old):
                keep.add(old)

    # Where each name stands in the code of the files clang-tidy saw.
    seen_files = sorted({p for locs in fixes.values() for p, _ in locs} |
                        {p for p in style_renames.source_files()})
    occurs = collections.defaultdict(set)
    for path in seen_files:
        if not os.path.exists(path):
            continue
        with open(path, encoding="latin-1", newline="") as f:
            text = f.read()
        pos = 0
        for kind, piece in style_renames.segments(text):
            if kind == "code":
                for m in style_renames.IDENT.finditer(piece):
                    if m.group(0) in fixes:
                        before = piece[max(0, m.start() - 12):m.start()]
                        if not before.endswith(style_renames.LIBRARY_QUALIFIERS):
                            occurs[m.group(0)].add((path, pos + m.start()))
            pos += len(piece)

    # The Windows sources are read with another compiler's headers: their
    # references are not complete enough to prove a name unambiguous.
    compiled = {p for locs in fixes.values() for p, _ in locs if not WINDOWS.search(p)}
    texts = {}

    def text_of(path):
        if path not in texts:
            with open(path, encoding="latin-1", newline="") as f:
                texts[path] = f.read()
        return texts[path]

    def left_key(path, off):
        t = text_of(path)
        line_start = t.rfind("\n", 0, off) + 1
        m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)(::|\.|->)$", t[line_start:off])
        return m.group(0) if m else None

    def line_rule(path, off, old, new):
        t = text_of(path)
        a = t.rfind("\n", 0, off) + 1
        b = t.find("\n", off)
        b = len(t) if b < 0 else b
        line = t[a:b]
        index = sum(1 for m in style_renames.IDENT.finditer(line) if m.group(0) == old and a + m.start() < off)
        return (path, line.strip(), old, new, index)

    library = library_identifiers()
    type_decl = re.compile(r"\b(?:class|struct|enum(?:\s+class)?|using|typedef\s+[^;]*?)\s+([A-Z][A-Za-z0-9]*)\b")
    type_names = set()
    for path in seen_files:
        if os.path.exists(path):
            type_names.update(type_decl.findall(text_of(path)))

    def called(path, off):
        t = text_of(path)
        return re.compile(r"[A-Za-z0-9_]*\s*\(").match(t, off) is not None

    all_new = {n for old in fixes for n in news[old] if n != old}
    for old in sorted(fixes):
        if old in KEEP:
            continue
        if len(news[old]) != 1:
            # One spelling, several declarations (a method and a member, say):
            # each place gets the name of the declaration it refers to.
            print(f"CONFLICT {old} -> {sorted(news[old])} ({sorted(kinds[old])}): by line", file=sys.stderr)
            lines = collections.defaultdict(set)
            for o in sorted(fixes[old]):
                if os.path.exists(o[0]):
                    path, line, _, new, index = line_rule(o[0], o[1], old, new_at[(old, *o)])
                    lines[(path, line, new)].add(index)
            for (path, line, new), idx in sorted(lines.items()):
                print(f"at\t^{re.escape(path)}$\t{line}\t{old}\t{new}\t{','.join(map(str, sorted(idx)))}")
            continue
        new = next(iter(news[old]))
        if old.endswith("_") and new == old[:-1]:
            # A class's data member keeps its trailing '_' even where it is public.
            continue
        if kinds[old] == {"method"} and new in type_names and new not in LOGGER_METHODS:
            # A function spelled like a type would hide the type in its scope.
            print(f"KEPT {old}: {new} is a type", file=sys.stderr)
            continue
        if old in keep or old in STD_SHAPED:
            print(f"KEPT {old} ({sorted(kinds[old])})", file=sys.stderr)
            continue
        missed = {o for o in occurs[old] if o not in fixes[old]}
        files = sorted({p for p, _ in fixes[old]})
        file_local = kinds[old] <= LOCAL_KINDS or all(not p.endswith(HEADERS) for p in files)
        if file_local:
            missed = {o for o in missed if o[0] in files}
        else:
            missed = {o for o in missed if o[0] in compiled}
        # Places clang-tidy did not rename (macro arguments, code it could not
        # read) that are calls of a name no library has are the same function.
        if missed and not file_local and old not in library and kinds[old] <= CALLABLE_KINDS and all(
                called(*o) for o in missed):
            missed = set()
        if not missed and old not in all_new:
            if file_local:
                for p in files:
                    print(f"in\t^{re.escape(p)}$\t{old}\t{new}")
            else:
                print(f"word\t{old}\t{new}")
            continue
        # The name is also a library's or another scope's: rename by the text
        # to its left where that text never leads to the other one, else by line.
        scope = "|".join(re.escape(p) for p in files) if file_local else "."
        if file_local:
            scope = f"^({scope})$"
        bad_keys = {left_key(*o) for o in missed}
        print(f"CONTEXT {old} -> {new} ({sorted(kinds[old])}): {len(missed)} other places", file=sys.stderr)
        good_keys, lines = set(), collections.defaultdict(set)
        for o in sorted(fixes[old]):
            if not os.path.exists(o[0]):
                continue
            k = left_key(*o)
            if k is not None and k not in bad_keys and k.endswith("::"):
                good_keys.add(k)
            else:
                path, line, _, _, index = line_rule(o[0], o[1], old, new)
                lines[(path, line)].add(index)
        for k in sorted(good_keys):
            print(f"re\t{scope}\t(?<![A-Za-z0-9_]){re.escape(k)}{old}(?![A-Za-z0-9_])\t{k}{new}")
        if kinds[old] <= {"public member"} and not file_local:
            # A field is reached through '.' or '->' wherever the struct goes;
            # the Windows API's own structs keep their fields.
            print(f"re\t^(?!src/platform/windows/)(?!.*_win\\.cc$)\t(?:(?<=\\.)|(?<=->)){old}(?![A-Za-z0-9_])(?!\\s*\\()"
                  f"\t{new}")
        for (path, line), idx in sorted(lines.items()):
            print(f"at\t^{re.escape(path)}$\t{line}\t{old}\t{new}\t{','.join(map(str, sorted(idx)))}")
    for kind, old, path in sorted(nofix):
        print(f"NOFIX {kind} {old} {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
