/*
 * Backs an in-memory Milvus REST server with a filter parser, a filter evaluator and brute-force
 * vector search. A POST under /v2/vectordb/ first meets the configured delay and injected
 * failures, then the token and body checks, and then State::handle, which picks the operation by
 * exact path. Operations report refusals by throwing ApiError, which the route turns into a JSON
 * answer with a nonzero code. Filter text becomes a tree of MilvusFilterNode once per request, and
 * that tree is then evaluated on the stored rows. Request threads and the inspection methods share
 * State under one mutex.
 */
#include "testing/fake_milvus.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::testing {

// ---------------------------------------------------------------------------------------------
// Filter grammar
//
//   top     := and                       (clauses at the top level are joined with " and ")
//   or      := and (" or " and)*
//   and     := atom (" and " atom)*
//   atom    := "not (" or ")" | "(" or ")" | compare
//   compare := target " " op " " literal
//   target  := "id" | "pk" | "text" | 'metadata["' [A-Za-z0-9_]+ '"]'
//   op      := "==" | "!=" | ">" | ">=" | "<" | "<=" | "in"
//   literal := a JSON value in its canonical form: ", " and ": " separators, ASCII only,
//              reals in shortest round-trip form, NaN / Infinity / -Infinity
// ---------------------------------------------------------------------------------------------
namespace {

// Recursive descent over a borrowed view, so the text must outlive the parser. Each parse function
// starts at pos_ and leaves it just after what it consumed; the first mismatch throws through
// fail(), with no recovery. Spaces are part of the matched tokens, so extra or missing blanks are
// errors rather than being skipped.
class FilterParser {
 public:
  explicit FilterParser(std::string_view s) : s_(s) {}

  // Starts at the "and" level, so an "or" outside parentheses is left over and refused: in id ==
  // "a" or id == "b" the first comparison ends at position 9 and the rest is unexpected text. The
  // end check also catches anything trailing a complete expression.
  MilvusFilterNode parse() {
    MilvusFilterNode n = parse_and();
    if (pos_ != s_.size()) fail("unexpected text");
    return n;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("cannot parse expression: " + what + " at position " + std::to_string(pos_) +
                                " in " + std::string(s_));
  }
  // Advances only on a full match, so a failed try leaves pos_ where it was and the caller can
  // test the next alternative.
  bool match(std::string_view t) {
    if (s_.substr(pos_, t.size()) == t) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  void expect(std::string_view t) {
    if (!match(t)) fail("expected '" + std::string(t) + "'");
  }
  // Parentheses and literal arrays and objects nest no deeper than JSON from outside may.
  struct Nesting {
    // Counts the levels of this scope and ends the parse before recursion can exhaust the stack.
    // Filter groups and literals share the one counter, so a list inside three parentheses is at
    // level four.
    explicit Nesting(FilterParser& p) : p_(p) {
      if (++p_.depth_ > core::kMaxJsonDepth) p_.fail("nested deeper than " + std::to_string(core::kMaxJsonDepth));
    }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    FilterParser& p_;
  };

  // Reached only from inside parentheses. A single operand is returned unwrapped, which is why an
  // Or node has at least two children; each operand is a whole "and" chain, so "and" binds
  // tighter.
  MilvusFilterNode parse_or() {
    MilvusFilterNode first = parse_and();
    if (s_.substr(pos_, 4) != " or ") return first;
    MilvusFilterNode n;
    n.kind = MilvusFilterNode::Kind::Or;
    n.children.push_back(std::move(first));
    while (match(" or ")) n.children.push_back(parse_and());
    return n;
  }

  // Like parse_or, adds a node only when a second operand follows. A chain of three atoms gives
  // one And node with three children, not nested pairs.
  MilvusFilterNode parse_and() {
    MilvusFilterNode first = parse_atom();
    if (s_.substr(pos_, 5) != " and ") return first;
    MilvusFilterNode n;
    n.kind = MilvusFilterNode::Kind::And;
    n.children.push_back(std::move(first));
    while (match(" and ")) n.children.push_back(parse_atom());
    return n;
  }

  MilvusFilterNode parse_atom() {
    // Consumes the opening parenthesis together with "not", so negation applies to the whole group
    // and a bare "not x" is refused by falling through to parse_compare.
    if (match("not (")) {
      Nesting nesting(*this);
      MilvusFilterNode n;
      n.kind = MilvusFilterNode::Kind::Not;
      n.children.push_back(parse_or());
      expect(")");
      return n;
    }
    if (match("(")) {
      Nesting nesting(*this);
      // Plain parentheses leave no node of their own: the inner tree is returned as it is, since
      // the tree shape already records the grouping.
      MilvusFilterNode inner = parse_or();
      expect(")");
      return inner;
    }
    return parse_compare();
  }

  // Builds a leaf in the order target, operator, literal. The literal is parsed leniently and then
  // held to its canonical spelling by writing it out again.
  MilvusFilterNode parse_compare() {
    MilvusFilterNode n;
    if (match("metadata[\"")) {
      size_t start = pos_;
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) break;
        ++pos_;
      }
      if (pos_ == start) fail("empty or invalid metadata key");
      n.field = "metadata";
      n.key = std::string(s_.substr(start, pos_ - start));
      // A key with a character outside the word set stops the scan early and fails here: for
      // metadata["a-b"] the scan ends at the hyphen, where the closing quote and bracket are
      // expected.
      expect("\"]");
    } else {
      for (std::string_view f : {"id", "pk", "text"}) {
        // Requiring a following space keeps "id" from matching the start of a longer name. The
        // second substr runs only after the first matched, so its start is at most the text's
        // length; a start beyond that would throw std::out_of_range.
        if (s_.substr(pos_, f.size()) == f && s_.substr(pos_ + f.size(), 1) == " ") {
          n.field = std::string(f);
          pos_ += f.size();
          break;
        }
      }
      if (n.field.empty()) fail("expected a field");
    }
    expect(" ");
    for (std::string_view op : {"==", "!=", ">=", "<=", ">", "<", "in"}) {
      // The space test is what separates ">" from ">=": on ">= 2" the one-character form sees "="
      // instead of a space and is passed over.
      if (s_.substr(pos_, op.size()) == op && s_.substr(pos_ + op.size(), 1) == " ") {
        n.op = std::string(op);
        pos_ += op.size();
        break;
      }
    }
    if (n.op.empty()) fail("expected an operator");
    expect(" ");
    size_t start = pos_;
    n.operand = parse_literal();
    std::string_view written = s_.substr(start, pos_ - start);
    // Catches what the lenient readers let through. For example 007 is read as 7 and written back
    // as 7, and 1.50 is read as 1.5, so both differ from the text and are refused. A repeated
    // object key is caught too, since the parsed object keeps it once.
    if (core::json_dumps(n.operand) != written) fail("literal not in canonical form: " + std::string(written));
    return n;
  }

