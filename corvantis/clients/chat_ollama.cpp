/*
 * Turns a conversation into one non-streaming POST to api/chat and the JSON answer back into an
 * AIMessage. The constructor fixes the server address and the HTTP limits; a call then runs
 * through do_invoke, which has request_body build the JSON, posts it and hands the answer to
 * parse_answer. Clients share one piece of state, the process-wide counter that numbers tool calls
 * arriving without an id. When parsing fails, the answer is redacted and parsed a second time, so
 * that the error raised is built from redacted text.
 */
#include "corvantis/clients/chat_ollama.hpp"

#include "corvantis/common/redaction.hpp"

#include <atomic>

#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::core {
namespace {


std::string resolve_base_url(const std::optional<std::string>& given) {
  std::string url = given_env_or(given, {"OLLAMA_HOST"}, "http://127.0.0.1:11434");
  if (url.find("://") == std::string::npos) url = "http://" + url;  // OLLAMA_HOST is often host:port
  return url;
}

Json wire_message(const Message& m) {
  Json out;
  switch (m.type()) {
    case MessageType::system:
      out = Json{{"role", "system"}, {"content", m.text()}};
      break;
    case MessageType::human:
      out = Json{{"role", "user"}, {"content", m.text()}};
      break;
    case MessageType::ai: {
      out = Json{{"role", "assistant"}, {"content", m.text()}};
      if (!m.tool_calls().empty()) {
        Json calls = Json::array();
        for (const auto& c : m.tool_calls()) {
          // The arguments travel as JSON, not as text like in the OpenAI form, and the call's id
          // is left out.
          calls.push_back(Json{{"function", {{"name", c.name}, {"arguments", c.args}}}});
        }
        out["tool_calls"] = calls;
      }
      break;
    }
    case MessageType::tool: {
      const auto& t = m.as<ToolMessage>();
      out = Json{{"role", "tool"}, {"content", m.text()}, {"tool_call_id", t.tool_call_id}};
      if (t.name) out["tool_name"] = *t.name;
      break;
    }
  }
  return out;
}

}  // namespace

// options_ is declared before base_url_ and http_, so their initializers read the stored settings
// after the move. Declaring it later would make them read a member not yet constructed.
ChatOllama::ChatOllama(ChatOllamaOptions options)
    : options_(std::move(options)), base_url_(resolve_base_url(options_.base_url)), http_(model_http_options(options_.timeout)) {
  if (!options_.options.is_object()) throw utils::TypeError("options must be a JSON object");
}

ChatOllama::~ChatOllama() = default;

Json ChatOllama::request_body(const std::vector<Message>& messages, const InvokeOptions& options) const {
  // Checked per call and not at construction, so a client without a model can still be built and
  // asked for its settings. The body is built before the post, so nothing is sent.
  if (!options_.model || options_.model->empty()) throw utils::ValueError("ChatOllama: a model is required");
  Json wire = Json::array();
  for (const auto& m : messages) wire.push_back(wire_message(m));
  Json body{{"model", *options_.model}, {"messages", wire}, {"stream", false}};
  if (options.tools.is_array() && !options.tools.empty()) body["tools"] = options.tools;
  Json opts = options_.options;
  if (options_.temperature) opts["temperature"] = *options_.temperature;
  if (!options.stop.empty()) opts["stop"] = options.stop;
  if (options.extra.is_object()) {
    // Written last, so an extra of the call replaces a configured option, the temperature or the
    // stop list of the same name.
    for (const auto& [k, v] : options.extra.items()) opts[k] = v;
  }
  if (!opts.empty()) body["options"] = opts;
  if (!options_.format.empty()) body["format"] = options_.format;
  if (options_.keep_alive) body["keep_alive"] = *options_.keep_alive;
  return body;
}

