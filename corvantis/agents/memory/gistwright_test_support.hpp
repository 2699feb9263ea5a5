// What the memory digest's tests share: the fake OpenAI-compatible service (chat completions for the
// summaries, embeddings for the FAISS provider), a real FAISS index in a temporary directory behind
// a provider that records each search, and the fixture that writes the settings file from which the
// LLM factory builds the chat model and the store factory the provider.
#pragma once

#include "corvantis/agents/memory/gistwright.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/flatindexer.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::agents::memory::gistwright_test_support {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using core::Document;
using corvantis::testing::EnvGuard;
using corvantis::testing::FakeOpenAI;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;
using llm::mindmint::ClientComponents;
using llm::mindmint::Mindmint;
using vectorstores::SearchOptions;
using vectorstores::VectorStore;
using vectorstores::VectorStoreFactory;
using vectorstores::providers::FAISSVectorStoreProvider;
using vectorstores::providers::FaissStore;

inline const std::string kLogger = gistwright::kLoggerName;
inline const std::string kMapHead = "Summarize the following document concisely:\n\n";
inline const std::string kReduceHead = "Combine these summaries into a single, concise summary:\n\n";
inline const Json kMapMatch = Json{{"system_contains", "Summarize the following document"}};
inline const Json kReduceMatch = Json{{"system_contains", "Combine these summaries"}};

// The organisation's documents: a search naming "acme" sees them, one naming another does not.
inline Document doc(const std::string& text, const std::string& id, const std::string& user = "u1") {
  return Document{.page_content = text, .metadata = Json{{"user_id", user}, {"org_id", "acme"}}, .id = id};
}

// ------------------------------------------------------------------ a recording provider
// The real FAISS provider behind a thin layer that records each search's options and can make a
// search fail, so the digest's two passes can be told apart (the FAISS provider itself serves
// every organisation from one index).
struct SearchCall {
  std::string query;
  int k = 0;
  std::optional<std::string> org_id;
  std::optional<Json> filter;
};

struct ProbeState {
  std::mutex mu;
  std::vector<SearchCall> calls;
  // Called before each search; may throw to make that search fail.
  std::function<void(const SearchOptions&)> before_search;
};

inline ProbeState& probe() {
  static ProbeState s;
  return s;
}

class ProbeProvider : public VectorStore {
 public:
  explicit ProbeProvider(const utils::AgentConfig& config)
      : inner_(std::make_shared<FAISSVectorStoreProvider>(config)) {}
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions& o) override {
    return inner_->get_store(o);
  }
  std::vector<Document> similarity_search(const std::string& query, const SearchOptions& options) override {
    std::function<void(const SearchOptions&)> hook;
    {
      std::lock_guard<std::mutex> g(probe().mu);
      probe().calls.push_back(SearchCall{query, options.k, options.org_id, options.filter});
      hook = probe().before_search;
    }
    if (hook) hook(options);
    return inner_->similarity_search(query, options);
  }

 private:
  std::shared_ptr<FAISSVectorStoreProvider> inner_;
};

inline std::vector<SearchCall> probe_calls() {
  std::lock_guard<std::mutex> g(probe().mu);
  return probe().calls;
}

// ------------------------------------------------------------------ fixture

