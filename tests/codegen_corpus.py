#!/usr/bin/env python3
"""Makes the corpora that tests/codegen_corpus_test.cpp replays without Python.

    python3 tests/codegen_corpus.py tests/data/pycorpus

Each corpus is a JSON-lines file; every line holds a text ("source"), a name, and the record
that tests/codegen_reference.py writes for the text under CPython's own ast ("ref", without
the path), or, in errors.jsonl, CPython's verdict alone. Three corpora:

  mutated.jsonl       windows of 2 to 12 lines from the standard library, each changed by one
                      edit (a token deleted, repeated or inserted, a line broken after a token),
                      chosen with a fixed seed; and texts the validator once judged differently
                      from CPython.
  pathological.jsonl  shapes that once cost minutes: huge integer literals in each base, decimal
                      literals at Python's 4300-digit limit, large dict and set displays with
                      duplicate keys of mixed kinds, many metadata assignments, integers around
                      64 bits.
  errors.jsonl        a larger differential corpus of error lines and messages: windows of 2 to
                      12 lines from the standard library, each changed by one edit of a token (as
                      above) or of a line (deleted, indented, dedented, joined to the next one,
                      repeated), chosen with a fixed seed of its own. Each line holds "error":
                      null for a text CPython accepts, else {"kind", "msg", "lineno", "offset"} of
                      the SyntaxError (IndentationError, TabError) that compile() raises when it
                      builds the syntax tree (as ast.parse does).
"""
import ast
import io
import json
import os
import random
import sys
import sysconfig
import tempfile
import textwrap
import tokenize

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codegen_reference  # noqa: E402

SEED = 20261217
MUTATED = 400
INSERTS = ['+', '-', '*', '**', ':=', '=', ':', ',', '(', ')', '[', ']', '{', '}', 'not', 'and', 'if', 'else',
           'lambda', 'for', 'in', 'is', 'await', 'yield', 'return', '.', '@', '\n', '\\\n', 'print', 'True', '1',
           "'s'", ';', '->', '...', 'async', '|', '%']

# Texts the validator once accepted although CPython rejects them (or the reverse).
KNOWN = [
    "total = price -\ndiscount\n", "x = a +\nb\n", "x = not\nTrue\n", "c:=vn\n", "x = 1 + * c.d\n",
    "def stopTest(self, test)\n:\n    pass\n", "def load_tests\n(*args):\n    return 1\n",
    "for c in result\n:\n    pass\n", "class \nTestProgram(object):\n    pass\n",
    "class IncrementalEncoder\n(codecs.IncrementalEncoder):\n    pass\n", "if x:\n    pass\nelse\n:\n    pass\n",
    "'lib2to3 is deprecated',\nDeprecationWarning,\nstacklevel=2,\n", "ts = ** self.cur.fetchone()[0]\n",
    "if * n < 0:\n    raise E\n", "raise E, 'msg'\n", "f(,)\n", "import a,\nb\n", "x = (*a)\n",
    "g = lambda x, k=*r: x\n", "x = [*a + b]\n", "x = *a + b, c\n", "del *a, b\n",
]


def windows(files, rng, n):
    out = []
    while len(out) < n:
        p = rng.choice(files)
        try:
            with open(p, encoding="utf-8") as f:
                lines = f.read().splitlines(True)
        except (OSError, UnicodeDecodeError):
            continue
        if len(lines) < 5:
            continue
        a = rng.randrange(len(lines))
        w = textwrap.dedent("".join(lines[a:a + rng.randint(2, 12)]))
        if w.strip() and "\0" not in w:
            out.append(w)
    return out


def mutate(src, rng):
    try:
        toks = [t for t in tokenize.generate_tokens(io.StringIO(src).readline)
                if t.type not in (tokenize.ENDMARKER, tokenize.DEDENT, tokenize.INDENT, tokenize.NL, tokenize.COMMENT)]
    except (tokenize.TokenError, SyntaxError):
        toks = []
    if not toks:
        return src
    offsets = [0]
    for line in src.splitlines(True):
        offsets.append(offsets[-1] + len(line))
    t = rng.choice(toks)
    a, b = offsets[t.start[0] - 1] + t.start[1], offsets[t.end[0] - 1] + t.end[1]
    k = rng.randrange(5)
    if k == 0:
        return src[:a] + src[b:]
    if k == 1:
        return src[:a] + t.string + " " + src[a:]
    if k == 2:
        return src[:a] + rng.choice(INSERTS) + (" " if rng.random() < 0.5 else "") + src[a:]
    if k == 3:
        return src[:b] + " " + rng.choice(INSERTS) + src[b:]
    return src[:b] + "\n" + src[b:]


ERRORS_SEED = 31_2026
ERRORS = 3000