  // JSON with NaN/Infinity tokens; canonical form is checked by the caller.
  Json parse_literal() {
    if (pos_ >= s_.size()) fail("expected a literal");
    char c = s_[pos_];
    if (c == '"') return parse_string();
    if (c == '[') {
      // Lives until the return, so nested values parsed in the loop count as deeper levels. After
      // an element only "]" or a comma with one space is taken, which rules out a trailing comma:
      // the next parse_literal would meet "]" and fail.
      Nesting nesting(*this);
      ++pos_;
      Json arr = Json::array();
      if (match("]")) return arr;
      while (true) {
        arr.push_back(parse_literal());
        if (match("]")) return arr;
        expect(", ");
      }
    }
    if (c == '{') {
      Nesting nesting(*this);
      ++pos_;
      Json obj = Json::object();
      if (match("}")) return obj;
      while (true) {
        // Checked before parse_string so that a missing key is reported as such and not as a
        // missing quote.
        if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a key");
        std::string key = parse_string().get<std::string>();
        expect(": ");
        obj[key] = parse_literal();
        if (match("}")) return obj;
        expect(", ");
      }
    }
    if (match("true")) return true;
    if (match("false")) return false;
    if (match("null")) return nullptr;
    if (match("NaN")) return std::nan("");
    if (match("Infinity")) return HUGE_VAL;
    // Must be tried before parse_number, which would take the minus sign and then fail for lack of
    // digits.
    if (match("-Infinity")) return -HUGE_VAL;
    return parse_number();
  }

  // Gathers characters that can belong to a number without checking their order, then lets the
  // standard conversions read them. A dot or exponent makes it a real, otherwise it is a 64-bit
  // integer. Text such as 1.2.3 converts to 1.2 here and is refused later by the canonical check
  // in parse_compare.
  Json parse_number() {
    size_t start = pos_;
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))) {
        is_float = true;
        ++pos_;
      } else {
        break;
      }
    }
    std::string text(s_.substr(start, pos_ - start));
    if (text.empty() || text == "-") fail("expected a literal");
    try {
      if (is_float) return std::stod(text);
      return std::stoll(text);
    } catch (const std::exception&) {
      fail("bad number " + text);
    }
  }

  // Decodes escapes into UTF-8 and returns the text without its quotes; used for literals and for
  // object keys. Bytes above 0x7F are copied as they stand, and the ASCII-only canonical form then
  // refuses them in parse_compare.
  Json parse_string() {
    expect("\"");
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) fail("raw control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("bad escape");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits, either case, and moves pos_ past them; 00e9 gives 0xE9.
          // It is shared by both halves of a surrogate pair.
          auto hex4 = [&]() {
            if (pos_ + 4 > s_.size()) fail("bad \\u escape");
            unsigned v = 0;
            for (int i = 0; i < 4; ++i) {
              char h = s_[pos_++];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
              else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
              else fail("bad \\u escape");
            }
            return v;
          };
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          core::utf8_append(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
    return out;
  }

  std::string_view s_;
  // Never exceeds s_.size(), which keeps every s_.substr(pos_, ...) from throwing; at the end of
  // the text it yields an empty view that matches no token.
  size_t pos_ = 0;
  size_t depth_ = 0;
};