AIMessage ChatOllama::parse_answer(const Json& answer) {
  // Atomic because one client may be called from several threads; being static, it also keeps
  // numbers from repeating between clients in the process.
  static std::atomic<long long> next_call{0};
  if (!answer.is_object() || !answer.contains("message") || !answer.at("message").is_object()) {
    std::string detail;
    if (answer.is_object() && answer.contains("error")) {
      const Json& e = answer.at("error");
      detail = ": " + net::excerpt(e.is_string() ? e.get<std::string>() : e.dump(), 300);
    }
    throw utils::Error("Ollama answer has no message" + detail);
  }
  const Json& msg = answer.at("message");
  std::vector<ToolCall> calls;
  if (const Json* tc = answer_member(msg, "tool_calls", JsonKind::array, "Ollama", "message.tool_calls")) {
    for (std::size_t i = 0; i < tc->size(); ++i) {
      const Json& c = (*tc)[i];
      const std::string at = "message.tool_calls[" + std::to_string(i) + "]";
      if (!c.is_object()) throw_malformed_answer("Ollama", at, c, JsonKind::object);
      const Json* fn = answer_member(c, "function", JsonKind::object, "Ollama", at + ".function");
      static const Json kNone = Json::object();
      const Json& f = fn ? *fn : kNone;
      Json args = Json::object();
      if (auto a = f.find("arguments"); a != f.end() && !a->is_null()) {
        // Text that is too costly, does not parse or holds no object leaves args as {}, and the
        // call is kept. A number or a list is a malformed answer instead.
        if (a->is_string() && !json_text_too_costly(a->get_ref<const std::string&>())) {
          std::optional<Json> parsed = try_parse_json(a->get<std::string>());
          if (parsed && parsed->is_object()) args = std::move(*parsed);
        } else if (a->is_object()) {
          args = *a;
        } else if (!a->is_string()) {
          throw_malformed_answer("Ollama", at + ".function.arguments", *a, JsonKind::object);
        }
      }
      std::string id = c.contains("id") && c.at("id").is_string() ? c.at("id").get<std::string>()
                                                                   : "call_" + std::to_string(++next_call);
      calls.push_back(ToolCall{id, answer_text(f, "name", "Ollama", at + ".function.name"), std::move(args)});
    }
  }
  AIMessage reply(answer_text(msg, "content", "Ollama", "message.content"), std::move(calls));
  Json meta = Json::object();
  for (const char* k : {"model", "created_at", "done", "done_reason", "total_duration", "load_duration",
                        "prompt_eval_count", "eval_count"}) {
    if (answer.contains(k)) meta[k] = answer.at(k);
  }
  if (answer.contains("model")) meta["model_name"] = answer.at("model");
  reply.response_metadata = std::move(meta);
  if (answer.contains("prompt_eval_count") || answer.contains("eval_count")) {
    // Counts that are no 64-bit integers read as 0; the total saturates.
    const std::int64_t in = json_int64(answer.value("prompt_eval_count", Json(0))).value_or(0);
    const std::int64_t out = json_int64(answer.value("eval_count", Json(0))).value_or(0);
    std::int64_t total = 0;
    // A sum overflows only when both counts have the same sign, so the sign of one picks the
    // bound: INT64_MAX + 1 gives INT64_MAX.
    if (__builtin_add_overflow(in, out, &total)) total = in < 0 ? INT64_MIN : INT64_MAX;
    reply.usage_metadata = Json{{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", total}};
  }
  return reply;
}

AIMessage ChatOllama::do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const {
  const std::string url = net::join_url(base_url_, "api/chat");
  Json answer = http_.post_json(url, request_body(messages, options));
  try {
    return parse_answer(answer);
  } catch (const utils::Error&) {
    // The answer may quote the password of the base URL or the basic authentication value sent
    // for it; the error, which quotes an excerpt of the answer, is built again from the answer
    // with them removed before any cut.
    const Json clean = try_parse_json(http_.redact(answer.dump(), {}, url)).value_or(Json(nullptr));
    try {
      (void)parse_answer(clean);
    } catch (const utils::Error& e) {
      throw utils::Error(http_.redact(e.what(), {}, url));
    }
    // Reached when the redacted answer parses although the first one did not.
    throw utils::Error("Ollama answer could not be read");
  }
}

}  // namespace corvantis::core
