#pragma once
// Health probes: each wraps one live component and reports a ComponentHealth snapshot on
// check_health(). A failing component never makes a probe raise; probes write no log records and
// keep no state between checks.
//
//   VectorStoreHealthProbe vs(provider, "faiss");                 // shared_ptr<VectorStore>
//   KGraphHealthProbe kg(graph);                                   // shared_ptr<KGraphBase>
//   LLMHealthProbe llm(chat_client_view(model), "openai", {.ping = true});   // probes_chat.hpp
//   KitrosterHealthProbe tools(tool_listing(registry));            // any object with list_tools()
//   OrchestratorHealthProbe orch(orchestrator_view(orchestrator), {vs_ptr, kg_ptr});
//   CeleryHealthProbe queue(app);                                  // shared_ptr<TaskQueueApp>
//   ComponentHealth h = kg.check_health({.timeout = 2.0});
//
// The probes reach their components only through the small interfaces below (or the platform
// interfaces VectorStore and KGraphBase); the template adapters bind any object with the right
// members, so this library never links a component's own library. The PostgreSQL client (libpq)
// is loaded on first use by the graph probe's PostgreSQL check only.
//
// Every error text and text metadata value of a snapshot has passwords and URL credentials
// masked (redact_credentials).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/stores/health/models.hpp"
#include "corvantis/health/protocol.hpp"
#include "corvantis/stores/kgraph/base.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::health {

// ------------------------------------------------------------------ shared helpers

// `text` with every occurrence of each non-empty secret (also JSON-escaped or percent-encoded),
// every `password=...` value of a connection string and the password of every URL replaced by
// "***": the redaction unit's own function (corvantis/common/redaction.hpp) under this layer's name.
using core::redact_credentials;

// The password of a libpq connection string (key=value form or postgres:// URI), with its
// percent-decoded form for URIs; empty when there is none.
CORVANTIS_API std::vector<std::string> dsn_passwords(const std::string& dsn);

namespace detail {

template <class T>
std::string short_type_name() {
  return vectorstores::short_class_name(typeid(T));
}

// Text form of a model value: a text as it is, none as "None", a number in its usual form.
inline std::string model_value_text(const std::string& v) { return v; }
inline std::string model_value_text(const char* v) { return v == nullptr ? "None" : std::string(v); }
inline std::string model_value_text(std::nullptr_t) { return "None"; }
inline std::string model_value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "None" : v.dump(); }
template <class V>
  requires std::is_arithmetic_v<V>
std::string model_value_text(V v) {
  if constexpr (std::is_same_v<V, bool>) return v ? "True" : "False";
  else return std::to_string(v);
}
template <class V>
std::string model_value_text(const std::optional<V>& v) {
  return v.has_value() ? model_value_text(*v) : std::string("None");
}

}  // namespace detail

// The model name of a chat client: its model_name() when it has one (whatever it holds; none
// gives "None"), otherwise its model(), otherwise "unknown".
template <class T>
std::string model_name_text(const T& client) {
  if constexpr (requires { client.model_name(); }) {
    return detail::model_value_text(client.model_name());
  } else if constexpr (requires { client.model(); }) {
    return detail::model_value_text(client.model());
  } else {
    return "unknown";
  }
}

// ------------------------------------------------------------------ what the probes read

// A chat-model client as the LLM probe sees it.
class CORVANTIS_API ChatClientView {
 public:
  virtual ~ChatClientView();
  // Class name of the client ("ChatOpenAI").
  virtual std::string class_name() const = 0;
  // Model name text (model_name_text's rule).
  virtual std::string model_text() const = 0;
  // Sends one human message "ping"; returns the text form of the reply's content, nullopt when
  // the reply has no content.
  virtual std::optional<std::string> ping() = 0;
};

// A tool registry as the tool-registry probe sees it.
class CORVANTIS_API ToolListing {
 public:
  virtual ~ToolListing();
  // Names of the registered tools, in registration order.
  virtual std::vector<std::string> list_tools() const = 0;
};

template <class T>
concept HasListTools = requires(const T& t) {
  { t.list_tools() } -> std::convertible_to<std::vector<std::string>>;
};

namespace detail {
template <class Holder, class T>
class ToolListingAdapter final : public ToolListing {
 public:
  explicit ToolListingAdapter(Holder h) : h_(std::move(h)) {}
  std::vector<std::string> list_tools() const override { return get().list_tools(); }

 private:
  const T& get() const { return *h_; }
  Holder h_;
};
}  // namespace detail