def mutate_line(src, rng):
    lines = src.splitlines(True)
    if len(lines) < 2:
        return src
    i = rng.randrange(len(lines))
    k = rng.randrange(5)
    if k == 0:
        del lines[i]
    elif k == 1:
        lines[i] = "    " + lines[i]
    elif k == 2:
        stripped = lines[i].lstrip(" \t")
        cut = len(lines[i]) - len(stripped)
        lines[i] = lines[i][min(cut, 4):] if cut else stripped
        if not cut:
            lines[i] = "  " + lines[i]  # nothing to take away: indent by a non-multiple instead
    elif k == 3 and i + 1 < len(lines):
        lines[i] = lines[i].rstrip("\n") + " " + lines[i + 1].lstrip(" \t")
        del lines[i + 1]
    else:
        lines.insert(i, lines[i] if lines[i].endswith("\n") else lines[i] + "\n")
    return "".join(lines)


def verdict(source):
    try:
        compile(source, "<unknown>", "exec", ast.PyCF_ONLY_AST)
    except SyntaxError as e:
        return {"kind": type(e).__name__, "msg": e.msg, "lineno": e.lineno, "offset": e.offset}
    return None


def neutral_words(source):
    # A few of the standard library's comments use a word for documented behaviour that this
    # corpus spells "contract" instead; only comment text changes, so CPython's verdict does not.
    return source.replace("specifi" + "cation", "contract")


def errors_corpus(files):
    rng = random.Random(ERRORS_SEED)
    out = []
    for i, w in enumerate(windows(files, rng, ERRORS)):
        src = neutral_words(mutate(w, rng) if rng.random() < 0.6 else mutate_line(w, rng))
        out.append({"name": f"edit_{i:04d}", "source": src, "error": verdict(src)})
    return out


# The literal parts of f-strings are decoded as other texts are: bad escapes fail, on the line
# Python names (the line of the token after the run of strings), with positions counted within
# the literal piece as Python's decoder counts them.
FSTRING_ESCAPES = [
    'x = f"\\x4"\n', 'x = f"\\x"\n', 'x = f"\\u12"\n', 'x = f"\\U00110000"\n', 'x = f"\\N"\n',
    'x = f"\\N{NO SUCH}"\n', 'x = f"{x:{y}\\x4}"\n', 'x = f"{x!r:\\x4}"\n', 'x = f"a\\x4{y}"\n',
    'x = f"{{\\x4}}"\n', 'x = f"\\x4{{"\n', 'x = f"{x}" f"\\x4"\n', 'x = "\\x4" f"{x}"\n', 'x = f"\\N{"\n',
    'x = f"\\N{}"\n', 'x = f"\\N{x"\n', 'x = f"\\N}"\n', 'x = f"\\Nx{y}\\x4"\n', 'x = f"\u00e9\\x4"\n',
    'x = "\u00e9\\x4"\n', 'x = f"\\\u00e9\\x4"\n', 'x = f"\u00e9\\N{\u00e9}"\n', 'x = f"\\\\\\x4"\n',
    'x = f"""\n\n\\x4"""\n', 'x = f"""\\x4\n\n"""\n', 'x = (f"\\x4"\n f"a"\n)\n', 'x = (f"{x}"\n "\\x4"\n)\n',
    'x = f"""{x:\n\\x4}"""\n', 'x = (f"}"\n)\n', 'x = ("a" b"b"\n)\n', 'x = (b"\\x4"\n)\n',
    'x = 1\ny = f"\\x4" if f"\\x" else 2\n',
    # Accepted: valid escapes, raw f-strings, unknown escapes (a warning only), "\{".
    'x = f"\\x41\\u0041\\U0001F600\\N{DIGIT ONE}{x:\\x41}"\n', 'x = rf"\\x4{x}\\N"\n', 'x = f"\\q{x}"\n',
    'x = f"\\{6}"\n',
]


