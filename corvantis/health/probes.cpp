/*
 * Turns a vector store, a knowledge graph, an LLM client, a tool registry, an orchestrator and a
 * Celery app into ComponentHealth snapshots. Each do_check_health passes a lambda to run_frame,
 * which starts the clock, owns the metadata, masks credentials in it and turns failures into
 * UNHEALTHY snapshots. The lambda returns a Verdict and writes metadata step by step, so a failed
 * check still shows what it had gathered. The orchestrator check also runs child probes and folds
 * their status into its own. The PostgreSQL client is loaded at run time into a process-wide table
 * guarded by g_pg_mutex.
 */
#include "corvantis/health/probes.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/aurora_text.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::health {

ChatClientView::~ChatClientView() = default;
ToolListing::~ToolListing() = default;
OrchestratorView::~OrchestratorView() = default;
// The base answer for a view that reports no state of its own; it is a Json so that it can go into
// the metadata unchanged.
Json OrchestratorView::initialized() const { return false; }
TaskQueueInspector::~TaskQueueInspector() = default;
TaskQueueApp::~TaskQueueApp() = default;
Json TaskQueueApp::broker_url() const { return ""; }
// An empty text makes the Celery check leave out the result_backend entry, while an empty
// broker_url is still shown as an empty broker.
Json TaskQueueApp::result_backend() const { return ""; }

// ------------------------------------------------------------------ redaction

std::vector<std::string> dsn_passwords(const std::string& dsn) { return kgraph::dsn_passwords(dsn); }

// ------------------------------------------------------------------ probe frame

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so an adjustment of the system time during a check cannot distort the
// latency.
double elapsed_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A text of a snapshot: credentials masked, and valid UTF-8 (bytes that are not, from a component's
// error or a connection string, become U+FFFD), so that a host can always dump the snapshot.
std::string snapshot_text(std::string text, const std::vector<std::string>& secrets) {
  // Masking comes before the UTF-8 repair because the secrets are raw bytes: once invalid bytes
  // have been replaced, a secret that holds them would no longer appear in the text in the same
  // form.
  text = redact_credentials(std::move(text), secrets);
  return core::utf8_valid(text) ? text : core::utf8_encode(core::utf8_decode(text));
}

// Masks credentials in every text of a metadata value (keys stay as they are).
void redact_json(Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    value = snapshot_text(value.get<std::string>(), secrets);
  } else if (value.is_array() || value.is_object()) {
    // Iterates by reference, so nested texts are replaced in place at any depth. Numbers, flags
    // and null pass through unchanged.
    for (auto& item : value) redact_json(item, secrets);
  }
}

// What a probe's own work concludes.
struct Verdict {
  // The defaults describe success, so a body sets the status only when something is wrong. A body
  // can also report UNHEALTHY with its own error without throwing, as the Celery check does.
  ComponentStatus status = ComponentStatus::HEALTHY;
  double latency_ms = 0.0;
  std::optional<std::string> error = std::nullopt;
};

// Shared between run_frame and the probe's body. The body should add secrets before any step whose
// error text could contain them, since both the metadata and the error are masked with this list.
struct FrameState {
  Json metadata;
  std::vector<std::string> secrets;  // texts that must not appear in the snapshot
};

