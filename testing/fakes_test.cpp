// The fake services' script semantics and their standalone programs.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // options filled with designated initializers

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>
#include <fstream>

#include "corvantis/net/http.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_gemini.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/support.hpp"

namespace corvantis::testing {
namespace {

// Posts one chat request with the key as a Bearer token and returns the parsed reply. `base` must
// already hold any version prefix, as the "/v1" in the program test below.
Json chat(const net::HttpClient& http, const std::string& base, const Json& body, const std::string& key = "k") {
  return http.post_json(base + "/chat/completions", body, {net::bearer_auth(key)});
}

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

// A reply made of tool calls has null content, which reads here as the empty text, so the string
// conversion runs on non-null content only.
std::string answer_text(const Json& out) {
  const Json& c = out.at("choices")[0].at("message").at("content");
  return c.is_null() ? "" : c.get<std::string>();
}

TEST(FakeScript, FirstMatchingRuleAnswersAndTimesUseItUp) {
  FakeOpenAI fake;
  // The order of the rules matters here: the requests below are chosen so that each falls past the
  // rules before the one it should reach.
  fake.load_script(Json::parse(R"({
    "rules": [
      {"match": {"last_message_contains": "once"}, "reply": {"content": "first"}, "times": 1},
      {"match": {"last_message_contains": "once"}, "reply": {"content": "second"}},
      {"match": {"model": "m2", "system_contains": "pirate"}, "reply": {"content": "arr {last_message}"}},
      {"match": {"any_message_contains": "remember"}, "reply": {"content": "remembered"}},
      {"match": {"has_tools": false, "last_role": "user"}, "reply": {"content": "no tools"}}
    ],
    "default": {"content": "fallback"}
  })"));
  fake.start();
  net::HttpClient http;
  const std::string base = fake.base_url();
  EXPECT_EQ(answer_text(chat(http, base, {{"model", "m"}, {"messages", {user("once")}}})), "first");
  // The same request again: the first rule had "times": 1 and is used up, so the second rule with
  // the same condition answers.
  EXPECT_EQ(answer_text(chat(http, base, {{"model", "m"}, {"messages", {user("once")}}})), "second");
  Json pirate = {{"model", "m2"},
                 {"messages", {Json{{"role", "system"}, {"content", "You are a pirate"}}, user("hello")}}};
  EXPECT_EQ(answer_text(chat(http, base, pirate)), "arr hello");
  // The system text still contains "pirate", but "m3" fails the model condition. No message
  // contains "remember", so the request falls to the last rule: no tools offered and a user
  // message at the end.
  pirate["model"] = "m3";  // every condition must hold
  EXPECT_EQ(answer_text(chat(http, base, pirate)), "no tools");
  // The last message is "now?", so "remember" is found only by searching the earlier message too.
  // The "no tools" rule would also match, but it comes later.
  Json earlier = {{"model", "m"}, {"messages", {user("remember this"), user("now?")}}};
  EXPECT_EQ(answer_text(chat(http, base, earlier)), "remembered");
  // Offering a tool makes has_tools true, which fails the last rule as well; with no rule left,
  // the default answers.
  Json with_tools = {{"model", "m"},
                     {"messages", {user("x")}},
                     {"tools", {Json{{"type", "function"}, {"function", {{"name", "f"}}}}}}};
  EXPECT_EQ(answer_text(chat(http, base, with_tools)), "fallback");
}

TEST(FakeScript, ToolCallsGetIdsAndWireForm) {
  FakeOpenAI fake;
  // Neither call has an "id", and the arguments come in both accepted forms: an object and a JSON
  // text.
  fake.set_default(Json::parse(R"({"tool_calls": [{"name": "f", "arguments": {"x": 1}},
                                                   {"name": "g", "arguments": "{\"y\": 2}"}]})"));
  fake.start();
  net::HttpClient http;
  Json out = chat(http, fake.base_url(), {{"model", "m"}, {"messages", {user("go")}}});
  const Json& msg = out.at("choices")[0].at("message");
  EXPECT_TRUE(msg.at("content").is_null());
  EXPECT_EQ(out.at("choices")[0].at("finish_reason"), "tool_calls");
  ASSERT_EQ(msg.at("tool_calls").size(), 2u);
  EXPECT_EQ(msg.at("tool_calls")[0].at("id"), "call_1");
  EXPECT_EQ(msg.at("tool_calls")[1].at("id"), "call_2");
  // The object is serialised without spaces, while the text of the second call passes through
  // unchanged, keeping the space after its colon.
  EXPECT_EQ(msg.at("tool_calls")[0].at("function").at("arguments"), R"({"x":1})");
  EXPECT_EQ(msg.at("tool_calls")[1].at("function").at("arguments"), R"({"y": 2})");
}

TEST(FakeScript, RequiredKeyAndFailureEchoTheKey) {
  FakeOpenAI fake;
  fake.load_script(Json{{"required_key", "good"}});
  fake.start();
  net::HttpClient http;
  // Uses send() rather than chat() because the test needs the status and the raw body of an error
  // answer.
  auto r = http.send({.method = "POST", .url = fake.base_url() + "/chat/completions",
                      .headers = {{"Authorization", "Bearer bad-key"}}, .body = R"({"messages":[]})"});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("bad-key"), std::string::npos);
  EXPECT_EQ(answer_text(chat(http, fake.base_url(), {{"model", "m"}, {"messages", {user("x")}}}, "good")), "ok");
  // Set while the server is running, the failure applies from the next request, on the embeddings
  // route too and even with the right key. "{api_key}" becomes "good", the key of that request.
  fake.set_failure(503, "down for {api_key}");
  r = http.send({.method = "POST", .url = fake.base_url() + "/embeddings",
                 .headers = {{"Authorization", "Bearer good"}}, .body = R"({"input":"x"})"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down for good");
}

// A request body nested a million levels deep is read as no JSON: each fake answers it and
// keeps serving.
TEST(FakeScript, RequestsNestedTooDeeplyAreNotJson) {
  FakeOpenAI openai;
  FakeOllama ollama;
  FakeGemini gemini;
  for (testing::FakeHttpServer* s : std::initializer_list<testing::FakeHttpServer*>{&openai, &ollama, &gemini}) s->start();
  // Covers the chat route of each fake and the embeddings route of the OpenAI one, since each
  // parses a request body.
  const std::vector<std::string> urls = {openai.base_url() + "/chat/completions", openai.base_url() + "/embeddings",
                                         ollama.base_url() + "/api/chat",
                                         gemini.base_url() + "/models/m:generateContent"};
  net::HttpClient http;
  for (const std::string& deep : {testing::nested_json_arrays(testing::kMillionLevels),
                                  testing::nested_json_objects(testing::kMillionLevels)}) {
    for (const auto& url : urls) {
      // Both key headers are sent so that one request form suits all the fakes.
      const auto r = http.send({.method = "POST", .url = url, .headers = {{"Authorization", "Bearer k"}, {"x-goog-api-key", "k"},
                                                                            {"Content-Type", "application/json"}},
                                 .body = deep});
      // Either status will do: a fake may treat the unreadable body as an empty request or reject
      // it. What counts is that an answer arrives.
      EXPECT_TRUE(r.status == 200 || r.status == 400) << url << " answered " << r.status;
    }
  }
  for (const testing::FakeHttpServer* s : std::initializer_list<const testing::FakeHttpServer*>{&openai, &ollama, &gemini}) {
    const auto requests = s->requests();
    // Without this check the loop below would pass for a fake that had recorded nothing.
    ASSERT_FALSE(requests.empty()) << s->url();
    for (const auto& r : requests) EXPECT_TRUE(r.json().is_null()) << r.path;
  }
  EXPECT_EQ(answer_text(chat(http, openai.base_url(), {{"model", "m"}, {"messages", {user("x")}}}, "k")), "ok");
}

TEST(FakeScript, MalformedScriptsAreRefused) {
  FakeOpenAI fake;
  // The three scripts hold a condition name outside the format, a rule without a reply, and an
  // array in place of the object. Each must throw while loading, so a mistake in a script shows up
  // before any request is made.
  EXPECT_THROW(fake.load_script(Json::parse(R"({"rules": [{"match": {"typo": 1}, "reply": {}}]})")),
               std::invalid_argument);
  EXPECT_THROW(fake.load_script(Json::parse(R"({"rules": [{"match": {}}]})")), std::invalid_argument);
  EXPECT_THROW(fake.load_script(Json::array()), std::invalid_argument);
}

TEST(FakeScript, OllamaAndGeminiRenderTheirOwnWireForms) {
  const Json script = Json::parse(R"({"rules": [
      {"match": {"last_role": "tool"}, "reply": {"content": "done"}},
      {"match": {"tool_name": "f"}, "reply": {"tool_calls": [{"name": "f", "arguments": {"a": 1}}]}}]})");
  net::HttpClient http;
  FakeOllama ollama;
  ollama.load_script(script);
  ollama.start();
  // The last message is from the user, so the first rule is passed over and the offered tool "f"
  // selects the second.
  Json o = http.post_json(ollama.base_url() + "/api/chat",
                          {{"model", "m"}, {"stream", false}, {"messages", {user("x")}},
                           {"tools", {Json{{"type", "function"}, {"function", {{"name", "f"}}}}}}});
  // In this wire form the arguments stay an object and the call has no id, unlike the OpenAI form
  // with its JSON text.
  EXPECT_EQ(o.at("message").at("tool_calls")[0], Json::parse(R"({"function":{"name":"f","arguments":{"a":1}}})"));
  EXPECT_EQ(o.at("done"), true);
  // The script has no "models" entry, so the name listed is the fake's default.
  EXPECT_EQ(http.get_json(ollama.base_url() + "/api/tags").at("models")[0].at("name"), "gemma3:27b");

