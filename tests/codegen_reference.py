#!/usr/bin/env python3
"""Reference scans of the code-generation tools, written against CPython's own `ast` module.

For every file named (one path per line in the file given with --list, or as arguments) it
writes one JSON line holding what the source parser and the source validator must report:

  {"path": ..., "read": {"ok": true} | {"ok": false, "error": "<type>", "text": "..."},
   "parse": {"ok": true, "metadata": [[name, typed value]...], "imports": [...],
             "functions": [...], "classes": [...], "cli": <JSON printed, or null>,
             "cli_error": <error text when the JSON cannot be written, or null>}
          | {"ok": false, "error": "<type>", "msg": "...", "lineno": n, "text": "..."},
   "validate": {"syntax_valid": ..., "syntax_error": ..., "lineno": n | null,
                "missing_metadata": [...], "docstring_warnings": [...],
                "cli": <the validator's printed JSON, for valid texts>}}

Values are written in a typed form so that texts, bytes, tuples, sets and floats compare
exactly: {"int": "12"} ({"int": "0x..."} beyond the 4300-digit limit for decimal text), {"float": "1.5"}, {"complex": ["0.0", "2.0"]}, {"str": ...},
{"bytes": "<hex>"}, {"tuple": [...]}, {"list": [...]}, {"set": [sorted]}, {"dict": [[k, v]...]},
{"ellipsis": null}, null, true, false.

With --bench N the script instead times N rounds of the full scans over the files (process CPU
time, so that other load on a shared machine does not count) and prints the best round's bytes
scanned per second; --bench-print N also writes each result as the command line does.
"""
import ast
import json
import sys
import time


def typed(v):
    if v is None or v is True or v is False:
        return v
    if isinstance(v, int):
        try:
            return {"int": str(v)}
        except ValueError:  # beyond the digit limit for decimal text
            return {"int": hex(v)}
    if isinstance(v, float):
        return {"float": repr(v)}
    if isinstance(v, complex):
        return {"complex": [repr(v.real), repr(v.imag)]}
    if isinstance(v, str):
        return {"str": v}
    if isinstance(v, bytes):
        return {"bytes": v.hex()}
    if v is Ellipsis:
        return {"ellipsis": None}
    if isinstance(v, tuple):
        return {"tuple": [typed(x) for x in v]}
    if isinstance(v, list):
        return {"list": [typed(x) for x in v]}
    if isinstance(v, set):
        items = [typed(x) for x in v]
        items.sort(key=lambda x: json.dumps(x, sort_keys=True, separators=(",", ":")))
        return {"set": items}
    if isinstance(v, dict):
        return {"dict": [[typed(k), typed(x)] for k, x in v.items()]}
    raise TypeError(type(v).__name__)


def metadata(tree):
    out = {}
    for node in tree.body:
        if not isinstance(node, ast.Assign):
            continue
        if len(node.targets) != 1 or not isinstance(node.targets[0], ast.Name):
            continue
        name = node.targets[0].id
        if not (name.startswith("__") and name.endswith("__")):
            continue
        try:
            value = ast.literal_eval(node.value)
        except Exception:
            value = None
        out[name] = value
    return out


def imports(tree):
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.add(alias.name)
        elif isinstance(node, ast.ImportFrom) and node.module:
            found.add(node.module)
    return list(found)


def entry(node):
    return {"name": node.name, "docstring": ast.get_docstring(node)}


def functions(tree):
    return [entry(n) for n in tree.body if isinstance(n, ast.FunctionDef)]


def classes(tree):
    out = []
    for n in tree.body:
        if isinstance(n, ast.ClassDef):
            c = {"name": n.name, "docstring": ast.get_docstring(n), "methods": []}
            for m in n.body:
                if isinstance(m, ast.FunctionDef):
                    c["methods"].append(entry(m))
            out.append(c)
    return out