// The frame every probe's check runs in: t0 first, the probe's work guarded, a failure turned
// into an UNHEALTHY snapshot with the failure's message and the metadata gathered so far.
// The type of the exception being handled, for one that is not a std::exception ("int").
std::string foreign_exception_name() {
  // Gives a type only while an exception is being handled, so this function must be called from
  // inside a catch block.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
  // fails, the mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Runs body synchronously, so the lambdas may capture their surroundings by reference. The order
// of the handlers matters: cancellation must be caught before std::exception, and the forced
// unwind before the catch-all, or both would be turned into snapshots.
ComponentHealth run_frame(const HealthCheckable& probe, Json seed,
                          const std::function<Verdict(FrameState&, Clock::time_point)>& body) {
  const Clock::time_point t0 = Clock::now();
  // Declared outside the try block so that the handlers can still read the metadata and secrets
  // gathered before the exception.
  FrameState state{std::move(seed), {}};
  try {
    Verdict v = body(state, t0);
    Json meta = state.metadata;
    redact_json(meta, state.secrets);
    std::optional<std::string> error = v.error;
    if (error) error = snapshot_text(*error, state.secrets);
    return ComponentHealth::make(probe.health_component_name(), v.status, v.latency_ms, std::move(meta),
                                 std::move(error));
  } catch (const utils::RequestCancelled&) {
    throw;  // a cancelled request always reaches the caller
  } catch (const std::exception& e) {
    // On failure the body's Verdict is lost, so the latency is the whole time up to the exception.
    const double latency = elapsed_ms(t0);
    Json meta = state.metadata;
    redact_json(meta, state.secrets);
    return ComponentHealth::make(probe.health_component_name(), ComponentStatus::UNHEALTHY, latency, std::move(meta),
                                 snapshot_text(e.what(), state.secrets));
  } catch (abi::__forced_unwind&) {
    // glibc implements thread cancellation as a forced unwind and aborts the process if a handler
    // swallows it.
    throw;  // thread cancellation unwinds on
  } catch (...) {
    // A component that throws something that is not a std::exception: a health check reports
    // it like any other failure (the only catch of `...` that does not rethrow, since a health
    // check must always return a snapshot).
    const double latency = elapsed_ms(t0);
    Json meta = state.metadata;
    redact_json(meta, state.secrets);
    return ComponentHealth::make(probe.health_component_name(), ComponentStatus::UNHEALTHY, latency, std::move(meta),
                                 "Unknown error: " + foreign_exception_name());
  }
}

}  // namespace

// ------------------------------------------------------------------ vector store

VectorStoreHealthProbe::VectorStoreHealthProbe(std::shared_ptr<vectorstores::VectorStore> provider,
                                               std::string provider_name)
    : provider_(std::move(provider)), provider_name_(std::move(provider_name)) {}

std::string VectorStoreHealthProbe::health_component_name() const { return "vectorstore." + provider_name_; }

bool VectorStoreHealthProbe::latency_near_timeout(double latency_ms, double timeout_seconds) {
  // The threshold is 80 percent of the timeout, converted from seconds: with a timeout of 5, a
  // latency of 4001 ms is near it and exactly 4000 ms is not.
  return latency_ms > timeout_seconds * 1000.0 * 0.8;
}

ComponentHealth VectorStoreHealthProbe::do_check_health(const CheckOptions& options) {
  const double timeout = options.timeout;
  Json seed = Json::object();
  // Set before the frame runs, so the class is also reported when the check fails; without a
  // provider it reads "None" and the body then throws.
  seed["provider_class"] = provider_ ? provider_->class_name() : std::string("None");
  return run_frame(*this, std::move(seed), [&](FrameState& st, Clock::time_point t0) {
    if (!provider_) throw utils::Error("'None' object has no attribute 'get_store'");
    std::shared_ptr<vectorstores::BackingStore> store = provider_->get_store({.org_id = std::nullopt});
    Verdict v;
    // Taken right after get_store, so the metadata calls below do not count toward the latency or
    // the warning.
    v.latency_ms = elapsed_ms(t0);
    st.metadata["store_type"] = store ? store->class_name() : std::string("None");
    if (std::optional<std::size_t> n = provider_->cached_store_count()) st.metadata["cached_collections"] = *n;
    // A slow store still answered, so it is reported as DEGRADED rather than UNHEALTHY.
    if (latency_near_timeout(v.latency_ms, timeout)) {
      v.status = ComponentStatus::DEGRADED;
      st.metadata["warning"] = "High latency approaching timeout";
    }
    return v;
  });
}

// ------------------------------------------------------------------ knowledge graph

