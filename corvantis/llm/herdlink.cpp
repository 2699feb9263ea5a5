/*
 * Wraps a chat client so that calls are logged with model, input kind, duration and reply length,
 * and adds plain-text entry points. Runnable inputs are first turned into a message list, then
 * share one timed path with direct invocations; the chat and generate helpers go to the base
 * client themselves and reduce the reply to its text. Binding tools replaces a name-to-tool map
 * kept in the object, the one piece of state changed after construction here, which a mutex guards
 * because the methods are const and may run concurrently.
 */
#include "corvantis/llm/herdlink.hpp"

#include <algorithm>
#include <chrono>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm {

namespace {

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("corvantis.llm.herdlink");
  return log;
}

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

// Named options of chat()/generate() as the chat client's call options.
core::InvokeOptions call_options(const Json& options) {
  // Null options give the defaults, and anything else that is not an object throws before a
  // request is made.
  core::InvokeOptions o;
  if (options.is_null()) return o;
  if (!options.is_object()) throw utils::TypeError("options must be a mapping");
  for (auto it = options.begin(); it != options.end(); ++it) {
    if (it.key() == "config") {
      o.config = it.value().is_null() ? Json::object() : it.value();
    } else if (it.key() == "stop" && it.value().is_array()) {
      // Only an array of stops lands here. With {"stop": "END", "temperature": 0}, the stop is a
      // single text, so both entries go to extra and o.stop stays empty.
      for (const auto& s : it.value()) {
        if (!s.is_string()) throw utils::TypeError("stop must be a list of texts");
        o.stop.push_back(s.get<std::string>());
      }
    } else {
      o.extra[it.key()] = it.value();
    }
  }
  return o;
}

// Length of a reply's content: code points of a text, entries of a list of parts.
long long content_chars(const core::AIMessage& reply) {
  const Json& c = reply.content;
  if (c.is_string()) return static_cast<long long>(core::utf8_length(c.get_ref<const std::string&>()));
  if (c.is_array()) return static_cast<long long>(c.size());
  return 0;
}

// Null content becomes an empty text, while a list of parts throws, so callers never get a partial
// or serialised reply.
std::string content_text(const core::AIMessage& reply) {
  const Json& c = reply.content;
  if (c.is_null()) return std::string();
  if (!c.is_string()) throw utils::TypeError(std::string("reply content must be text, not ") + c.type_name());
  return c.get<std::string>();
}

}  // namespace

Herdlink::Herdlink(core::ChatOllamaOptions options) : core::ChatOllama(std::move(options)) {
  // The options were moved into the base, so the values are read back through its accessors. User
  // info in the URL is masked before it reaches the log.
  logger()->info("Herdlink initialized: model={} base_url={}", or_none(model()),
                 base_url() ? core::mask_url_userinfo(*base_url()) : std::string("None"));
}

Herdlink::~Herdlink() = default;

core::AIMessage Herdlink::invoke_logged(const std::vector<core::Message>& messages, const core::InvokeOptions& options,
                                        const std::string& input_type) const {
  logger()->debug("Herdlink.invoke: model={} input_type={}", or_none(model()), input_type);
  // A steady clock keeps the duration right when the system time is adjusted.
  const auto start = std::chrono::steady_clock::now();
  // The qualified call is essential: a plain do_invoke would dispatch to the override below, which
  // calls this method again without end. If the request throws, the exception passes through and
  // no timing line is written.
  core::AIMessage reply = core::ChatOllama::do_invoke(messages, options);
  const long long time_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logger()->debug("Herdlink.invoke: time_ms={} resp_chars={}", time_ms, content_chars(reply));
  return reply;
}

core::AIMessage Herdlink::do_invoke(const std::vector<core::Message>& messages, const core::InvokeOptions& options) const {
  return invoke_logged(messages, options, "list");
}

// Only the config travels with a run; stop and extra keep their defaults. The input type is a
// label for the log and does not affect the request.
core::RunValue Herdlink::run(const core::RunValue& input, const Json& config) const {
  core::InvokeOptions o;
  o.config = config.is_null() ? Json::object() : config;
  std::vector<core::Message> messages;
  std::string input_type;
  if (input.is_prompt()) {
    input_type = input.prompt().is_text() ? "StringPromptValue" : "ChatPromptValue";
    messages = input.prompt().to_messages();
  } else if (input.is_message()) {
    input_type = input.message().class_name();
    messages = {input.message()};
  } else {
    const Json& j = input.json();
    if (j.is_string()) {
      input_type = "str";
      messages = {core::HumanMessage(j)};
    } else if (j.is_array()) {
      input_type = "list";
      messages = core::from_openai_messages(j);
    } else {
      // Numbers, objects, booleans and null end up here, before anything is sent.
      throw utils::TypeError(std::string("a chat model takes a prompt value, a message, a text or a list of messages; got ") +
                             j.type_name());
    }
  }
  return core::RunValue(invoke_logged(messages, o, input_type));
}

std::string Herdlink::chat(const std::vector<core::Message>& messages, const Json& options) const {
  core::InvokeOptions o = call_options(options);
  logger()->debug("Herdlink.chat: messages={}", messages.size());
  // Skips invoke_logged, so no timing line appears. The content check runs after the request, so a
  // non-text reply throws once the model has already answered.
  return content_text(core::ChatOllama::do_invoke(messages, o));
}

std::string Herdlink::generate(const std::string& prompt, const Json& options) const {
  core::InvokeOptions o = call_options(options);
  return content_text(core::ChatOllama::do_invoke({core::HumanMessage(prompt)}, o));
}

std::shared_ptr<core::ChatModel> Herdlink::do_bind_tools(const std::vector<core::ToolPtr>& tools,
                                                         const core::BindToolsOptions& /*options*/) const {
  // The result shares ownership of this same object, which a model on the stack cannot offer,
  // hence the check.
  std::shared_ptr<const core::Runnable> self = weak_from_this().lock();
  if (!self) throw utils::ValueError("bind_tools needs a model owned by a std::shared_ptr");
  std::vector<std::pair<std::string, core::ToolPtr>> map;
  for (size_t i = 0; i < tools.size(); ++i) {
    const core::ToolPtr& tool = tools[i];
    if (!tool) throw utils::TypeError("bind_tools: tool " + std::to_string(i) + " is null");
    // A repeated name keeps its first position but takes the later tool: names a, b, a give a, b,
    // with a holding the third tool.
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == tool->name(); });
    if (it != map.end()) {
      it->second = tool;
    } else {
      map.emplace_back(tool->name(), tool);
    }
  }
  {
    // The map is built before locking, so a null tool throws with the earlier binding intact and
    // readers never see a half-filled map. The new map replaces the old one rather than merging,
    // for every holder of this model.
    std::lock_guard g(tools_mu_);
    tool_map_ = std::move(map);
  }
  logger()->debug("Herdlink.bind_tools: bound {} tools", tools.size());
  return std::const_pointer_cast<core::ChatModel>(std::static_pointer_cast<const core::ChatModel>(self));
}

// Returns a copy made under the lock, so a later bind does not change what the caller holds.
std::optional<std::vector<std::pair<std::string, core::ToolPtr>>> Herdlink::tool_map() const {
  std::lock_guard g(tools_mu_);
  return tool_map_;
}

}  // namespace corvantis::llm
