/*
 * Turns a free-text statement into a goal and objectives by one run of a prompt-and-model chain
 * whose reply is read as JSON. The constructor builds the template and the chain once, and each
 * decompose call reuses them. A reply that can't be read is not an error: both handlers wrap the
 * raw text in the same goal and objectives shape. aimsplitter_main runs this on the fixed example
 * and turns exceptions into a printed report and status 1.
 */
#include "corvantis/aimsplitter.hpp"
#include "corvantis/common/redaction.hpp"

#include <ostream>
#include <utility>

#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis {

const char* const kDecompositionTemplate =
    "You are a planning assistant. Given the following input, extract a high-level goal and break it down into "
    "clear objectives. \n"
    "Input: {input_statement}\n"
    "\n"
    "Return a JSON object with keys 'goal' and 'objectives' (a list).";

const char* const kExampleStatement = "I want to improve my health by exercising more and eating better.";

namespace {

// The kind of a parsed JSON value as the error text names it.
std::string kind_name(const Json& v) {
  // Signed and unsigned integers are separate value types, so both fall to the default: 42 and -7
  // each read as int.
  switch (v.type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "NoneType";
    default: return "int";
  }
}

// The parser's own message without its "[json.exception...] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    // With a tag such as "[json.exception.parse_error.101] ", the text kept starts two characters
    // past the bracket, after the space.
    size_t end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return text;
}

}  // namespace

GoalDecomposer::GoalDecomposer(std::shared_ptr<const core::ChatModel> llm)
    : logger_(core::get_logger("corvantis.aimsplitter")) {
  logger_->info("Initializing GoalDecomposer");
  if (!llm) throw utils::ValueError("llm must be a chat model, got None");
  llm_ = std::move(llm);
  template_ptr_ = core::PromptTemplate::make(kDecompositionTemplate, {"input_statement"});
  chain_ = std::make_unique<core::LLMChain>(llm_, template_ptr_);
}

Json GoalDecomposer::decompose(const std::string& input_statement) const {
  if (!core::utf8_valid(input_statement)) throw utils::ValueError("input_statement must be valid UTF-8 text");
  logger_->info("{}", "Decomposing goal from statement: " + input_statement);
  const std::string reply = chain_->run(Json{{"input_statement", input_statement}});
  // The level is asked first so that a long reply is not copied into a message nobody logs.
  if (logger_->should_log(spdlog::level::debug)) logger_->debug("{}", "Raw decomposition response: " + reply);

  Json result;
  try {
    // Strict: one JSON value, white space around it allowed, nothing else.
    if (!core::json_text_deeper_than(reply, core::kMaxJsonDepth) && core::json_text_too_costly(reply)) {
      // Thrown inside the try, so the ValueError handler below turns it into the raw-reply mapping
      // and the caller never sees it.
      throw utils::ValueError("the reply's JSON would take too much memory to read");
    }
    result = core::parse_json_bounded(reply);
  } catch (const Json::exception& e) {
    logger_->warn("{}", "Failed to parse decomposition JSON: " + parse_error_text(e));
    result = Json{{"goal", reply}, {"objectives", Json::array()}};
  } catch (const utils::ValueError& e) {
    logger_->warn("{}", std::string("Failed to parse decomposition JSON: ") + e.what());
    result = Json{{"goal", reply}, {"objectives", Json::array()}};
  }
  // Logged before the kind check, so a refused list or number can still be seen in the log.
  logger_->info("{}", "Decomposition result: " + core::py_repr(result));
  if (!result.is_object() && !result.is_null()) {
    std::string kind = kind_name(result);
    if (kind.size() > 200) kind.resize(200);
    throw utils::TypeError("Expected dict, got " + kind);
  }
  return result;
}

int aimsplitter_main(std::ostream& out, std::ostream& err) {
  try {
    auto llm = llm::mindmint::Mindmint::get_llm_model();
    GoalDecomposer decomposer(llm);
    Json result = decomposer.decompose(kExampleStatement);
    // Null passes decompose without an error, so it has to be stopped here before the keys are
    // read.
    if (!result.is_object()) {
      // The decomposer returned no mapping (the model answered JSON null).
      throw utils::TypeError("decomposition returned None, which has no 'goal' or 'objectives'");
    }
    // contains comes first because result[key] on a non-const object would insert the missing key.
    auto printed = [&](const char* key) { return result.contains(key) ? core::py_str(result[key]) : "None"; };
    out << "Decomposed Goal: " << printed("goal") << "\n";
    out << "Objectives: " << printed("objectives") << "\n";
    out.flush();
  } catch (const std::exception& e) {
    out.flush();
    err << "Traceback (most recent call last):\n" << core::printable_error(utils::describe_exception(e)) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace corvantis
