/*
 * Serves OpenAI-style chat completions, embeddings and a model list. Chat requests become a
 * ChatTurn, for which the script picks the reply; play() handles delays, hangs and raw error
 * answers, and what remains is rendered as a completion. Embeddings do not use the script's rules,
 * just its "embeddings" setting, and are computed from hashes of the input. Handlers run on the
 * server's worker threads, so what they share is either locked inside the script or atomic.
 */
#include "testing/fake_openai.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

#include "corvantis/common/hashing.hpp"

namespace corvantis::testing {
namespace {

// Reduces message content to plain text. The text parts of a list are joined without a separator
// and other parts are skipped, so text a, an image and text b give ab; null gives an empty string.
std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part.at("text").is_string()) out += part.at("text").get<std::string>();
    }
  }
  return out;
}

// Works on bytes, not characters, and is at least 1: an empty text gives 1, a text of 5 bytes
// gives 2.
int estimate_tokens(const std::string& text) { return static_cast<int>(text.size() / 4) + 1; }

}  // namespace

// Each SHA-256 block yields 32 components, so dim 40 takes 32 bytes from the first digest and 8
// from that of text + "#1". A dim of zero or less gives an empty vector.
std::vector<double> FakeOpenAI::embedding_for(const std::string& text, int dim) {
  std::vector<double> v;
  v.reserve(static_cast<size_t>(std::max(dim, 0)));
  int block = 0;
  while (static_cast<int>(v.size()) < dim) {
    auto digest = core::sha256(block == 0 ? text : text + "#" + std::to_string(block));
    for (auto b : digest) {
      if (static_cast<int>(v.size()) == dim) break;
      // Maps a byte to the range -1 to 1: 0 gives -1 and 255 gives 1. No byte maps to exactly 0,
      // because 127.5 is not a whole number.
      v.push_back(b / 127.5 - 1.0);
    }
    ++block;
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  // The norm is zero just for an empty vector, which has nothing to scale.
  if (norm > 0) {
    for (double& x : v) x /= norm;
  }
  return v;
}

FakeOpenAI::FakeOpenAI() {
  auto chat = [this](const RecordedRequest& req, int& status, std::string& body, std::string&) {
    // One counter for the process: both chat routes and all FakeOpenAI objects draw from it, so
    // completion ids do not repeat. It is atomic because handlers run in parallel.
    static std::atomic<int> counter{0};
    Json in = req.json();
    if (!in.is_object() || !in.contains("messages") || !in.at("messages").is_array()) {
      status = 400;
      body = Json{{"error", {{"message", "'messages' is a required property"}, {"type", "invalid_request_error"}}}}.dump();
      return;
    }
    ChatTurn turn;
    turn.model = in.value("model", "");
    turn.api_key = req.api_key();
    std::string prompt_text;
    for (const auto& m : in.at("messages")) {
      std::string text = m.contains("content") ? text_of(m.at("content")) : std::string();
      std::string role = m.value("role", "");
      // Treats the developer role as system, so that a "system_contains" condition sees both.
      if (role == "developer") role = "system";
      prompt_text += text;
      turn.messages.emplace_back(role, text);
    }
    if (in.contains("tools") && in.at("tools").is_array() && !in.at("tools").empty()) {
      turn.has_tools = true;
      for (const auto& t : in.at("tools")) {
        if (t.contains("function")) turn.tool_names.push_back(t.at("function").value("name", ""));
      }
    }
    Json reply = script().reply_for(turn);
    // Unlike in FakeOllama, an error body from the script goes out exactly as play() wrote it.
    if (!play(reply, status, body)) return;

    Json message{{"role", "assistant"}};
    std::string finish = "stop";
    std::string content = reply.value("content", "");
    if (reply.contains("tool_calls") && !reply.at("tool_calls").empty()) {
      // With tool calls an empty text is sent as null, not as an empty string.
      message["content"] = content.empty() ? Json() : Json(content);
      Json calls = Json::array();
      for (const auto& c : reply.at("tool_calls")) {
        // The arguments travel as a string here, so arguments_text is used; reply_for() fills it
        // for each call, along with the id.
        calls.push_back(Json{{"id", c.at("id")},
                             {"type", "function"},
                             {"function", {{"name", c.at("name")}, {"arguments", c.at("arguments_text")}}}});
      }
      message["tool_calls"] = calls;
      finish = "tool_calls";
    } else {
      message["content"] = content;
    }
    // A finish reason in the script wins over the derived one, for example to simulate a cut-off
    // answer with "length".
    if (reply.contains("finish_reason")) finish = reply.at("finish_reason").get<std::string>();
    const int prompt_tokens = estimate_tokens(prompt_text);
    const int completion_tokens = estimate_tokens(content);
    Json out{{"id", "chatcmpl-fake-" + std::to_string(++counter)},
             {"object", "chat.completion"},
             {"created", std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()},
             {"model", turn.model},
             {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
             {"usage",
              {{"prompt_tokens", prompt_tokens},
               {"completion_tokens", completion_tokens},
               {"total_tokens", prompt_tokens + completion_tokens}}}};
    body = out.dump();
  };
  route("POST", "/v1/chat/completions", chat);
  route("POST", "/chat/completions", chat);

  auto embeddings = [this](const RecordedRequest& req, int& status, std::string& body, std::string&) {
    Json in = req.json();
    if (!in.is_object() || !in.contains("input")) {
      status = 400;
      body = Json{{"error", {{"message", "'input' is a required property"}, {"type", "invalid_request_error"}}}}.dump();
      return;
    }
    std::vector<std::string> texts;
    const Json& input = in.at("input");
    if (input.is_string()) {
      texts.push_back(input.get<std::string>());
    } else if (input.is_array()) {
      // Each list element gives one vector. Elements that are not strings are hashed as their JSON
      // text, so [1, 2] gives two vectors, for "1" and "2".
      for (const auto& t : input) texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    } else {
      status = 400;
      body = Json{{"error", {{"message", "'input' must be a string or an array"}}}}.dump();
      return;
    }
    // The later assignment wins: the request's "dimensions" override the script's "dim", which
    // overrides 8.
    int dim = 8;
    Json cfg = script().setting("embeddings");
    if (cfg.is_object() && cfg.contains("dim")) dim = cfg.at("dim").get<int>();
    if (in.contains("dimensions") && in.at("dimensions").is_number_integer()) dim = in.at("dimensions").get<int>();
    Json data = Json::array();
    int tokens = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", embedding_for(texts[i], dim)}});
      tokens += estimate_tokens(texts[i]);
    }
    body = Json{{"object", "list"},
                {"data", data},
                {"model", in.value("model", "")},
                {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}}
               .dump();
  };
  route("POST", "/v1/embeddings", embeddings);
  route("POST", "/embeddings", embeddings);

  auto models = [](const RecordedRequest&, int&, std::string& body, std::string&) {
    body = Json{{"object", "list"}, {"data", Json::array({Json{{"id", "fake-gpt"}, {"object", "model"}}})}}.dump();
  };
  route("GET", "/v1/models", models);
}

std::vector<Json> FakeOpenAI::chat_requests() const {
  std::vector<Json> out;
  for (const auto& r : requests()) {
    // The suffix test covers the route with and without the /v1 prefix.
    if (r.path.ends_with("/chat/completions")) out.push_back(r.json());
  }
  return out;
}

}  // namespace corvantis::testing
