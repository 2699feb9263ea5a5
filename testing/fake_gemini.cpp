/*
 * Turns a generateContent call into the neutral ChatTurn that the script is matched against, then
 * renders the scripted reply in Gemini's JSON shape. The constructor builds one handler and
 * registers it as a route. In it, data runs from request JSON through turn and reply to body, with
 * early returns for a malformed request and a scripted error. The query method reads back what the
 * server recorded.
 */
#include "testing/fake_gemini.hpp"

#include "corvantis/common/json_parse.hpp"

namespace corvantis::testing {

FakeGemini::FakeGemini() {
  auto generate = [this](const RecordedRequest& req, int& status, std::string& body, std::string&) {
    Json in = req.json();
    // Checked before a turn is built, so a request without a contents array gets a 400 and never
    // reaches the script.
    if (!in.is_object() || !in.contains("contents") || !in.at("contents").is_array()) {
      status = 400;
      body = Json{{"error", {{"code", 400}, {"message", "contents is required"}, {"status", "INVALID_ARGUMENT"}}}}.dump();
      return;
    }
    ChatTurn turn;
    const std::string marker = "/models/";
    // For /v1beta/models/abc:generateContent the marker is found at 7, so the name starts at 15
    // and ends before the colon, giving "abc".
    auto from = req.path.find(marker);
    auto to = req.path.rfind(":generateContent");
    if (from != std::string::npos && to != std::string::npos && to > from) {
      turn.model = req.path.substr(from + marker.size(), to - from - marker.size());
    }
    turn.api_key = req.api_key();
    if (in.contains("systemInstruction")) {
      std::string text;
      for (const auto& p : in.at("systemInstruction").value("parts", Json::array())) text += p.value("text", "");
      turn.messages.emplace_back("system", text);
    }
    for (const auto& c : in.at("contents")) {
      std::string role = c.value("role", "user");
      std::string text;
      // Starts true and is cleared by any part other than a function response. A turn with no
      // parts leaves it true, hence the separate emptiness test before the role becomes "tool".
      bool only_responses = true;
      for (const auto& p : c.value("parts", Json::array())) {
        if (p.contains("text")) {
          text += p.at("text").get<std::string>();
          only_responses = false;
        } else if (p.contains("functionResponse")) {
          text += p.at("functionResponse").value("response", Json::object()).dump();
        } else {
          only_responses = false;
        }
      }
      if (role == "model") role = "assistant";
      if (role == "user" && only_responses && !c.value("parts", Json::array()).empty()) role = "tool";
      turn.messages.emplace_back(role, text);
    }
    if (in.contains("tools") && in.at("tools").is_array()) {
      for (const auto& t : in.at("tools")) {
        for (const auto& f : t.value("functionDeclarations", Json::array())) {
          turn.tool_names.push_back(f.value("name", ""));
        }
      }
      turn.has_tools = !turn.tool_names.empty();
    }
    Json reply = script().reply_for(turn);
    if (!play(reply, status, body)) {
      // Plain text becomes the error message; a status other than 401 or 403, even 500, is
      // labelled INVALID_ARGUMENT.
      if (!core::try_parse_json(body)) {
        body = Json{{"error", {{"code", status}, {"message", body}, {"status", status == 401 || status == 403
                                                                                   ? "PERMISSION_DENIED"
                                                                                   : "INVALID_ARGUMENT"}}}}
                   .dump();
      }
      return;
    }
    Json parts = Json::array();
    const std::string content = reply.value("content", "");
    // Without tool_calls a text part is sent even if empty; with them, empty content adds none.
    if (!content.empty() || !reply.contains("tool_calls")) parts.push_back(Json{{"text", content}});
    if (reply.contains("tool_calls")) {
      for (const auto& c : reply.at("tool_calls")) {
        parts.push_back(Json{{"functionCall", {{"name", c.at("name")}, {"args", c.at("arguments")}}}});
      }
    }
    // Rough sizes at four bytes a token: a 400-byte request and 10 bytes of content report 100, 3
    // and 103.
    const int prompt_tokens = static_cast<int>(req.body.size() / 4);
    const int out_tokens = static_cast<int>(content.size() / 4) + 1;
    body = Json{{"candidates", Json::array({Json{{"content", {{"role", "model"}, {"parts", parts}}},
                                                 {"finishReason", reply.value("finish_reason", "STOP")},
                                                 {"index", 0}}})},
                {"usageMetadata",
                 {{"promptTokenCount", prompt_tokens},
                  {"candidatesTokenCount", out_tokens},
                  {"totalTokenCount", prompt_tokens + out_tokens}}},
                {"modelVersion", turn.model}}
               .dump();
  };
  route("POST", R"(/(v1beta|v1)/models/([^/]+):generateContent)", generate);
}

std::vector<Json> FakeGemini::generate_requests() const {
  std::vector<Json> out;
  for (const auto& r : requests()) {
    // Selects by path alone, whatever answer was given.
    if (r.path.ends_with(":generateContent")) out.push_back(r.json());
  }
  return out;
}

}  // namespace corvantis::testing
