// Literal values (construction, equality, hashing, repr and JSON forms) and literal evaluation.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "corvantis/code_gen/pyast.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::code_gen::pyast {

using utils::TypeError;
using utils::ValueError;

// ---------------------------------------------------------------------------------------------
// Literal values

Literal Literal::none() { return Literal{}; }
Literal Literal::of_bool(bool b) {
  Literal l;
  l.kind = Kind::Bool;
  l.boolean = b;
  return l;
}
// The digits are stored unchecked and later compared as text, so callers must pass the plain form:
// no leading zeros, no plus sign, and "0" for zero. Empty text is reserved for the big form, see
// is_big().
Literal Literal::of_int(std::string decimal) {
  Literal l;
  l.kind = Kind::Int;
  l.text = std::move(decimal);
  return l;
}
Literal Literal::of_float(double d) {
  Literal l;
  l.kind = Kind::Float;
  l.real = d;
  return l;
}
Literal Literal::of_str(std::string s) {
  Literal l;
  l.kind = Kind::Str;
  l.text = std::move(s);
  return l;
}

const char* Literal::type_name() const {
  switch (kind) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Complex: return "complex";
    case Kind::Str: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::Ellipsis: return "ellipsis";
    case Kind::Tuple: return "tuple";
    case Kind::List: return "list";
    case Kind::Set: return "set";
    case Kind::Dict: return "dict";
  }
  return "object";
}

namespace {

std::string repr_bytes(const std::string& s) {
  // Quotes are chosen as Python does: single ones, unless the bytes hold a single quote and no
  // double one. With both present, single quotes enclose the text and the inner single ones are
  // escaped.
  bool has_single = s.find('\'') != std::string::npos, has_double = s.find('"') != std::string::npos;
  char q = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += q;
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 32 || c >= 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string repr_complex_part(double d) {
  // Python prints integral parts of complex numbers without ".0".
  std::string r = core::repr_float(d);
  // 2.0 becomes "2" while 1.5 stays as it is.
  if (r.size() > 2 && r.compare(r.size() - 2, 2, ".0") == 0) r.resize(r.size() - 2);
  return r;
}

// Python's text for converting an int of more than 4300 decimal digits to text.
constexpr const char* kIntLimitText =
    "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase the "
    "limit";

// An Int has two forms: decimal digits in `text`, or empty text with the value in `negative` and
// `magnitude`. Code that reads `text` as a number must test for the second form first, or it would
// see 0.
bool is_big(const Literal& l) { return l.kind == Literal::Kind::Int && l.text.empty(); }

// hex() of an Int beyond the digit limit: "0x1f..." or "-0x1f...".
std::string big_hex(const Literal& l) {
  static const char* d = "0123456789abcdef";
  std::string out = l.negative ? "-0x" : "0x";
  bool started = false;
  // Limbs are 32 bits wide, least significant first, so the walk starts at the back. Zeros are
  // skipped only until the first digit: limbs {5, 0x1f} give "0x1f00000005", with the lower limb's
  // zeros kept. No conversion to decimal is needed.
  for (size_t i = l.magnitude.size(); i-- > 0;) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      unsigned nib = (l.magnitude[i] >> shift) & 15u;
      if (!started && nib == 0) continue;
      started = true;
      out += d[nib];
    }
  }
  if (!started) out += '0';
  return out;
}

bool is_numeric(const Literal& l) {
  // Bool counts as a number because True equals 1 in Python, also as a dict key or set element.
  return l.kind == Literal::Kind::Bool || l.kind == Literal::Kind::Int || l.kind == Literal::Kind::Float ||
         l.kind == Literal::Kind::Complex;
}

// Where long double is wider than double, 9007199254740993 stays distinct from the float
// 9007199254740992.0; as doubles the two would be equal. Big Ints must be sorted out by the
// caller, since their text is empty.
long double numeric_real(const Literal& l) {
  switch (l.kind) {
    case Literal::Kind::Bool: return l.boolean ? 1 : 0;
    case Literal::Kind::Int: return std::strtold(l.text.c_str(), nullptr);
    default: return l.real;
  }
}

