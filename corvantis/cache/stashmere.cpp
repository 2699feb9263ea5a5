// corvantis.cache.stashmere: the caching layer's hash embedding and its local filter (how the
// shadow index applies a search filter). Pure functions, safe from any thread.
#include "corvantis/cache/stashmere.hpp"

#include <optional>
#include <string>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::cache {

namespace detail {

// ---------------------------------------------------------------- hash embedding

HashEmbeddings::HashEmbeddings(std::int64_t dim) : vectorstores::providers::HashEmbeddings(Options{.dim = dim}) {}
HashEmbeddings::~HashEmbeddings() = default;

// ---------------------------------------------------------------- the local filter

namespace {

// The elements a combinator walks: a list's elements; anything else is refused.
const Json& combinator_list(const Json& v, const char* key) {
  if (!v.is_array()) throw utils::TypeError(std::string("'") + key + "' must hold a list of filters");
  return v;
}

// The real value of a value, for range comparisons.
std::optional<double> real_value(const Json& v) {
  // Booleans take part in range tests as numbers: a field holding true passes "$gte" 1 and fails
  // "$gt" 1.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Applies one operator: arg is the operand from the filter, v the document's field, which is null
// when the field is missing.
bool op_passes(const std::string& op, const Json& arg, const Json& v) {
  if (op == "$eq") return text_form(v) == text_form(arg);
  if (op == "$ne") return text_form(v) != text_form(arg);
  if (op == "$contains") return text_form(v).find(text_form(arg)) != std::string::npos;
  if (op == "$in") {
    const std::string tv = text_form(v);
    if (arg.is_array()) {
      for (const auto& e : arg)
        if (text_form(e) == tv) return true;
      return false;
    }
    // For a mapping operand only the keys are candidates; the values are ignored.
    if (arg.is_object()) {
      for (auto it = arg.begin(); it != arg.end(); ++it)
        if (it.key() == tv) return true;
      return false;
    }
    if (arg.is_string()) {
      // A string operand is treated as a collection of single characters, compared by code point
      // so that a multi-byte one stays whole. With "abc", a field "b" matches but "ab" does not.
      for (char32_t cp : core::utf8_decode(arg.get_ref<const std::string&>())) {
        std::string ch;
        core::utf8_append(ch, cp);
        if (ch == tv) return true;
      }
      return false;
    }
    throw utils::TypeError("'$in' needs a collection, got " + core::py_repr(arg));
  }
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") {
    // A missing or null field passes "$gt" 5, as infinity is greater, and fails "$lt" 5. A null
    // operand gets no such value, so the comparison fails below.
    const std::optional<double> x = v.is_null() ? std::optional<double>(std::numeric_limits<double>::infinity())
                                                : real_value(v);
    const std::optional<double> a = real_value(arg);
    if (!x || !a) return false;
    if (op == "$lt") return *x < *a;
    if (op == "$lte") return *x <= *a;
    if (op == "$gt") return *x > *a;
    return *x >= *a;
  }
  return false;
}

}  // namespace

// Recurses through the combinators down to field conditions, which are joined by "and": the first
// one that fails decides.
bool filter_matches(const Json& meta, const Json& filt) {
  if (!meta.is_object()) throw utils::TypeError("meta must be a mapping");
  if (!core::truthy(filt)) return true;
  if (!filt.is_object()) throw utils::TypeError("a filter must be a mapping, got " + core::py_repr(filt));
  // Returning from inside this branch means sibling keys are not looked at: in {"$and": [...],
  // "org_id": "o1"} the org_id condition has no effect.
  if (auto it = filt.find("$and"); it != filt.end()) {
    for (const auto& sub : combinator_list(*it, "$and")) {
      if (!core::truthy(sub)) continue;
      if (!filter_matches(meta, sub)) return false;
    }
    return true;
  }
  if (auto it = filt.find("$or"); it != filt.end()) {
    for (const auto& sub : combinator_list(*it, "$or")) {
      // Empty sub-filters are skipped, not counted as matches. So {"$or": [{}]} is false, while
      // {"$and": [{}]} is true.
      if (!core::truthy(sub)) continue;
      if (filter_matches(meta, sub)) return true;
    }
    return false;
  }
  // An empty filter matches everything, so {"$not": {}} matches nothing. An unknown operator fails
  // its condition, so negating that condition makes it pass.
  if (auto it = filt.find("$not"); it != filt.end()) return !filter_matches(meta, *it);
  static const Json kNull = nullptr;
  for (auto it = filt.begin(); it != filt.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$and" || key == "$or" || key == "$not") continue;
    auto mv = meta.find(key);
    // The static null gives the reference something to bind to when the field is absent, so absent
    // and explicitly null fields behave alike.
    const Json& v = mv == meta.end() ? kNull : *mv;
    const Json& cond = it.value();
    // A mapping is read as operators, not as a value to compare with, and all of them must hold:
    // {"$gte": 10, "$lt": 20} accepts 15 and refuses 20. An empty mapping sets no condition and
    // passes.
    if (cond.is_object()) {
      for (auto op = cond.begin(); op != cond.end(); ++op)
        if (!op_passes(op.key(), op.value(), v)) return false;
    } else if (text_form(v) != text_form(cond)) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace corvantis::cache
