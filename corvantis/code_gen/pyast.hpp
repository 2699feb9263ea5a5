#pragma once
// Python source parser for the code-generation tools.
//
// The text is parsed with tree-sitter (Python grammar) and then checked by a strictness pass
// over the token stream and the tree, so that a text is accepted exactly when CPython 3.11's
// parser accepts it. Errors carry the message and line that CPython's SyntaxError would.
//
// The tree keeps only what the scans read: top-level statements with their kinds (plain,
// annotated and augmented assignments, imports, plain and asynchronous function definitions,
// class definitions, expression statements), nested statement blocks, and the expressions that
// literal evaluation and the docstring rule look at: targets and values of module-level
// statements and of the first statement of each body. Other nested statements keep their kind,
// line and nested statements only.
//
//   auto mod = pyast::parse(text);                    // throws pyast::SyntaxError
//   for (const auto& s : mod.body) ...
//   pyast::walk(mod, [](const pyast::Stmt& s) { ... }); // every statement, nested ones too
//   auto doc = pyast::get_docstring(stmt);            // cleaned docstring or nullopt
//   auto v = pyast::literal_eval(*stmt.value);        // throws ValueError / TypeError
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::code_gen::pyast {

// Python's SyntaxError: what() is "<msg> (<unknown>, line <lineno>)", as str() of the error; an
// error without a line (lineno 0, Python's None) is the message alone.
class CORVANTIS_API SyntaxError : public utils::Error {
 public:
  SyntaxError(std::string msg, int lineno, int offset = 0);
  ~SyntaxError() override;
  const std::string& msg() const noexcept { return msg_; }
  int lineno() const noexcept { return lineno_; }
  int offset() const noexcept { return offset_; }
  // "SyntaxError", "IndentationError" or "TabError".
  virtual const char* kind() const noexcept;

 private:
  std::string msg_;
  int lineno_;
  int offset_;
};

class CORVANTIS_API IndentationError : public SyntaxError {
 public:
  using SyntaxError::SyntaxError;
  ~IndentationError() override;
  const char* kind() const noexcept override;
};

class CORVANTIS_API TabError : public IndentationError {
 public:
  using IndentationError::IndentationError;
  ~TabError() override;
  const char* kind() const noexcept override;
};

// A value that literal evaluation yields.
struct CORVANTIS_API Literal {
  enum class Kind { None, Bool, Int, Float, Complex, Str, Bytes, Ellipsis, Tuple, List, Set, Dict };
  Kind kind = Kind::None;
  bool boolean = false;
  std::string text;             // Int: decimal digits with an optional '-'; Str: UTF-8; Bytes: raw bytes
  double real = 0.0;            // Float: the value; Complex: real part
  double imag = 0.0;            // Complex: imaginary part
  std::vector<Literal> items;   // Tuple/List/Set: elements; Dict: key, value, key, value, ...
  // An Int with more decimal digits than Python converts to or from text (4300; only
  // hexadecimal, octal and binary literals reach it): `text` is empty, the value is
  // `magnitude` (32-bit limbs, least significant first) with the sign in `negative`.
  bool negative = false;
  std::vector<uint32_t> magnitude;

  static Literal none();
  static Literal of_bool(bool b);
  static Literal of_int(std::string decimal);
  static Literal of_float(double d);
  static Literal of_str(std::string s);

  // Python's type name: "int", "str", "bytes", "tuple", ...
  const char* type_name() const;
  // repr() of the value as Python prints it (sets and dicts in insertion order). An Int beyond
  // the digit limit, whose repr Python refuses, prints in hexadecimal.
  std::string repr() const;
  // The value as JSON the way Python's json module writes it: tuples become arrays, int/float/
  // bool/None keys become texts. Throws TypeError with Python's message ("Object of type bytes
  // is not JSON serializable", "keys must be str, int, float, bool or None, not tuple") for a
  // value JSON cannot hold, and ValueError with Python's message for an Int beyond the digit
  // limit. The JSON value type holds integers of 64 bits: wider ones become the nearest float
  // here, and only dump_json writes them exactly.
  Json to_json() const;
  // Appends what Python's json.dumps(value, indent=indent, ensure_ascii=True) writes (indent < 0:
  // one line), nested `level` deep: integers of any width exactly. Errors as to_json.
  void dump_json(std::string& out, int indent = -1, int level = 0) const;
  // A hash consistent with operator== (equal values hash alike), for hashable values.
  size_t hash() const;
  // A typed, lossless JSON form used to compare values across implementations:
  // {"int": "12"}, {"float": "1.5"}, {"complex": ["0.0", "2.0"]}, {"str": "x"}, {"bytes": "<hex>"},
  // {"tuple": [...]}, {"list": [...]}, {"set": [...sorted by their text...]}, {"dict": [[k, v], ...]},
  // null, true, false, {"ellipsis": null}.
  Json typed() const;
  bool operator==(const Literal& other) const;  // Python equality (1 == 1.0 == True)
};

// An expression, kept as far as literal evaluation and the docstring rule read it.
struct CORVANTIS_API Expr {
  enum class Kind {
    Constant,   // number, string, bytes, True/False/None, ...
    JoinedStr,  // f-string (alone or concatenated)
    Tuple, List, Set, Dict,
    UnaryOp,    // op "+", "-", "~", "not"; operand in elts[0]
    BinOp,      // op text; left in elts[0], right in elts[1]
    Call,       // func in elts[0]; nargs arguments and keywords
    Name,       // id
    Other
  };
  Kind kind = Kind::Other;
  int lineno = 0;
  Literal value;            // Constant
  std::string op;           // UnaryOp, BinOp
  std::string id;           // Name
  std::vector<Expr> elts;   // see Kind; Dict: key, value, key, value ... (an Other key for **x)
  std::vector<bool> dict_unpack;  // Dict: true where the entry is **x (key absent)
  size_t nargs = 0;         // Call
};

struct CORVANTIS_API Stmt {
  enum class Kind {
    Assign, AnnAssign, AugAssign, Expr, Import, ImportFrom,
    FunctionDef, AsyncFunctionDef, ClassDef,
    Other  // every other statement; compound ones keep their nested statements in body
  };
  Kind kind = Kind::Other;
  int lineno = 0;
  std::string name;                     // FunctionDef, AsyncFunctionDef, ClassDef
  // Targets and value: for module-level statements and the first statement of each body.
  std::vector<pyast::Expr> targets;     // Assign (one per '='), AnnAssign/AugAssign (one)
  std::optional<pyast::Expr> value;     // Assign, AnnAssign (when given), AugAssign, Expr
  std::vector<std::string> names;       // Import: the dotted module path of each alias
  std::optional<std::string> module;    // ImportFrom: path without leading dots; absent for dots alone
  int level = 0;                        // ImportFrom: number of leading dots
  std::vector<Stmt> body;               // definitions: their body; other compound statements:
                                        // all nested statements of every clause, in order
};

struct CORVANTIS_API Module {
  std::vector<Stmt> body;
};

// Text nested too deeply for a syntax tree (Python's RecursionError during ast construction).
class CORVANTIS_API RecursionError : public utils::Error {
 public:
  using utils::Error::Error;
  ~RecursionError() override;
};

// Python's OSError family for reading source files; what() is Python's text
// "[Errno 2] No such file or directory: 'path'". kind() names the Python class.
class CORVANTIS_API OSError : public utils::Error {
 public:
  OSError(int error_number, const std::string& filename);
  ~OSError() override;
  int error_number() const noexcept { return errno_; }
  const char* kind() const noexcept;

 private:
  int errno_;
};

// Text that is not valid UTF-8; what() is Python's text
// "'utf-8' codec can't decode byte 0xf0 in position 431: invalid continuation byte".
class CORVANTIS_API UnicodeDecodeError : public utils::ValueError {
 public:
  using utils::ValueError::ValueError;
  ~UnicodeDecodeError() override;
};

// Largest source file read (bytes). Larger files, and devices that never end (/dev/zero,
// /dev/full), give OSError "[Errno 27] File too large: '<path>'" once this much was read.
inline constexpr size_t kMaxSourceFileBytes = size_t{64} << 20;

// Reads a source file as UTF-8 text the way Python's text mode does ("\r\n" and "\r" become
// "\n"). Throws OSError or UnicodeDecodeError.
CORVANTIS_API std::string read_source_file(const std::string& path);

// Parses a whole module. Newlines "\r\n" and "\r" count as "\n", as in Python's own reading of
// source text. Throws SyntaxError (IndentationError, TabError) for text Python rejects, among
// them text holding NUL ("source code string cannot contain null bytes", without a line),
// UnicodeDecodeError for bytes that are not UTF-8, and RecursionError for nesting deeper than
// Python's syntax tree allows.
CORVANTIS_API Module parse(std::string_view source);

// Calls `visit` for every statement of the module, nested ones included, each once.
CORVANTIS_API void walk(const Module& module, const std::function<void(const Stmt&)>& visit);

// inspect.cleandoc: tabs expanded, first line stripped on the left, the common indentation of
// the other lines removed, leading and trailing blank lines dropped.
CORVANTIS_API std::string cleandoc(std::string_view doc);

// The docstring of a function or class definition (or a module body given as a Stmt-less list):
// the first statement is an expression statement holding a text constant. Cleaned by default.
CORVANTIS_API std::optional<std::string> get_docstring(const Stmt& definition, bool clean = true);
CORVANTIS_API std::optional<std::string> get_docstring(const std::vector<Stmt>& body, bool clean = true);

// ast.literal_eval over an expression: ValueError ("malformed node or string on line N: ...")
// for an expression that is no literal; TypeError for an unhashable set element or dict key.
// Duplicate keys and elements are found by hashing, so large displays take linear time.
CORVANTIS_API Literal literal_eval(const Expr& expr);
// Parses `source` as an expression (surrounding blanks allowed) and evaluates it.
CORVANTIS_API Literal literal_eval(std::string_view source);

// The module metadata scan shared by the source parser and the source validator: top-level
// plain assignments with one target that is a plain name beginning and ending with "__", each
// name with the literal value of its expression (None when that is no literal), in the order
// of each name's first assignment, a later assignment replacing the value.
CORVANTIS_API std::vector<std::pair<std::string, Literal>> metadata_scan(const Module& module);

// Python's type name of an exception raised by this library or the standard library, as a
// traceback shows it ("SyntaxError", "FileNotFoundError", "UnicodeDecodeError", "TypeError").
CORVANTIS_API std::string error_type_name(const std::exception& e);

}  // namespace corvantis::code_gen::pyast