  FakeGemini gemini;
  gemini.load_script(script);
  gemini.start();
  // The last entry has the role "user" but carries a functionResponse, which the fake normalises
  // to the role "tool"; hence the first rule answers "done". The model name "gm" is taken from the
  // path.
  Json g = http.post_json(gemini.base_url() + "/models/gm:generateContent",
                          Json::parse(R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
                                           {"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},
                                           {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"r":1}}}]}]})"),
                          {net::secret_header("x-goog-api-key", "gk")});
  EXPECT_EQ(g.at("candidates")[0].at("content").at("parts")[0].at("text"), "done");
  EXPECT_EQ(g.at("modelVersion"), "gm");
  EXPECT_EQ(gemini.requests().back().api_key(), "gk");
}

// The standalone program: prints its port, serves the script, exposes the recorded requests, and
// ends when its standard input closes.
TEST(FakePrograms, ServeFromAScriptFile) {
  TempDir dir;
  const std::string script = (dir.path() / "script.json").string();
  std::ofstream(script) << R"({"default": {"content": "from file"}})";
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps stray copies of the pipe ends out of the child. If it inherited the write
  // end of its own input pipe, it would never see that input close.
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  const pid_t pid = spawn_process({program_path("fake-openai").string(), "--script", script, "--stdin-lifetime"},
                                  {.stdin_fd = in_pipe[0], .stdout_fd = out_pipe[1]});
  // The parent drops its copies of the child's ends. With the output pipe's write end still open
  // here, fgets would block for good if the program died before printing.
  close(in_pipe[0]);
  close(out_pipe[1]);
  FILE* out = fdopen(out_pipe[0], "r");
  char line[64] = {0};
  // The port is printed only once the program listens, so reading this line also waits until it is
  // ready.
  ASSERT_NE(fgets(line, sizeof(line), out), nullptr);
  const int port = std::atoi(line);
  ASSERT_GT(port, 0);
  net::HttpClient http;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(answer_text(chat(http, base + "/v1", {{"model", "m"}, {"messages", {user("hi")}}})), "from file");
  Json rec = http.get_json(base + "/__fake__/requests");
  // Only the chat request is listed; fetching the records is not itself recorded.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].at("path"), "/v1/chat/completions");
  EXPECT_GE(rec[0].at("handling_us").get<long long>(), 0);
  close(in_pipe[1]);  // ends the program
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(out);
}

