/*
 * Talks to chat-completions services: it resolves settings, builds the request body, posts it and
 * reads the first choice back as an AIMessage. Settings are taken in the constructor from the
 * options, then the environment, then a Profile, which lets another service reuse the class with
 * its own names and defaults. The free functions for time-outs, environment lookup and size limits
 * serve other model clients too. On a call do_invoke joins request_body, the HTTP client and
 * parse_answer, and a failed parse is repeated on a redacted answer before its error leaves.
 */
#include "corvantis/clients/chat_openai.hpp"

#include <cmath>
#include <cstdlib>

#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::core {
namespace {

// "auto", "none", "required" stay; "any" means "required"; another text names one tool.
Json normalize_tool_choice(const Json& choice) {
  // A choice already given as JSON, such as a full function object, goes out as it stands. As
  // text, "any" becomes "required" and "add" becomes
  // {"type":"function","function":{"name":"add"}}.
  if (!choice.is_string()) return choice;
  const std::string c = choice.get<std::string>();
  if (c == "auto" || c == "none" || c == "required") return choice;
  if (c == "any") return "required";
  return Json{{"type", "function"}, {"function", {{"name", c}}}};
}

}  // namespace

std::chrono::milliseconds llm_timeout(std::optional<double> explicit_seconds, std::chrono::milliseconds fallback) {
  double seconds;
  if (explicit_seconds) {
    seconds = *explicit_seconds;
  } else {
    const char* env = std::getenv("LLM_TIMEOUT");
    // A variable set to the empty text counts as not set, the same rule as in env_first.
    if (!env || !*env) return fallback;
    auto parsed = parse_float(env);
    if (!parsed) throw utils::ValueError("LLM_TIMEOUT must be a positive number of seconds");
    seconds = *parsed;
  }
  // NaN and infinity must stop here: the cast to an integer below has no defined result for them.
  if (!std::isfinite(seconds) || seconds <= 0) throw utils::ValueError("LLM_TIMEOUT must be a positive number of seconds");
  // Rounding up keeps a tiny positive time-out from becoming zero: 0.0001 s is 0.1 ms and gives 1
  // ms.
  const double ms = std::ceil(seconds * 1000.0);
  // Milliseconds are counted in 64 bits: 2^63 is the first count past them.
  if (!(ms < 0x1p63)) throw utils::ValueError("LLM_TIMEOUT is out of range");
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

std::string env_first(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    if (v && *v) return v;
  }
  return {};
}

std::string given_env_or(const std::optional<std::string>& given, const std::vector<std::string>& env_names,
                         const std::string& fallback) {
  // An empty option text is treated as absent, so it cannot blank out the environment value or the
  // fallback.
  if (given && !given->empty()) return *given;
  std::string from_env = env_first(env_names);
  return from_env.empty() ? fallback : from_env;
}

std::size_t llm_max_answer_bytes() {
  const char* env = std::getenv("LLM_MAX_ANSWER_BYTES");
  if (!env || !*env) return kDefaultMaxAnswerBytes;
  const std::optional<long long> parsed = parse_int(env);
  if (!parsed || *parsed <= 0) throw utils::ValueError("LLM_MAX_ANSWER_BYTES must be a positive number of bytes");
  return static_cast<std::size_t>(*parsed);
}

net::HttpOptions model_http_options(std::optional<double> timeout_seconds) {
  net::HttpOptions o;
  // Both calls read the environment, so a bad LLM_TIMEOUT or LLM_MAX_ANSWER_BYTES throws while the
  // client is being constructed, not on its first request.
  o.timeout = llm_timeout(timeout_seconds);
  o.max_body_bytes = llm_max_answer_bytes();
  o.connect_timeout = std::chrono::seconds(10);
  return o;
}

namespace {
const ChatOpenAI::Profile& openai_profile() {
  static const ChatOpenAI::Profile p{"ChatOpenAI",
                                     "gpt-4o-mini",
                                     "https://api.openai.com/v1",
                                     {"OPENAI_API_KEY"},
                                     {"OPENAI_BASE_URL"},
                                     "ChatOpenAI: no API key given and OPENAI_API_KEY is not set"};
  return p;
}
}  // namespace

ChatOpenAI::ChatOpenAI(ChatOpenAIOptions options) : ChatOpenAI(std::move(options), openai_profile()) {}

// The members are initialized in their order of declaration, options_ first, so the others read
// the stored options and not the moved-from parameter. The profile's texts are copied into them;
// it is not kept.
ChatOpenAI::ChatOpenAI(ChatOpenAIOptions options, const Profile& profile)
    : options_(std::move(options)),
      type_name_(profile.type_name),
      model_(options_.model && !options_.model->empty() ? *options_.model : profile.default_model),
      api_key_(options_.api_key.empty() ? env_first(profile.key_env) : options_.api_key),
      base_url_(given_env_or(options_.base_url, profile.base_url_env, profile.default_base_url)),
      http_(model_http_options(options_.timeout)) {
  // Tested after the option and the profile's environment variables were tried, so an empty key
  // here means neither gave one.
  if (api_key_.empty()) throw utils::ValueError(profile.missing_key_message);
  if (!options_.model_kwargs.is_object()) throw utils::TypeError("model_kwargs must be a JSON object");
  // JSON has no form for NaN or infinity, so such a value is refused before it can reach a body.
  if (options_.temperature && !std::isfinite(*options_.temperature)) {
    throw utils::ValueError("temperature must be a finite number");
  }
}