// Returns a pointer into the entity, so it is valid only as long as the entity is unchanged. Null
// means the key is absent or metadata is not an object; a key that is present with a JSON null
// gives a real pointer and is compared like other values.
const Json* field_value(const MilvusFilterNode& n, const Json& entity) {
  if (n.field == "metadata") {
    auto m = entity.find("metadata");
    if (m == entity.end() || !m->is_object()) return nullptr;
    auto v = m->find(n.key);
    return v == m->end() ? nullptr : &*v;
  }
  // "pk" and "id" are two spellings of one target, both read from the entity's "id".
  const std::string name = n.field == "pk" ? "id" : n.field;
  auto v = entity.find(name);
  return v == entity.end() ? nullptr : &*v;
}

// Gives -1, 0 or 1, which means something only when comparable is true. Callers must check the
// flag first, because 0 is also returned for pairs with no order: mixed types, booleans, lists,
// objects and NaN. Texts are ordered by their bytes, so "10" comes before "9".
int order(const Json& a, const Json& b, bool& comparable) {
  comparable = true;
  if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean()) {
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) {
      comparable = false;
      return 0;
    }
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  comparable = false;
  return 0;
}

}  // namespace

MilvusFilterNode parse_milvus_filter(std::string_view expr) { return FilterParser(expr).parse(); }

// Walks the tree recursively; And and Or stop at the first child that decides the result. A Not
// node must have a child, since front() is read unchecked, and the parser gives it exactly one.
bool evaluate_milvus_filter(const MilvusFilterNode& n, const Json& entity) {
  switch (n.kind) {
    case MilvusFilterNode::Kind::And:
      return std::all_of(n.children.begin(), n.children.end(),
                         [&](const MilvusFilterNode& c) { return evaluate_milvus_filter(c, entity); });
    case MilvusFilterNode::Kind::Or:
      return std::any_of(n.children.begin(), n.children.end(),
                         [&](const MilvusFilterNode& c) { return evaluate_milvus_filter(c, entity); });
    case MilvusFilterNode::Kind::Not: return !evaluate_milvus_filter(n.children.front(), entity);
    case MilvusFilterNode::Kind::Compare: break;
  }
  const Json* v = field_value(n, entity);
  // A missing key fails every comparison but "!=", which holds (as with a value of another type).
  if (!v) return n.op == "!=";
  if (n.op == "==") return *v == n.operand;
  if (n.op == "!=") return *v != n.operand;
  if (n.op == "in") {
    if (!n.operand.is_array()) return false;
    return std::any_of(n.operand.begin(), n.operand.end(), [&](const Json& x) { return *v == x; });
  }
  bool comparable = false;
  int c = order(*v, n.operand, comparable);
  // Both a test and its opposite fail for values without an order: with "5" stored as text, > 2
  // and <= 2 are both false.
  if (!comparable) return false;
  if (n.op == ">") return c > 0;
  if (n.op == ">=") return c >= 0;
  if (n.op == "<") return c < 0;
  return c <= 0;  // "<="
}

// ---------------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------------
namespace {

// One schema field as given to create. params keeps the client's JSON unconverted, so numbers such
// as "dim" and "max_length" may be held as text or as numbers and each reader has to accept both.
struct Field {
  std::string name;
  std::string type;  // "VarChar", "FloatVector", "JSON", "Int64", ...
  bool primary = false;
  bool auto_id = false;
  Json params = Json::object();  // elementTypeParams
};

// Schema, state and data of one collection. The order list and the rows map must hold the same
// ids, each once: search, query and remove walk the list and look each id up with at(), which
// throws if the map lacks it.
struct Collection {
  std::vector<Field> fields;
  int dim = 0;
  std::string vector_field;
  std::string primary_field;
  std::string metric = "L2";
  bool loaded = false;
  bool has_index = false;
  // Entities in insertion order; an upsert of an existing id replaces it in place.
  std::vector<std::string> order;
  std::map<std::string, Json> rows;
};

// Thrown by the operations and turned into an answer body by the route. It does not derive from
// std::exception, so it needs a catch clause of its own.
struct ApiError {
  int code;
  std::string message;
};

Json ok(Json data = Json::object()) { return Json{{"code", 0}, {"data", std::move(data)}}; }

}  // namespace