// A ToolListing over any registry with list_tools() (shared: kept alive by the listing).
template <HasListTools T>
std::shared_ptr<ToolListing> tool_listing(std::shared_ptr<T> registry) {
  if (!registry) return nullptr;
  return std::make_shared<detail::ToolListingAdapter<std::shared_ptr<T>, T>>(std::move(registry));
}
// The same over a registry the host keeps alive itself (a process-wide instance).
template <HasListTools T>
std::shared_ptr<ToolListing> tool_listing(T& registry) {
  return std::make_shared<detail::ToolListingAdapter<T*, T>>(&registry);
}

// The supervisor orchestrator as the orchestrator probe sees it. Reads happen in the order of the
// members below.
class CORVANTIS_API OrchestratorView {
 public:
  virtual ~OrchestratorView();
  // The class-level "initialised" flag of the orchestrator's class, false when it has none.
  virtual Json initialized() const;
  // Whether a supervisor agent graph was compiled (throws when the orchestrator has none at all).
  virtual bool has_supervisor() const = 0;
  // Whether a base chat model is set (throws when the orchestrator has no such member).
  virtual bool has_llm() const = 0;
  // Number of tools the orchestrator holds; 0 when it has no tool list.
  virtual std::size_t tool_count() const = 0;
  // Model name text of the base chat model ("unknown" when there is none).
  virtual std::string model_text() const = 0;
};

// What orchestrator_view() reads of an orchestrator type.
template <class T>
concept HasSupervisor = requires(const T& o) { o.supervisor() == nullptr; };
template <class T>
concept HasBaseLlm = requires(const T& o) {
  o.base_llm() == nullptr;
  *o.base_llm();
};
template <class T>
concept HasInitializedFlag = requires { T::_initialized; };
template <class T>
concept HasMasterTools = requires(const T& o) { o.master_tools().size(); };

namespace detail {
template <class T>
class OrchestratorAdapter final : public OrchestratorView {
 public:
  explicit OrchestratorAdapter(std::shared_ptr<T> o) : o_(std::move(o)) {}
  Json initialized() const override {
    if constexpr (HasInitializedFlag<T>) return Json(T::_initialized);
    else return false;
  }
  bool has_supervisor() const override {
    if constexpr (HasSupervisor<T>) return !(o_->supervisor() == nullptr);
    else throw utils::Error("'" + short_type_name<T>() + "' object has no attribute 'supervisor'");
  }
  bool has_llm() const override {
    if constexpr (HasBaseLlm<T>) return !(o_->base_llm() == nullptr);
    else throw utils::Error("'" + short_type_name<T>() + "' object has no attribute 'base_llm'");
  }
  std::size_t tool_count() const override {
    if constexpr (HasMasterTools<T>) return static_cast<std::size_t>(o_->master_tools().size());
    else return 0;
  }
  std::string model_text() const override {
    if constexpr (HasBaseLlm<T>) {
      const auto& llm = o_->base_llm();
      if (llm == nullptr) return "unknown";
      return model_name_text(*llm);
    } else {
      return "unknown";
    }
  }

 private:
  std::shared_ptr<T> o_;
};
}  // namespace detail

// An OrchestratorView over any object with supervisor(), base_llm() and optionally
// master_tools() and a static `_initialized`.
template <class T>
std::shared_ptr<OrchestratorView> orchestrator_view(std::shared_ptr<T> orchestrator) {
  if (!orchestrator) return nullptr;
  return std::make_shared<detail::OrchestratorAdapter<T>>(std::move(orchestrator));
}

// A task-queue worker inspector (the answers of the workers within the inspector's timeout).
// Each reply is a mapping from worker name to that worker's answer, or null/empty when no
// worker answered.
class CORVANTIS_API TaskQueueInspector {
 public:
  virtual ~TaskQueueInspector();
  virtual Json ping() = 0;
  virtual Json active() = 0;         // worker -> list of active tasks
  virtual Json reserved() = 0;       // worker -> list of reserved tasks
  virtual Json scheduled() = 0;      // worker -> list of scheduled tasks
  virtual Json active_queues() = 0;  // worker -> list of {"name": queue name, ...}
};

// The task-queue application a host hands to CeleryHealthProbe.
class CORVANTIS_API TaskQueueApp {
 public:
  virtual ~TaskQueueApp();
  // control.inspect(timeout): an inspector, or nullptr when none can be made.
  virtual std::shared_ptr<TaskQueueInspector> inspect(double timeout) = 0;
  // Settings (the application's conf); empty text when a setting is absent (the default).
  virtual Json broker_url() const;
  virtual Json result_backend() const;
};

// ------------------------------------------------------------------ probes