namespace {

// The few libpq operations of the PostgreSQL check, loaded on first use.
struct PgClient {
  // decltype uses the libpq header for the signatures alone, so these members create no link
  // dependency on the library. load_pg_client fills in all of them before the table is used.
  decltype(&PQconnectdbParams) connectdb_params = nullptr;
  decltype(&PQstatus) status = nullptr;
  decltype(&PQerrorMessage) error_message = nullptr;
  decltype(&PQexec) exec = nullptr;
  decltype(&PQresultStatus) result_status = nullptr;
  decltype(&PQresultErrorMessage) result_error_message = nullptr;
  decltype(&PQntuples) ntuples = nullptr;
  decltype(&PQnfields) nfields = nullptr;
  decltype(&PQgetisnull) getisnull = nullptr;
  decltype(&PQgetvalue) getvalue = nullptr;
  decltype(&PQclear) clear = nullptr;
  decltype(&PQfinish) finish = nullptr;
};

std::mutex g_pg_mutex;
std::string g_pg_library = "libpq.so.5";
// Read and written under g_pg_mutex, like the library name. The table is not freed after it has
// been published, so references handed out by load_pg_client stay valid after the lock is
// released, even when another library is chosen.
const PgClient* g_pg = nullptr;  // loaded once, kept for the life of the process

template <class F>
void bind_symbol(void* handle, const char* name, F& out) {
  // A null result is treated as a failure. dlerror then supplies the reason, with a text built
  // from the symbol name as a fallback.
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    const char* err = dlerror();
    throw utils::Error(err != nullptr ? err : (std::string("missing symbol ") + name));
  }
  out = reinterpret_cast<F>(sym);
}

// Returns the cached table or builds it under the lock, so concurrent first checks load the
// library once. A failure leaves g_pg null, and the next check tries again.
const PgClient& load_pg_client() {
  std::lock_guard<std::mutex> lock(g_pg_mutex);
  if (g_pg != nullptr) return *g_pg;
  // RTLD_NOW resolves the library's own symbols at once, so an unusable library fails here with a
  // message and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the global
  // scope.
  void* handle = dlopen(g_pg_library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    throw utils::Error(err != nullptr ? err : ("cannot load " + g_pg_library));
  }
  auto* pg = new PgClient();
  try {
    bind_symbol(handle, "PQconnectdbParams", pg->connectdb_params);
    bind_symbol(handle, "PQstatus", pg->status);
    bind_symbol(handle, "PQerrorMessage", pg->error_message);
    bind_symbol(handle, "PQexec", pg->exec);
    bind_symbol(handle, "PQresultStatus", pg->result_status);
    bind_symbol(handle, "PQresultErrorMessage", pg->result_error_message);
    bind_symbol(handle, "PQntuples", pg->ntuples);
    bind_symbol(handle, "PQnfields", pg->nfields);
    bind_symbol(handle, "PQgetisnull", pg->getisnull);
    bind_symbol(handle, "PQgetvalue", pg->getvalue);
    bind_symbol(handle, "PQclear", pg->clear);
    bind_symbol(handle, "PQfinish", pg->finish);
  } catch (...) {
    // A single missing symbol discards the whole table, so a partly filled one is not published.
    delete pg;
    dlclose(handle);
    throw;
  }
  g_pg = pg;
  return *g_pg;
}

// libpq ends its messages with a newline, which would otherwise end up in the snapshot's error.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Reads the count from the first column of a row. An absent or empty row counts as 0, but a NULL
// or non-numeric cell throws, so a broken count is not mistaken for an empty table.
std::int64_t first_cell_as_int(const Json& row) {
  if (!row.is_array() || row.empty()) return 0;
  const Json& cell = row[0];
  // Tested before is_number, which is also true for integers; other numbers have to pass the
  // conversion to 64 bits.
  if (cell.is_number_integer()) return cell.get<std::int64_t>();
  if (cell.is_number()) {
    if (auto v = core::json_int64(cell)) return *v;
    throw utils::TypeError("count is out of the 64-bit range: " + cell.dump());
  }
  if (cell.is_string()) return std::stoll(cell.get<std::string>());
  if (cell.is_null()) throw utils::TypeError("count is NULL");
  throw utils::TypeError("count is not a number: " + cell.dump());
}

}  // namespace

KGraphHealthProbe::KGraphHealthProbe(std::shared_ptr<kgraph::KGraphBase> kgraph, std::string backend_name)
    : kgraph_(std::move(kgraph)), backend_name_(std::move(backend_name)) {}

std::string KGraphHealthProbe::health_component_name() const { return "kgraph." + backend_name_; }

void KGraphHealthProbe::set_postgres_client_library(std::string name) {
  std::lock_guard<std::mutex> lock(g_pg_mutex);
  // The name and the cached table change under one lock, so no check can pair the new name with
  // the old table. Checks already running keep using the client they hold.
  g_pg_library = std::move(name);
  g_pg = nullptr;  // the next check loads the client named now (a loaded library stays loaded)
}