// mu guards failures, delay and collections. The methods here take no lock themselves; their
// callers already hold it, and locking again would deadlock on a std::mutex. options is written
// once before the route exists and is read without the lock.
struct FakeMilvusServer::State {
  Options options;
  mutable std::mutex mu;
  std::vector<Failure> failures;
  std::chrono::milliseconds delay{0};
  std::map<std::string, Collection> collections;

  // The reference points into the map and stays valid while other collections are added, but not
  // once this one is dropped.
  Collection& require(const Json& body) {
    std::string name = body.value("collectionName", "");
    auto it = collections.find(name);
    if (it == collections.end())
      throw ApiError{100, "collection not found[database=default][collection=" + name + "]"};
    return it->second;
  }

  // Shapes a stored row for an answer. The primary key is always included, "*" adds every field
  // but the vector, and the vector comes back only when named. at() finds each schema field
  // because upsert refuses rows that lack one.
  static Json public_row(const Collection& c, const Json& row, const Json& output_fields) {
    Json out = Json::object();
    out[c.primary_field] = row.at(c.primary_field);
    if (output_fields.is_array() && !output_fields.empty()) {
      for (const auto& f : output_fields) {
        std::string name = f.get<std::string>();
        if (name == "*") {
          for (auto& fld : c.fields)
            if (fld.name != c.vector_field) out[fld.name] = row.at(fld.name);
        } else if (row.contains(name)) {
          out[name] = row.at(name);
        } else {
          throw ApiError{1100, "field " + name + " not exist"};
        }
      }
    }
    return out;
  }

  // No value means no filter, for an absent or an empty "filter"; callers decide whether that is
  // allowed. Parse errors are rethrown as ApiError so the client sees them as a failed query plan.
  std::optional<MilvusFilterNode> filter_of(const Json& body) {
    std::string expr = body.value("filter", "");
    if (expr.empty()) return std::nullopt;
    try {
      return parse_milvus_filter(expr);
    } catch (const std::invalid_argument& e) {
      throw ApiError{1100, std::string("failed to create query plan: ") + e.what()};
    }
  }

  // Expects the caller to hold the mutex and the body to be an object. An unknown path gives code
  // 404 inside the JSON answer; the HTTP status is not touched here.
  Json handle(const std::string& path, const Json& body) {
    if (path == "/v2/vectordb/collections/has") {
      return ok({{"has", collections.count(body.value("collectionName", "")) > 0}});
    }
    if (path == "/v2/vectordb/collections/list") {
      Json names = Json::array();
      for (auto& [n, c] : collections) names.push_back(n);
      return ok(names);
    }
    if (path == "/v2/vectordb/collections/describe") {
      std::string name = body.value("collectionName", "");
      return ok(describe_data(name, require(body)));
    }
    if (path == "/v2/vectordb/collections/create") return create(body);
    if (path == "/v2/vectordb/collections/load") {
      Collection& c = require(body);
      // Loading depends on an index, and search and query depend on loading, so a collection
      // created without index parameters can take rows but not be searched.
      if (!c.has_index) throw ApiError{700, "index not found[collection=" + body.value("collectionName", "") + "]"};
      c.loaded = true;
      return ok();
    }
    if (path == "/v2/vectordb/collections/release") {
      require(body).loaded = false;
      return ok();
    }
    if (path == "/v2/vectordb/collections/get_load_state") {
      Collection& c = require(body);
      return ok({{"loadState", c.loaded ? "LoadStateLoaded" : "LoadStateNotLoad"}});
    }
    if (path == "/v2/vectordb/collections/drop") {
      // Erasing an absent name does nothing, so dropping a collection that does not exist
      // succeeds.
      collections.erase(body.value("collectionName", ""));
      return ok();
    }
    if (path == "/v2/vectordb/entities/upsert" || path == "/v2/vectordb/entities/insert") return upsert(path, body);
    if (path == "/v2/vectordb/entities/search") return search(body);
    if (path == "/v2/vectordb/entities/query") return query(body);
    if (path == "/v2/vectordb/entities/get") return get(body);
    if (path == "/v2/vectordb/entities/delete") return remove(body);
    throw ApiError{404, "unknown endpoint " + path};
  }

