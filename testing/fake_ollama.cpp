/*
 * Serves canned Ollama answers for chat, the model list and the root path. The constructor
 * registers the routes. For a chat request the handler fills a ChatTurn, the script picks a reply,
 * and play() either completes the answer itself or leaves the handler to render an assistant
 * message. The base class records the requests, and chat_requests() filters that record.
 */
#include "testing/fake_ollama.hpp"

#include <chrono>
#include <ctime>

#include "corvantis/common/json_parse.hpp"

namespace corvantis::testing {
namespace {

// The text is 20 characters long, so it fits buf with its terminator. gmtime_r fills a local tm
// because handlers can run on several worker threads at once.
std::string iso_now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

FakeOllama::FakeOllama() {
  route("POST", "/api/chat", [this](const RecordedRequest& req, int& status, std::string& body,
                                    std::string& content_type) {
    Json in = req.json();
    if (!in.is_object() || !in.contains("model")) {
      status = 400;
      body = Json{{"error", "model is required"}}.dump();
      return;
    }
    ChatTurn turn;
    turn.model = in.value("model", "");
    turn.api_key = req.api_key();
    if (in.contains("messages") && in.at("messages").is_array()) {
      for (const auto& m : in.at("messages")) {
        // Content that is not a string is matched as its JSON text, so a null content becomes the
        // word null.
        const Json& c = m.contains("content") ? m.at("content") : Json("");
        turn.messages.emplace_back(m.value("role", ""), c.is_string() ? c.get<std::string>() : c.dump());
      }
    }
    if (in.contains("tools") && in.at("tools").is_array() && !in.at("tools").empty()) {
      turn.has_tools = true;
      for (const auto& t : in.at("tools")) {
        if (t.contains("function")) turn.tool_names.push_back(t.at("function").value("name", ""));
      }
    }
    Json reply = script().reply_for(turn);
    if (!play(reply, status, body)) {
      // play() has already filled status and body. Plain text such as busy becomes
      // {"error":"busy"}; text that parses as JSON is sent unchanged.
      if (!core::try_parse_json(body)) body = Json{{"error", body}}.dump();
      return;
    }
    Json message{{"role", "assistant"}, {"content", reply.value("content", "")}};
    if (reply.contains("tool_calls") && !reply.at("tool_calls").empty()) {
      Json calls = Json::array();
      for (const auto& c : reply.at("tool_calls")) {
        calls.push_back(Json{{"function", {{"name", c.at("name")}, {"arguments", c.at("arguments")}}}});
      }
      message["tool_calls"] = calls;
    }
    // Counts the bytes of the whole request body, JSON syntax included: 400 bytes are reported as
    // 100 prompt tokens.
    const auto prompt_chars = req.body.size();
    Json out{{"model", turn.model},
             {"created_at", iso_now()},
             {"message", message},
             {"done_reason", reply.value("finish_reason", "stop")},
             {"done", true},
             {"total_duration", 1000},
             {"prompt_eval_count", static_cast<int>(prompt_chars / 4)},
             {"eval_count", static_cast<int>(message.at("content").get<std::string>().size() / 4)}};
    body = out.dump();
    // Streaming is the default here: a missing "stream" counts as true, and just a literal false
    // selects the plain JSON answer.
    const bool stream = !in.contains("stream") || in.at("stream") != Json(false);
    if (stream) {
      body += "\n";
      content_type = "application/x-ndjson";
    }
  });
  route("GET", "/api/tags", [this](const RecordedRequest&, int&, std::string& body, std::string&) {
    Json names = script().setting("models");
    if (!names.is_array()) names = Json::array({"gemma3:27b"});
    Json models = Json::array();
    for (const auto& n : names) models.push_back(Json{{"name", n}, {"model", n}});
    body = Json{{"models", models}}.dump();
  });
  route("GET", "/", [](const RecordedRequest&, int&, std::string& body, std::string& content_type) {
    body = "Ollama is running";
    content_type = "text/plain";
  });
}

std::vector<Json> FakeOllama::chat_requests() const {
  std::vector<Json> out;
  // Chat requests that were answered with an error are included too; a body that does not parse
  // gives a null entry.
  for (const auto& r : requests()) {
    if (r.path == "/api/chat") out.push_back(r.json());
  }
  return out;
}

}  // namespace corvantis::testing
