// One read-only request of the hierarchical orchestrator end to end: the planner, then the four
// stages, with a thread-memory search in stage 1 and a fact-graph search in stage 3 (seven chat
// requests), against the in-process fake OpenAI-compatible service, over warm memory (50 thread
// turns, 50 user items, 200 facts) on real DuckDB and FAISS files in a temporary data directory.
// Beside it, in the same rounds:
//   - the bare replay of every HTTP request the request made (chat and embeddings, bodies as
//     sent, with the project's HTTP client);
//   - the supervisor orchestrator's chat turn over the same fake and model client (planner, one
//     calculator subtask), and the bare replay of its requests.
// The sides alternate call by call within each round (the starting side rotating); the per-round
// figures, the framework time per request (request minus its replay) and the ratio request / bare
// replay are printed at the end.
//
//   bench_conclavium_request [--rounds=N] [--turns=M]      (defaults: 7 rounds of 20 requests per side)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "bench/bench_rounds.hpp"
#include "corvantis/agents/conclavium.hpp"
#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "testing/fake_openai.hpp"

namespace corvantis::bench {
namespace {

namespace fs = std::filesystem;
// Sent unchanged in the warm-up, recorded and timed requests, so the recorded bodies stay
// comparable with what the timed side sends.
const char* const kQuestion = "Which supplier ships tea fastest?";

Json rule(Json match, Json reply) { return Json{{"match", std::move(match)}, {"reply", std::move(reply)}}; }
// Shapes a scripted model reply that asks for one tool instead of answering: the content is empty
// and the arguments are a JSON object. The call id can be fixed because a reply made here never
// holds more than one call.
Json tool_call(const std::string& name, Json args) {
  return Json{{"content", ""}, {"tool_calls", Json::array({Json{{"id", "call_1"}, {"name", name}, {"arguments", std::move(args)}}})}};
}

// Stages 1 and 3 have two rules on the same system text. While the last message is the user's, the
// model asks for a search; once the tool result is last, the broader rule below gives the stage's
// text. The narrower rule stands first because the broader one matches both cases. The bare
// "last_role": "tool" rule comes after the stage rules for the same reason: their second requests
// would match it too.
Json script() {
  const Json plan = Json{{"data_retrieval", {{"goal", "find supplier notes"}, {"inputs", "thread"}}},
                         {"data_processing", {{"goal", "compare"}, {"inputs", "notes"}}},
                         {"decision_making", {{"goal", "choose"}, {"inputs", "facts"}}},
                         {"output_generation", {{"goal", "answer"}, {"inputs", "choice"}}}};
  // The tool name here has to equal the one registered in setup(), and the calculator rule below
  // matches on it as well.
  const std::string supervisor_plan =
      R"({"goal": "Work out 6 * 7", "tasks": [{"id": "task_1", "description": "Multiply 6 by 7 with the calculator",)"
      R"( "tool_names": ["calculator"], "system_prompt": "You are a careful arithmetic agent.", "depends_on": []}]})";
  // Chat calls per hierarchical request under these rules: planner 1, data retrieval 2 (tool call,
  // then notes), processing 1, decision 2, final report 1, which makes the 7 that setup() checks
  // for. A change to a stage's rules can change that sum.
  return Json{
      {"embeddings", {{"dim", 64}}},
      {"rules",
       Json::array({
           rule({{"system_contains", "Corvantis orchestrator"}}, {{"content", plan.dump()}}),
           rule({{"system_contains", "Collect data from tools"}, {"last_role", "user"}},
                tool_call("memory_thread_search", {{"query", "tea supplier"}, {"k", 5}})),
           rule({{"system_contains", "Collect data from tools"}}, {{"content", "notes: {last_message}"}}),
           rule({{"system_contains", "Clean and transform"}}, {{"content", "Supplier 7 is fastest."}}),
           rule({{"system_contains", "Prioritise actions"}, {"last_role", "user"}},
                tool_call("knowledge_graph_search", {{"query", "supplier ships tea"}, {"k", 5}})),
           rule({{"system_contains", "Prioritise actions"}}, {{"content", "Choose supplier 7."}}),
           rule({{"system_contains", "Assemble a final report"}}, {{"content", "Supplier 7 ships tea fastest."}}),
           rule({{"system_contains", "Summarize the following document"}}, {{"content", "Tea supplier notes."}}),
           rule({{"system_contains", "Agent Architect"}}, {{"content", supervisor_plan}}),
           rule({{"last_role", "tool"}}, {{"content", "6 multiplied by 7 is {last_message}."}}),
           rule({{"has_tools", true}, {"tool_name", "calculator"}, {"last_role", "user"}},
                tool_call("calculator", {{"expression", "6*7"}})),
       })},
      {"default", {{"content", "ok"}}}};
}

// One HTTP request as the fake received it. The path is appended to the replayer's base address,
// and the body is sent again byte for byte.
struct Recorded {
  std::string path;
  std::string body;
};

// Shared by the benchmark and main. setup() allocates it once and never deletes it, so the fake
// server, the registry and both orchestrators stay alive until the process ends.
struct Setup {
  fs::path dir;
  testing::FakeOpenAI fake;
  utils::AgentConfig config;
  std::unique_ptr<registry::Kitroster> registry;
  std::unique_ptr<agents::HierarchicalAutoGenOrchestrator> hier;
  std::unique_ptr<agents::Orchestrator> supervisor;
  Json run_config;
  std::vector<Recorded> hier_requests;
  std::vector<Recorded> supervisor_requests;
};

// Runs one hierarchical request and checks its result. The expected text is the scripted reply of
// the last stage, so a run that ends any other way throws instead of being timed as a fast one. An
// absent reply compares unequal too and is reported as an empty string.
void one_request(Setup& s) {
  agents::AgentResult r = s.hier->chat(Json::array({Json{{"role", "user"}, {"content", kQuestion}}}), {.config = &s.run_config});
  if (r.reply != "Supplier 7 ships tea fastest.") throw std::runtime_error("unexpected reply: " + r.reply.value_or(""));
  benchmark::DoNotOptimize(r);
}

// Each turn gets its own copy of the run config and a new MemorySaver, so no checkpoint carries
// over and later turns do not grow. The script never contains "42" itself: it comes from the
// calculator's result through {last_message}, so finding it shows that the tool really ran.
void one_supervisor_turn(Setup& s) {
  Json run = s.run_config;
  const std::string reply = s.supervisor->chat_reply(Json::array({Json{{"role", "user"}, {"content", "What is 6*7?"}}}),
                                                     {.config = &run, .checkpointer = std::make_shared<core::MemorySaver>()});
  if (reply.find("42") == std::string::npos) throw std::runtime_error("unexpected supervisor reply: " + reply);
  benchmark::DoNotOptimize(reply);
}

// Copies paths and bodies out of the fake's log, so the lists survive the clear_requests() calls
// that follow in setup().
std::vector<Recorded> recorded(const testing::FakeOpenAI& fake) {
  std::vector<Recorded> out;
  for (const auto& r : fake.requests()) out.push_back({r.path, r.body});
  return out;
}

size_t chat_count(const std::vector<Recorded>& rs) {
  return std::count_if(rs.begin(), rs.end(), [](const Recorded& r) { return r.path.find("chat/completions") != std::string::npos; });
}

// The static is initialised by the lambda on the first call, and later calls return the same
// object. The order inside matters: the fake must be running before its address is used, memory is
// filled before the first request, and recording comes after the warm-up.
Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup();
    // The process id keeps two simultaneous runs from sharing database and index files.
    s->dir = fs::temp_directory_path() / ("corvantis-hier-bench-" + std::to_string(getpid()));
    fs::create_directories(s->dir);
    s->fake.load_script(script());
    s->fake.start();
    setenv("OPENAI_API_KEY", "bench-placeholder", 1);
    setenv("OPENAI_BASE_URL", s->fake.base_url().c_str(), 1);
    // Long enough to keep the digests from the warm-up cached during the rounds. One that expired
    // midway would add summary calls to a timed request that its recorded replay does not have.
    setenv("CV_SUMMARY_TTL_SECONDS", "3600", 1);
    unsetenv("CV_CONFIG_FILE");
    s->config.llm.provider = "openai";
    s->config.llm.model_name = "fake-gpt";
    s->config.data_dir = (s->dir / "data").string();
    s->config.cache_dir = (s->dir / "cache").string();
    s->config.org_id = "acme";
    s->config.vector_store.provider = "faiss";
    s->config.vector_store.index_path = (s->dir / "faiss_index").string();
    s->config.fail_fast = false;
    // Saves a store without documents, so an index already exists at the configured path before
    // the memory below is written.
    vectorstores::providers::FaissStore(vectorstores::providers::make_openai_embeddings(std::nullopt))
        .save_local(*s->config.vector_store.index_path);
    // The memory objects below are constructed from ids alone, so the config is installed before
    // they are created.
    agents::tools::set_module_config(s->config);