  // Serves the describe endpoint, the describe() inspection method and the duplicate check in
  // create. Parameter values are written as text whatever their JSON type, so a "dim" of 4 and one
  // of "4" come out the same.
  static Json describe_data(const std::string& name, const Collection& c) {
    Json fields = Json::array();
    for (auto& f : c.fields) {
      Json params = Json::array();
      for (auto it = f.params.begin(); it != f.params.end(); ++it)
        params.push_back({{"key", it.key()}, {"value", it.value().is_string() ? it.value().get<std::string>()
                                                                              : it.value().dump()}});
      Json jf = {{"name", f.name}, {"type", f.type}, {"primaryKey", f.primary}, {"autoId", f.auto_id},
                 {"params", params}};
      fields.push_back(jf);
    }
    Json indexes = Json::array();
    if (c.has_index) indexes.push_back({{"fieldName", c.vector_field}, {"indexName", c.vector_field},
                                        {"metricType", c.metric}});
    return {{"collectionName", name}, {"fields", fields}, {"indexes", indexes},
            {"load", c.loaded ? "LoadStateLoaded" : "LoadStateNotLoad"}, {"enableDynamicField", false}};
  }

  // Builds the collection in a local object and stores it only after all checks, so a refused
  // request leaves nothing behind. Each contains() test must come before the matching [] on the
  // const body, which may only be used with keys that exist.
  Json create(const Json& body) {
    std::string name = body.value("collectionName", "");
    if (name.empty()) throw ApiError{1100, "collection name should not be empty"};
    if (name.size() > 255) throw ApiError{1100, "the length of a collection name must be less than 255 characters"};
    if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_')
      throw ApiError{1100, "the first character of a collection name must be an underscore or letter"};
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
        throw ApiError{1100, "collection name can only contain numbers, letters and underscores: " + name};
    if (!body.contains("schema") || !body["schema"].is_object())
      throw ApiError{1100, "only collections with an explicit schema are supported by this server"};
    Collection c;
    const Json& schema = body["schema"];
    if (!schema.contains("fields") || !schema["fields"].is_array()) throw ApiError{1100, "schema has no fields"};
    for (const auto& jf : schema["fields"]) {
      Field f;
      f.name = jf.value("fieldName", "");
      f.type = jf.value("dataType", "");
      f.primary = jf.value("isPrimary", false);
      f.auto_id = schema.value("autoId", false) && f.primary;
      if (jf.contains("elementTypeParams")) f.params = jf["elementTypeParams"];
      if (f.name.empty() || f.type.empty()) throw ApiError{1100, "field without name or type"};
      if (f.primary) {
        if (!c.primary_field.empty()) throw ApiError{1100, "there are more than one primary key"};
        c.primary_field = f.name;
      }
      if (f.type == "FloatVector") {
        // The conditional yields a temporary in both branches and the reference extends its life,
        // so d is usable on the next line. Text "8" and integer 8 both give 8; a missing or other
        // value gives 0 and is refused.
        const Json& d = f.params.contains("dim") ? f.params["dim"] : Json();
        long long dim = d.is_string() ? std::stoll(d.get<std::string>()) : d.is_number_integer() ? d.get<long long>() : 0;
        if (dim <= 0) throw ApiError{1100, "dimension of a vector field must be set"};
        c.dim = static_cast<int>(dim);
        c.vector_field = f.name;
      }
      c.fields.push_back(f);
    }
    if (c.primary_field.empty()) throw ApiError{1100, "schema does not contain a primary key"};
    if (c.vector_field.empty()) throw ApiError{1100, "schema does not contain a vector field"};
    if (body.contains("indexParams") && body["indexParams"].is_array()) {
      for (const auto& ip : body["indexParams"]) {
        // Only an entry for the vector field sets the metric and marks the index; entries for
        // other fields are passed over.
        if (ip.value("fieldName", "") == c.vector_field) {
          std::string metric = ip.value("metricType", "L2");
          if (metric != "L2" && metric != "IP" && metric != "COSINE") throw ApiError{1100, "metric type not supported"};
          c.metric = metric;
          c.has_index = true;
        }
      }
    }
    c.loaded = c.has_index;  // a collection created with an index is loaded at once
    auto existing = collections.find(name);
    if (existing != collections.end()) {
      // Compares field lists only. A repeated create with the same fields succeeds and keeps the
      // existing collection with its rows, index and metric, even if the new request names another
      // metric.
      if (describe_data(name, existing->second)["fields"] != describe_data(name, c)["fields"])
        throw ApiError{65535, "create duplicate collection with different parameters, collection: " + name};
      return ok();
    }
    collections.emplace(name, std::move(c));
    return ok();
  }