class DigestTest : public ::testing::Test {
 protected:
  DigestTest() {
    fake_.load_script(Json{{"embeddings", {{"dim", 16}}}, {"default", {{"content", "ok"}}}});
    fake_.start();
    settings_path_ = (dir_.path() / "corvantis.toml").string();
    for (const char* name : {"CV_SUMMARY_TTL_SECONDS", "CV_SUMMARY_MAX_DOCS", "CV_SUMMARY_MAX_DOC_CHARS",
                             "CV_SUMMARY_MAX_TOTAL_CHARS", "CV_SUMMARY_REDUCE_CHUNK", "CV_OPENAI_API_KEY",
                             "LLM_TIMEOUT", "TEMPERATURE", "CV_VECTOR_STORE", "CV_DATA_DIR", "CV_FAISS_INDEX_PATH",
                             "OPENAI_MODEL"}) {
      env_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<EnvGuard>("OPENAI_API_KEY", "sk-digest-test"));
    env_.push_back(std::make_unique<EnvGuard>("OPENAI_BASE_URL", fake_.base_url()));
    env_.push_back(std::make_unique<EnvGuard>("CV_CONFIG_FILE", settings_path_));
    use_provider("faiss");
    {
      std::lock_guard<std::mutex> g(probe().mu);
      probe().calls.clear();
      probe().before_search = nullptr;
    }
    gistwright::clear_summary_cache();
    Mindmint::set_components(ClientComponents::standard());
    Mindmint::reset();
    // Each case sees the once-per-process warnings and the registered configuration as a process
    // of its own does.
    Mindmint::_forget_shown_warnings();
    agents::tools::clear_module_config();
    VectorStoreFactory::register_provider(
        "digest_probe", [](const utils::AgentConfig& c) { return std::make_shared<ProbeProvider>(c); });
  }
  ~DigestTest() override {
    agents::tools::clear_module_config();
    gistwright::set_clock(nullptr);
    VectorStoreFactory::reset();
    Mindmint::reset();
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<EnvGuard>(name, value));
  }

  // Writes the settings file naming the vector-store provider; the next get_provider() builds anew.
  void use_provider(const std::string& name) {
    std::ofstream out(settings_path_, std::ios::trunc);
    out << "LLM_PROVIDER = \"openai\"\nOPENAI_MODEL = \"fake-gpt\"\nDATA_DIR = \"" << dir_.str() << "\"\n"
        << "[VECTOR_STORE]\nPROVIDER = \"" << name << "\"\n";
    out.close();
    VectorStoreFactory::reset();
  }

  // Writes the FAISS index the provider loads (embeddings from the fake service), and returns the
  // texts in the order a search for "*" yields them.
  std::vector<std::string> store(const std::vector<Document>& docs) {
    FaissStore::from_documents(docs, vectorstores::providers::make_openai_embeddings(std::nullopt))
        ->save_local((dir_.path() / "faiss_index").string());
    VectorStoreFactory::reset();
    std::vector<std::string> order;
    FAISSVectorStoreProvider reader(utils::AgentConfig::from_legacy_config());
    for (const auto& d : reader.similarity_search("*", {.k = 100000})) order.push_back(d.page_content);
    fake_.clear_requests();
    return order;
  }

  // What each summarising call of one kind was asked (the text after the prompt's fixed head).
  std::vector<std::string> asked(const std::string& head) const {
    std::vector<std::string> out;
    for (const Json& body : fake_.chat_requests()) {
      const Json& msgs = body.at("messages");
      if (msgs.size() != 1 || msgs[0].value("role", "") != "system") continue;
      const std::string text = msgs[0].value("content", "");
      if (text.rfind(head, 0) == 0) out.push_back(text.substr(head.size()));
    }
    return out;
  }
  std::vector<std::string> map_calls() const { return asked(kMapHead); }
  std::vector<std::string> reduce_calls() const { return asked(kReduceHead); }
  size_t embedding_requests() const {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.find("embeddings") != std::string::npos ? 1 : 0;
    return n;
  }
  size_t chat_calls() const { return fake_.chat_requests().size(); }

  TempDir dir_;
  FakeOpenAI fake_;
  std::string settings_path_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

inline std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Distinct filters that every stored document passes (documents belong to "u1").
inline Json key_filter(const std::string& name) { return Json{{"user_id", {{"$ne", "not-" + name}}}}; }

inline bool has_line_starting(const LogCapture& logs, const std::string& prefix, int level = -1) {
  for (const auto& m : logs.messages(kLogger, level)) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

inline size_t lines_starting(const LogCapture& logs, const std::string& prefix, int level = -1) {
  size_t n = 0;
  for (const auto& m : logs.messages(kLogger, level)) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace corvantis::agents::memory::gistwright_test_support
