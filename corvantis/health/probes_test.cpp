// Probe frame and the failure tables of the vector-store, LLM, tool-registry and orchestrator
// probes, with small doubles of the components. The task-queue probe and the masking of credentials
// are in probes_queue_test.cpp; tests against the real components in probes_components_test.cpp
// and probes_kgraph_test.cpp.
#include "corvantis/health/probes_test_support.hpp"

namespace corvantis::health {
namespace {

using namespace probes_test_support;

// ------------------------------------------------------------------ vector store

class StubStore : public vectorstores::BackingStore {
 public:
  // Each override answers with an empty result because the tests read only the class name of this
  // store, which shows up as "StubStore" under store_type.
  std::vector<std::string> add_documents(const std::vector<vectorstores::Document>&, const vectorstores::StoreAddOptions&) override {
    return {};
  }
  std::vector<vectorstores::ScoredDocument> similarity_search_with_score(const std::string&,
                                                                         const vectorstores::StoreSearchOptions&) override {
    return {};
  }
  std::vector<vectorstores::Document> get_by_ids(const std::vector<std::string>&) override { return {}; }
  std::size_t delete_(const std::vector<std::string>&) override { return 0; }
};

// A provider whose get_store and store map are scripted.
class ScriptedProvider : public vectorstores::VectorStore {
 public:
  // By default each call hands out a fresh StubStore. A test replaces the function to return null,
  // to sleep or to throw.
  std::function<std::shared_ptr<vectorstores::BackingStore>()> on_get_store = [] { return std::make_shared<StubStore>(); };
  // An empty optional leaves cached_collections out of the metadata; a number, as in
  // StoreMapCountAndNullStore, puts the key in.
  std::function<std::optional<std::size_t>()> on_count = [] { return std::nullopt; };
  // One entry per get_store call, in call order. The optional keeps "no organisation" (nullopt)
  // distinct from an organisation whose name happens to be "global".
  std::vector<std::optional<std::string>> org_ids;

  // The organisation is recorded before the script runs, so a call that then throws still leaves
  // its entry.
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions& options) override {
    org_ids.push_back(options.org_id);
    return on_get_store();
  }
  std::optional<std::size_t> cached_store_count() const override { return on_count(); }
};

// Building a probe on a null provider must work, since the name depends only on the second
// argument, which falls back to "vectorstore".
TEST(VectorStoreProbe, Names) {
  EXPECT_EQ(VectorStoreHealthProbe(nullptr).health_component_name(), "vectorstore.vectorstore");
  EXPECT_EQ(VectorStoreHealthProbe(nullptr, "milvus").health_component_name(), "vectorstore.milvus");
}

// The probe asks for the shared store of no organisation (the "global" collection items without
// an organisation go to), never for an organisation named "global".
TEST(VectorStoreProbe, HealthyStoreAsksForTheSharedStoreOfNoOrganisation) {
  auto provider = std::make_shared<ScriptedProvider>();
  VectorStoreHealthProbe probe(provider, "faiss");
  ComponentHealth h = probe.check_health();
  EXPECT_EQ(h.name, "vectorstore.faiss");
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_FALSE(h.error.has_value());
  // Comparing the whole object also proves that neither cached_collections nor warning is present.
  // The class names are expected bare, without the namespaces these doubles live in.
  EXPECT_EQ(h.metadata, (Json{{"provider_class", "ScriptedProvider"}, {"store_type", "StubStore"}}));
  // ASSERT rather than EXPECT, because the next line indexes the first entry and must not run on
  // an empty vector.
  ASSERT_EQ(provider->org_ids.size(), 1u);
  EXPECT_EQ(provider->org_ids[0], std::nullopt);
}

// A provider that returns a null store without throwing still counts as healthy; the null is
// visible only as store_type "None".
TEST(VectorStoreProbe, StoreMapCountAndNullStore) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->on_get_store = [] { return nullptr; };
  provider->on_count = [] { return std::optional<std::size_t>(3); };
  ComponentHealth h = VectorStoreHealthProbe(provider).check_health();
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  // The expected list is not alphabetical, so this also pins the order in which the probe adds its
  // keys: provider first, then store, then the count.
  EXPECT_EQ(keys_of(h.metadata), (std::vector<std::string>{"provider_class", "store_type", "cached_collections"}));
  EXPECT_EQ(h.metadata["store_type"], "None");
  EXPECT_EQ(h.metadata["cached_collections"], 3);
}

