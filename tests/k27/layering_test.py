#!/usr/bin/env python3
"""The folders of k27 call downwards only. Bottom to top they are ORDER; each
is a static library (orvix_k27_<folder>) that stands on the folders the
build names for it and, through them, on what lies below.

- The build's table of folders keeps this order, and each folder links only
  folders below it; every folder of k27/ is in it.
- No file includes a header of a folder it does not stand on, nor another
  folder's private "-local.h" header: every include, quoted, relative or in
  angle brackets, is resolved to the file it names along the build's own
  search paths.
- No header declares (or calls) a function that only a folder its own does
  not stand on defines.
- No archive needs a symbol that only an archive it does not stand on
  defines (nm): the link order alone misses such a call once the member that
  defines the symbol was pulled in for another reason.
- No call cycle between the archives' members crosses a folder.

The checks first run over a small planted tree and its archives, with an
upward include in each form, an upward declaration and an upward call, and
must find exactly those faults."""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ORDER = ("runtime", "card", "packet", "filter", "keydb", "trust", "secret", "exchange", "message", "keygen",
         "cardedit", "keyedit", "cli")

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("ORVIX_BUILD", "")
TABLE = os.path.join(BUILD, "k27-layers.txt")
NM = os.environ.get("ORVIX_NM") or shutil.which("nm")
AR = os.environ.get("ORVIX_AR") or shutil.which("ar")
CXX = os.environ.get("ORVIX_CXX") or shutil.which("c++")
CXXFILT = shutil.which("c++filt")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# nm -P: "NAME TYPE [VALUE SIZE]"; these types define a global symbol. The
# weak and unique ones (inline functions, template instances) are emitted by
# every member that uses them, so they make no call between members.
DEFINED = set("TDBRGSVWui")
STRONG = set("TDBRGSi")


def read_table(path):
    """[(folder, archive or None, [folders it links])] in the build's order:
    one line each, "FOLDER<tab>ARCHIVE<tab>LINKS" ("-" for no archive)."""
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                folder, archive, links = line.rstrip("\n").split("\t")
                rows.append((folder, None if archive == "-" else archive, links.split()))
    return rows


def closures(rows, order):
    """Folder -> the folders it stands on, directly or through others; a link
    that does not go downwards in order stands for nothing (table_faults
    names it)."""
    rank = {folder: i for i, folder in enumerate(order)}
    links = {folder: [d for d in deps if d in rank and folder in rank and rank[d] < rank[folder]]
             for folder, _, deps in rows}
    memo = {}

    def below(folder):
        if folder not in memo:
            memo[folder] = set()
            for dep in links.get(folder, ()):
                memo[folder] |= {dep} | below(dep)
        return memo[folder]

    return {folder: below(folder) for folder in links}


def table_faults(rows, order):
    faults = []
    folders = [folder for folder, _, _ in rows]
    if folders != list(order):
        faults.append("the folders are %s, not %s" % (" ".join(folders), " ".join(order)))
    rank = {folder: i for i, folder in enumerate(order)}
    for folder, _, deps in rows:
        for dep in deps:
            if dep not in rank or folder not in rank or rank[dep] >= rank[folder]:
                faults.append("%s links %s, which is not below it" % (folder, dep))
    return faults


def higher_or_aside(order, folder, other):
    return "a higher folder" if order.index(other) > order.index(folder) else "a folder it does not stand on"


def search_paths(root, order, compile_db=None):
    """Folder -> the directories its files' includes are looked for in, in
    the build's order: the -I, -iquote and -isystem options with which the
    build compiles the folder's files (compile_commands.json). Without a
    compilation database, the paths the build gives every k27 library: k27/
    itself and the folder's own directory."""
    paths = {folder: [root, os.path.join(root, folder)] for folder in order}
    if not compile_db or not os.path.isfile(compile_db):
        return paths
    with open(compile_db) as f:
        entries = json.load(f)
    found = {}
    top = os.path.realpath(root)
    for entry in entries:
        rel = os.path.relpath(os.path.realpath(entry["file"]), top)
        folder = rel.split(os.sep)[0]
        if folder not in paths or rel.startswith(".."):
            continue
        words = entry.get("arguments") or shlex.split(entry["command"])
        dirs = found.setdefault(folder, [])
        for i, word in enumerate(words):
            for flag in ("-I", "-iquote", "-isystem"):
                if word == flag and i + 1 < len(words):
                    value = words[i + 1]
                elif word.startswith(flag) and len(word) > len(flag):
                    value = word[len(flag):]
                else:
                    continue
                value = os.path.join(entry.get("directory", ""), value)
                if value not in dirs:
                    dirs.append(value)
    for folder, dirs in found.items():
        paths[folder] = dirs
    return paths


