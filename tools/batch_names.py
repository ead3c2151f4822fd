"""Stops the build when two source files compiled in one batch define a function of the
same name at file scope.

The files of a batch share one translation unit. A name that two of them define twice
with the same parameters, or as two different kinds of thing, is a compile error
already; two functions of one name with different parameters are not: they become
overloads, and a call in the second file may quietly pick the first file's function.
With --internal (library sources) a name counts only where one of the files keeps it to
itself (anonymous namespace or static): public functions of one name are overloads that
the headers declare anyway.
usage: python tools/batch_names.py [--internal] STAMP FILE...   (STAMP is written on success)
"""

import os
import re
import sys

# Names that are meant to be overloaded across files (GoogleTest's printers, operators).
OVERLOADED = {"PrintTo", "operator", "AbslStringify", "AbslHashValue"}
NOT_FUNCTIONS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "INSTANTIATE_TEST_SUITE_P",
                 "if", "for", "while", "switch", "return", "sizeof", "decltype", "alignas", "static_assert"}


def code_of(text):
    """The text with comments, string and character literals blanked out."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.S)
    return pattern.sub(lambda m: " " * len(m.group(0)) if "\n" not in m.group(0) else "\n" * m.group(0).count("\n"),
                       text)


def file_scope_functions(path):
    """Names of the functions a file defines outside any class, function or block (at
    global scope or in a namespace, the anonymous one included), each with whether the
    file keeps it to itself: in an anonymous namespace or declared static."""
    code = code_of(open(path, encoding="utf-8").read())
    code = re.sub(r"^\s*#.*$", "", code, flags=re.M)  # preprocessor lines
    names = {}
    stack = []  # for each open brace: None unless it opened a namespace, else whether anonymous
    start = 0  # where the current declaration's text starts
    for i, ch in enumerate(code):
        if ch in ";":
            start = i + 1
        elif ch == "{":
            head = code[start:i]
            at_file_scope = all(opened is not None for opened in stack)
            opened = re.search(r"\bnamespace\b\s*([\w:]*)\s*$", head)
            if at_file_scope and not opened:
                name = function_name(head)
                if name:
                    internal = any(stack) or re.search(r"\bstatic\b", head.split("(")[0]) is not None
                    names[name] = names.get(name, False) or internal
            stack.append(None if not opened else opened.group(1) == "")
            start = i + 1
        elif ch == "}":
            if stack:
                stack.pop()
            start = i + 1
    return names


def function_name(head):
    """The name a function definition's head declares, or None when the head is no
    function definition (a class, an initialiser list, a lambda in an initialiser...)."""
    head = " ".join(head.split())
    if not head or re.match(r"(template\s*<.*>\s*)?(struct|class|union|enum|extern)\b", head):
        return None
    depth = 0
    for i, ch in enumerate(head):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth = max(0, depth - 1)
        elif ch == "=" and depth == 0:
            return None  # a variable with an initialiser
        elif ch == "(" and depth == 0:
            m = re.search(r"(::\s*)?([A-Za-z_]\w*)\s*$", head[:i])
            if not m or m.group(1) or m.group(2) in NOT_FUNCTIONS or m.group(2) in OVERLOADED:
                return None  # no name, a member defined out of its class, a macro
            if re.search(r"operator\s*\S*\s*$", head[:i]):
                return None
            return m.group(2)
    return None


def main():
    args = sys.argv[1:]
    internal_only = args[:1] == ["--internal"]
    if internal_only:
        args = args[1:]
    stamp, files = args[0], args[1:]
    owners = {}
    internal = set()
    for path in files:
        for name, kept in file_scope_functions(path).items():
            owners.setdefault(name, []).append(path)
            if kept:
                internal.add(name)
    clashes = {name: paths for name, paths in owners.items()
               if len(paths) > 1 and (name in internal or not internal_only)}
    for name, paths in sorted(clashes.items()):
        shown = " and ".join(os.path.relpath(p) for p in paths)
        print(f"error: {shown} are compiled in one batch and both define `{name}` at file scope: "
              "rename one of them", file=sys.stderr)
    if clashes:
        sys.exit(1)
    with open(stamp, "w", encoding="utf-8") as out:
        out.write("\n".join(files) + "\n")


if __name__ == "__main__":
    main()