// Opens a fresh connection for this one count and closes it on every way out. The client library
// is loaded first, so a missing library is reported before a missing DSN.
std::int64_t KGraphHealthProbe::check_aurora(Json& meta) const {
  const PgClient& pg = load_pg_client();
  std::optional<std::string> dsn = kgraph_->dsn();
  if (!dsn || dsn->empty()) throw utils::Error("AuroraGraphStore has no DSN configured");
  // libpq reads the connection string as a C string: one holding NUL would be cut there.
  if (dsn->find('\0') != std::string::npos) throw utils::ValueError("The connection string must not hold a NUL character");
  const std::string table = kgraph_->table_name();
  const std::string sql = "SELECT COUNT(*) FROM " + kgraph::quoted_table_name(table);

  // Both arrays end with a null entry, as libpq requires. connect_timeout stands after dbname
  // because later entries override what the expanded connection string sets.
  const char* keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {dsn->c_str(), "5", nullptr};
  // The final 1 lets libpq expand dbname as a full connection string or URI. PQfinish is also
  // needed after a failed attempt, which the unique_ptr takes care of.
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(pg.connectdb_params(keywords, values, 1), pg.finish);
  if (!conn) throw utils::Error("out of memory allocating a PostgreSQL connection");
  if (pg.status(conn.get()) != CONNECTION_OK) {
    throw utils::Error(kgraph::redact_libpq_error(trimmed(pg.error_message(conn.get())), *dsn));
  }
  std::unique_ptr<PGresult, void (*)(PGresult*)> res(pg.exec(conn.get(), sql.c_str()), pg.clear);
  // Without a result object the reason is held by the connection; with one, the result carries its
  // own message, which is used below.
  if (!res) throw utils::Error(kgraph::redact_libpq_error(trimmed(pg.error_message(conn.get())), *dsn));
  if (pg.result_status(res.get()) != PGRES_TUPLES_OK) {
    throw utils::Error(kgraph::redact_libpq_error(trimmed(pg.result_error_message(res.get())), *dsn));
  }
  std::int64_t count = 0;
  if (pg.ntuples(res.get()) > 0 && pg.nfields(res.get()) > 0) {
    // libpq returns an empty string for a NULL cell, which std::stoll would reject with a less
    // helpful error.
    if (pg.getisnull(res.get(), 0, 0)) throw utils::TypeError("count is NULL");
    count = std::stoll(pg.getvalue(res.get(), 0, 0));
  }
  // Stored after the count has succeeded, so a failed check does not list the table.
  meta["table"] = table;
  return count;
}

std::int64_t KGraphHealthProbe::check_duckdb(Json& meta) const {
  // Checked first so that a graph without a connection fails with a clear message before any
  // statement is run.
  if (!kgraph_->has_conn()) throw utils::Error("KGraph has no database connection");
  // conn_fetchone runs the statement under the graph connection's own lock.
  std::optional<Json> row = kgraph_->conn_fetchone("SELECT COUNT(*) FROM facts");
  // If no row comes back, the count is 0.
  std::int64_t count = row ? first_cell_as_int(*row) : 0;
  if (std::optional<std::string> path = kgraph_->db_path(); path && !path->empty()) meta["db_path"] = *path;
  return count;
}

ComponentHealth KGraphHealthProbe::do_check_health(const CheckOptions&) {
  Json seed = Json::object();
  seed["backend"] = backend_name_;
  return run_frame(*this, std::move(seed), [&](FrameState& st, Clock::time_point t0) {
    if (!kgraph_) throw utils::Error("KGraph instance is None");
    st.metadata["kgraph_class"] = kgraph_->class_name();
    std::optional<std::string> dsn = kgraph_->dsn();
    // Must come before the checks: if connecting fails, run_frame masks the error with these
    // passwords.
    if (dsn) st.secrets = dsn_passwords(*dsn);
    // The presence of a DSN selects the backend, not its content. An empty DSN therefore goes to
    // check_aurora and fails there with its own message.
    std::int64_t count = dsn ? check_aurora(st.metadata) : check_duckdb(st.metadata);
    st.metadata["fact_count"] = count;
    Verdict v;
    v.latency_ms = elapsed_ms(t0);
    return v;
  });
}