void check_hashable(const Literal& l) {
  // Tuples are hashable only if all their elements are, so (1, [2]) is refused because of the
  // inner list. The sets and dicts built by convert() rely on this check, as hash() itself accepts
  // every kind.
  if (l.kind == Literal::Kind::List || l.kind == Literal::Kind::Set || l.kind == Literal::Kind::Dict)
    throw TypeError(std::string("unhashable type: '") + l.type_name() + "'");
  if (l.kind == Literal::Kind::Tuple)
    for (const auto& e : l.items) check_hashable(e);
}

}  // namespace

bool Literal::operator==(const Literal& o) const {
  // Numbers are compared before the kinds are, so that 1, 1.0, True and 1+0j are all equal. Two
  // Ints compare by their digits or limbs, without rounding at any size. Any change here must keep
  // hash() in step, since equal values have to hash alike.
  if (is_numeric(*this) && is_numeric(o)) {
    if (kind == Kind::Int && o.kind == Kind::Int) {
      // Both forms mean different values, so a big Int equals only another big one. Limbs are
      // compared as a vector, hence equal values need the same number of limbs.
      if (is_big(*this) || is_big(o)) return is_big(*this) && is_big(o) && negative == o.negative && magnitude == o.magnitude;
      return text == o.text;
    }
    // No float or complex part is as large as an Int beyond the digit limit.
    if (is_big(*this) || is_big(o)) return false;
    double im1 = kind == Kind::Complex ? imag : 0.0, im2 = o.kind == Kind::Complex ? o.imag : 0.0;
    return numeric_real(*this) == numeric_real(o) && im1 == im2;
  }
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::None:
    case Kind::Ellipsis: return true;
    case Kind::Str:
    case Kind::Bytes: return text == o.text;
    case Kind::Tuple:
    case Kind::List:
    case Kind::Dict: return items == o.items;
    case Kind::Set:
      // Order does not count: {1, 2} equals {2, 1}. With distinct elements and equal sizes,
      // finding each element of one set in the other is enough. The search is linear for each
      // element.
      if (items.size() != o.items.size()) return false;
      for (const auto& e : items)
        if (std::find(o.items.begin(), o.items.end(), e) == o.items.end()) return false;
      return true;
    default: return false;
  }
}

std::string Literal::repr() const {
  switch (kind) {
    case Kind::None: return "None";
    case Kind::Bool: return boolean ? "True" : "False";
    // A big Int is shown in hexadecimal, so repr() does not raise the digit limit error that the
    // JSON forms raise.
    case Kind::Int: return text.empty() ? big_hex(*this) : text;
    case Kind::Float: return core::repr_float(real);
    case Kind::Complex: {
      // A real part of +0.0 is left out, giving "2j". A real part of -0.0 is kept, giving
      // "(-0+2j)", which is why the sign bit is tested as well as the value.
      if (real == 0.0 && !std::signbit(real)) return repr_complex_part(imag) + "j";
      std::string im = repr_complex_part(imag);
      // The sign doubles as the operator between the parts, so one without a minus needs a plus: 1
      // and 2 give "(1+2j)".
      if (im[0] != '-') im = "+" + im;
      return "(" + repr_complex_part(real) + im + "j)";
    }
    case Kind::Str: return core::repr_string(text);
    case Kind::Bytes: return repr_bytes(text);
    case Kind::Ellipsis: return "Ellipsis";
    case Kind::Tuple:
    case Kind::List:
    case Kind::Set: {
      // "{}" would read as an empty dict.
      if (kind == Kind::Set && items.empty()) return "set()";
      std::string out = kind == Kind::Tuple ? "(" : kind == Kind::List ? "[" : "{";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].repr();
      }
      // The comma makes a tuple of one element, "(1,)", differ from a number in parentheses.
      if (kind == Kind::Tuple && items.size() == 1) out += ",";
      out += kind == Kind::Tuple ? ")" : kind == Kind::List ? "]" : "}";
      return out;
    }
    case Kind::Dict: {
      std::string out = "{";
      // Dict items lie flat as key, value, key, value, so each step takes two and the key is at
      // the even index.
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (i) out += ", ";
        out += items[i].repr() + ": " + items[i + 1].repr();
      }
      return out + "}";
    }
  }
  return "";
}

