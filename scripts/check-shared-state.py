#!/usr/bin/env python3
"""Every mutable variable that outlives a call says who may touch it.

    scripts/check-shared-state.py [DIR_OR_FILE ...]   (default: engine platform)

A namespace-scope variable, a static data member or a function's static
variable that is not const must carry, on one of its lines or in a comment line
just above, one of:
    thread_local                      (the keyword: one copy per thread)
    // guarded by: NAME               (the lock that guards it)
    // main thread only               (no worker ever reaches it)
    // atomic                         (or an atomic type)
Locks, condition variables and atomics guard themselves. The threading model
these notes follow is written in engine/db/ixbuild.h.

Prints FILE:LINE: DECLARATION for each unmarked variable and exits 1 when
there is one. The scan is lexical (comments and strings stripped, braces
tracked), which holds for this code base's plain style.
"""
import os
import re
import sys

NOTE = re.compile(r"guarded by:\s*\S|main thread only|\batomic\b")
SELF_GUARDED = re.compile(
    r"\b(std::(recursive_|shared_|timed_)?mutex|std::condition_variable(_any)?|"
    r"std::atomic(_flag)?\b|std::once_flag)")
NOT_A_VARIABLE = re.compile(
    r"^(using|typedef|template|friend|namespace|return|static_assert|case|goto|"
    r"public|private|protected|extern\s+\"C\")\b")


def strip(text):
    """Comments and literals blanked out, newlines kept, so lines still count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            j = i
            while True:  # a directive, with its continuation lines
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] != "\\":
                    break
                j = k + 1
            out.append(re.sub(r"[^\n]", " ", text[i:k]))
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_mutable_variable(stmt, scope):
    """stmt: one statement without its ';', whitespace folded."""
    s = re.sub(r"\[\[[^\]]*\]\]", " ", stmt).strip()
    if not s or NOT_A_VARIABLE.match(s):
        return False
    if re.match(r"^(static\s+)?(enum|class|struct|union)\b", s):
        if "{" in s:
            return False  # an enum's definition
        s = re.sub(r"\b(enum|class|struct|union)\s+", "", s, count=1)
    words = set(re.findall(r"[A-Za-z_]\w*", s))
    if scope == "function" and "static" not in words:
        return False
    if scope == "class" and "static" not in words:
        return False
    if "thread_local" in words or "constexpr" in words:
        return False
    head = re.split(r"[=({]", s, maxsplit=1)[0]
    # A function declaration: the statement ends with its parameter list
    # (but a value in the parentheses makes them an initializer).
    if "=" not in s.split("(")[0] and re.search(
            r"\)\s*(const|noexcept|override|final|&|\s)*(->[^=]*)?(=\s*(default|delete|0))?$", s):
        inside = s.split("(", 1)[1].lstrip()
        if not re.match(r"""([-\d"'{]|(true|false|nullptr)\b)""", inside):
            return False
    if "const" in head.split():
        # const T x, const T* const x: fixed; const T* x: the pointer moves.
        if "*" not in head or re.search(r"\*\s*const\b", head):
            return False
    if SELF_GUARDED.search(head):
        return False
    # Something must be declared: a type and a name.
    return len(re.findall(r"[A-Za-z_]\w*", head)) >= 2


def brace_kind(before, scope):
    """What a '{' opens, from the statement text before it."""
    if re.search(r"\bnamespace\b[\w:\s]*$", before) or re.search(r'extern\s+"\s*"$', before):
        return "namespace"
    if re.search(r"\b(class|struct|union)\b[^;()={}]*$", before):
        return "class"
    if re.search(r"\benum\b[^;(){}]*$", before):
        return "other"
    if scope == "function":
        # A block of statements, unless the brace starts an initializer.
        if before == "" or re.search(r"(\)|\belse|\bdo|\btry|:|\bmutable)$", before):
            return "function"
        return "other"
    if "=" not in before and re.search(
            r"\)\s*(const|noexcept|override|final|mutable|&|\s)*(->[\w:<>*&\s]+)?$", before):
        return "function"
    return "other"


def check_file(path, problems):
    raw = open(path, encoding="utf-8", errors="replace").read()
    lines = raw.split("\n")
    code = strip(raw)
    stack = []  # "namespace", "class", "function", "other" (an initializer)
    i, n = 0, len(code)
    last_stmt_end = 0

    def scope():
        for kind in reversed(stack):
            if kind != "other":
                return kind
        return "namespace"

    while i < n:
        c = code[i]
        if c == "{":
            flat = " ".join(code[last_stmt_end:i].split())
            kind = brace_kind(flat, scope())
            stack.append(kind)
            if kind != "other":
                last_stmt_end = i + 1
            i += 1
            continue
        if c == "}":
            kind = stack.pop() if stack else "namespace"
            i += 1
            if kind in ("namespace", "class", "function"):
                last_stmt_end = i
            continue
        if c == ";" and (not stack or stack[-1] in ("namespace", "class", "function")):
            stmt = code[last_stmt_end:i]
            flat = " ".join(stmt.split())
            # A label or access specifier may lead the statement.
            flat = re.sub(r"^(public|private|protected)\s*:\s*", "", flat)
            sc = scope()
            if is_mutable_variable(flat, sc):
                first = code.count("\n", 0, last_stmt_end + (len(stmt) - len(stmt.lstrip())))
                last = code.count("\n", 0, i)
                own = "\n".join(lines[first:last + 1])
                above = lines[first - 1] if first > 0 else ""
                text = own + ("\n" + above if above.strip().startswith("//") else "")
                if not NOTE.search(text) and "thread_local" not in own:
                    problems.append(f"{path}:{first + 1}: {flat}")
            last_stmt_end = i + 1
        i += 1


def main(argv):
    roots = argv[1:] or ["engine", "platform"]
    problems = []
    for root in roots:
        if os.path.isfile(root):
            files = [root]
        else:
            files = sorted(
                os.path.join(d, f)
                for d, _, names in os.walk(root)
                for f in names
                if f.endswith((".cpp", ".h")))
        for f in files:
            check_file(f, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} variable(s) without thread_local, 'guarded by:', "
              "'main thread only' or 'atomic'", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
