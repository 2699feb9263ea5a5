#include "corvantis/core/output_parsers.hpp"

#include <algorithm>
#include <vector>

#include "corvantis/common/textform.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::core {

OutputParserException::OutputParserException(const std::string& message, std::string llm_output)
    : utils::ValueError(message), llm_output_(std::move(llm_output)) {}
OutputParserException::~OutputParserException() = default;

BaseOutputParser::~BaseOutputParser() = default;

std::string BaseOutputParser::get_format_instructions() const { return ""; }

RunValue BaseOutputParser::run(const RunValue& input, const Json&) const { return RunValue(parse(input.text())); }

StrOutputParser::~StrOutputParser() = default;
Json StrOutputParser::parse(const std::string& text) const { return Json(text); }
std::string StrOutputParser::runnable_name() const { return "StrOutputParser"; }

namespace {

std::string trim(const std::string& s) { return std::string(strip_space(s)); }

// Content of the first fenced block (``` or ```json ...), or nullopt. An opening fence without
// a closing one takes the rest of the text.
std::optional<std::string> fenced_block(const std::string& s) {
  size_t open = s.find("```");
  if (open == std::string::npos) return std::nullopt;
  size_t line_end = s.find('\n', open + 3);
  size_t body = line_end == std::string::npos ? s.size() : line_end + 1;
  // "```json {..." on one line: the info string is a single word; anything after it is content.
  std::string info = s.substr(open + 3, (line_end == std::string::npos ? s.size() : line_end) - open - 3);
  std::string info_t = trim(info);
  if (!info_t.empty() && info_t.find_first_of("{[") != std::string::npos) {
    size_t word_end = info.find_first_of("{[");
    body = open + 3 + word_end;
  }
  size_t close = s.find("```", body);
  if (close == std::string::npos) return s.substr(body);
  return s.substr(body, close - body);
}

// The first balanced {...} or [...] that parses, or nullopt. One pass pairs every bracket with
// its match (string literals inside brackets respected; a mismatched closer starts over) and
// notes how deeply each pair nests; the pairs are examined by position of their opening bracket,
// outermost first, at most kMaxTries of them.
//
// The cost stays linear in the reply whatever it holds: pairs are parsed in place, and when a
// pair fails at some position, every later pair that opens before that position and closes at
// or after it would fail at the very same place (its text up to there is the same JSON value
// the failed parse was reading), so it is passed over without a parse. The pairs that are parsed
// and fail therefore cover disjoint stretches of the reply.
constexpr size_t kMaxTries = 64;

struct BracketPair {
  size_t open, close, depth;
  bool operator<(const BracketPair& o) const { return open < o.open; }
};

std::optional<Json> balanced(const std::string& s, JsonSearchStats* stats) {
  std::vector<BracketPair> pairs;
  struct Open {
    size_t pos;
    char closer;
    size_t inner_depth;  // deepest pair closed inside it so far
  };
  std::vector<Open> open;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"' && !open.empty()) {
      in_str = true;
    } else if (c == '{' || c == '[') {
      open.push_back({i, c == '{' ? '}' : ']', 0});
    } else if (c == '}' || c == ']') {
      if (!open.empty() && open.back().closer == c) {
        const size_t depth = open.back().inner_depth + 1;
        pairs.push_back({open.back().pos, i, depth});
        open.pop_back();
        if (!open.empty()) open.back().inner_depth = std::max(open.back().inner_depth, depth);
      } else {
        open.clear();
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  size_t failed_at = 0;  // a failed parse stopped here (0: none yet)
  for (size_t k = 0; k < pairs.size() && k < kMaxTries; ++k) {
    const BracketPair& p = pairs[k];
    if (p.depth > kMaxJsonDepth) continue;
    if (p.open < failed_at && p.close >= failed_at) continue;
    if (stats) {
      ++stats->parses;
      stats->bytes_parsed += p.close - p.open + 1;
    }
    try {
      return parse_json(std::string_view(s).substr(p.open, p.close - p.open + 1));
    } catch (const Json::parse_error& e) {
      // e.byte counts the characters read, the offending one last.
      const size_t read = e.byte == 0 ? 1 : static_cast<size_t>(e.byte);
      failed_at = std::min(p.open + read - 1, p.close);
    }
  }
  return std::nullopt;
}

// One whole-text parse, counted.
std::optional<Json> whole(const std::string& s, JsonSearchStats* stats) {
  if (stats) {
    ++stats->parses;
    stats->bytes_parsed += s.size();
  }
  return try_parse_json(s);
}

}  // namespace

Json extract_json(const std::string& text, JsonSearchStats* stats) {
  const std::string whole_text = trim(text);
  if (whole_text.empty()) throw OutputParserException("the reply is empty", text);
  // Whatever part of the reply is read, it cannot build more than the whole would. (A reply that
  // is also nested too deeply holds nothing readable at all.)
  if (json_text_too_costly(whole_text)) {
    throw OutputParserException(json_text_deeper_than(whole_text, kMaxJsonDepth)
                                    ? "the reply holds no valid JSON"
                                    : "the reply's JSON would take too much memory to read",
                                text);
  }
  std::vector<std::string> candidates;
  if (auto f = fenced_block(whole_text)) candidates.push_back(trim(*f));
  candidates.push_back(whole_text);
  for (const auto& c : candidates) {
    if (auto parsed = whole(c, stats)) return std::move(*parsed);
  }
  for (const auto& c : candidates) {
    if (auto b = balanced(c, stats)) return std::move(*b);
  }
  throw OutputParserException("the reply holds no valid JSON", text);
}

// --- JsonModelParser ----------------------------------------------------------------------------

JsonModelParser::JsonModelParser(std::string model_name, Json schema, Validator validator)
    : model_name_(std::move(model_name)),
      raw_schema_(std::move(schema)),
      schema_(resolve_schema_refs(raw_schema_)),
      validator_(std::move(validator)) {
  if (!raw_schema_.is_object()) throw utils::TypeError("schema must be a JSON schema object");
}

JsonModelParser::~JsonModelParser() = default;

std::string JsonModelParser::get_format_instructions() const {
  // The schema as the model sees it: references resolved, the top-level title left out.
  Json shown = schema_;
  shown.erase("title");
  return "Respond with a single JSON object that conforms to the JSON schema below: every required "
         "field present, each value of the declared type, no comments and no other text. The object "
         "may be placed in a ```json fenced block.\n\nJSON schema:\n```json\n" +
         json_dumps(shown, {.ensure_ascii = false}) + "\n```";
}

Json JsonModelParser::parse(const std::string& text) const {
  const std::string prefix = "Failed to parse " + model_name_ + " from completion: ";
  Json value;
  try {
    value = extract_json(text);
  } catch (const OutputParserException& e) {
    throw OutputParserException(prefix + e.what(), text);
  }
  if (!value.is_object()) {
    throw OutputParserException(prefix + "expected a JSON object, got " + std::string(value.type_name()), text);
  }
  Json validated;
  try {
    validated = validate_against_schema(schema_, value);
  } catch (const std::exception& e) {
    throw OutputParserException(prefix + e.what(), text);
  }
  if (validator_) {
    try {
      validator_(validated);
    } catch (const utils::RequestCancelled&) {
      throw;
    } catch (const std::exception& e) {
      throw OutputParserException(prefix + e.what(), text);
    }
  }
  return validated;
}

std::string JsonModelParser::runnable_name() const { return "JsonModelParser(" + model_name_ + ")"; }

}  // namespace corvantis::core