// The process runner the program tests use.
TEST(RunProcess, EnvironmentWorkingDirectoryAndExitStatus) {
  EnvGuard keep("CORVANTIS_RUNNER_KEEP", "kept");
  EnvGuard drop("CORVANTIS_RUNNER_DROP", "dropped");
  TempDir dir;
  // "${VAR-unset}" prints "unset" only for a variable that is absent, not for an empty one, so it
  // tells removal from blanking.
  auto r = run_process({"/bin/sh", "-c", "printf '%s|%s|%s|' \"$CORVANTIS_RUNNER_KEEP\" \"${CORVANTIS_RUNNER_DROP-unset}\" "
                                         "\"$CORVANTIS_RUNNER_NEW\"; pwd; echo oops >&2; exit 3"},
                       {"CORVANTIS_RUNNER_NEW=new=value", "CORVANTIS_RUNNER_KEEP=first", "CORVANTIS_RUNNER_KEEP=replaced"}, dir.str(), "",
                       {"CORVANTIS_RUNNER_DROP"});
  EXPECT_EQ(r.exit_code, 3);
  // An added entry is split at its first "=", so the value "new=value" survives. Of two entries
  // with one name the last wins, and it also overrides the inherited "kept". The path is canonical
  // because pwd may print it with symbolic links resolved.
  EXPECT_EQ(r.out, "replaced|unset|new=value|" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r.err, "oops\n");
  // A program that cannot be started is reported by an exception, not by an exit code.
  EXPECT_THROW(run_process({(dir.path() / "no-such-program").string()}), std::system_error);
}

