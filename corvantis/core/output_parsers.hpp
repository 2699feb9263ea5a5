#pragma once
// Output parsers: the last stage of a prompt | model | parser pipe.
//
//   StrOutputParser: the reply's text.
//   JsonModelParser: a JSON object that must validate against a JSON schema (the records of the
//   system: an execution plan, ...), with format instructions to put into the prompt.
//
//   JsonModelParser parser("ExecutionPlan", plan_schema);
//   std::string instructions = parser.get_format_instructions();
//   Json plan = parser.parse(reply.text());   // OutputParserException when it does not validate
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/core/runnable.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

// A reply that could not be parsed. what() names the problem; llm_output() is the reply text.
class CORVANTIS_API OutputParserException : public utils::ValueError {
 public:
  OutputParserException(const std::string& message, std::string llm_output);
  ~OutputParserException() override;
  const std::string& llm_output() const noexcept { return llm_output_; }

 private:
  std::string llm_output_;
};

class CORVANTIS_API BaseOutputParser : public Runnable {
 public:
  ~BaseOutputParser() override;
  virtual Json parse(const std::string& text) const = 0;
  // Text for the prompt telling the model how to answer; empty by default.
  virtual std::string get_format_instructions() const;

  // Runnable: a message (its text), a text, or a prompt value in; parse() of it out.
  RunValue run(const RunValue& input, const Json& config) const override;
};

// The reply's text, unchanged.
class CORVANTIS_API StrOutputParser : public BaseOutputParser {
 public:
  ~StrOutputParser() override;
  Json parse(const std::string& text) const override;
  std::string runnable_name() const override;
};

// A JSON object validated against a JSON schema. The schema may use local references
// ("#/$defs/X"). Validation (validate_against_schema): required fields present, every field of its
// declared type, declared defaults filled in (a fresh copy per record), undeclared fields dropped.
// An optional callback may refuse the object further by throwing (any std::exception; its text
// becomes part of the OutputParserException).
class CORVANTIS_API JsonModelParser : public BaseOutputParser {
 public:
  using Validator = std::function<void(const Json& object)>;

  JsonModelParser(std::string model_name, Json schema, Validator validator = {});
  ~JsonModelParser() override;

  const std::string& model_name() const { return model_name_; }
  // The schema with references resolved.
  const Json& schema() const { return schema_; }

  // Tells the model to answer with one JSON object conforming to the schema, which follows in a
  // fenced block with its field names, types, required fields and descriptions.
  std::string get_format_instructions() const override;

  // Finds the JSON in the reply (a fenced ```json block, the whole text, or the first balanced
  // {...} inside other text), parses and validates it. OutputParserException with
  // "Failed to parse <model> from completion: <reason>" otherwise.
  Json parse(const std::string& text) const override;
  std::string runnable_name() const override;

 private:
  std::string model_name_;
  Json raw_schema_;
  Json schema_;
  Validator validator_;
};

using PydanticOutputParser = JsonModelParser;

// What finding the JSON in a reply cost: the parses tried and the bytes they covered.
struct JsonSearchStats {
  std::size_t parses = 0;
  std::size_t bytes_parsed = 0;
};

// The JSON value in a model's reply: the content of the first fenced code block when there is
// one (```json or plain ```), else the whole text; when that does not parse, the first balanced
// JSON object or array inside it. OutputParserException when nothing parses. Linear in the
// reply: the parses tried together cover at most a few times its length. `stats`, when given,
// receives what the search cost.
CORVANTIS_API Json extract_json(const std::string& text, JsonSearchStats* stats = nullptr);

}  // namespace corvantis::core
