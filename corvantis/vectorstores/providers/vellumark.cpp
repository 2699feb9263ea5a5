/*
 * Backs a vector store with Milvus, where an organisation key leads to a collection named from a
 * prefix, that key and a tag of the embedding model. Construction settles the settings, the
 * embedder and the client; stores are opened on first use and cached by key. A search folds its
 * filters, role level and organisation into one expression, fetches the store and runs the call on
 * it. Writes and deletes bind the organisation id first and then go through the base class. One
 * mutex guards the client and both caches, and it must not be held while a store is being created.
 */
#include "corvantis/vectorstores/providers/vellumark.hpp"

#include <cctype>
#include <chrono>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/milvus_rules.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::vectorstores::providers {

namespace {

// A pointer to a literal is constant-initialised, so logger() can already be used while
// kRegistered is being initialised at load time.
const char* kLogger = "corvantis.vectorstores.providers.vellumark";
core::Logger logger() { return core::get_logger(kLogger); }

// Present but empty counts as not set, so an empty model name in the Milvus section falls through
// to the general embedding setting.
bool is_set(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// An organisation key as log lines show it: no organisation (the default collection) as "global".
std::string shown_org(const std::string& key) { return key.empty() ? std::string("global") : key; }

std::string strip(const std::string& s) { return std::string(core::strip_space(s)); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a signed char yields for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// str() of an optional value for the construction line: None when absent.
std::string str_or_none(const Json* v) { return v == nullptr || v->is_null() ? "None" : core::py_str(*v); }

// Gives null for a missing key. The pointer refers into `m`, so it must not outlive `m` or a
// change to it.
const Json* entry(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

// The lambda is only handed over here; a provider, with its embedder and client, is built when the
// lambda is called. A name already taken and an exception both end in false, but only the
// exception is logged.
bool register_milvus_provider(const std::function<bool(const std::string&, ProviderCreator)>& register_if_absent) {
  try {
    return register_if_absent("milvus", [](const utils::AgentConfig& config) -> std::shared_ptr<VectorStore> {
      return std::make_shared<MilvusVectorStoreProvider>(config);
    });
  } catch (const std::exception& e) {
    // An exception that leaves the initialiser of a namespace-scope object such as kRegistered
    // ends in std::terminate, so errors derived from std::exception must stop here.
    core::log_exception(logger(), spdlog::level::err, "Failed to register Milvus provider with factory registry", e);
    return false;
  }
}

namespace {
// Registration when the library loads: only when nothing holds the name yet; a failure is logged
// and the load goes on.
[[maybe_unused]] const bool kRegistered = register_milvus_provider();
}  // namespace

// The order of steps matters: the model tag is read from the embedder, and the client takes the
// finished connection arguments and the checked time-out. The prefix and the tag must both be
// settled before a collection name can be built.
MilvusVectorStoreProvider::MilvusVectorStoreProvider(std::optional<utils::AgentConfig> config, Json options)
    : VectorStore(std::move(options)) {
  if (!config) {
    logger()->warn("MilvusVectorStoreProvider() without config is deprecated. Pass AgentConfig explicitly.");
    config = utils::AgentConfig::from_legacy_config();
  }
  config_ = std::move(*config);
  // Refers to the member, not to the parameter, whose content has just been moved away.
  const utils::MilvusSettings& section = config_.vector_store.milvus;
  // An infinite or huge time-out would overflow into a tiny one: refused before anything else.
  timeout_ = milvus::checked_timeout(section.timeout);
  connection_args_ = build_connection_args(config_);
  collection_prefix_ = resolve_collection_prefix(config_);
  // `extra` is a mapping whose missing entries read as absent.
  auto extra_entry = [&](const char* key) -> Json {
    // An `extra` that is not an object is treated like a missing entry: the null returned here
    // makes coerce_json answer with nothing, without a warning.
    if (!section.extra || !section.extra->is_object()) return Json();
    auto it = section.extra->find(key);
    return it == section.extra->end() ? Json() : *it;
  };
  if (section.extra) search_params_ = coerce_json(extra_entry("search_params"));
  if (section.extra) index_params_ = coerce_json(extra_entry("index_params"));
  // Partitions and the replica count are not read from the configuration; create_store passes on
  // these fixed values, no partition list and one replica.
  partition_names_ = std::nullopt;
  replica_number_ = 1;
  auto_id_ = section.auto_id;
  embedding_ = create_embedding(config_);
  // The tag comes from the embedder that was really built, not from the configured name. After a
  // fall back to hash embeddings the collection names therefore follow the hash embedder's own
  // model name.
  model_tag_ = normalise_tag(embedding_ ? embedding_->model() : std::nullopt);
  client_ = std::make_shared<milvus::MilvusClient>(connection_args_, timeout_);

  const Json* uri = entry(connection_args_, "uri");
  // A string URI is masked before it reaches the log, since it can carry credentials; an absent or
  // null one is shown as None.
  const std::string uri_shown = uri && uri->is_string() ? milvus::mask_uri(uri->get<std::string>()) : str_or_none(uri);
  logger()->info(
      "MilvusVectorStoreProvider initialized host={} port={} uri={} prefix={} model_tag={} partitions={} replicas={} "
      "timeout={} auto_id={}",
      milvus::mask_uri(str_or_none(entry(connection_args_, "host"))), str_or_none(entry(connection_args_, "port")), uri_shown,
      collection_prefix_, model_tag_, "None", replica_number_, timeout_ ? core::repr_float(*timeout_) : "None",
      auto_id_ ? (*auto_id_ ? "True" : "False") : "None");
  logger()->debug("MilvusVectorStoreProvider connection args={}", core::py_repr(sanitise_connection_args(connection_args_)));
}

MilvusVectorStoreProvider::~MilvusVectorStoreProvider() = default;

// ---------------------------------------------------------------------------------------------
// Coercions

bool MilvusVectorStoreProvider::truthy_value(const Json& value) {
  // Other values are compared as trimmed lower-case text, so " Yes " and the number 1 are true,
  // while the number 2 is false because "2" is not among the accepted words.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  std::string t = lower(strip(core::py_str(value)));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

std::int64_t MilvusVectorStoreProvider::safe_int(const Json& value, std::int64_t default_value) {
  if (value.is_null()) return default_value;
  // Works on the text form, so the number 7 and the string " 7 " give the same result. Text that
  // does not parse yields the default instead of an error.
  if (auto v = core::parse_int(strip(core::py_str(value)))) return *v;
  return default_value;
}

std::optional<double> MilvusVectorStoreProvider::safe_float(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // An empty string and the literal text "None" both mean no value, and are sorted out before
    // the parser sees them.
    if (s.empty() || s == "None") return std::nullopt;
    return core::parse_float(s);
  }
  return std::nullopt;
}

// Nothing and an empty list are different answers. Null and "" give nothing, an array is taken
// item by item even when empty, and other values are split at commas: "a, ,b" becomes "a" and "b",
// while "," alone gives an empty list.
std::optional<std::vector<std::string>> MilvusVectorStoreProvider::coerce_list(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(core::py_str(v));
    return out;
  }
  std::string text = core::py_str(value);
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string item = strip(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!item.empty()) out.push_back(item);
    // The test comes after the item is stored, so the last piece, which has no comma behind it, is
    // kept as well.
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::optional<Json> MilvusVectorStoreProvider::coerce_json(const Json& value) {
  // Null and empty values count as not configured and give nothing without a warning.
  if (!core::truthy(value)) return std::nullopt;
  if (value.is_object()) return value;
  std::string text = value.is_string() ? value.get<std::string>() : core::py_str(value);
  if (std::optional<Json> parsed = core::try_parse_json(text)) {
    if (parsed->is_object()) return std::move(*parsed);
    // The text "null" is a deliberate way to say nothing, so it skips the warning. Text such as
    // "[1]" parses too, but is no object and falls through to the warning.
    if (parsed->is_null()) return std::nullopt;
  }
  logger()->warn("Milvus provider: failed to parse JSON config value: {}", core::py_repr(value));
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Settings and naming

std::shared_ptr<Embedder> MilvusVectorStoreProvider::create_embedding(const utils::AgentConfig& config) {
  const utils::MilvusSettings& section = config.vector_store.milvus;
  std::string model_name;
  if (is_set(section.embedding_model)) {
    model_name = *section.embedding_model;
  } else if (is_set(config.embedding.model_name)) {
    model_name = *config.embedding.model_name;
  }
  // Zero is treated like an unset dimension, so both give 1536.
  const std::int64_t fallback_dim = section.fallback_dim && *section.fallback_dim != 0 ? *section.fallback_dim : 1536;
  auto hash_fallback = [&](const std::string& reason) -> std::shared_ptr<Embedder> {
    logger()->warn("MilvusVectorStoreProvider: using deterministic hash embeddings (dim={}). Reason: {}", fallback_dim,
                   reason);
    return std::make_shared<HashEmbeddings>(HashEmbeddings::Options{.dim = fallback_dim});
  };

  if (model_name.find('/') != std::string::npos || model_name.rfind("sentence-transformers", 0) == 0) {
    try {
      return make_huggingface_embeddings(model_name);
    } catch (const EmbeddingLibraryMissing&) {
      // Needs its own try block: an exception thrown inside a handler is not caught by the sibling
      // handler below, so a failing community variant would otherwise escape instead of ending in
      // the hash fallback.
      try {
        return make_community_huggingface_embeddings(model_name);
      } catch (const std::exception& e) {
        // Comes before the fallback so that a cancellation is passed on to the caller and not
        // mistaken for a failed embedding service. The other handlers here keep the same order.
        utils::rethrow_if_cancelled(std::current_exception());
        return hash_fallback(std::string("HuggingFace embeddings failed: ") + e.what());
      }
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      return hash_fallback(std::string("HuggingFace embeddings failed: ") + e.what());
    }
  }
  if (!model_name.empty()) {
    try {
      return make_openai_embeddings(model_name);
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      return hash_fallback(std::string("OpenAI embeddings failed: ") + e.what());
    }
  }
  try {
    return make_openai_embeddings(std::nullopt);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    return hash_fallback(std::string("OpenAI embeddings unavailable: ") + e.what());
  }
}

std::string MilvusVectorStoreProvider::normalise_tag(const std::optional<std::string>& tag) {
  return milvus::normalise_tag(tag);
}

Json MilvusVectorStoreProvider::build_connection_args(const utils::AgentConfig& config) {
  const utils::MilvusSettings& s = config.vector_store.milvus;
  milvus::ConnectionSettings cs;
  cs.uri = s.uri;
  cs.host = s.host;
  // Copied only when set, so that otherwise the default of ConnectionSettings stays in place.
  if (s.port) cs.port = *s.port;
  cs.secure = s.secure;
  cs.user = s.user;
  // An empty secret is left out altogether, so it reads as no password; the token is handled the
  // same way.
  if (s.password && !s.password->empty()) cs.password = s.password->get_secret_value();
  if (s.token && !s.token->empty()) cs.token = s.token->get_secret_value();
  return milvus::build_connection_args(cs, logger());
}

std::string MilvusVectorStoreProvider::resolve_collection_prefix(const utils::AgentConfig& config) {
  return milvus::resolve_collection_prefix(config.vector_store.milvus.collection_prefix, config.org_id);
}

// The prefix and the tag do not change after construction, so one key gives the same name on each
// call. get_store and verify_connectivity both rely on this for their cache entries.
std::string MilvusVectorStoreProvider::build_collection_name(const std::string& org_key) const {
  return milvus::build_collection_name(collection_prefix_, org_key, model_tag_);
}

Json MilvusVectorStoreProvider::sanitise_connection_args(const Json& conn) { return milvus::sanitise_connection_args(conn); }

// ---------------------------------------------------------------------------------------------
// Stores

std::shared_ptr<milvus::MilvusClient> MilvusVectorStoreProvider::client() {
  // Takes the mutex itself. A caller that already holds `mu_` would lock it twice, which
  // std::mutex does not allow.
  std::lock_guard lock(mu_);
  return client_;
}

// Builds a store from the current settings but does not cache it; get_store and
// verify_connectivity file the result, each under its own rule for an existing entry.
std::shared_ptr<BackingStore> MilvusVectorStoreProvider::create_store(const std::string& collection) {
  logger()->debug("Milvus provider: using REST v2 backend");
  MilvusStoreOptions options{.index_params = index_params_,
                             .search_params = search_params_,
                             .partition_names = partition_names_,
                             .replica_number = replica_number_,
                             .timeout = timeout_,
                             .auto_id = auto_id_};
  auto t0 = std::chrono::steady_clock::now();
  auto store = std::make_shared<MilvusStore>(client(), collection, embedding_, std::move(options));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  logger()->info("Milvus provider initialized REST v2 backend collection={} duration={:.2f}s", collection, seconds);
  return store;
}

std::shared_ptr<BackingStore> MilvusVectorStoreProvider::get_store(const GetStoreOptions& options) {
  const std::string key = milvus::org_key(options.org_id);
  {
    std::lock_guard lock(mu_);
    auto it = milvus_stores_.find(key);
    if (it != milvus_stores_.end()) {
      // Looks the name up with find because operator[] would add an empty entry to the map just
      // for a log line.
      auto name = collection_names_.find(key);
      logger()->debug("MilvusVectorStoreProvider reusing store org={} collection={}", shown_org(key),
                      name == collection_names_.end() ? std::string("<unknown>") : name->second);
      return it->second;
    }
  }
  const std::string collection = build_collection_name(key);
  std::string shown;
  if (const Json* host = entry(connection_args_, "host")) {
    shown = milvus::mask_uri(core::py_str(*host));  // a host may carry user information too
  } else if (const Json* uri = entry(connection_args_, "uri")) {
    shown = milvus::mask_uri(core::py_str(*uri));
  }
  logger()->info("MilvusVectorStoreProvider: connecting collection={} host={}", collection, shown);
  // Must run with the mutex released, because create_store calls client(), which locks it. The
  // price is that two first calls for one key may both build a store.
  auto store = create_store(collection);
  std::lock_guard lock(mu_);
  // A concurrent first call for the same key may have finished first: keep one store per key.
  auto [it, inserted] = milvus_stores_.emplace(key, store);
  // The name is recorded only together with its store, under the same lock, so the two maps stay
  // in step. A call that lost the race drops its own store and returns the one already cached.
  if (inserted) collection_names_[key] = collection;
  return it->second;
}

void MilvusVectorStoreProvider::verify_connectivity(const std::string& org_id) {
  const std::string key = org_id;
  const std::string collection = build_collection_name(key);
  logger()->info("MilvusVectorStoreProvider: verifying connectivity collection={}", collection);
  std::shared_ptr<BackingStore> store;
  try {
    // Bypasses the cache on purpose, so that a store opened earlier cannot hide a failure now. If
    // this throws, neither map has been touched and an earlier store stays in use.
    store = create_store(collection);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    // The message has its URIs masked, since the client's error text may quote the address. The
    // original exception travels along as the cause.
    throw utils::InitializationError("MilvusVectorStoreProvider",
                                     "Cannot connect to Milvus: " + milvus::mask_uris_in_text(e.what()),
                                     std::current_exception());
  }
  std::lock_guard lock(mu_);
  // Assignment replaces an existing entry, unlike the emplace in get_store. Callers still holding
  // the earlier store keep it alive through their shared pointer.
  milvus_stores_[key] = store;
  collection_names_[key] = collection;
}

std::optional<std::string> MilvusVectorStoreProvider::store_identity() const {
  std::lock_guard lock(mu_);
  if (!client_) return std::nullopt;
  // The prefix is written with its length so that different pairs cannot give the same text.
  // Prefix "a|b" with tag "c" ends in "3:a|b|c", while prefix "a" with tag "b|c" ends in
  // "1:a|b|c".
  return "milvus:" + client_->endpoint() + "|" + std::to_string(collection_prefix_.size()) + ":" + collection_prefix_ +
         "|" + model_tag_;
}

std::optional<std::size_t> MilvusVectorStoreProvider::cached_store_count() const {
  std::lock_guard lock(mu_);
  return milvus_stores_.size();
}

std::map<std::string, std::shared_ptr<BackingStore>> MilvusVectorStoreProvider::milvus_stores() const {
  std::lock_guard lock(mu_);
  // Only the map is copied. The pointers in it still lead to the cached stores, so work done
  // through them reaches the same objects the provider uses.
  return milvus_stores_;
}

std::map<std::string, std::string> MilvusVectorStoreProvider::collection_names() const {
  std::lock_guard lock(mu_);
  return collection_names_;
}

// ---------------------------------------------------------------------------------------------
// Searches

std::string MilvusVectorStoreProvider::to_milvus_expr(const Json& filt) const {
  return milvus::to_milvus_expr(filt, logger());
}

std::optional<Json> MilvusVectorStoreProvider::merge_filters(const Json& primary, const Json& extras) const {
  return milvus::merge_filters(primary, extras);
}

std::string MilvusVectorStoreProvider::search_expression(const SearchOptions& options) const {
  Json filter_dict;
  // `filter` and `where` are alternatives and are not combined: a non-empty `filter` wins, and an
  // empty one counts as absent, so `where` is then used.
  if (options.filter && core::truthy(*options.filter)) {
    filter_dict = *options.filter;
  } else if (options.where) {
    filter_dict = *options.where;
  }
  Json extras = Json::object();
  if (options.user_id) extras["user_id"] = *options.user_id;
  if (options.extra.is_object()) {
    for (auto it = options.extra.begin(); it != options.extra.end(); ++it) extras[it.key()] = it.value();
  }
  std::optional<Json> merged = merge_filters(filter_dict, extras);
  // When the merge leaves nothing, a null filter is translated, and the conditions for role and
  // organisation are still applied to the result.
  std::string expr = to_milvus_expr(merged ? *merged : Json());
  std::optional<long long> level;
  if (options.caller_role_level) level = static_cast<long long>(*options.caller_role_level);
  // The organisation condition is applied last, around the expression that already holds the
  // filter and the role condition, so it restricts the search as a whole.
  return milvus::with_org(milvus::with_role_level(expr, level), milvus::org_key(options.org_id));
}

std::vector<std::string> MilvusVectorStoreProvider::add_documents(const std::vector<Document>& documents,
                                                                  const AddDocumentsOptions& options) {
  const std::string key = milvus::org_key(options.org_id);
  // Without an organisation there is nothing to bind, so the documents go to the base class
  // unchanged.
  if (key.empty()) return VectorStore::add_documents(documents, options);
  // As the FAISS provider's organisation views: a document without an organisation becomes the
  // collection's, one of another organisation is refused.
  std::vector<Document> owned = documents;
  // The whole batch is checked before the base class is called, so one refused document means that
  // none of them is written. The changes are made on a copy; the caller's documents keep their
  // metadata.
  for (auto& d : owned) {
    if (d.metadata.is_null()) d.metadata = Json::object();
    if (!d.metadata.is_object()) throw utils::TypeError("document metadata must be a mapping");
    auto it = d.metadata.find("org_id");
    if (it == d.metadata.end() || it->is_null()) {
      d.metadata["org_id"] = key;
    } else if (!it->is_string() || it->get_ref<const std::string&>() != key) {
      // An id that is not a string is refused too, even if it looks alike: the number 7 does not
      // match the key "7".
      throw utils::ValueError("a document of organisation " + core::py_repr(*it) + " cannot be added for organisation " +
                              core::repr_string(key));
    }
  }
  return VectorStore::add_documents(owned, options);
}

std::size_t MilvusVectorStoreProvider::delete_(const DeleteOptions& options) {
  const std::string key = milvus::org_key(options.org_id);
  if (key.empty()) return VectorStore::delete_(options);
  DeleteOptions scoped = options;
  const Json own = Json{{"org_id", key}};
  // For organisation "acme", a given filter is joined by AND with org_id "acme"; without one, or
  // with an empty one, the organisation condition stands alone. The filter passed on is therefore
  // never empty here.
  scoped.filter = options.filter && core::truthy(*options.filter) ? agents::memory::and_filters({*options.filter, own})
                                                                   : own;
  return VectorStore::delete_(scoped);
}

// Shared path of both searches, which differ only in `call` and in the result type. The expression
// is built and the store fetched before the try block, so errors from those two steps reach the
// caller as they are, without being wrapped in VectorStoreError.
template <class Result, class Call>
Result MilvusVectorStoreProvider::run_search(const char* op, const std::string& query, const SearchOptions& options,
                                             Call call) {
  const std::string expr = search_expression(options);
  auto store = get_store(GetStoreOptions{.org_id = options.org_id});
  const std::string org = shown_org(milvus::org_key(options.org_id));
  const bool scored = std::string(op) == "similarity_search_with_score";
  try {
    auto t0 = std::chrono::steady_clock::now();
    // The filter is left empty because its conditions are already part of `expr`.
    Result result = call(*store, query, StoreSearchOptions{.k = options.k, .filter = std::nullopt, .expr = expr});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    logger()->debug("Milvus {} org={} expr={} hits={} duration={:.2f}s", op, org, core::repr_string(expr),
                    result.size(), seconds);
    return result;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::err,
                        scored ? "Milvus provider: similarity_search_with_score failed"
                               : "Milvus provider: similarity search failed",
                        std::current_exception());
    // Has to be thrown inside the handler: std::throw_with_nested attaches the exception being
    // handled, so callers can still get at the cause behind the masked message.
    std::throw_with_nested(utils::VectorStoreError(std::string("Milvus ") + op + " failed: " +
                                                   milvus::mask_uris_in_text(e.what())));
  }
}

std::vector<Document> MilvusVectorStoreProvider::similarity_search(const std::string& query,
                                                                   const SearchOptions& options) {
  return run_search<std::vector<Document>>(
      "similarity_search", query, options,
      [](BackingStore& store, const std::string& q, const StoreSearchOptions& o) { return store.similarity_search(q, o); });
}

// Tells callers which way to read a score. The comparison ignores case, so a configured "cosine"
// gives false. A missing or non-string metric counts as "L2" and gives true, as does another name
// that is neither "IP" nor "COSINE".
bool MilvusVectorStoreProvider::scores_are_distances() const {
  std::string metric = "L2";
  if (index_params_ && index_params_->is_object()) {
    auto it = index_params_->find("metric_type");
    if (it != index_params_->end() && it->is_string()) metric = it->get<std::string>();
  }
  for (char& c : metric) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return metric != "IP" && metric != "COSINE";
}

std::vector<ScoredDocument> MilvusVectorStoreProvider::similarity_search_with_score(const std::string& query,
                                                                                    const SearchOptions& options) {
  return run_search<std::vector<ScoredDocument>>(
      "similarity_search_with_score", query, options,
      [](BackingStore& store, const std::string& q, const StoreSearchOptions& o) {
        return store.similarity_search_with_score(q, o);
      });
}

void MilvusVectorStoreProvider::purge_expired(std::int64_t) {
  logger()->info("Milvus provider: purge_expired not implemented (no-op)");
}

}  // namespace corvantis::vectorstores::providers