ChatOpenAI::~ChatOpenAI() = default;

Json ChatOpenAI::request_body(const std::vector<Message>& messages, const InvokeOptions& options) const {
  Json body{{"model", model_}, {"messages", to_openai_messages(messages)}};
  if (options_.temperature) body["temperature"] = *options_.temperature;
  if (options_.max_tokens) body["max_tokens"] = *options_.max_tokens;
  if (!options.stop.empty()) body["stop"] = options.stop;
  const bool has_tools = options.tools.is_array() && !options.tools.empty();
  if (has_tools) {
    body["tools"] = options.tools;
    // Sent along with tools only; without them the setting is dropped.
    if (options.parallel_tool_calls) body["parallel_tool_calls"] = *options.parallel_tool_calls;
  }
  if (!options.tool_choice.is_null()) body["tool_choice"] = normalize_tool_choice(options.tool_choice);
  // Later writes win: model_kwargs replaces the fields set above, and the extras of the single
  // call replace both. With temperature 0.3 in the options and 0.7 in extra, 0.7 is sent.
  for (const auto& [k, v] : options_.model_kwargs.items()) body[k] = v;
  if (options.extra.is_object()) {
    for (const auto& [k, v] : options.extra.items()) body[k] = v;
  }
  return body;
}

AIMessage ChatOpenAI::parse_answer(const Json& answer) {
  if (!answer.is_object()) throw utils::Error("chat completion answer is not a JSON object");
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object() ||
      !(*choices)[0].contains("message")) {
    std::string detail;
    if (auto e = answer.find("error"); e != answer.end()) {
      // The error may be an object with a message or a bare value; the excerpt takes the message
      // when there is one, else the value itself.
      const Json& msg = e->is_object() && e->contains("message") ? e->at("message") : *e;
      detail = ": " + net::excerpt(msg.is_string() ? msg.get<std::string>() : msg.dump(), 300);
    }
    throw utils::Error("chat completion answer has no choices" + detail);
  }
  const Json& choice = (*choices)[0];
  // A message that is present but no object gets an error naming the member, apart from the "no
  // choices" error above.
  if (!choice.at("message").is_object()) {
    throw_malformed_answer("chat completion", "choices[0].message", choice.at("message"), JsonKind::object);
  }
  // The reply text is a text or nothing: an object or a list in its place is no reply to print.
  (void)answer_member(choice.at("message"), "content", JsonKind::string, "chat completion",
                      "choices[0].message.content");
  AIMessage reply = ai_message_from_openai(choice.at("message"));
  Json meta = Json::object();
  if (auto u = answer.find("usage"); u != answer.end() && u->is_object()) {
    meta["token_usage"] = *u;
    // A missing count, or one that json_int64 cannot read, becomes 0, while token_usage keeps the
    // service's object unchanged.
    reply.usage_metadata = Json{{"input_tokens", json_int64(u->value("prompt_tokens", Json(0))).value_or(0)},
                                {"output_tokens", json_int64(u->value("completion_tokens", Json(0))).value_or(0)},
                                {"total_tokens", json_int64(u->value("total_tokens", Json(0))).value_or(0)}};
  }
  if (auto m = answer.find("model"); m != answer.end()) meta["model_name"] = *m;
  if (auto f = choice.find("finish_reason"); f != choice.end()) meta["finish_reason"] = *f;
  if (auto id = answer.find("id"); id != answer.end() && id->is_string()) {
    meta["id"] = *id;
    reply.id = id->get<std::string>();
  }
  reply.response_metadata = std::move(meta);
  return reply;
}

AIMessage ChatOpenAI::do_invoke(const std::vector<Message>& messages, const InvokeOptions& options) const {
  net::Headers headers{net::bearer_auth(api_key_), net::Header{"User-Agent", "corvantis"}};
  if (options_.organization) headers.push_back(net::Header{"OpenAI-Organization", *options_.organization});
  const std::string url = net::join_url(base_url_, "chat/completions");
  Json answer = http_.post_json(url, request_body(messages, options), headers);
  try {
    return parse_answer(answer);
  } catch (const utils::Error&) {
    // A service may echo what it received: never let the key through. The error quotes an excerpt
    // of the answer, so it is built again from the answer with the key removed before any cut.
    const Json clean = try_parse_json(http_.redact(answer.dump(), headers, url)).value_or(Json(nullptr));
    try {
      (void)parse_answer(clean);
    } catch (const utils::Error& e) {
      throw utils::Error(http_.redact(e.what(), headers, url));
    }
    // Reached when the redacted answer parses although the original did not, so that the call
    // still fails.
    throw utils::Error("chat completion answer could not be read");
  }
}

}  // namespace corvantis::core