// The keys column shows how far a check got before it failed. A throw from get_store leaves only
// provider_class, while a throw from the count comes one step later and leaves store_type as well.
TEST(VectorStoreProbe, FailureTable) {
  struct Case {
    const char* label;
    std::function<void(ScriptedProvider&)> setup;
    std::string error;
    std::vector<std::string> keys;
  };
  // In the non-UTF-8 row three bad bytes (ff, e2, 82) become three U+FFFD, so the cut-off sequence
  // e2 82 counts as two replacements, not one. The space before "byte" has to stay: a hex escape
  // swallows all hex digits that follow, and "b" is one. The last row expects the demangled
  // std::string name as libstdc++ spells it, so another standard library would need a different
  // text there.
  std::vector<Case> cases = {
      {"get_store raises", [](ScriptedProvider& p) { p.on_get_store = []() -> std::shared_ptr<vectorstores::BackingStore> { throw utils::Error("Cannot connect to Milvus: refused"); }; },
       "Cannot connect to Milvus: refused", {"provider_class"}},
      {"store map fails", [](ScriptedProvider& p) { p.on_count = []() -> std::optional<std::size_t> { throw std::runtime_error("map gone"); }; },
       "map gone", {"provider_class", "store_type"}},
      {"message-less error", [](ScriptedProvider& p) { p.on_get_store = []() -> std::shared_ptr<vectorstores::BackingStore> { throw utils::Error(""); }; },
       "", {"provider_class"}},
      // Bytes that are not UTF-8 become U+FFFD, so the snapshot can always be dumped.
      {"error text not UTF-8", [](ScriptedProvider& p) { p.on_get_store = []() -> std::shared_ptr<vectorstores::BackingStore> { throw utils::Error("bad \xff\xe2\x82 byte"); }; },
       "bad \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd byte", {"provider_class"}},
      // Something that is not a std::exception: the check still returns a snapshot.
      {"throws an int", [](ScriptedProvider& p) { p.on_get_store = []() -> std::shared_ptr<vectorstores::BackingStore> { throw 42; }; },
       "Unknown error: int", {"provider_class"}},
      {"throws a text", [](ScriptedProvider& p) { p.on_count = []() -> std::optional<std::size_t> { throw std::string("gone"); }; },
       "Unknown error: std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
       {"provider_class", "store_type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new provider for each row keeps one row's throwing script from leaking into the next, as
    // setup replaces just one of the two functions.
    auto provider = std::make_shared<ScriptedProvider>();
    c.setup(*provider);
    ComponentHealth h = VectorStoreHealthProbe(provider).check_health();
    EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
    // The message-less row depends on this check: its error is present but empty, which is not the
    // same as no error. It also guards the dereference below.
    ASSERT_TRUE(h.error.has_value());
    EXPECT_EQ(*h.error, c.error);
    EXPECT_EQ(keys_of(h.metadata), c.keys);
    EXPECT_EQ(h.metadata["provider_class"], "ScriptedProvider");
    EXPECT_GE(h.latency_ms, 0.0);
    EXPECT_NO_THROW(h.to_dict().dump());
  }
  // With no provider the metadata still carries provider_class, as "None". The LLM, tool-registry
  // and orchestrator probes differ here: their null case leaves the metadata empty.
  ComponentHealth none = VectorStoreHealthProbe(nullptr).check_health();
  EXPECT_EQ(none.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(none.metadata, (Json{{"provider_class", "None"}}));
  EXPECT_TRUE(none.error.has_value());
}

TEST(VectorStoreProbe, LatencyNearTheTimeoutIsDegraded) {
  // The limit is 80 % of the timeout, converted from seconds to milliseconds, and the comparison
  // is strict: 5 s gives 4000 ms, so 4000.0 is still fine and 4000.004 is not. For 10 s the limit
  // is 8000 ms.
  EXPECT_FALSE(VectorStoreHealthProbe::latency_near_timeout(4000.0, 5.0));
  EXPECT_TRUE(VectorStoreHealthProbe::latency_near_timeout(4000.004, 5.0));
  EXPECT_FALSE(VectorStoreHealthProbe::latency_near_timeout(8000.0, 10.0));
  // A timeout of zero or below puts the limit at or under 0 ms, so any positive latency counts as
  // near the timeout.
  EXPECT_TRUE(VectorStoreHealthProbe::latency_near_timeout(0.0001, 0.0));
  EXPECT_TRUE(VectorStoreHealthProbe::latency_near_timeout(0.0001, -1.0));

  auto provider = std::make_shared<ScriptedProvider>();
  provider->on_get_store = [] {
    // sleep_for never returns early, so the lower bound of 30 ms asserted below holds on a loaded
    // machine too; extra delay only moves the check further past its 16 ms limit.
    std::this_thread::sleep_for(30ms);
    return std::make_shared<StubStore>();
  };
  VectorStoreHealthProbe probe(provider);
  ComponentHealth slow = probe.check_health({.timeout = 0.02});  // threshold 16 ms
  EXPECT_EQ(slow.status, ComponentStatus::DEGRADED);
  // Slowness is reported as a warning in the metadata and leaves error empty, since the store did
  // answer.
  EXPECT_EQ(slow.metadata["warning"], "High latency approaching timeout");
  EXPECT_FALSE(slow.error.has_value());
  EXPECT_GE(slow.latency_ms, 30.0);
  // Same probe and same slow store, but 60 s puts the limit at 48000 ms. The missing warning also
  // shows that nothing is carried over from the degraded check before.
  ComponentHealth relaxed = probe.check_health({.timeout = 60});
  EXPECT_EQ(relaxed.status, ComponentStatus::HEALTHY);
  EXPECT_FALSE(relaxed.metadata.contains("warning"));
  // This provider answers at once, yet a limit of 0 ms makes even that latency too high.
  ComponentHealth zero = VectorStoreHealthProbe(std::make_shared<ScriptedProvider>()).check_health({.timeout = 0});
  EXPECT_EQ(zero.status, ComponentStatus::DEGRADED);
}

TEST(ProbeFrame, TwoChecksGiveIndependentSnapshots) {
  auto provider = std::make_shared<ScriptedProvider>();
  // The script captures this counter by reference, so it has to outlive every check made through
  // the probe. Only call number 0 throws; later calls return a store.
  std::atomic<int> calls{0};
  provider->on_get_store = [&]() -> std::shared_ptr<vectorstores::BackingStore> {
    if (calls++ == 0) throw utils::Error("first fails");
    return std::make_shared<StubStore>();
  };
  VectorStoreHealthProbe probe(provider);
  ComponentHealth first = probe.check_health();
  // The pause separates the two last_checked stamps, so that the strict comparison at the end does
  // not hinge on the resolution of the clock.
  std::this_thread::sleep_for(5ms);
  ComponentHealth second = probe.check_health();
  EXPECT_EQ(first.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(second.status, ComponentStatus::HEALTHY);
  EXPECT_FALSE(second.error.has_value());
  // The first snapshot is inspected after the second check has run, so a key added by the later
  // check would show up here if the two shared their metadata.
  EXPECT_FALSE(first.metadata.contains("store_type"));
  EXPECT_TRUE(second.metadata.contains("store_type"));
  EXPECT_LT(first.last_checked, second.last_checked);
}

// Cancellation is the exception to the failure table: where other throws become an UNHEALTHY
// snapshot, RequestCancelled must reach the caller of check_health unchanged.
TEST(ProbeFrame, CancellationPassesThrough) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->on_get_store = []() -> std::shared_ptr<vectorstores::BackingStore> { throw utils::RequestCancelled("u1", "t1"); };
  VectorStoreHealthProbe probe(provider);
  EXPECT_THROW(probe.check_health(), utils::RequestCancelled);
}

// ------------------------------------------------------------------ LLM

struct ModelNameOnly {
  // Both accessors exist here, and the text "ignored" in the second would expose a lookup that
  // prefers model() to model_name().
  std::string model_name() const { return "gpt-x"; }
  std::string model() const { return "ignored"; }
};
// Covers the fallback to model(). Having no invoke, it also serves as the client on which a ping
// cannot work.
struct ModelOnly {
  std::string model() const { return "llama3"; }
};
// With neither accessor the model name reads "unknown" instead of failing the check.
struct Neither {};
// An accessor that exists but returns an empty optional still wins: the result is "None", with no
// fallback to model().
struct NoneModelName {
  std::optional<std::string> model_name() const { return std::nullopt; }
  std::string model() const { return "ignored"; }
};
// A value that is not text is turned into text, so 7 is reported as "7".
struct NumericModel {
  int model() const { return 7; }
};

// A client whose replies are scripted; counts the calls and keeps the messages.
struct PingClient {
  std::function<core::AIMessage()> reply = [] { return core::AIMessage("pong"); };
  int calls = 0;
  std::vector<core::Message> last;
  std::string model_name() const { return "m1"; }
  // The call is counted and its messages kept before the reply runs, so both can be checked even
  // when the scripted reply throws.
  core::AIMessage invoke(const std::vector<core::Message>& messages) {
    ++calls;
    last = messages;
    return reply();
  }
};

TEST(LLMProbe, NamesAndModelNameRule) {
  EXPECT_EQ(LLMHealthProbe(nullptr).health_component_name(), "llm.llm");
  EXPECT_EQ(LLMHealthProbe(nullptr, "openai").health_component_name(), "llm.openai");

  EXPECT_EQ(model_name_text(ModelNameOnly{}), "gpt-x");
  EXPECT_EQ(model_name_text(ModelOnly{}), "llama3");
  EXPECT_EQ(model_name_text(Neither{}), "unknown");
  EXPECT_EQ(model_name_text(NoneModelName{}), "None");
  EXPECT_EQ(model_name_text(NumericModel{}), "7");

  // The same rule seen through the probe. Ping is off by default, so a client without invoke can
  // be healthy.
  ComponentHealth h = LLMHealthProbe(chat_client_view(std::make_shared<ModelOnly>())).check_health();
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_EQ(h.metadata, (Json{{"llm_class", "ModelOnly"}, {"model", "llama3"}}));
  EXPECT_EQ(LLMHealthProbe(chat_client_view(std::make_shared<NoneModelName>())).check_health().metadata["model"], "None");
  EXPECT_EQ(LLMHealthProbe(chat_client_view(std::make_shared<Neither>())).check_health().metadata["model"], "unknown");
}

// A typed but empty pointer passed through chat_client_view must still be recognised as no client.
// No metadata is collected in that case, not even llm_class.
TEST(LLMProbe, NoneClient) {
  ComponentHealth h = LLMHealthProbe(chat_client_view(std::shared_ptr<PingClient>())).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  // Comparing the optional directly with the text also fails when no error is set, so no separate
  // has_value check is needed.
  EXPECT_EQ(h.error, "LLM instance is None");
  EXPECT_EQ(h.metadata, Json::object());
  EXPECT_GE(h.latency_ms, 0.0);
}

// Without ping the check only reads names from the client, so even a 1 ms timeout leaves it
// healthy and ping_response_chars is absent.
TEST(LLMProbe, PingOffNeverCallsTheClient) {
  auto client = std::make_shared<PingClient>();
  ComponentHealth h = LLMHealthProbe(chat_client_view(client)).check_health({.timeout = 0.001});
  EXPECT_EQ(client->calls, 0);
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_EQ(keys_of(h.metadata), (std::vector<std::string>{"llm_class", "model"}));
}

TEST(LLMProbe, PingTable) {
  struct Case {
    const char* label;
    std::function<core::AIMessage()> reply;
    ComponentStatus status;
    Json chars;  // null: absent
    std::optional<std::string> error;
  };
  // Lengths count characters, not bytes: "héllo" takes six bytes in UTF-8 but gives 5. Null
  // content gives 0 with the key present, which differs from the failure row, where the key is
  // missing. A list is measured by its printed form, so ["ab"] becomes ['ab'] and gives 6.
  std::vector<Case> cases = {
      {"four characters", [] { return core::AIMessage("pong"); }, ComponentStatus::HEALTHY, 4, std::nullopt},
      {"non-ASCII counted in characters", [] { return core::AIMessage("héllo"); }, ComponentStatus::HEALTHY, 5, std::nullopt},
      {"no content", [] { return core::AIMessage(nullptr); }, ComponentStatus::HEALTHY, 0, std::nullopt},
      {"content parts by their text form", [] { return core::AIMessage(Json::array({"ab"})); }, ComponentStatus::HEALTHY,
       static_cast<int>(std::string("['ab']").size()), std::nullopt},
      {"service failure", []() -> core::AIMessage { throw utils::Error("HTTP 401: invalid key"); }, ComponentStatus::UNHEALTHY,
       nullptr, "HTTP 401: invalid key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = std::make_shared<PingClient>();
    client->reply = c.reply;
    ComponentHealth h = LLMHealthProbe(chat_client_view(client), "openai", {.ping = true}).check_health();
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.error, c.error);
    // Both names are expected in the failure row too, so they have to be in the metadata before
    // the ping can throw.
    EXPECT_EQ(h.metadata["llm_class"], "PingClient");
    EXPECT_EQ(h.metadata["model"], "m1");
    if (c.chars.is_null()) {
      EXPECT_FALSE(h.metadata.contains("ping_response_chars"));
    } else {
      EXPECT_EQ(h.metadata["ping_response_chars"], c.chars);
    }
    // Exactly one call per check, also in the row where the service fails, so a failed ping is not
    // retried. The size check after it guards the index into the kept messages.
    ASSERT_EQ(client->calls, 1);
    ASSERT_EQ(client->last.size(), 1u);
    EXPECT_EQ(client->last[0].type_name(), "human");
    EXPECT_EQ(client->last[0].text(), "ping");
  }
}

// The ping takes 200 ms against a timeout of 1 ms and is neither cut short nor marked degraded.
// The 80 % latency rule of the vector-store probe does not apply to this probe.
TEST(LLMProbe, SlowPingIsStillHealthy) {
  auto client = std::make_shared<PingClient>();
  client->reply = [] {
    std::this_thread::sleep_for(200ms);
    return core::AIMessage("ok");
  };
  ComponentHealth h = LLMHealthProbe(chat_client_view(client), "llm", {.ping = true}).check_health({.timeout = 0.001});
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_GE(h.latency_ms, 200.0);
}

// A client type without invoke still compiles into a view; the lack shows only when a ping is
// attempted, as an UNHEALTHY snapshot that names the class.
TEST(LLMProbe, PingOnAClientWithoutInvokeFails) {
  ComponentHealth h = LLMHealthProbe(chat_client_view(std::make_shared<ModelOnly>()), "x", {.ping = true}).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(h.error, "'ModelOnly' object has no attribute 'invoke'");
  EXPECT_EQ(keys_of(h.metadata), (std::vector<std::string>{"llm_class", "model"}));
}

// ------------------------------------------------------------------ tool registry (doubles)

struct ListingDouble {
  std::function<std::vector<std::string>()> list = [] { return std::vector<std::string>{}; };
  // This can be const while calling the scripted function, because the call operator of
  // std::function is const.
  std::vector<std::string> list_tools() const { return list(); }
};

// A null registry and a listing that throws are told apart by the error text alone: both are
// UNHEALTHY with empty metadata.
TEST(KitrosterProbe, NoneAndFailingListing) {
  EXPECT_EQ(KitrosterHealthProbe(nullptr).health_component_name(), "kitroster");
  ComponentHealth none = KitrosterHealthProbe(nullptr).check_health();
  EXPECT_EQ(none.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(none.error, "Kitroster is None");
  EXPECT_EQ(none.metadata, Json::object());

  auto failing = std::make_shared<ListingDouble>();
  failing->list = []() -> std::vector<std::string> { throw std::runtime_error("registry locked"); };
  ComponentHealth h = KitrosterHealthProbe(failing).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(h.error, "registry locked");
  EXPECT_EQ(h.metadata, Json::object());
}

// ------------------------------------------------------------------ orchestrator

struct Agent {};
// Supplies the "model" entry of the orchestrator metadata, which therefore reads "gpt-test"
// whenever a model is set.
struct FakeModel {
  std::string model_name() const { return "gpt-test"; }
};
// Shaped like the supervisor orchestrator: supervisor(), base_llm(), master_tools().
struct OrchestratorDouble {
  // A null pointer here stands for a part that is not set up. That is a different case from a type
  // lacking the accessor altogether, which the No... doubles below cover.
  std::shared_ptr<Agent> supervisor_;
  std::shared_ptr<const FakeModel> base_llm_;
  std::vector<int> tools_;
  // These accessors return const references, whereas NoToolsOrchestrator and its neighbours return
  // by value; the view has to accept both forms.
  const std::shared_ptr<Agent>& supervisor() const { return supervisor_; }
  const std::shared_ptr<const FakeModel>& base_llm() const { return base_llm_; }
  const std::vector<int>& master_tools() const { return tools_; }
};
// The flag is a static member of the class, so its presence can be detected at compile time
// through HasInitializedFlag.
struct FlaggedOrchestrator : OrchestratorDouble {
  static constexpr bool _initialized = true;
};
struct NoToolsOrchestrator {
  std::shared_ptr<Agent> supervisor() const { return std::make_shared<Agent>(); }
  std::shared_ptr<const FakeModel> base_llm() const { return std::make_shared<FakeModel>(); }
};
// Lacks supervisor(), so the check stops right after "initialized" and never gets to report on the
// model.
struct NoSupervisorOrchestrator {
  std::shared_ptr<const FakeModel> base_llm() const { return nullptr; }
};
// Lacks base_llm(). The null supervisor is harmless here: has_supervisor is recorded first, and
// the check then fails on the missing accessor.
struct NoLlmOrchestrator {
  std::shared_ptr<Agent> supervisor() const { return nullptr; }
};

// A child probe with a fixed status; records the timeouts it is given.
class FixedProbe : public HealthCheckable {
 public:
  FixedProbe(std::string name, ComponentStatus status, bool raise = false)
      : name_(std::move(name)), status_(status), raise_(raise) {}
  // Tests read this without the lock, so they may do so only once all checks have returned or
  // their threads have been joined.
  std::vector<double> timeouts;
  std::string health_component_name() const override { return name_; }

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override {
    {
      // The lock covers only the push_back, which would otherwise race when one probe is checked
      // from several threads. The entry is made before the throw below, so an empty list means the
      // child was never called.
      std::lock_guard<std::mutex> lock(mu_);
      timeouts.push_back(options.timeout);
    }
    if (raise_) throw std::runtime_error("child exploded");
    return ComponentHealth::make(name_, status_, 1.0, Json{{"k", name_}});
  }

 private:
  std::mutex mu_;
  std::string name_;
  ComponentStatus status_;
  bool raise_;
};

std::shared_ptr<OrchestratorDouble> orch(bool supervisor, bool llm, int tools = 0) {
  auto o = std::make_shared<OrchestratorDouble>();
  if (supervisor) o->supervisor_ = std::make_shared<Agent>();
  if (llm) o->base_llm_ = std::make_shared<FakeModel>();
  // Only the number of tools matters, so the entries are all zero. The count must not be negative,
  // since the cast would turn -1 into an enormous size.
  o->tools_.assign(static_cast<std::size_t>(tools), 0);
  return o;
}

// The own status is decided first: a missing supervisor gives DEGRADED whether or not there is a
// model, a supervisor without a model gives UNHEALTHY, and both together give HEALTHY. The
// children come after that, and only an UNHEALTHY child changes anything, turning HEALTHY into
// DEGRADED.
TEST(OrchestratorProbe, OwnStatusTable) {
  struct Case {
    const char* label;
    bool supervisor, llm;
    std::vector<ComponentStatus> children;
    ComponentStatus expected;
    // True only for a missing supervisor. An orchestrator degraded by a child gets no warning.
    bool warning;
  };
  using S = ComponentStatus;
  std::vector<Case> cases = {
      {"both set", true, true, {}, S::HEALTHY, false},
      {"no supervisor, no llm", false, false, {}, S::DEGRADED, true},
      {"no llm", true, false, {}, S::UNHEALTHY, false},
      {"healthy, degraded child", true, true, {S::DEGRADED}, S::HEALTHY, false},
      {"healthy, then unhealthy child", true, true, {S::HEALTHY, S::UNHEALTHY}, S::DEGRADED, false},
      {"degraded stays degraded", false, true, {S::UNHEALTHY}, S::DEGRADED, true},
      // A child never lowers the orchestrator's own severity.
      {"own unhealthy stays unhealthy", true, false, {S::UNHEALTHY}, S::UNHEALTHY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::shared_ptr<HealthCheckable>> children;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      children.push_back(std::make_shared<FixedProbe>("child" + std::to_string(i), c.children[i]));
    }
    OrchestratorHealthProbe probe(orchestrator_view(orch(c.supervisor, c.llm, 3)), children);
    ComponentHealth h = probe.check_health();
    EXPECT_EQ(h.name, "orchestrator");
    EXPECT_EQ(h.status, c.expected);
    EXPECT_FALSE(h.error.has_value());
    // OrchestratorDouble has no _initialized member, and a missing flag reads as false without
    // affecting the status.
    EXPECT_EQ(h.metadata["initialized"], false);
    EXPECT_EQ(h.metadata["has_supervisor"], c.supervisor);
    EXPECT_EQ(h.metadata["has_llm"], c.llm);
    EXPECT_EQ(h.metadata["tool_count"], 3);
    EXPECT_EQ(h.metadata["model"], c.llm ? "gpt-test" : "unknown");
    EXPECT_EQ(h.metadata.contains("warning"), c.warning);
    if (c.warning) {
      EXPECT_EQ(h.metadata["warning"], "Supervisor agent not compiled");
    }
    // With no children the key is left out entirely, instead of holding an empty array.
    if (c.children.empty()) {
      EXPECT_FALSE(h.metadata.contains("sub_components"));
    } else {
      ASSERT_EQ(h.metadata["sub_components"].size(), c.children.size());
      for (std::size_t i = 0; i < c.children.size(); ++i) {
        // The snapshots keep the order in which the children were passed in, and each child
        // reports its own status even where it did not change the overall one.
        EXPECT_EQ(h.metadata["sub_components"][i]["name"], "child" + std::to_string(i));
        EXPECT_EQ(h.metadata["sub_components"][i]["status"], to_string(c.children[i]));
      }
    }
  }
}

TEST(OrchestratorProbe, ChildrenGetTheTimeoutAsReal) {
  auto a = std::make_shared<FixedProbe>("a", ComponentStatus::HEALTHY);
  auto b = std::make_shared<FixedProbe>("b", ComponentStatus::UNHEALTHY);
  auto c = std::make_shared<FixedProbe>("c", ComponentStatus::HEALTHY);
  OrchestratorHealthProbe probe(orchestrator_view(orch(true, true)), {a, b, c});
  // No options are given here, so the children receive the default of 5 seconds. The next call
  // passes the integer 2, which arrives as 2.0.
  probe.check_health();
  probe.check_health({.timeout = 2});
  EXPECT_EQ(a->timeouts, (std::vector<double>{5.0, 2.0}));
  EXPECT_EQ(c->timeouts, (std::vector<double>{5.0, 2.0}));  // called also after an unhealthy child
}

TEST(OrchestratorProbe, FailureTable) {
  // The null orchestrator is given a healthy child on purpose: the metadata stays empty, so the
  // child leaves no trace in the snapshot.
  ComponentHealth none = OrchestratorHealthProbe(nullptr, {std::make_shared<FixedProbe>("x", ComponentStatus::HEALTHY)}).check_health();
  EXPECT_EQ(none.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(none.error, "Orchestrator is None");
  EXPECT_EQ(none.metadata, Json::object());

  ComponentHealth no_sup = OrchestratorHealthProbe(orchestrator_view(std::make_shared<NoSupervisorOrchestrator>())).check_health();
  EXPECT_EQ(no_sup.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(no_sup.error, "'NoSupervisorOrchestrator' object has no attribute 'supervisor'");
  // The keys left behind show the order of the steps: "initialized" is written first, then
  // has_supervisor, then has_llm.
  EXPECT_EQ(keys_of(no_sup.metadata), (std::vector<std::string>{"initialized"}));

  ComponentHealth no_llm = OrchestratorHealthProbe(orchestrator_view(std::make_shared<NoLlmOrchestrator>())).check_health();
  EXPECT_EQ(no_llm.error, "'NoLlmOrchestrator' object has no attribute 'base_llm'");
  EXPECT_EQ(keys_of(no_llm.metadata), (std::vector<std::string>{"initialized", "has_supervisor"}));

  // A child that fails instead of reporting fails the whole check: no sub_components, later
  // children not called, the orchestrator's own keys (and warning) kept.
  auto ok = std::make_shared<FixedProbe>("ok", ComponentStatus::HEALTHY);
  auto bad = std::make_shared<FixedProbe>("bad", ComponentStatus::HEALTHY, /*raise=*/true);
  auto later = std::make_shared<FixedProbe>("later", ComponentStatus::HEALTHY);
  // Without a supervisor the own status would be DEGRADED with a warning. The throwing child
  // overrides that status with UNHEALTHY, and the snapshot already taken from "ok" is dropped.
  ComponentHealth h = OrchestratorHealthProbe(orchestrator_view(orch(false, true)), {ok, bad, later}).check_health();
  EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
  EXPECT_EQ(h.error, "child exploded");
  EXPECT_FALSE(h.metadata.contains("sub_components"));
  EXPECT_EQ(h.metadata["warning"], "Supervisor agent not compiled");
  EXPECT_TRUE(later->timeouts.empty());
}

// The view reads the supervisor orchestrator through its own accessors (checked at compile time:
// the probes never link the orchestrator's library).
TEST(OrchestratorProbe, SupervisorOrchestratorMatchesTheView) {
  static_assert(HasSupervisor<agents::Orchestrator>);
  static_assert(HasBaseLlm<agents::Orchestrator>);
  static_assert(HasMasterTools<agents::Orchestrator>);
  static_assert(!HasInitializedFlag<agents::Orchestrator>);  // "initialized" reads false
  // The checks from here on prove that the concepts can tell types apart: each double matches
  // exactly where it has the accessor, so the asserts on the real orchestrator are not trivially
  // true.
  static_assert(HasInitializedFlag<FlaggedOrchestrator>);
  static_assert(HasSupervisor<OrchestratorDouble> && HasBaseLlm<OrchestratorDouble> && HasMasterTools<OrchestratorDouble>);
  static_assert(!HasSupervisor<NoSupervisorOrchestrator> && !HasBaseLlm<NoLlmOrchestrator>);
  static_assert(!HasMasterTools<NoToolsOrchestrator>);
  // Nothing is left to do at run time; a mismatch would already have stopped the build.
  SUCCEED();
}

TEST(OrchestratorProbe, ClassFlagAndMissingToolList) {
  auto flagged = std::make_shared<FlaggedOrchestrator>();
  flagged->supervisor_ = std::make_shared<Agent>();
  flagged->base_llm_ = std::make_shared<FakeModel>();
  EXPECT_EQ(OrchestratorHealthProbe(orchestrator_view(flagged)).check_health().metadata["initialized"], true);
  // A missing master_tools() is tolerated and counts as 0 tools with the status still HEALTHY,
  // unlike a missing supervisor() or base_llm(), which fails the check.
  ComponentHealth h = OrchestratorHealthProbe(orchestrator_view(std::make_shared<NoToolsOrchestrator>())).check_health();
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_EQ(h.metadata["tool_count"], 0);
  EXPECT_EQ(keys_of(h.metadata),
            (std::vector<std::string>{"initialized", "has_supervisor", "has_llm", "tool_count", "model"}));
}

// Probes keep no state: one probe checked from several threads at once gives complete,
// independent snapshots.
TEST(OrchestratorProbe, ConcurrentChecksOnOneProbe) {
  auto fine = std::make_shared<FixedProbe>("fine", ComponentStatus::HEALTHY);
  auto probe = std::make_shared<OrchestratorHealthProbe>(orchestrator_view(orch(true, true, 2)),
                                                         std::vector<std::shared_ptr<HealthCheckable>>{fine});
  // An orchestrator probe can itself be a child, which gives three levels: outer, probe, fine. The
  // tool counts differ (1 outside, 2 inside) so that a mix-up of the two snapshots would be
  // noticed.
  OrchestratorHealthProbe outer(orchestrator_view(orch(true, true, 1)), {probe});
  // The threads only count bad snapshots, and the single assertion is made after they have
  // finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ComponentHealth h = outer.check_health({.timeout = 1.0});
        // The order of the conditions matters: each size is checked before element 0 of that array
        // is read, and || stops at the first mismatch.
        if (h.status != ComponentStatus::HEALTHY || h.metadata["sub_components"].size() != 1 ||
            h.metadata["sub_components"][0]["metadata"]["sub_components"].size() != 1 ||
            h.metadata["sub_components"][0]["metadata"]["tool_count"] != 2) {
          ++wrong;
        }
      }
    });
  }
  // All threads are joined before the locals they capture by reference go out of scope, and before
  // the unlocked read of timeouts below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads times 50 checks, each reaching the innermost child exactly once through both
  // orchestrator probes, makes 200. A lower number would mean lost or skipped calls.
  EXPECT_EQ(fine->timeouts.size(), 200u);
}

}  // namespace
}  // namespace corvantis::health