def resolve_include(path, quoted, name, dirs):
    """The file an include names, as the compiler finds it: a quoted name
    first beside the including file, then along the search paths; None for
    a system header."""
    tries = ([os.path.dirname(path)] if quoted else []) + dirs
    for d in tries:
        cand = os.path.join(d, name)
        if os.path.isfile(cand):
            return os.path.realpath(cand)
    return None


def folder_files(root, order):
    """(folder, path, path relative to root, text) of every source and header
    under root/<folder>/."""
    for folder in order:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith((".cc", ".h")):
                    path = os.path.join(dirpath, name)
                    with open(path, errors="replace") as f:
                        yield folder, path, os.path.relpath(path, root), f.read()


def include_faults(root, order, below, paths):
    """Every include of every file under root/<folder>/, resolved to the file
    it names (quoted, relative or angle form), against what its folder stands
    on."""
    faults = []
    top = os.path.realpath(root)
    for folder, path, rel, text in folder_files(root, order):
        for opening, name in INCLUDE.findall(text):
            target = resolve_include(path, opening == '"', name, paths[folder])
            if not target:
                continue  # a system or library header
            parts = os.path.relpath(target, top).split(os.sep)
            head = parts[0]
            if head not in order or head == folder or len(parts) < 2:
                continue  # include/, the folder's own headers
            shown = name if opening == '"' else "<%s>" % name
            if head not in below[folder]:
                faults.append("%s includes %s, of %s" % (rel, shown, higher_or_aside(order, folder, head)))
            elif parts[-1].endswith("-local.h"):
                faults.append("%s includes %s, private to %s" % (rel, shown, head))
    return faults


# What a header names with a call or a declaration: NAME(. Comments and
# literals are removed first.
NAMED = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def function_folders(defined):
    """Name of a free function -> the folders whose archives define it (C++
    names demangled to their unqualified name; members, operators and
    names in a namespace left out)."""
    names = demangled(defined)
    folders = {}
    for sym, members in defined.items():
        name = names[sym].split("(", 1)[0] if "(" in names[sym] or sym == names[sym] else None
        if name and re.fullmatch(r"[A-Za-z_]\w*", name):
            folders.setdefault(name, set()).update(f for f, _ in members)
    return folders


def declaration_faults(root, order, below, defined):
    """No header declares (or calls) a function that only a folder its own
    does not stand on defines."""
    faults = []
    folders_of = function_folders(defined)
    for folder, _, rel, text in folder_files(root, order):
        if not rel.endswith(".h"):
            continue
        seen = set()
        for name in NAMED.findall(COMMENT_OR_LITERAL.sub(" ", text)):
            folders = folders_of.get(name)
            if name in seen or not folders or folder in folders or folders & below[folder]:
                continue
            seen.add(name)
            folders = sorted(folders, key=order.index)
            faults.append("%s declares %s(), defined only in %s (%s)" %
                          (rel, name, " ".join(folders), higher_or_aside(order, folder, folders[0])))
    return faults