namespace {

// The text json.dumps writes for a dict key.
std::string json_key(const Literal& k) {
  switch (k.kind) {
    case Literal::Kind::Str: return k.text;
    case Literal::Kind::Int:
      // json.dumps has to turn an int key into decimal text, which Python refuses beyond the digit
      // limit; the same error is raised here.
      if (k.text.empty()) throw ValueError(kIntLimitText);
      return k.text;
    case Literal::Kind::Float:
      return std::isnan(k.real) ? "NaN" : std::isinf(k.real) ? (k.real > 0 ? "Infinity" : "-Infinity") : core::repr_float(k.real);
    case Literal::Kind::Bool: return k.boolean ? "true" : "false";
    case Literal::Kind::None: return "null";
    default: throw TypeError(std::string("keys must be str, int, float, bool or None, not ") + k.type_name());
  }
}

Json int_json(const std::string& t) {
  // strtoll and strtoull set errno on overflow but do not clear it, so a stale value would look
  // like a failure. Non-negative numbers use the unsigned range: 18446744073709551615 stays exact,
  // while 18446744073709551616 falls through to a double.
  errno = 0;
  char* end = nullptr;
  if (!t.empty() && t[0] == '-') {
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == 0 && *end == 0) return Json(static_cast<std::int64_t>(v));
  } else {
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    if (errno == 0 && *end == 0) return Json(static_cast<std::uint64_t>(v));
  }
  // Beyond 64 bits: the JSON value type holds no wider integer.
  return Json(std::strtod(t.c_str(), nullptr));
}

}  // namespace

Json Literal::to_json() const {
  switch (kind) {
    case Kind::None: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Int:
      if (text.empty()) throw ValueError(kIntLimitText);
      return int_json(text);
    case Kind::Float: return real;
    case Kind::Str: return text;
    case Kind::Tuple:
    case Kind::List: {
      Json a = Json::array();
      for (const auto& e : items) a.push_back(e.to_json());
      return a;
    }
    case Kind::Dict: {
      // Built as one list of members: keys that print alike ({1: 'a', '1': 'b'}) keep the
      // first one's place and the last one's value, as reading Python's output back gives.
      Json o = Json::object();
      // The object type is an ordered map built on a vector of members, whose own insertion
      // searches linearly for the key. Appending to the vector directly, with `at` to find
      // repeated keys, avoids a quadratic cost for large dicts.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(o.get_ref<Json::object_t&>());
      members.reserve(items.size() / 2);
      std::unordered_map<std::string, size_t> at;
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        std::string key = json_key(items[i]);
        Json v = items[i + 1].to_json();
        // The index stored is the size before the append, so the new member must be appended next.
        // `at` takes its own copy of the key, which leaves `key` free to be moved.
        auto [it, fresh] = at.emplace(key, members.size());
        if (fresh)
          members.emplace_back(std::move(key), std::move(v));
        else
          members[it->second].second = std::move(v);
      }
      return o;
    }
    default: throw TypeError(std::string("Object of type ") + type_name() + " is not JSON serializable");
  }
}