// ------------------------------------------------------------------ LLM

LLMHealthProbe::LLMHealthProbe(std::shared_ptr<ChatClientView> llm, std::string provider_name, LLMProbeOptions options)
    : llm_(std::move(llm)), provider_name_(std::move(provider_name)), ping_(options.ping) {}

std::string LLMHealthProbe::health_component_name() const { return "llm." + provider_name_; }

ComponentHealth LLMHealthProbe::do_check_health(const CheckOptions&) {
  return run_frame(*this, Json::object(), [&](FrameState& st, Clock::time_point t0) {
    if (!llm_) throw utils::Error("LLM instance is None");
    st.metadata["llm_class"] = llm_->class_name();
    st.metadata["model"] = llm_->model_text();
    if (ping_) {
      std::optional<std::string> content = llm_->ping();
      // Just the length of the reply goes into the snapshot, not its text; a missing reply counts
      // as 0.
      st.metadata["ping_response_chars"] = content ? core::utf8_length(*content) : 0;
    }
    Verdict v;
    // Measured after the ping, so with ping_ set the latency includes the model's answer.
    v.latency_ms = elapsed_ms(t0);
    return v;
  });
}

// ------------------------------------------------------------------ tool registry

KitrosterHealthProbe::KitrosterHealthProbe(std::shared_ptr<ToolListing> registry) : registry_(std::move(registry)) {}

std::string KitrosterHealthProbe::health_component_name() const { return "kitroster"; }

ComponentHealth KitrosterHealthProbe::do_check_health(const CheckOptions&) {
  return run_frame(*this, Json::object(), [&](FrameState& st, Clock::time_point t0) {
    if (!registry_) throw utils::Error("Kitroster is None");
    const std::vector<std::string> names = registry_->list_tools();
    st.metadata["tool_count"] = names.size();
    Json shown = Json::array();
    // Caps the list to keep the snapshot small; tool_count above still gives the full number, and
    // the truncated entry tells readers that names were left out.
    for (std::size_t i = 0; i < names.size() && i < kMaxToolNames; ++i) shown.push_back(names[i]);
    st.metadata["tool_names"] = std::move(shown);
    if (names.size() > kMaxToolNames) st.metadata["truncated"] = true;
    Verdict v;
    if (names.empty()) {
      // An empty registry still responded, so it is a warning and not a failure.
      v.status = ComponentStatus::DEGRADED;
      st.metadata["warning"] = "No tools loaded";
    }
    v.latency_ms = elapsed_ms(t0);
    return v;
  });
}

// ------------------------------------------------------------------ orchestrator

OrchestratorHealthProbe::OrchestratorHealthProbe(std::shared_ptr<OrchestratorView> orchestrator,
                                                 std::vector<std::shared_ptr<HealthCheckable>> child_probes)
    : orchestrator_(std::move(orchestrator)), child_probes_(std::move(child_probes)) {}

std::string OrchestratorHealthProbe::health_component_name() const { return "orchestrator"; }

namespace {
// Ranks the statuses explicitly, so comparisons do not depend on the order of the enumerators. A
// value outside the enum ranks as the worst.
int severity(ComponentStatus s) {
  switch (s) {
    case ComponentStatus::HEALTHY: return 0;
    case ComponentStatus::DEGRADED: return 1;
    case ComponentStatus::UNHEALTHY: return 2;
  }
  return 2;
}
}  // namespace