  // Serves both endpoints with the same storage logic: insert also replaces a row whose id exists,
  // and only the names in the answer differ.
  Json upsert(const std::string& path, const Json& body) {
    Collection& c = require(body);
    if (!body.contains("data") || !body["data"].is_array()) throw ApiError{1100, "data should be a list of rows"};
    // Validate every row first, so a bad batch changes nothing.
    std::vector<std::pair<std::string, Json>> rows;
    for (const auto& row : body["data"]) {
      if (!row.is_object()) throw ApiError{1100, "row is not an object"};
      // Checks both directions: no key outside the schema here, and no schema field missing in the
      // loop below. Stored rows therefore have exactly the schema's fields, which public_row and
      // search rely on.
      for (auto it = row.begin(); it != row.end(); ++it) {
        bool known = std::any_of(c.fields.begin(), c.fields.end(), [&](const Field& f) { return f.name == it.key(); });
        if (!known) throw ApiError{1100, "field " + it.key() + " is not defined in the schema (dynamic field disabled)"};
      }
      for (const auto& f : c.fields) {
        if (!row.contains(f.name)) throw ApiError{1100, "missing field " + f.name};
        const Json& v = row[f.name];
        if (f.type == "VarChar") {
          if (!v.is_string()) throw ApiError{1100, "field " + f.name + " must be a string"};
          long long max_len = 65535;
          if (f.params.contains("max_length")) {
            const Json& m = f.params["max_length"];
            max_len = m.is_string() ? std::stoll(m.get<std::string>()) : m.get<long long>();
          }
          // size() counts bytes of UTF-8, not characters, so a two-byte letter uses two of the
          // allowed length.
          if (static_cast<long long>(v.get_ref<const std::string&>().size()) > max_len)
            throw ApiError{1100, "the length of varchar field " + f.name + " exceeds max length"};
        } else if (f.type == "FloatVector") {
          if (!v.is_array() || static_cast<int>(v.size()) != c.dim)
            throw ApiError{1100, "the dim of vector field " + f.name + " should be " + std::to_string(c.dim)};
          for (const auto& x : v)
            if (!x.is_number()) throw ApiError{1100, "vector elements must be numbers"};
        } else if (f.type == "JSON") {
          if (!v.is_object() && !v.is_array()) throw ApiError{1100, "field " + f.name + " must be JSON"};
        }
      }
      // Throws when the key is not a string, which the route answers as an invalid request. As
      // this is still the checking pass, no row has been stored by then.
      std::string id = row[c.primary_field].get<std::string>();
      if (id.empty()) throw ApiError{1100, "primary key must not be empty"};
      rows.emplace_back(id, row);
    }
    Json ids = Json::array();
    for (auto& [id, row] : rows) {
      // Must precede the assignment below, which creates the map entry. For a batch with ids a, b,
      // a the list gets a and b, the second a overwrites the first row, and the answer still
      // counts three.
      if (!c.rows.count(id)) c.order.push_back(id);
      c.rows[id] = row;
      ids.push_back(id);
    }
    if (path.ends_with("insert")) return ok({{"insertCount", ids.size()}, {"insertIds", ids}});
    return ok({{"upsertCount", ids.size()}, {"upsertIds", ids}});
  }