// Writes the text directly, not by way of to_json(), so that integers beyond 64 bits keep all
// their digits and non-finite floats get Python's spellings. A negative indent gives one line with
// ", " between items; zero or more puts each item on its own line.
void Literal::dump_json(std::string& out, int indent, int level) const {
  auto newline = [&](int lvl) {
    if (indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(indent) * static_cast<size_t>(lvl), ' ');
    }
  };
  const char* item_sep = indent >= 0 ? "," : ", ";
  switch (kind) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += boolean ? "true" : "false"; return;
    case Kind::Int:
      if (text.empty()) throw ValueError(kIntLimitText);
      out += text;
      return;
    case Kind::Float:
      out += std::isnan(real) ? "NaN" : std::isinf(real) ? (real > 0 ? "Infinity" : "-Infinity") : core::repr_float(real);
      return;
    case Kind::Str: out += core::json_dumps(Json(text), {.ensure_ascii = true}); return;
    case Kind::Tuple:
    case Kind::List: {
      // Empty containers stay closed up even when indenting, as in Python.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      // With indent 2 at level 0, [1, 2] becomes "[", a line with two blanks and "1,", a line with
      // two blanks and "2", then "]". The closing bracket goes back to the level of the container.
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += item_sep;
        newline(level + 1);
        items[i].dump_json(out, indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Kind::Dict: {
      if (items.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      // Keys that print alike are all written: {1: 'a', '1': 'b'} gives the member "1" twice, as
      // json.dumps does, whereas to_json() merges them.
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (i) out += item_sep;
        newline(level + 1);
        // A key becomes a JSON string whatever its kind, so 1.5 is written in quotes and True as
        // "true" in quotes.
        out += core::json_dumps(Json(json_key(items[i])), {.ensure_ascii = true});
        out += ": ";
        items[i + 1].dump_json(out, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    default: throw TypeError(std::string("Object of type ") + type_name() + " is not JSON serializable");
  }
}

// Values that compare equal must give the same hash, or KeyIndex would miss duplicates. Unequal
// values may share one, because its lookup confirms each candidate with operator==.
size_t Literal::hash() const {
  auto mix = [](size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  switch (kind) {
    case Kind::None: return 0x51ed27;
    case Kind::Ellipsis: return 0x7e11;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::Complex: {
      // Equal numbers of different kinds (1, 1.0, True, 1+0j) hash alike: by their value as a
      // double. Ints beyond the digit limit equal no other kind.
      if (is_big(*this)) {
        size_t h = negative ? 1 : 2;
        for (uint32_t limb : magnitude) h = mix(h, limb);
        return h;
      }
      // Rounding an Int to double is harmless: 9007199254740993 gets the hash of
      // 9007199254740992.0, and the comparison then tells them apart.
      double re = kind == Kind::Bool ? (boolean ? 1.0 : 0.0)
                  : kind == Kind::Int ? std::strtod(text.c_str(), nullptr)
                                      : real;
      double im = kind == Kind::Complex ? imag : 0.0;
      if (re == 0.0) re = 0.0;  // -0.0 == 0.0
      if (im == 0.0) im = 0.0;
      return mix(std::hash<double>{}(re), std::hash<double>{}(im));
    }
    // The seeds 1 and 2 keep a str and a bytes value with the same content apart, since these
    // never compare equal.
    case Kind::Str: return mix(1, std::hash<std::string>{}(text));
    case Kind::Bytes: return mix(2, std::hash<std::string>{}(text));
    case Kind::Tuple: {
      // Elements are mixed in order, so (1, 2) and (2, 1) normally hash differently, matching
      // their ordered comparison.
      size_t h = 3;
      for (const auto& e : items) h = mix(h, e.hash());
      return h;
    }
    default: return 4;  // unhashable kinds are refused before they are hashed
  }
}

Json Literal::typed() const {
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  };
  switch (kind) {
    case Kind::None: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Int: return Json{{"int", text.empty() ? big_hex(*this) : text}};
    case Kind::Float: return Json{{"float", core::repr_float(real)}};
    case Kind::Complex: return Json{{"complex", Json::array({core::repr_float(real), core::repr_float(imag)})}};
    case Kind::Str: return Json{{"str", text}};
    // Bytes need not be valid UTF-8, which JSON strings must be, so they are written as
    // hexadecimal digits.
    case Kind::Bytes: return Json{{"bytes", hex(text)}};
    case Kind::Ellipsis: return Json{{"ellipsis", nullptr}};
    case Kind::Tuple:
    case Kind::List:
    case Kind::Set: {
      Json a = Json::array();
      for (const auto& e : items) a.push_back(e.typed());
      if (kind == Kind::Set) {
        // Elements are sorted by their compact JSON text, so equal sets made in different orders
        // give the same result when their elements have the same kinds. The order is textual: 10
        // comes before 2.
        std::vector<std::pair<std::string, Json>> keyed;
        for (auto& e : a) keyed.emplace_back(core::json_dumps(e, {.sort_keys = true, .compact = true}), e);
        std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        a = Json::array();
        for (auto& [k, e] : keyed) a.push_back(e);
      }
      return Json{{type_name(), a}};
    }
    case Kind::Dict: {
      Json a = Json::array();
      // Pairs are used instead of a JSON object because keys may be numbers or tuples and have to
      // keep their kind.
      for (size_t i = 0; i + 1 < items.size(); i += 2) a.push_back(Json::array({items[i].typed(), items[i + 1].typed()}));
      return Json{{"dict", a}};
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Literal evaluation

namespace {

const char* expr_kind_name(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Constant: return "Constant";
    case Expr::Kind::JoinedStr: return "JoinedStr";
    case Expr::Kind::Tuple: return "Tuple";
    case Expr::Kind::List: return "List";
    case Expr::Kind::Set: return "Set";
    case Expr::Kind::Dict: return "Dict";
    case Expr::Kind::UnaryOp: return "UnaryOp";
    case Expr::Kind::BinOp: return "BinOp";
    case Expr::Kind::Call: return "Call";
    case Expr::Kind::Name: return "Name";
    default: return "expr";
  }
}

[[noreturn]] void malformed(const Expr& e) {
  // The wording is Python's, without the memory address that Python prints after "object".
  throw ValueError("malformed node or string on line " + std::to_string(e.lineno) + ": <ast." + expr_kind_name(e) +
                   " object>");
}

Literal convert_num(const Expr& e) {
  // Bool is deliberately not accepted, although it counts as a number in comparisons: -True is
  // malformed for Python's literal_eval too.
  if (e.kind != Expr::Kind::Constant ||
      !(e.value.kind == Literal::Kind::Int || e.value.kind == Literal::Kind::Float ||
        e.value.kind == Literal::Kind::Complex))
    malformed(e);
  return e.value;
}

Literal negate(Literal v) {
  switch (v.kind) {
    case Literal::Kind::Int:
      if (v.text.empty()) {
        v.negative = !v.negative;
        break;
      }
      // An int has no negative zero; "-0" would be unequal to "0", as Ints compare by text.
      if (v.text == "0") break;
      if (v.text[0] == '-')
        v.text.erase(0, 1);
      else
        v.text.insert(0, "-");
      break;
    case Literal::Kind::Float: v.real = -v.real; break;
    case Literal::Kind::Complex:
      // Both parts change sign, so -2j gets a real part of -0.0 and prints as "(-0-2j)", as in
      // Python.
      v.real = -v.real;
      v.imag = -v.imag;
      break;
    default: break;
  }
  return v;
}

Literal convert_signed_num(const Expr& e) {
  if (e.kind == Expr::Kind::UnaryOp && (e.op == "+" || e.op == "-")) {
    // The operand has to be a bare number, so one sign is the limit: -5 is accepted and --5 is
    // malformed.
    Literal operand = convert_num(e.elts.at(0));
    return e.op == "+" ? operand : negate(operand);
  }
  return convert_num(e);
}

// Where each key of a dict (or element of a set) under construction sits, by hash.
class KeyIndex {
 public:
  // The position in `items` of a key equal to `k`, or SIZE_MAX.
  size_t find(const std::vector<Literal>& items, const Literal& k) const {
    // The hash only narrows the candidates and operator== decides, which is why a multimap is
    // needed: unequal keys may share a hash.
    auto [a, b] = at_.equal_range(k.hash());
    for (auto it = a; it != b; ++it)
      if (items[it->second] == k) return it->second;
    return SIZE_MAX;
  }
  // Callers pass the index at which they append the key next, and add it before moving it into the
  // vector, since the hash is taken from `k` here. Nothing checks for duplicates, so find() has to
  // come first.
  void add(const Literal& k, size_t pos) { at_.emplace(k.hash(), pos); }

 private:
  // Positions stay valid when the vector of items reallocates, which pointers to the keys would
  // not.
  std::unordered_multimap<size_t, size_t> at_;
};

// Each container converts its elements recursively. Whatever no case returns ends in
// convert_signed_num(), which accepts a number with at most one sign and throws the malformed
// error for the rest.
Literal convert(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Constant: return e.value;
    case Expr::Kind::Tuple:
    case Expr::Kind::List: {
      Literal l;
      l.kind = e.kind == Expr::Kind::Tuple ? Literal::Kind::Tuple : Literal::Kind::List;
      for (const auto& x : e.elts) l.items.push_back(convert(x));
      return l;
    }
    case Expr::Kind::Set: {
      Literal l;
      l.kind = Literal::Kind::Set;
      KeyIndex seen;
      for (const auto& x : e.elts) {
        Literal v = convert(x);
        check_hashable(v);
        // The first of several equal elements stays: {1, True} becomes {1}.
        if (seen.find(l.items, v) == SIZE_MAX) {
          seen.add(v, l.items.size());
          l.items.push_back(std::move(v));
        }
      }
      return l;
    }
    case Expr::Kind::Call:
      // An empty set has no literal of its own, so the call set() is the one call accepted.
      // elts[0] is the function called; with an argument or another name the call is malformed.
      if (e.nargs == 0 && !e.elts.empty() && e.elts[0].kind == Expr::Kind::Name && e.elts[0].id == "set") {
        Literal l;
        l.kind = Literal::Kind::Set;
        return l;
      }
      break;
    case Expr::Kind::Dict: {
      Literal l;
      l.kind = Literal::Kind::Dict;
      KeyIndex keys;
      for (size_t i = 0; i + 1 < e.elts.size(); i += 2) {
        // A `**` entry has no key to evaluate and is not a literal. dict_unpack has one flag per
        // pair, hence the halved index.
        if (e.dict_unpack.at(i / 2)) malformed(e.elts[i]);
        // Key and value are both converted before the key's hashability is tested, so in {[]: x}
        // the malformed name is reported and not the unhashable list.
        Literal k = convert(e.elts[i]);
        Literal v = convert(e.elts[i + 1]);
        check_hashable(k);
        if (size_t j = keys.find(l.items, k); j != SIZE_MAX) {
          // An equal key keeps its first spelling and place and takes the new value: in {1: 'a',
          // True: 'b'} the key True is found at 0, item 1 is replaced, and the result is {1: 'b'}.
          l.items[j + 1] = std::move(v);
        } else {
          keys.add(k, l.items.size());
          l.items.push_back(std::move(k));
          l.items.push_back(std::move(v));
        }
      }
      return l;
    }
    case Expr::Kind::BinOp:
      if (e.op == "+" || e.op == "-") {
        // The one arithmetic form allowed is a real number plus or minus a complex one. The left
        // side may carry a sign, the right may not: -1+2j is accepted, while 1+2 and 2j+1 are
        // malformed.
        Literal left = convert_signed_num(e.elts.at(0));
        Literal right = convert_num(e.elts.at(1));
        if ((left.kind == Literal::Kind::Int || left.kind == Literal::Kind::Float) &&
            right.kind == Literal::Kind::Complex) {
          // This must come before strtod, which would read the empty text of a big Int as 0.
          if (is_big(left)) throw ValueError("int too large to convert to float");
          double lv = left.kind == Literal::Kind::Int ? std::strtod(left.text.c_str(), nullptr) : left.real;
          Literal r;
          r.kind = Literal::Kind::Complex;
          if (e.op == "+") {
            r.real = lv + right.real;
            r.imag = 0.0 + right.imag;
          } else {
            r.real = lv - right.real;
            // The real operand counts as having an imaginary part of 0.0, as in Python's complex
            // arithmetic. Subtracting from 0.0 gives 1-0j the part 0.0, where a plain negation
            // would give -0.0.
            r.imag = 0.0 - right.imag;
          }
          return r;
        }
        malformed(e);
      }
      break;
    default: break;
  }
  return convert_signed_num(e);
}

}  // namespace

Literal literal_eval(const Expr& expr) { return convert(expr); }

Literal literal_eval(std::string_view source) {
  // Strip leading blanks as Python does for text input, then parse as an expression statement.
  size_t i = 0;
  while (i < source.size() && (source[i] == ' ' || source[i] == '\t')) ++i;
  // The parentheses let the expression run over several lines. The closing one stands on its own
  // line so that a comment at the end of the source, as in "1  # one", does not swallow it. The
  // prefix adds no line, so line numbers in errors match the source.
  Module m = parse(std::string("__literal_eval__ = (") + std::string(source.substr(i)) + "\n)");
  // The source could close the parenthesis itself and go on with further statements; then the body
  // holds more than the one assignment and is refused.
  if (m.body.size() != 1 || m.body[0].kind != Stmt::Kind::Assign || !m.body[0].value)
    throw utils::ValueError("malformed node or string");
  return literal_eval(*m.body[0].value);
}

}  // namespace corvantis::code_gen::pyast