// Judges the orchestrator itself first and then runs the children one after another. Each child
// gets the full timeout, not a share of it, and the reported latency covers them all.
ComponentHealth OrchestratorHealthProbe::do_check_health(const CheckOptions& options) {
  const double timeout = options.timeout;
  return run_frame(*this, Json::object(), [&](FrameState& st, Clock::time_point t0) {
    if (!orchestrator_) throw utils::Error("Orchestrator is None");
    st.metadata["initialized"] = orchestrator_->initialized();
    const bool has_supervisor = orchestrator_->has_supervisor();
    st.metadata["has_supervisor"] = has_supervisor;
    const bool has_llm = orchestrator_->has_llm();
    st.metadata["has_llm"] = has_llm;
    st.metadata["tool_count"] = orchestrator_->tool_count();
    st.metadata["model"] = orchestrator_->model_text();

    Verdict v;
    if (!has_supervisor) {
      v.status = ComponentStatus::DEGRADED;
      st.metadata["warning"] = "Supervisor agent not compiled";
    } else if (!has_llm) {
      v.status = ComponentStatus::UNHEALTHY;
    }

    Json children = Json::array();
    for (const std::shared_ptr<HealthCheckable>& child : child_probes_) {
      // An empty child pointer fails the whole check. sub_components is stored after the loop, so
      // it is missing from that snapshot.
      if (!child) throw utils::Error("'None' object has no attribute 'check_health'");
      ComponentHealth snapshot = child->check_health({.timeout = timeout});
      children.push_back(snapshot.model_dump());
      // An unhealthy child makes the orchestrator at least DEGRADED; it never lowers the
      // orchestrator's own severity.
      if (snapshot.status == ComponentStatus::UNHEALTHY && severity(v.status) < severity(ComponentStatus::DEGRADED)) {
        // Reached only from HEALTHY: an orchestrator that is already DEGRADED or UNHEALTHY keeps
        // its status. A child that is merely DEGRADED shows up in sub_components but does not
        // change the parent.
        v.status = ComponentStatus::DEGRADED;
      }
    }
    if (!children.empty()) st.metadata["sub_components"] = std::move(children);
    v.latency_ms = elapsed_ms(t0);
    return v;
  });
}

// ------------------------------------------------------------------ task queue

CeleryHealthProbe::CeleryHealthProbe(std::shared_ptr<TaskQueueApp> app, std::string name)
    : app_(std::move(app)), name_(std::move(name)) {}

std::string CeleryHealthProbe::health_component_name() const { return name_; }