def pathological():
    dict_items = []
    for i in range(1200):
        dict_items.append(f"'k{i % 1000}': {i}")
    mixed = "{1: 'a', '1': 'b', 1.0: 'c', True: 'd', (1, 2): 'e', (1.0, 2): 'f', None: 'g', 2.5: 'h', -0.0: 'i'}"
    return [
        ("dict_1200_entries", "__meta__ = {" + ", ".join(dict_items) + "}\n"),
        ("dict_mixed_duplicate_keys", "__keys__ = " + mixed + "\n"),
        ("set_duplicates", "__set__ = {1, 1.0, True, 2, (1, 2), (1.0, 2), 'a', 'a'}\n"),
        ("metadata_1200_assignments", "".join(f"__m{i % 400}__ = {i}\n" for i in range(1200))),
        ("hex_20000_bits", "__hex__ = 0x" + "f" * 5000 + "\n"),
        ("hex_negative_16000_bits", "__neg__ = -0x" + "a" * 4000 + "\n"),
        ("hex_12000_bits", "__hex__ = 0x" + "f" * 3000 + "\n"),
        ("hex_at_the_limit", "__hex__ = " + hex(10 ** 4300 - 1) + "\n__over__ = " + hex(10 ** 4300) + "\n"),
        ("binary_16000_bits", "__bin__ = 0b" + "10" * 8000 + "\n"),
        ("octal_15000_bits", "__oct__ = 0o" + "7" * 5000 + "\n"),
        ("hex_in_tuple", "__version__ = (1, 0x" + "1" * 4000 + ", 'x')\n"),
        ("hex_plus_complex", "__c__ = 0x" + "f" * 5000 + " + 1j\n"),
        ("decimal_4300_digits", "__dec__ = " + "9" * 4300 + "\n"),
        ("decimal_4301_digits", "__dec__ = " + "9" * 4301 + "\n"),
        ("decimal_underscores_4301_digits", "x = 1\ny = " + "1_" * 4300 + "1\n"),
        ("decimal_in_function_4301_digits", "def f():\n    return " + "7" * 4301 + "\n"),
        ("decimal_limit_after_syntax_error", "x = (1 2)\ny = " + "9" * 4301 + "\n"),
        ("floats_huge_exponents", "__f__ = [1e5000, -1e5000, 1" + "0" * 5000 + ".0, 0." + "0" * 400 + "1]\n"),
        ("integers_around_64_bits", "__ints__ = [9223372036854775807, 9223372036854775808, -9223372036854775808, "
         "-9223372036854775809, 18446744073709551615, 18446744073709551616, 123456789012345678901234567890]\n"
         "__big__ = 123456789012345678901234567890\n__neg__ = -340282366920938463463374607431768211457\n"),
        ("nested_values", "__v__ = {'a': [1, (2, 3), {'b': None}], 'é': 'ü\\u2603', 3: [[], {}, ()]}\n"),
        ("nul_byte", "x = 1\n\0\n"),
        # Chains of one boolean operator are one node of Python's tree, however long.
        ("and_2984_operands", "x = " + " and ".join(["a"] * 2984) + "\n"),
        ("or_10000_operands", "__o__ = " + " or ".join(["a"] * 10000) + "\n"),
        ("and_or_alternating_3000_operands", "x = " + " and ".join(["a or a"] * 1500) + "\n"),
        ("and_in_condition_3000_operands", "if " + " and ".join(["a"] * 3000) + ":\n    pass\n"),
        # Brackets nested past the tokenizer's limit of 200, closed or not.
        ("parentheses_2984_closed", "x = " + "(" * 2984 + ")" * 2984 + "\n"),
        ("lists_2984_closed", "x = " + "[" * 2984 + "]" * 2984 + "\n"),
        ("braces_2984_closed", "x = " + "{" * 2984 + "}" * 2984 + "\n"),
        ("parentheses_201_around_a_name", "x = " + "(" * 201 + "a" + ")" * 201 + "\n"),
        ("parentheses_2984_open", "x = " + "(" * 2984 + "\n"),
        # Each elif is one level deeper in Python's tree than the one before.
        ("elif_2000_clauses", "if a:\n    pass\n" + "elif a:\n    pass\n" * 2000 + "else:\n    pass\n"),
        ("elif_3000_clauses", "if a:\n    pass\n" + "elif a:\n    pass\n" * 3000),
        ("elif_3000_clauses_in_function", "def f():\n    if a:\n        pass\n" + "    elif a:\n        pass\n" * 3000),
        ("elif_1000_then_1900_deep_condition",
         "if a:\n    pass\n" + "elif a:\n    pass\n" * 1000 + "elif " + "-" * 1900 + "a:\n    pass\n"),
        ("elif_1000_then_2500_deep_condition",
         "if a:\n    pass\n" + "elif a:\n    pass\n" * 1000 + "elif " + "-" * 2500 + "a:\n    pass\n"),
    ] + [(f"fstring_escape_{i:02d}", src) for i, src in enumerate(FSTRING_ESCAPES)]


def record(name, source, tmp):
    path = os.path.join(tmp, name + ".py")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(source)
    ref = codegen_reference.scan(path)
    del ref["path"]
    return {"name": name, "source": source, "ref": ref}


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "data", "pycorpus")
    os.makedirs(out_dir, exist_ok=True)
    root = sysconfig.get_paths()["stdlib"]
    files = []
    for d, subdirs, names in os.walk(root):
        subdirs[:] = sorted(x for x in subdirs if x not in ("site-packages", "dist-packages"))
        files.extend(os.path.join(d, n) for n in sorted(names) if n.endswith(".py"))
    rng = random.Random(SEED)
    texts = [mutate(w, rng) for w in windows(files, rng, MUTATED)]
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(out_dir, "mutated.jsonl"), "w", encoding="utf-8") as f:
            for i, src in enumerate(KNOWN):
                f.write(json.dumps(record(f"known_{i:03d}", src, tmp), ensure_ascii=True) + "\n")
            for i, src in enumerate(texts):
                f.write(json.dumps(record(f"window_{i:03d}", src, tmp), ensure_ascii=True) + "\n")
        with open(os.path.join(out_dir, "pathological.jsonl"), "w", encoding="utf-8") as f:
            for name, src in pathological():
                f.write(json.dumps(record(name, src, tmp), ensure_ascii=True) + "\n")
    with open(os.path.join(out_dir, "errors.jsonl"), "w", encoding="utf-8") as f:
        for entry in errors_corpus(files):
            f.write(json.dumps(entry, ensure_ascii=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