// Input larger than a pipe holds, echoed back while it is still being written: the runner must
// read the output beside writing the input, or both sides wait on a full pipe for good.
TEST(RunProcess, FeedsLargeInputWhileReadingOutput) {
  std::string input;
  // Builds at least 1 MiB, and numbers the lines so that a lost or reordered chunk changes the
  // text.
  for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto r = run_process({"/bin/cat"}, {}, "", input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both large texts.
  EXPECT_TRUE(r.out == input);
  // A child that exits without reading its input ends the write, not this process.
  auto early = run_process({"/bin/sh", "-c", "exit 0"}, {}, "", input);
  EXPECT_EQ(early.exit_code, 0);
}

TEST(RunProcess, KillsAProgramThatOutlivesItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  // "exec" replaces the shell with sleep, so the kill reaches the process that holds the output
  // pipe. A separate sleep would survive its shell and keep the pipe open.
  auto r = run_process({"/bin/sh", "-c", "echo started; exec sleep 60"}, {}, "", "", {},
                       std::chrono::milliseconds(300));
  // The bound lies far above the 300 ms limit, for slow machines, yet below the 60 s that sleep
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Death by a signal is reported as a shell does: 128 + 9 = 137. Output written before the kill
  // is kept.
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_NE(r.err.find("still running after 300 ms; killed"), std::string::npos) << r.err;
}

// Starting programs while other threads allocate and free: nothing of this process runs in the
// child, so no child can inherit a lock another thread held.
TEST(RunProcess, StartsProgramsWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t)
    churn.emplace_back([&stop] {
      while (!stop.load()) {
        // Strings of 200 characters are too long for the in-object buffer, so each one goes
        // through the heap allocator and its locks.
        std::vector<std::string> junk(64, std::string(200, 'x'));
        junk.clear();
      }
    });
  int ok = 0;
  // The time-out turns a child stuck on a lock into a non-zero exit code, and so a lower count,
  // instead of a test that never ends.
  for (int i = 0; i < 40; ++i) ok += run_process({"/bin/true"}, {}, "", "", {}, std::chrono::seconds(60)).exit_code == 0;
  // Must come before the joins, as the threads loop until they see it.
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace corvantis::testing