  // Scores every row that passes the filter, sorts, and cuts to the limit. Request checks come
  // first, including parsing the filter, so a bad expression is an error even on an empty
  // collection.
  Json search(const Json& body) {
    Collection& c = require(body);
    if (!c.loaded) throw ApiError{101, "collection not loaded[collection=" + body.value("collectionName", "") + "]"};
    if (!body.contains("data") || !body["data"].is_array() || body["data"].size() != 1)
      throw ApiError{1100, "this server searches with exactly one vector"};
    const Json& q = body["data"][0];
    if (!q.is_array() || static_cast<int>(q.size()) != c.dim)
      throw ApiError{1100, "the dim of the search vector should be " + std::to_string(c.dim)};
    std::string anns = body.value("annsField", c.vector_field);
    if (anns != c.vector_field) throw ApiError{1100, "field " + anns + " is not a vector field"};
    long long limit = body.value("limit", 10LL);
    if (limit <= 0 || limit > 16384) throw ApiError{1100, "limit should be in range [1, 16384]"};
    auto filter = filter_of(body);
    std::string metric = c.metric;
    if (body.contains("searchParams") && body["searchParams"].is_object()) {
      std::string m = body["searchParams"].value("metricType", c.metric);
      if (m != c.metric) throw ApiError{1100, "metric type not match: expected " + c.metric + ", actual " + m};
    }
    std::vector<double> qv;
    for (auto& x : q) qv.push_back(x.get<double>());
    // Holds pointers to the ids in c.order rather than copies; they stay valid because the list is
    // not changed while the caller's lock is held.
    std::vector<std::pair<double, const std::string*>> scored;
    for (const auto& id : c.order) {
      const Json& row = c.rows.at(id);
      if (filter && !evaluate_milvus_filter(*filter, row)) continue;
      const Json& v = row.at(c.vector_field);
      double dot = 0, nq = 0, nv = 0, l2 = 0;
      for (size_t i = 0; i < qv.size(); ++i) {
        double x = v[i].get<double>();
        dot += qv[i] * x;
        nq += qv[i] * qv[i];
        nv += x * x;
        l2 += (qv[i] - x) * (qv[i] - x);
      }
      // With query [1, 0] and row [3, 4], L2 gives 4 + 16 = 20 (squared, no root taken), IP gives
      // 3, and COSINE gives 3 / sqrt(1 * 25) = 0.6. A zero vector has no direction, so its cosine
      // is set to 0 instead of dividing by zero.
      double score = metric == "L2" ? l2 : metric == "IP" ? dot : (nq > 0 && nv > 0 ? dot / std::sqrt(nq * nv) : 0.0);
      scored.emplace_back(score, &id);
    }
    bool ascending = metric == "L2";
    // L2 is a distance, so small values come first; the other two are similarities, so large ones
    // do. The stable sort leaves equal scores in insertion order, which makes results repeatable.
    std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
      return ascending ? a.first < b.first : a.first > b.first;
    });
    Json hits = Json::array();
    for (size_t i = 0; i < scored.size() && static_cast<long long>(i) < limit; ++i) {
      Json hit = public_row(c, c.rows.at(*scored[i].second), body.value("outputFields", Json::array()));
      hit["distance"] = scored[i].first;
      hits.push_back(hit);
    }
    return ok(hits);
  }

  Json query(const Json& body) {
    Collection& c = require(body);
    if (!c.loaded) throw ApiError{101, "collection not loaded[collection=" + body.value("collectionName", "") + "]"};
    auto filter = filter_of(body);
    long long limit = body.value("limit", 0LL);
    // A limit of 0 means unbounded and is accepted only with a filter, so a request with neither
    // cannot return the whole collection.
    if (!filter && limit <= 0) throw ApiError{1100, "empty expression should be used with limit"};
    Json out = Json::array();
    for (const auto& id : c.order) {
      const Json& row = c.rows.at(id);
      if (filter && !evaluate_milvus_filter(*filter, row)) continue;
      out.push_back(public_row(c, row, body.value("outputFields", Json::array())));
      if (limit > 0 && static_cast<long long>(out.size()) >= limit) break;
    }
    return ok(out);
  }

  // Accepts one id or a list. Results follow the requested order, and ids that are unknown or not
  // strings are left out without an error, so the answer can be shorter than the request.
  Json get(const Json& body) {
    Collection& c = require(body);
    Json ids = body.value("id", Json::array());
    if (!ids.is_array()) ids = Json::array({ids});
    Json out = Json::array();
    for (const auto& id : ids) {
      if (!id.is_string()) continue;
      auto it = c.rows.find(id.get<std::string>());
      if (it != c.rows.end()) out.push_back(public_row(c, it->second, body.value("outputFields", Json::array())));
    }
    return ok(out);
  }

  // Deletes by filter only; a request without one is refused rather than read as "delete
  // everything".
  Json remove(const Json& body) {
    Collection& c = require(body);
    auto filter = filter_of(body);
    if (!filter) throw ApiError{1100, "delete needs a filter expression"};
    size_t removed = 0;
    std::vector<std::string> keep;
    for (const auto& id : c.order) {
      if (evaluate_milvus_filter(*filter, c.rows.at(id))) {
        c.rows.erase(id);
        ++removed;
      } else {
        keep.push_back(id);
      }
    }
    // Replaced after the loop, since the loop iterates over the old list. Leaving it unchanged
    // would keep erased ids in it, and the next search would throw on looking them up.
    c.order = std::move(keep);
    return ok({{"deleteCount", removed}});
  }
};

FakeMilvusServer::FakeMilvusServer() : FakeMilvusServer(Options{}) {}