    // Warm memory: 50 thread turns, 50 user items, 200 facts of the requesting user.
    {
      // The user, thread and org ids here must equal those in run_config further down, or the
      // requests would search memory that was never filled.
      agents::memory::Banterhold thread({.user_id = "u1", .thread_id = "t1", .org_id = "acme"});
      for (int i = 0; i < 50; ++i) thread.add("turn " + std::to_string(i) + ": supplier " + std::to_string(i % 9) + " ships tea");
      agents::memory::Personvault user("u1", "acme");
      for (int i = 0; i < 50; ++i) user.add_semantic_item("user note " + std::to_string(i) + " on tea suppliers", Json(), {});
      agents::KnowledgeGraphToolset graph{.user_id = "u1", .org_id = "acme"};
      // Twenty suppliers with ten items each: i = 47 gives "supplier 7 ships item 47". The item
      // number differs in each fact, so no upsert repeats an earlier triple.
      for (int i = 0; i < 200; ++i) {
        graph.upsert_fact("supplier " + std::to_string(i % 20), "ships", "item " + std::to_string(i));
      }
    }

    s->registry = std::make_unique<registry::Kitroster>(s->config);
    // Returns a constant whatever the expression, so the tool itself adds next to nothing to the
    // supervisor's time.
    s->registry->register_tool(core::StructuredTool::from_function(
        "calculator", "Evaluates an arithmetic expression.",
        Json{{"type", "object"}, {"properties", {{"expression", {{"type", "string"}}}}}, {"required", {"expression"}}},
        [](const Json&, const Json&) -> Json { return "42"; }));
    const Json llm_config = Json{
        {"config_list", Json::array({Json{{"model", "fake-gpt"}, {"api_key", "bench-placeholder"}, {"api_base", s->fake.base_url()}}})},
        {"timeout", 10}};
    s->hier = std::make_unique<agents::HierarchicalAutoGenOrchestrator>(*s->registry,
                                                                        agents::HierarchicalOptions{.llm_config = llm_config});
    // The same model client for the supervisor.
    s->supervisor = std::make_unique<agents::Orchestrator>(
        *s->registry,
        agents::OrchestratorOptions{.config = s->config, .llm = s->hier->specialists().at("data_retrieval").agent->model()});
    s->run_config = Json{{"configurable", {{"user_id", "u1"}, {"thread_id", "t1"}, {"org_id", "acme"}, {"security_level", "1"}}}};