namespace {

// Gives the names Python uses, for the error messages. Integers are tested before numbers in
// general, since is_number covers both.
std::string json_type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

bool empty_value(const Json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

// A worker reply as a mapping: null or empty is an empty mapping; any other non-mapping fails.
Json as_reply_mapping(const Json& reply, const char* what) {
  if (empty_value(reply) || (reply.is_boolean() && !reply.get<bool>()) ||
      (reply.is_number() && reply.get<double>() == 0.0)) {
    // False and zero count as empty too, like null, "", [] and {}; true or 5 falls through to the
    // type error.
    return Json::object();
  }
  if (!reply.is_object()) throw utils::TypeError(std::string(what) + " reply is not a mapping: " + json_type_name(reply));
  return reply;
}

std::string to_lower(std::string s) {
  // The cast to unsigned char is required because std::tolower is undefined for negative values,
  // which bytes above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string CeleryHealthProbe::sanitize_url(const Json& url) {
  // Null is passed on as an empty optional, which the text overload turns into "".
  if (url.is_null()) return sanitize_url(std::optional<std::string>());
  if (!url.is_string()) throw utils::TypeError("url must be text or None, not " + json_type_name(url));
  return sanitize_url(std::optional<std::string>(url.get<std::string>()));
}

// Rebuilds the address from scheme, host, port and path, leaving out user information, query and
// fragment. An empty input gives "", and an address that cannot be read with certainty gives
// "redacted" instead of an exception.
std::string CeleryHealthProbe::sanitize_url(const std::optional<std::string>& url_in) {
  if (!url_in || url_in->empty()) return "";
  const std::string& url = *url_in;
  try {
    std::string rest = url;
    std::string scheme;
    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    if (auto colon = url.find(':'); colon != std::string::npos && colon > 0 &&
                                     std::isalpha(static_cast<unsigned char>(url[0]))) {
      bool ok = true;
      for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) ok = false;
      }
      if (ok) {
        scheme = to_lower(url.substr(0, colon));
        rest = url.substr(colon + 1);
      }
    }
    // A broker URL written without its scheme ("guest:pw@rabbit:5672"): what looked like a scheme
    // is the user name, and everything up to the "@" is user information, never shown.
    if (rest.rfind("//", 0) != 0 && url.find('@') != std::string::npos) {
      // For guest:pw@rabbit:5672 the code above took "guest" as the scheme. It is dropped and the
      // whole text is read again as an authority, which gives ://rabbit:5672.
      scheme.clear();
      rest = "//" + url;
    }
    std::string host, port_part, path;
    if (rest.rfind("//", 0) == 0) {
      rest.erase(0, 2);
      // Host, port part and the rest after the user information ending at `at` (npos: none).
      auto split = [&](std::size_t at, std::string& host_out, std::string& port_out, std::string& rest_out) {
        std::string after = at == std::string::npos ? rest : rest.substr(at + 1);
        // The host part ends at the first of these characters; what follows is returned through
        // rest_out and trimmed later.
        std::size_t end = after.find_first_of("/?#");
        std::string hostport = after.substr(0, end);
        rest_out = end == std::string::npos ? std::string() : after.substr(end);
        std::string port_text;
        // An IPv6 address contains colons itself, so the port is looked for after the closing
        // bracket: [::1]:5672 gives the host ::1 and the port text 5672.
        if (!hostport.empty() && hostport[0] == '[') {
          auto close = hostport.find(']');
          if (close == std::string::npos) throw utils::ValueError("Invalid IPv6 URL");
          host_out = hostport.substr(1, close - 1);
          std::string tail = hostport.substr(close + 1);
          if (!tail.empty()) {
            if (tail[0] != ':') throw utils::ValueError("Invalid IPv6 URL");
            port_text = tail.substr(1);
          }
        } else {
          if (hostport.find(']') != std::string::npos || hostport.find('[') != std::string::npos) {
            throw utils::ValueError("Invalid IPv6 URL");
          }
          auto colon = hostport.find(':');
          host_out = hostport.substr(0, colon);
          if (colon != std::string::npos) port_text = hostport.substr(colon + 1);
        }
        host_out = to_lower(host_out);
        port_out.clear();
        if (!port_text.empty()) {
          // ASCII digits of any length, read as a number: leading zeros count for nothing.
          if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw utils::ValueError("Port could not be cast to integer value");
          }
          // For a port of zeros alone the search returns npos, and std::min turns that into the
          // text's length, so digits becomes empty. 005672 becomes 5672.
          const std::size_t first = std::min(port_text.find_first_not_of('0'), port_text.size());
          const std::string digits = port_text.substr(first);
          // The length is tested first, so std::stoi sees at most five digits and cannot overflow.
          if (digits.size() > 5 || (!digits.empty() && std::stoi(digits) > 65535)) {
            throw utils::ValueError("Port out of range 0-65535");
          }
          const int port = digits.empty() ? 0 : std::stoi(digits);
          // Port 0 is treated as no port and left out of the result.
          if (port != 0) port_out = ":" + std::to_string(port);
        }
      };
      // The exact user information ends at the last "@" before the first "/", "?" or "#".
      const std::size_t authority_end = rest.find_first_of("/?#");
      // The search is limited to the authority, so an "@" in the path or query is not taken as the
      // end of the user information. With none found, exact_at is npos and split starts at the
      // beginning.
      const std::size_t exact_at = rest.substr(0, authority_end).rfind('@');
      std::string tail;
      if (!core::url_userinfo_ambiguous("x://" + rest)) {
        split(exact_at, host, port_part, tail);
      } else {
        // An "@" follows "/", "?" or "#": a password may hold them. When the exact reading is a
        // valid address, either reading may be meant and any part shown may be a piece of a
        // password: masking wins. Otherwise the user information reaches the last "@".
        bool exact_valid = true;
        // A trial run into throwaway strings; only whether it throws matters.
        try {
          std::string h, p, t;
          split(exact_at, h, p, t);
        } catch (const std::exception&) {
          exact_valid = false;
        }
        // After the scheme, user:1/w@host could mean host "user" with port 1, so nothing is shown.
        // In user:p/w@host:5672 the port "p" is invalid, so the last "@" is used and host:5672
        // remains.
        if (exact_valid) return "redacted";
        split(rest.rfind('@'), host, port_part, tail);
      }
      rest = tail;
    }
    // Query and fragment are cut off because they can carry connection parameters.
    path = rest.substr(0, rest.find_first_of("?#"));
    // Whatever reading was taken, no "@" (a part of user information) is ever shown.
    if ((host + path).find('@') != std::string::npos) return "redacted";
    return scheme + "://" + host + port_part + path;
  } catch (const std::exception&) {
    // Any parsing error ends here, so a malformed URL hides itself without failing the health
    // check.
    return "redacted";
  }
}