def read_archives(rows):
    """(defined, undefined): symbol -> {(folder, member)} of the members that
    define it strongly or weakly, and (folder, member) -> symbols it needs."""
    defined, strong, undefined = {}, {}, {}
    for folder, archive, _ in rows:
        if not archive:
            continue
        out = subprocess.run([NM, "-A", "-P", archive], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            where, _, rest = line.partition(": ")
            m = re.match(r".*\[(.*)\]$", where)
            if not m:
                continue
            member = (folder, m.group(1))
            fields = rest.split()
            if len(fields) < 2:
                continue
            sym, kind = fields[0], fields[1]
            if kind == "U":
                undefined.setdefault(member, set()).add(sym)
            elif kind in DEFINED:
                defined.setdefault(sym, set()).add(member)
                if kind in STRONG:
                    strong.setdefault(sym, set()).add(member)
            undefined.setdefault(member, set())
    return defined, strong, undefined


def demangled(syms):
    """Symbol -> its C++ name (itself without c++filt)."""
    syms = sorted(syms)
    if not syms or not CXXFILT:
        return {sym: sym for sym in syms}
    out = subprocess.run([CXXFILT], input="\n".join(syms) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(syms, out))


def symbol_faults(rows, order, below, defined, undefined):
    found = []
    for (folder, member), syms in sorted(undefined.items()):
        for sym in sorted(syms):
            folders = {f for f, _ in defined.get(sym, ())}
            if not folders or folder in folders or folders & below[folder]:
                continue  # outside k27, its own folder, or one it stands on
            found.append((folder, member, sym, sorted(folders, key=order.index)))
    names = demangled({sym for _, _, sym, _ in found})
    return ["%s/%s needs %s, defined only in %s (%s)" %
            (folder, member, names[sym], " ".join(folders), higher_or_aside(order, folder, folders[0]))
            for folder, member, sym, folders in found]


def components(nodes, edges):
    """Strongly connected components (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                found.append(sorted(comp))
    return found


def call_graph(strong, undefined):
    """Member -> the members that define strongly what it needs."""
    edges = {}
    for member, syms in undefined.items():
        targets = set()
        for sym in syms:
            targets |= strong.get(sym, set())
        targets.discard(member)
        edges[member] = targets
    return edges


def cycle_faults(strong, undefined):
    faults = []
    for comp in components(sorted(undefined), call_graph(strong, undefined)):
        folders = sorted({folder for folder, _ in comp})
        if len(folders) > 1:
            faults.append("a call cycle crosses %s: %s" %
                          (" ".join(folders), " ".join("%s/%s" % m for m in comp)))
    return faults


def all_faults(root, rows, order, paths):
    below = closures(rows, order)
    faults = table_faults(rows, order) + include_faults(root, order, below, paths)
    if any(archive for _, archive, _ in rows):
        defined, strong, undefined = read_archives(rows)
        faults += symbol_faults(rows, order, below, defined, undefined)
        faults += declaration_faults(root, order, below, defined)
        faults += cycle_faults(strong, undefined)
    return faults


# The planted case: four folders, top on mid and side, mid and side each on
# low. low calls up into mid (and so sits in a cycle with it), includes
# mid's header and links mid; two more files of low include mid's header by
# a relative path and in angle brackets, and a header of low declares mid's
# function; mid calls side, which it does not stand on, and includes its
# header; top includes low's private header. mid's call down to low, its
# include of low's public header and top's calls are fine.
PLANTED_ORDER = ("low", "side", "mid", "top")
PLANTED_LINKS = (("low", ["mid"]), ("side", ["low"]), ("mid", ["low"]), ("top", ["mid", "side"]))
PLANTED = {
    "low/low.h": "int low(void);\n",
    "low/low-local.h": "int low_private(void);\n",
    "low/low-decl.h": "/* mid() is mid's */\nint mid(void);\n",
    "low/low-relative.cc": '#include "../mid/mid.h"\nint low_relative(void) { return 3; }\n',
    "low/low-angle.cc": '#include <mid/mid.h>\nint low_angle(void) { return 4; }\n',
    "low/low.cc": '#include "low.h"\n#include "mid/mid.h"\nint low(void) { return mid() + 1; }\n'
                  'int low_private(void) { return 2; }\n',
    "side/side.h": "int side(void);\n",
    "side/side.cc": '#include "side.h"\n#include "low/low.h"\nint side(void) { return low(); }\n',
    "mid/mid.h": "int mid(void);\nint mid_leaf(void);\n",
    "mid/mid.cc": '#include "mid.h"\n#include "low/low.h"\n#include "side/side.h"\nint mid(void) { return 1; }\n'
                  'int mid_leaf(void) { return low() + side(); }\n',
    "top/top.cc": '#include "low/low-local.h"\n#include "mid/mid.h"\n#include "side/side.h"\n'
                  'int top(void) { return mid() + side(); }\n',
}
PLANTED_FAULTS = [
    "low links mid, which is not below it",
    "low/low-angle.cc includes <mid/mid.h>, of a higher folder",
    "low/low-relative.cc includes ../mid/mid.h, of a higher folder",
    "low/low.cc includes mid/mid.h, of a higher folder",
    "mid/mid.cc includes side/side.h, of a folder it does not stand on",
    "top/top.cc includes low/low-local.h, private to low",
    "low/low.cc.o needs mid(), defined only in mid (a higher folder)",
    "mid/mid.cc.o needs side(), defined only in side (a folder it does not stand on)",
    "low/low-decl.h declares mid(), defined only in mid (a higher folder)",
    "a call cycle crosses low mid side: low/low.cc.o mid/mid.cc.o side/side.cc.o",
]


def plant(tmp):
    root = os.path.join(tmp, "k27")
    for rel, text in PLANTED.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    rows = []
    # low's link to mid (upward) is the first fault, and must not excuse
    # low's include and call either.
    for folder, deps in PLANTED_LINKS:
        members = []
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith(".cc"):
                obj = os.path.join(tmp, folder, name + ".o")
                os.makedirs(os.path.dirname(obj), exist_ok=True)
                subprocess.run([CXX, "-c", "-I", root, "-I", os.path.join(root, folder), "-o", obj,
                                os.path.join(root, folder, name)], check=True)
                members.append(obj)
        archive = os.path.join(tmp, "liborvix_k27_%s.a" % folder)
        subprocess.run([AR, "rcs", archive, *members], check=True)
        rows.append((folder, archive, deps))
    return root, rows


class Layering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = read_table(TABLE)

    def test_a_planted_upward_include_and_call_are_found(self):
        if not (NM and AR and CXX and CXXFILT):
            self.skipTest("the planted case needs nm, ar, c++filt and a C++ compiler")
        with tempfile.TemporaryDirectory() as tmp:
            root, rows = plant(tmp)
            paths = {folder: [root, os.path.join(root, folder)] for folder in PLANTED_ORDER}
            faults = all_faults(root, rows, PLANTED_ORDER, paths)
        self.assertEqual(faults, PLANTED_FAULTS)

    def test_every_folder_is_in_the_order(self):
        on_disk = sorted(d for d in os.listdir(os.path.join(SOURCE, "k27"))
                         if os.path.isdir(os.path.join(SOURCE, "k27", d)))
        self.assertEqual(on_disk, sorted(ORDER))
        self.assertEqual(table_faults(self.rows, ORDER), [])

    def test_includes_go_downwards_only(self):
        root = os.path.join(SOURCE, "k27")
        paths = search_paths(root, ORDER, os.path.join(BUILD, "compile_commands.json"))
        self.assertEqual(include_faults(root, ORDER, closures(self.rows, ORDER), paths), [])

    def archives(self):
        """What the archives define and need, read once."""
        if not any(archive for _, archive, _ in self.rows):
            self.skipTest("the k27 folders were built without archives")
        if not NM:
            self.skipTest("no nm")
        if not hasattr(Layering, "symbols"):
            missing = [a for _, a, _ in self.rows if a and not os.path.isfile(a)]
            self.assertEqual(missing, [], "archives not built")
            Layering.symbols = read_archives(self.rows)
            self.assertTrue(Layering.symbols[2], "no archive members read")
        return Layering.symbols

    def test_archives_call_downwards_only(self):
        defined, _, undefined = self.archives()
        self.assertEqual(symbol_faults(self.rows, ORDER, closures(self.rows, ORDER), defined, undefined), [])

    def test_headers_declare_only_what_their_folder_stands_on(self):
        defined, _, _ = self.archives()
        root = os.path.join(SOURCE, "k27")
        self.assertEqual(declaration_faults(root, ORDER, closures(self.rows, ORDER), defined), [])

    def test_no_call_cycle_crosses_a_folder(self):
        _, strong, undefined = self.archives()
        self.assertEqual(cycle_faults(strong, undefined), [])

if __name__ == "__main__":
    if not os.path.isfile(TABLE):
        # A build from before the folders were libraries, or none at all.
        print("skipped: no table of k27's folders in the build (%s)" % TABLE)
        sys.exit(77)
    unittest.main()