    // Warm-up (the memory digests are cached from here on), then one recorded call per side.
    one_request(*s);
    one_supervisor_turn(*s);
    // Drops the warm-up traffic, which may include digest calls that later requests no longer
    // make. The log is cleared again between the two recorded calls so that neither list contains
    // the other side's requests.
    s->fake.clear_requests();
    one_request(*s);
    s->hier_requests = recorded(s->fake);
    s->fake.clear_requests();
    one_supervisor_turn(*s);
    s->supervisor_requests = recorded(s->fake);
    s->fake.clear_requests();
    // Guards the comparison: with a stage skipped or a digest recomputed, the count would differ
    // and the replay would stand for another workload.
    if (chat_count(s->hier_requests) != 7) {
      throw std::runtime_error("expected seven chat requests per hierarchical request, got " +
                               std::to_string(chat_count(s->hier_requests)));
    }
    std::printf("hierarchical request: %zu HTTP requests (%zu chat); supervisor turn: %zu (%zu chat)\n",
                s->hier_requests.size(), chat_count(s->hier_requests), s->supervisor_requests.size(),
                chat_count(s->supervisor_requests));
    return s;
  }();
  return *s;
}

// The baseline: sends the recorded requests one after another and parses each answer, so the cost
// of HTTP and JSON decoding is in both sides and cancels out in the difference. The client is a
// member and is reused across calls.
struct Replayer {
  explicit Replayer(std::string u) : base(std::move(u)) {}
  net::HttpClient http{};
  net::Headers headers{net::bearer_auth("bench-placeholder"), net::Header{"Content-Type", "application/json"}};
  std::string base;  // http://127.0.0.1:port
  void operator()(const std::vector<Recorded>& requests) {
    for (const auto& r : requests) {
      net::HttpResponse answer = http.send({.method = "POST", .url = base + r.path, .headers = headers, .body = r.body});
      Json parsed = Json::parse(answer.body);
      // Chat answers carry "choices" and embedding answers "data". An error body has neither and
      // must not count as a quick reply.
      if (!parsed.contains("choices") && !parsed.contains("data")) throw std::runtime_error("bad answer");
      benchmark::DoNotOptimize(parsed);
    }
  }
};