// Adds up the sizes of the per-worker replies: {"w1": [a, b], "w2": null} gives 2. A text counts
// by its length, and a top-level value that is neither null nor a mapping throws.
std::int64_t CeleryHealthProbe::count_tasks(const Json& mapping) {
  if (mapping.is_null()) return 0;
  if (!mapping.is_object()) throw utils::TypeError("mapping must be a mapping or None, not " + json_type_name(mapping));
  std::int64_t total = 0;
  for (const Json& value : mapping) {
    if (value.is_array() || value.is_object()) total += static_cast<std::int64_t>(value.size());
    else if (value.is_string()) total += static_cast<std::int64_t>(core::utf8_length(value.get_ref<const std::string&>()));
    // Values without a length (null, numbers, flags) count nothing.
  }
  return total;
}

// Queries the workers through one inspector: ping for the names, then task counts and queues. A
// reply of the wrong type throws, and run_frame reports it with the metadata collected up to that
// point.
ComponentHealth CeleryHealthProbe::do_check_health(const CheckOptions& options) {
  const double timeout = options.timeout;
  return run_frame(*this, Json::object(), [&](FrameState& st, Clock::time_point t0) {
    if (!app_) throw utils::Error("Celery app is None");
    std::shared_ptr<TaskQueueInspector> inspector = app_->inspect(timeout);
    if (!inspector) throw utils::Error("Failed to create Celery inspector");

    Json pong = as_reply_mapping(inspector->ping(), "ping");
    Json workers = Json::array();
    std::vector<std::string> names;
    for (auto it = pong.begin(); it != pong.end(); ++it) names.push_back(it.key());
    // Sorted so that the list does not depend on the order of the replies.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) workers.push_back(n);
    st.metadata["workers_online"] = workers;
    st.metadata["worker_count"] = names.size();

    Json active = inspector->active();
    Json reserved = inspector->reserved();
    Json scheduled = inspector->scheduled();
    st.metadata["active_tasks_total"] = count_tasks(as_reply_mapping(active, "active"));
    st.metadata["reserved_tasks_total"] = count_tasks(as_reply_mapping(reserved, "reserved"));
    st.metadata["scheduled_tasks_total"] = count_tasks(as_reply_mapping(scheduled, "scheduled"));

    Json queues_reply = as_reply_mapping(inspector->active_queues(), "active_queues");
    // The set removes duplicates and sorts: if w1 serves mail and default and w2 serves default,
    // the result is default, mail.
    std::set<std::string> queues;
    for (const Json& per_worker : queues_reply) {
      // These replies contribute no queues; a number or a flag is an error below.
      if (per_worker.is_null() || per_worker.is_string() || per_worker.is_object()) continue;
      if (!per_worker.is_array()) {
        throw utils::TypeError("'" + json_type_name(per_worker) + "' object is not iterable");
      }
      for (const Json& entry : per_worker) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || name->is_null()) continue;
        // A name that is not text is shown in its JSON form, so 7 becomes "7"; empty names are
        // skipped.
        std::string text = name->is_string() ? name->get<std::string>() : name->dump();
        if (!text.empty()) queues.insert(text);
      }
    }
    Json queue_list = Json::array();
    for (const std::string& q : queues) queue_list.push_back(q);
    st.metadata["queues"] = std::move(queue_list);

    st.metadata["broker"] = sanitize_url(app_->broker_url());
    Json backend = app_->result_backend();
    if (!backend.is_null() && !(backend.is_string() && backend.get_ref<const std::string&>().empty())) {
      // A backend that is not text is turned into its JSON text first, since sanitize_url throws
      // for other types.
      st.metadata["result_backend"] = sanitize_url(Json(backend.is_string() ? backend.get<std::string>() : backend.dump()));
    }

    Verdict v;
    // Decided last and without throwing, so the snapshot keeps the broker, queue and task entries
    // next to the error.
    if (names.empty()) {
      v.status = ComponentStatus::UNHEALTHY;
      v.error = "No Celery workers responded to ping";
    }
    v.latency_ms = elapsed_ms(t0);
    return v;
  });
}

}  // namespace corvantis::health