// The handler captures a raw pointer to State, whose address is fixed because it lives on the heap
// for the server's whole life. Options are set before the route is registered, so no request can
// see them half written.
FakeMilvusServer::FakeMilvusServer(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  State* st = state_.get();
  route("POST", R"(/v2/vectordb/.*)",
        [this, st](const RecordedRequest& req, int& status, std::string& out, std::string& content_type) {
          Json body = req.json();
          std::chrono::milliseconds delay{0};
          std::optional<Failure> failure;
          {
            // This lock covers only reading the delay and picking a failure. It is released before
            // the waits below, so a held answer does not block other requests, inject_failure or
            // the inspection methods.
            std::lock_guard lock(st->mu);
            delay = st->delay;
            for (auto it = st->failures.begin(); it != st->failures.end(); ++it) {
              if (it->path.empty() || it->path == req.path) {
                // Copied because the entry may be erased on the next line. The first match in
                // injection order is used; with times = 2 the count goes to 1 and the entry stays,
                // then to 0 and it is removed. The break is needed because erase invalidates the
                // iterator.
                failure = *it;
                if (--it->times <= 0) st->failures.erase(it);
                break;
              }
            }
          }
          if (delay.count() > 0) sleep_unless_stopped(static_cast<int>(delay.count()));
          // Comes on top of the general delay, so a 100 ms delay and a 200 ms hold add up to 300
          // ms.
          if (failure && failure->hold_ms > 0) sleep_unless_stopped(failure->hold_ms);
          content_type = "application/json";
          // An injected failure replaces the whole handling, including the token and body checks,
          // and leaves the collections unchanged.
          if (failure) {
            if (failure->http_status != 200) {
              status = failure->http_status;
              out = failure->message;
              content_type = "text/plain";
            } else {
              out = Json{{"code", failure->code}, {"message", failure->message}}.dump();
            }
            return;
          }
          Json answer;
          if (!st->options.token.empty() && req.header("authorization") != "Bearer " + st->options.token) {
            answer = Json{{"code", 1800}, {"message", "user hasn't authenticated"}};
          } else if (!body.is_object()) {
            answer = Json{{"code", 1801}, {"message", "can only accept json format request"}};
          } else {
            // Held for the entire operation, so each request sees and changes the collections as
            // one step. Answers are built while locked because the operations work through
            // references into the stored data.
            std::lock_guard lock(st->mu);
            try {
              answer = st->handle(req.path, body);
            } catch (const ApiError& e) {
              answer = Json{{"code", e.code}, {"message", e.message}};
            } catch (const std::exception& e) {
              answer = Json{{"code", 1100}, {"message", std::string("invalid request: ") + e.what()}};
            }
          }
          out = answer.dump();
        });
}

// Request handlers use state_, which is destroyed before the base class destructor runs. Stopping
// here ends the server while that state still exists.
FakeMilvusServer::~FakeMilvusServer() { stop(); }

std::vector<std::string> FakeMilvusServer::request_paths() const {
  std::vector<std::string> out;
  for (auto& r : requests()) out.push_back(r.path);
  return out;
}

// The set removes repeats and sorts. Requests whose body is not a JSON object, or has no textual
// "collectionName", are passed over.
std::vector<std::string> FakeMilvusServer::collections_named() const {
  std::set<std::string> names;
  for (auto& r : requests()) {
    const Json body = core::try_parse_json(r.body).value_or(Json());
    if (!body.is_object()) continue;
    if (auto n = body.find("collectionName"); n != body.end() && n->is_string()) names.insert(n->get<std::string>());
  }
  return {names.begin(), names.end()};
}

// Appended at the end, so several failures for the same path are used up in the order they were
// injected.
void FakeMilvusServer::inject_failure(Failure failure) {
  std::lock_guard lock(state_->mu);
  state_->failures.push_back(std::move(failure));
}

// Takes effect for requests that have not yet read the delay; one already waiting keeps its old
// value.
void FakeMilvusServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

bool FakeMilvusServer::has_collection(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return state_->collections.count(name) > 0;
}

std::vector<std::string> FakeMilvusServer::collection_names() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (auto& [n, c] : state_->collections) out.push_back(n);
  return out;
}

// Gives 0 for an unknown collection as well as for an empty one; has_collection tells them apart.
size_t FakeMilvusServer::entity_count(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->collections.find(name);
  return it == state_->collections.end() ? 0 : it->second.rows.size();
}

// No value means that either the collection or the id is unknown. The vector is erased from a
// copy, so the stored row keeps it for later searches.
std::optional<Json> FakeMilvusServer::entity(const std::string& name, const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->collections.find(name);
  if (it == state_->collections.end()) return std::nullopt;
  auto row = it->second.rows.find(id);
  if (row == it->second.rows.end()) return std::nullopt;
  Json out = row->second;
  out.erase(it->second.vector_field);
  return out;
}

// Gives the same data as the describe endpoint without sending a request, so it leaves no trace in
// the recorded requests and is not affected by delays or injected failures.
std::optional<Json> FakeMilvusServer::describe(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->collections.find(name);
  if (it == state_->collections.end()) return std::nullopt;
  return State::describe_data(name, it->second);
}

}  // namespace corvantis::testing