// Times in microseconds per call, one field for each side, filled through pointers by
// alternate_calls.
struct Round {
  double request, bare_request, supervisor, bare_supervisor;
};
std::vector<Round> g_rounds;
int g_rounds_wanted = 7;
int g_turns = 20;

// Setup and replayer are created before the loop, so their cost stays out of the rounds. One
// benchmark iteration is one round, in which each of the four sides makes g_turns calls.
void BM_RequestSideBySide(benchmark::State& state) {
  Setup& s = setup();
  Replayer replay(s.fake.url());
  for (auto _ : state) {
    Round r{};
    const std::array<std::pair<double*, std::function<void()>>, 4> sides = {{
        {&r.request, [&] { one_request(s); }},
        {&r.bare_request, [&] { replay(s.hier_requests); }},
        {&r.supervisor, [&] { one_supervisor_turn(s); }},
        {&r.bare_supervisor, [&] { replay(s.supervisor_requests); }},
    }};
    corvantis_bench::alternate_calls(sides, g_turns);
    g_rounds.push_back(r);
    // The benchmark library expects seconds for the whole iteration, while r.request is
    // microseconds per call: 5000 us with 20 turns gives 0.1 s. The other three sides appear only
    // in the printed summary.
    state.SetIterationTime(r.request * g_turns / 1e6);
  }
  state.counters["requests_per_round"] = g_turns;
}

// Ratios and differences are taken within a round and the median afterwards, so a slow spell of
// the machine affects both numbers of a pair. A round with 6000 us against 5000 us gives a ratio
// of 1.2 and 1000 us of framework time. With no rounds it returns early, since the minimum and
// maximum below need at least one element.
void print_summary() {
  if (g_rounds.empty()) return;
  std::vector<double> ratio, fw_request, fw_supervisor;
  std::printf("\nround  request_us  bare_replay_us  supervisor_us  bare_supervisor_us  request/bare\n");
  for (size_t i = 0; i < g_rounds.size(); ++i) {
    const Round& r = g_rounds[i];
    ratio.push_back(r.request / r.bare_request);
    fw_request.push_back(r.request - r.bare_request);
    fw_supervisor.push_back(r.supervisor - r.bare_supervisor);
    std::printf("%5zu  %10.1f  %14.1f  %13.1f  %18.1f  %12.3f\n", i + 1, r.request, r.bare_request, r.supervisor,
                r.bare_supervisor, ratio.back());
  }
  auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
  auto [fmin, fmax] = std::minmax_element(fw_request.begin(), fw_request.end());
  std::printf("request / bare replay: median %.3fx (rounds %.3f..%.3f; target <= 1.5)\n", corvantis_bench::median(ratio), *rmin, *rmax);
  std::printf("framework time per request (minus bare replay): median %.1f us (rounds %.1f..%.1f); "
              "supervisor chat turn: median %.1f us\n",
              corvantis_bench::median(fw_request), *fmin, *fmax, corvantis_bench::median(fw_supervisor));
}

}  // namespace
}  // namespace corvantis::bench

int main(int argc, char** argv) {
  using namespace corvantis::bench;
  corvantis::core::set_log_level(spdlog::level::err);
  // Takes the program's own flags first; the arguments left over go on to the benchmark library.
  std::vector<char*> rest = corvantis_bench::take_rounds_and_turns(argc, argv, g_rounds_wanted, g_turns);
  corvantis_bench::run_hand_timed("BM_HierarchicalRequestSideBySide", BM_RequestSideBySide, g_rounds_wanted, std::move(rest));
  print_summary();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, so leftover
  // files do not turn a finished run into a failure.
  fs::remove_all(setup().dir, ec);
  return 0;
}
