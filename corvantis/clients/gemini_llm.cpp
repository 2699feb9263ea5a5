/*
 * Turns a list of chat messages into one generateContent request, and the JSON answer back into an
 * AIMessage. do_invoke builds the URL and headers, posts the body made by request_body and hands
 * the answer to parse_answer; the helpers in the unnamed namespace reshape tool definitions and
 * the tool choice for that body. The fields are set in the constructor and only read afterwards,
 * so the state that changes between calls here is one atomic counter for tool call ids. When an
 * answer is rejected, it is parsed a second time from a redacted copy, so that the error is worded
 * from redacted text.
 */
#include "corvantis/clients/gemini_llm.hpp"

#include <atomic>
#include <cmath>
#include <map>

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::llm {
namespace {

using core::Message;
using core::MessageType;


// The API accepts a subset of JSON schema: drop the keywords it refuses, at every schema level
// (never inside "properties", whose keys are parameter names).
Json sanitize_schema(const Json& schema) {
  // A schema that is not an object, such as the boolean true, is returned as it is; this also ends
  // the recursion.
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (const auto& [k, v] : schema.items()) {
    // For example
    // {"type":"object","title":"T","properties":{"title":{"type":"string","title":"X"}}} becomes
    // {"type":"object","properties":{"title":{"type":"string"}}}: the keyword goes at both levels,
    // the parameter of the same name stays.
    if (k == "$schema" || k == "additionalProperties" || k == "title") continue;
    if (k == "properties" && v.is_object()) {
      Json props = Json::object();
      // Names are copied without the keyword test above; only the schema behind each name goes
      // through the filter.
      for (const auto& [name, sub] : v.items()) props[name] = sanitize_schema(sub);
      out[k] = props;
    } else if (k == "items") {
      out[k] = sanitize_schema(v);
    } else if ((k == "anyOf" || k == "oneOf" || k == "allOf") && v.is_array()) {
      Json alts = Json::array();
      for (const auto& sub : v) alts.push_back(sanitize_schema(sub));
      out[k] = alts;
    } else {
      out[k] = v;
    }
  }
  return out;
}

// Takes both the wrapped form {"type":"function","function":{...}} and the bare function object,
// and keeps only name, description and parameters. Other members of a definition are not sent.
Json function_declarations(const Json& tools) {
  Json decls = Json::array();
  for (const auto& def : tools) {
    const Json& fn = def.contains("function") ? def.at("function") : def;
    Json d{{"name", fn.value("name", "")}};
    if (fn.contains("description")) d["description"] = fn.at("description");
    if (fn.contains("parameters")) {
      const Json& params = fn.at("parameters");
      // A tool that takes no arguments, for example {"type":"object","properties":{}}, is declared
      // without any "parameters" member. An object schema lacking "properties" altogether counts
      // as empty too.
      const bool empty_object = params.is_object() && (!params.contains("properties") || params.at("properties").empty());
      if (!empty_object) d["parameters"] = sanitize_schema(params);
    }
    decls.push_back(d);
  }
  return decls;
}

// Translates the OpenAI style of tool choice. "required" gives mode "ANY" with no list of names;
// "get_time", not being one of the known words, is taken as a tool name and gives mode "ANY" with
// allowedFunctionNames ["get_time"]. The object form {"function":{"name":"get_time"}} ends up the
// same.
Json tool_config(const Json& choice) {
  std::string name;
  std::string mode;
  if (choice.is_string()) {
    const std::string c = choice.get<std::string>();
    if (c == "auto") mode = "AUTO";
    else if (c == "none") mode = "NONE";
    else if (c == "required" || c == "any") mode = "ANY";
    else name = c;
  } else if (choice.is_object() && choice.contains("function")) {
    name = choice.at("function").value("name", "");
  }
  Json cfg{{"mode", name.empty() ? mode : "ANY"}};
  if (!name.empty()) cfg["allowedFunctionNames"] = Json::array({name});
  return Json{{"functionCallingConfig", cfg}};
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ has to stay declared
// first: the model, key, base URL and time-out are all read from it after the argument was moved
// away.
GeminiLLM::GeminiLLM(GeminiLLMOptions options)
    : options_(std::move(options)),
      model_(options_.model && !options_.model->empty() ? *options_.model : "gemini-2.0-flash"),
      api_key_(options_.api_key.empty() ? core::env_first({"GOOGLE_API_KEY"}) : options_.api_key),
      base_url_(core::given_env_or(options_.base_url, {"GEMINI_BASE_URL"},
                                   "https://generativelanguage.googleapis.com/v1beta")),
      http_(core::model_http_options(options_.timeout)) {
  if (api_key_.empty()) throw utils::ValueError("GeminiLLM: no API key given and GOOGLE_API_KEY is not set");
  // JSON has no spelling for NaN or infinity (the library would write null), so such a value is
  // refused here and not at the first request.
  if (options_.temperature && !std::isfinite(*options_.temperature)) {
    throw utils::ValueError("temperature must be a finite number");
  }
}

GeminiLLM::~GeminiLLM() = default;

// Builds the body in one pass over the messages, in order. System texts are gathered apart from
// the turns, wherever they stand in the list, and call_names is filled by AI messages so that
// later tool results can find their tool's name; a result placed before its call would not find
// it.
Json GeminiLLM::request_body(const std::vector<Message>& messages, const core::InvokeOptions& options) const {
  Json contents = Json::array();
  std::string system;
  std::map<std::string, std::string> call_names;  // tool call id -> tool name
  for (const auto& m : messages) {
    switch (m.type()) {
      case MessageType::system:
        // The separator goes in only between texts: "a" and "b" give "a", a blank line, then "b".
        if (!system.empty()) system += "\n\n";
        system += m.text();
        break;
      case MessageType::human:
        contents.push_back(Json{{"role", "user"}, {"parts", Json::array({Json{{"text", m.text()}}})}});
        break;
      case MessageType::ai: {
        Json parts = Json::array();
        if (!m.text().empty()) parts.push_back(Json{{"text", m.text()}});
        for (const auto& c : m.tool_calls()) {
          call_names[c.id] = c.name;
          parts.push_back(Json{{"functionCall", {{"name", c.name}, {"args", c.args}}}});
        }
        // A model turn with neither text nor calls still gets one part, so no turn is sent with an
        // empty "parts" array.
        if (parts.empty()) parts.push_back(Json{{"text", ""}});
        contents.push_back(Json{{"role", "model"}, {"parts", parts}});
        break;
      }
      case MessageType::tool: {
        const auto& t = m.as<core::ToolMessage>();
        std::string name = t.name.value_or("");
        // The name on the message wins, then the name recorded for its call id, then the plain
        // word "tool".
        if (name.empty()) {
          auto it = call_names.find(t.tool_call_id);
          name = it != call_names.end() ? it->second : "tool";
        }
        const std::string result = m.text();
        // Text judged too costly to parse is treated like text that is not JSON. The response has
        // to be an object: {"temp":21} is sent as it stands, while 21, [1,2] or sunny is wrapped,
        // the first as {"result":"21"}.
        std::optional<Json> parsed =
            core::json_text_too_costly(result) ? std::nullopt : core::try_parse_json(result);
        Json response = parsed && parsed->is_object() ? std::move(*parsed) : Json{{"result", m.text()}};
        Json part{{"functionResponse", {{"name", name}, {"response", response}}}};
        // Answers to the calls of one model turn travel together in one user turn.
        if (!contents.empty() && contents.back().at("role") == "user" &&
            contents.back().at("parts").back().contains("functionResponse")) {
          contents.back()["parts"].push_back(part);
        } else {
          contents.push_back(Json{{"role", "user"}, {"parts", Json::array({part})}});
        }
        break;
      }
    }
  }
  Json body{{"contents", contents}};
  if (!system.empty()) body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", system}}})}};
  // The tool choice is sent only along with tools; without any, it is ignored.
  if (options.tools.is_array() && !options.tools.empty()) {
    body["tools"] = Json::array({Json{{"functionDeclarations", function_declarations(options.tools)}}});
    if (!options.tool_choice.is_null()) body["toolConfig"] = tool_config(options.tool_choice);
  }
  Json gen = Json::object();
  if (options_.temperature) gen["temperature"] = *options_.temperature;
  if (options_.max_output_tokens) gen["maxOutputTokens"] = *options_.max_output_tokens;
  if (!options.stop.empty()) gen["stopSequences"] = options.stop;
  // Merged last, so an extra entry replaces an option of the same key: with temperature 0.7 in the
  // options and {"temperature":0} in extra, 0 is sent. The keys must therefore be the API's own
  // names, such as "maxOutputTokens".
  if (options.extra.is_object()) {
    for (const auto& [k, v] : options.extra.items()) gen[k] = v;
  }
  if (!gen.empty()) body["generationConfig"] = gen;
  return body;
}

// Reads the first candidate only. It is static and needs no client, which lets do_invoke run it
// again on a redacted copy of the answer.
core::AIMessage GeminiLLM::parse_answer(const Json& answer) {
  // Shared by all clients in the process and atomic, so generated ids do not repeat between calls
  // running at the same time. It is raised before use: the first id is "call_1".
  static std::atomic<long long> next_call{0};
  const Json* found = core::answer_member(answer, "candidates", core::JsonKind::array, "Gemini", "candidates");
  static const Json kNone;
  const Json& candidates = found ? *found : kNone;
  if (!candidates.is_array() || candidates.empty()) {
    std::string detail;
    // A refused prompt comes back without candidates, and the reason is put into the error: a
    // blockReason of "SAFETY" ends the message with ": blocked (SAFETY)".
    if (answer.is_object() && answer.contains("promptFeedback")) {
      const Json* feedback =
          core::answer_member(answer, "promptFeedback", core::JsonKind::object, "Gemini", "promptFeedback");
      const std::string reason =
          feedback ? core::answer_text(*feedback, "blockReason", "Gemini", "promptFeedback.blockReason", "unknown")
                   : std::string("unknown");
      detail = ": blocked (" + reason + ")";
    }
    throw utils::Error("Gemini answer has no candidates" + detail);
  }
  const Json& cand = candidates[0];
  if (!cand.is_object()) core::throw_malformed_answer("Gemini", "candidates[0]", cand, core::JsonKind::object);
  std::string text;
  std::vector<core::ToolCall> calls;
  const Json* content = core::answer_member(cand, "content", core::JsonKind::object, "Gemini", "candidates[0].content");
  const Json* parts =
      content ? core::answer_member(*content, "parts", core::JsonKind::array, "Gemini", "candidates[0].content.parts")
              : nullptr;
  // A candidate without content or parts skips the loop and yields a reply with empty text and no
  // calls, not an error.
  for (std::size_t i = 0; parts && i < parts->size(); ++i) {
    const Json& part = (*parts)[i];
    const std::string at = "candidates[0].content.parts[" + std::to_string(i) + "]";
    if (!part.is_object()) core::throw_malformed_answer("Gemini", at, part, core::JsonKind::object);
    // Text parts are joined with nothing between them. A part with text is not examined for a
    // function call, and a part with neither is passed over.
    if (const Json* t = core::answer_member(part, "text", core::JsonKind::string, "Gemini", at + ".text")) {
      text += t->get_ref<const std::string&>();
    } else if (const Json* fc = core::answer_member(part, "functionCall", core::JsonKind::object, "Gemini",
                                                    at + ".functionCall")) {
      // Missing arguments, or arguments that are not an object, become {}, so a ToolCall made here
      // always holds an object.
      Json args = fc->value("args", Json::object());
      if (!args.is_object()) args = Json::object();
      std::string id = fc->contains("id") && fc->at("id").is_string() ? fc->at("id").get<std::string>()
                                                                       : "call_" + std::to_string(++next_call);
      calls.push_back(core::ToolCall{id, core::answer_text(*fc, "name", "Gemini", at + ".functionCall.name"), args});
    }
  }
  core::AIMessage reply(text, std::move(calls));
  Json meta = Json::object();
  if (answer.contains("modelVersion")) meta["model_name"] = answer.at("modelVersion");
  if (cand.contains("finishReason")) meta["finish_reason"] = cand.at("finishReason");
  reply.response_metadata = meta;
  // Usage is set only when the server sent it as an object; a count that is missing or yields no
  // integer becomes 0.
  if (auto u = answer.find("usageMetadata"); u != answer.end() && u->is_object()) {
    reply.usage_metadata = Json{{"input_tokens", core::json_int64(u->value("promptTokenCount", Json(0))).value_or(0)},
                                {"output_tokens", core::json_int64(u->value("candidatesTokenCount", Json(0))).value_or(0)},
                                {"total_tokens", core::json_int64(u->value("totalTokenCount", Json(0))).value_or(0)}};
  }
  return reply;
}

// The request itself stands outside the try block, so transport errors leave as post_json throws
// them; only errors from reading the answer are rebuilt.
core::AIMessage GeminiLLM::do_invoke(const std::vector<Message>& messages, const core::InvokeOptions& options) const {
  const net::Headers headers{net::secret_header("x-goog-api-key", api_key_), net::Header{"User-Agent", "corvantis"}};
  // "models/gemini-x" and "gemini-x" name the same model.
  const std::string model = model_.rfind("models/", 0) == 0 ? model_.substr(7) : model_;
  const std::string url = net::join_url(base_url_, "models/" + net::url_encode_segment(model) + ":generateContent");
  Json answer = http_.post_json(url, request_body(messages, options), headers);
  try {
    return parse_answer(answer);
  } catch (const utils::Error&) {
    // A service may echo what it received (a block reason, an error message): the error, which
    // quotes parts of the answer, is built again from the answer with the key, the password of the
    // base URL and the basic authentication value sent for it removed.
    const Json clean = core::try_parse_json(http_.redact(answer.dump(), headers, url)).value_or(Json(nullptr));
    // Run only for the error it throws, so the result is discarded. The new message is redacted
    // once more before it leaves.
    try {
      (void)parse_answer(clean);
    } catch (const utils::Error& e) {
      throw utils::Error(http_.redact(e.what(), headers, url));
    }
    // Reached only if the redacted copy parses without an error although the original did not.
    throw utils::Error("Gemini answer could not be read");
  }
}

}  // namespace corvantis::llm
