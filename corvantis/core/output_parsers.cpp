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
// its match (string literals inside brackets respected; a mismatched closer starts over); the
// pairs are tried by position of their opening bracket, outermost first, at most kMaxTries of
// them, so even a long reply full of brackets costs linear time.
constexpr size_t kMaxTries = 64;

std::optional<std::string> balanced(const std::string& s) {
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<std::pair<size_t, char>> open;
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
      open.emplace_back(i, c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (!open.empty() && open.back().second == c) {
        pairs.emplace_back(open.back().first, i);
        open.pop_back();
      } else {
        open.clear();
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (size_t k = 0; k < pairs.size() && k < kMaxTries; ++k) {
    std::string cand = s.substr(pairs[k].first, pairs[k].second - pairs[k].first + 1);
    if (try_parse_json(cand)) return cand;
  }
  return std::nullopt;
}

}  // namespace

Json extract_json(const std::string& text) {
  const std::string whole = trim(text);
  if (whole.empty()) throw OutputParserException("the reply is empty", text);
  std::vector<std::string> candidates;
  if (auto f = fenced_block(whole)) candidates.push_back(trim(*f));
  candidates.push_back(whole);
  for (const auto& c : candidates) {
    if (auto parsed = try_parse_json(c)) return std::move(*parsed);
  }
  for (const auto& c : candidates) {
    if (auto b = balanced(c)) return parse_json_bounded(*b);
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