class CORVANTIS_API VectorStoreHealthProbe : public HealthCheckable {
 public:
  explicit VectorStoreHealthProbe(std::shared_ptr<vectorstores::VectorStore> provider,
                                  std::string provider_name = "vectorstore");
  std::string health_component_name() const override;  // "vectorstore." + name

  // Whether a store call of `latency_ms` (unrounded) is close to the timeout: above 80 % of it.
  static bool latency_near_timeout(double latency_ms, double timeout_seconds);

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override;

 private:
  std::shared_ptr<vectorstores::VectorStore> provider_;
  std::string provider_name_;
};

class CORVANTIS_API KGraphHealthProbe : public HealthCheckable {
 public:
  explicit KGraphHealthProbe(std::shared_ptr<kgraph::KGraphBase> kgraph, std::string backend_name = "duckdb_sqlite");
  std::string health_component_name() const override;  // "kgraph." + backend name

  // The PostgreSQL check: counts the store's table over a connection of its own (connect
  // time-out 5 s); adds "table"; returns the count. Throws on any failure (texts redacted).
  std::int64_t check_aurora(Json& meta) const;
  // The DuckDB check: counts `facts` on the graph's own connection, under its lock; adds
  // "db_path"; returns the count. Throws on any failure.
  std::int64_t check_duckdb(Json& meta) const;

  // File name (or path) of the PostgreSQL client library loaded on first use; "libpq.so.5" by
  // default. For hosts with a client elsewhere.
  static void set_postgres_client_library(std::string name);

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override;

 private:
  std::shared_ptr<kgraph::KGraphBase> kgraph_;
  std::string backend_name_;
};

struct LLMProbeOptions {
  bool ping = false;  // send a one-word ping on each check (a paid model call)
};

class CORVANTIS_API LLMHealthProbe : public HealthCheckable {
 public:
  explicit LLMHealthProbe(std::shared_ptr<ChatClientView> llm, std::string provider_name = "llm",
                          LLMProbeOptions options = {});
  std::string health_component_name() const override;  // "llm." + name

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override;

 private:
  std::shared_ptr<ChatClientView> llm_;
  std::string provider_name_;
  bool ping_;
};

class CORVANTIS_API KitrosterHealthProbe : public HealthCheckable {
 public:
  // At most this many tool names go into a snapshot.
  static constexpr std::size_t kMaxToolNames = 20;

  explicit KitrosterHealthProbe(std::shared_ptr<ToolListing> registry);
  template <HasListTools T>
    requires(!std::derived_from<T, ToolListing>)
  explicit KitrosterHealthProbe(std::shared_ptr<T> registry) : KitrosterHealthProbe(tool_listing(std::move(registry))) {}
  std::string health_component_name() const override;  // "kitroster"

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override;

 private:
  std::shared_ptr<ToolListing> registry_;
};

class CORVANTIS_API OrchestratorHealthProbe : public HealthCheckable {
 public:
  explicit OrchestratorHealthProbe(std::shared_ptr<OrchestratorView> orchestrator,
                                   std::vector<std::shared_ptr<HealthCheckable>> child_probes = {});
  std::string health_component_name() const override;  // "orchestrator"

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override;

 private:
  std::shared_ptr<OrchestratorView> orchestrator_;
  std::vector<std::shared_ptr<HealthCheckable>> child_probes_;
};

class CORVANTIS_API CeleryHealthProbe : public HealthCheckable {
 public:
  explicit CeleryHealthProbe(std::shared_ptr<TaskQueueApp> app, std::string name = "celery");
  std::string health_component_name() const override;  // the name, unchanged

  // Scheme "://" host [":" port] path of an address, without user information, query and
  // fragment; "" for none or empty text; "redacted" when the address cannot be split. `url`
  // must be text or null (TypeError otherwise). The user information ends at the last "@" before
  // the first "/", "?" or "#". When another "@" follows one of them, a password may hold them:
  // if the exact reading is no valid address, the user information reaches the last "@";
  // if it is one, either reading may be meant and any part shown could be a piece of a password,
  // so the address is "redacted" (masking wins over an exact host).
  static std::string sanitize_url(const Json& url);
  static std::string sanitize_url(const std::optional<std::string>& url);
  // Total number of entries over the mapping's values (null or empty: 0; values without a
  // length are skipped). `mapping` must be a mapping or null (TypeError otherwise).
  static std::int64_t count_tasks(const Json& mapping);

 protected:
  ComponentHealth do_check_health(const CheckOptions& options) override;

 private:
  std::shared_ptr<TaskQueueApp> app_;
  std::string name_;
};

}  // namespace corvantis::health