def docstring_warnings(tree):
    out = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            if not ast.get_docstring(node):
                out.append(f"Function '{node.name}' is missing a docstring.")
        elif isinstance(node, ast.ClassDef):
            if not ast.get_docstring(node):
                out.append(f"Class '{node.name}' is missing a docstring.")
            for m in node.body:
                if isinstance(m, ast.FunctionDef) and m.name != "__init__" and not ast.get_docstring(m):
                    out.append(f"Method '{node.name}.{m.name}' is missing a docstring.")
    return out


def error_of(e):
    return {"ok": False, "error": type(e).__name__, "msg": getattr(e, "msg", str(e)),
            "lineno": getattr(e, "lineno", None), "text": str(e)}


def scan(path):
    rec = {"path": path}
    try:
        with open(path, "r", encoding="utf-8") as f:
            code = f.read()
    except Exception as e:
        rec["read"] = {"ok": False, "error": type(e).__name__, "text": str(e)}
        return rec
    rec["read"] = {"ok": True}
    try:
        tree = ast.parse(code)
    except SyntaxError as e:
        rec["parse"] = error_of(e)
        text = str(e) or "Unknown syntax error."
        rec["validate"] = {"syntax_valid": False, "syntax_error": text, "lineno": e.lineno,
                           "missing_metadata": [], "docstring_warnings": []}
        return rec
    except Exception as e:  # any other failure of the parser
        rec["parse"] = error_of(e)
        rec["validate"] = {"error": type(e).__name__, "text": str(e)}
        return rec
    meta = metadata(tree)
    result = {"metadata": meta, "imports": imports(tree), "functions": functions(tree), "classes": classes(tree)}
    cli, cli_error = None, None
    try:
        cli = json.dumps(result, indent=4, ensure_ascii=True)
    except Exception as e:
        cli_error = str(e)
    rec["parse"] = {"ok": True, "metadata": [[k, typed(v)] for k, v in meta.items()],
                    "imports": sorted(result["imports"]), "functions": result["functions"],
                    "classes": result["classes"], "cli": cli, "cli_error": cli_error}
    report = {"syntax_valid": True, "syntax_error": "",
              "missing_metadata": [k for k in ("__author__", "__version__") if k not in meta],
              "docstring_warnings": docstring_warnings(tree)}
    rec["validate"] = dict(report, lineno=None, cli=json.dumps(report, indent=4))
    return rec


def bench(paths, rounds, printing=False):
    texts = []
    for p in paths:
        try:
            with open(p, "r", encoding="utf-8") as f:
                texts.append(f.read())
        except Exception:
            pass
    total = sum(len(t.encode("utf-8")) for t in texts)
    best = None
    for _ in range(rounds):
        start = time.process_time()
        for t in texts:
            try:
                tree = ast.parse(t)
            except Exception:
                continue
            result = {"metadata": metadata(tree), "imports": imports(tree), "functions": functions(tree),
                      "classes": classes(tree)}
            if printing:  # what the command line prints, or its error line
                try:
                    json.dumps(result, indent=4, ensure_ascii=True)
                except Exception:
                    pass
        elapsed = time.process_time() - start
        best = elapsed if best is None else min(best, elapsed)
    print(json.dumps({"files": len(texts), "bytes": total, "seconds": best, "bytes_per_second": total / best}))


def main(argv):
    paths = []
    rounds = 0
    printing = False
    i = 1
    while i < len(argv):
        if argv[i] == "--list":
            with open(argv[i + 1], encoding="utf-8") as f:
                paths.extend(line.rstrip("\n") for line in f if line.strip())
            i += 2
        elif argv[i] in ("--bench", "--bench-print"):
            rounds = int(argv[i + 1])
            printing = argv[i] == "--bench-print"
            i += 2
        else:
            paths.append(argv[i])
            i += 1
    if rounds:
        bench(paths, rounds, printing)
        return 0
    out = sys.stdout
    for p in paths:
        out.write(json.dumps(scan(p), ensure_ascii=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
