#!/usr/bin/env python3
"""Fails when a function in the given folders is longer than the given number
of lines (from its opening line to its closing brace). A function is a
definition whose opening brace ends a line at the top of a file, of a
namespace or of a class (clang-format's indentation of 0 or 2); what stands
inside it, lambdas included, counts as its lines.

usage: .ci/function_lengths.py MOST FOLDER...
"""
import os
import re
import sys

NOT_A_FUNCTION = re.compile(r"^(if|for|while|switch|else|do|try|catch|namespace|class|struct|enum|union|extern)\b")
DECLARES_A_TYPE = re.compile(r"\b(class|struct|namespace|enum|union)\b")
A_VALUE = re.compile(r"(\]\s*(\(.*\))?\s*(mutable)?\s*(->.*)?\{$)|=\s*\{$|\breturn\b.*\{$")


def code_of(line):
    """The line without its strings, characters and comment."""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(\\.|[^'\\])*'", "''", line)
    return line.split("//")[0]


def long_functions(path, most):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = [code_of(l.rstrip("\n")) for l in f]
    i = 0
    while i < len(lines):
        text = lines[i].strip()
        indent = len(lines[i]) - len(lines[i].lstrip())
        opens = (text.endswith("{") and indent <= 2 and "(" in "".join(lines[max(0, i - 3):i + 1]) and
                 not NOT_A_FUNCTION.match(text) and not DECLARES_A_TYPE.search(text) and not A_VALUE.search(text))
        if not opens:
            i += 1
            continue
        depth, j = 0, i
        while j < len(lines):
            depth += lines[j].count("{") - lines[j].count("}")
            if depth <= 0:
                break
            j += 1
        if j - i + 1 > most:
            yield i + 1, j - i + 1, text
        i = j + 1


def main():
    most = int(sys.argv[1])
    found = False
    for folder in sys.argv[2:]:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(root, name)
                    for line, length, text in long_functions(path, most):
                        print(f"{path}:{line}: a function of {length} lines (at most {most}): {text}")
                        found = True
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
