// corvantis.cache.stashmere, its vector wrapper: CachingVectorProvider's construction and
// initialisation, the shared shadow-index embedding, ids and scopes, the calls it forwards, and the
// helpers its other parts share (stashmere_vector_internal.hpp names the parts). The thread rules
// are in stashmere_vector.hpp.
#include "corvantis/cache/stashmere_vector.hpp"

#include <cmath>
#include <mutex>

#include "corvantis/cache/stashmere.hpp"
#include "corvantis/cache/stashmere_registry_internal.hpp"
#include "corvantis/cache/stashmere_vector_internal.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"

namespace corvantis::cache {

namespace detail {

// Reads a role level from whatever JSON form it was stored in. An empty result means there is no
// usable role, and each caller must decide what that implies: in_scope hides the document, while
// invalidate_for_new_doc drops the entry.
std::optional<std::int64_t> role_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting NaN, an infinity or a value outside the 64-bit range is undefined, so these give no
    // role. The limit 9e18 lies just inside the range, whose end is about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    // The cast cuts toward zero, so 2.9 becomes role 2.
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    // Text must be a whole number: "2" gives 2, but "1.5" gives no role, although the real 1.5
    // gives 1.
    auto p = core::parse_int(v.get_ref<const std::string&>());
    if (p) return static_cast<std::int64_t>(*p);
  }
  return std::nullopt;
}

std::string scope_repr(const std::vector<std::string>& scope) {
  std::vector<Json> items(scope.begin(), scope.end());
  return core::repr_tuple(items);
}

const Json& meta_or_empty(const core::Document& d) {
  static const Json kEmpty = Json::object();
  // The result refers either to the document's own metadata or to the static empty object, so it
  // must not be kept longer than the document.
  return d.metadata.is_object() && !d.metadata.empty() ? d.metadata : kEmpty;
}

}  // namespace detail

namespace {

using core::Document;
using detail::logger;
using detail::PendingAdd;
using detail::role_int;
using detail::scope_repr;
using detail::text_form;

}  // namespace

// The constructor only keeps the pointer. It runs under the registry's mutex, so everything slow
// or able to fail waits for initialize().
CachingVectorProvider::CachingVectorProvider(std::shared_ptr<vectorstores::VectorStore> remote)
    : remote_(std::move(remote)) {}
CachingVectorProvider::~CachingVectorProvider() = default;

std::shared_ptr<CachingVectorProvider> CachingVectorProvider::create(std::shared_ptr<vectorstores::VectorStore> remote,
                                                                     const CacheOptions& options) {
  if (!remote) throw utils::TypeError("remote_provider must be a provider object, got None");
  // Providers over one store (one index directory, one server's collections) share one wrapper:
  // one queue keeps their writes and deletes in order, one shadow copy answers both.
  const std::optional<std::string> identity = remote->store_identity();
  // The two prefixes keep identities and addresses apart. An address stays unique because the
  // registered wrapper holds the object for good, so no later object can take its place.
  const std::string key = identity ? "store:" + *identity
                                   : "object:" + std::to_string(reinterpret_cast<std::uintptr_t>(remote.get()));
  bool made = false;
  auto wrapper = detail::registered_wrapper_for_store<CachingVectorProvider>(
      key, [&] { return new CachingVectorProvider(remote); }, &made);
  // A different remote can meet an existing wrapper only through a shared identity, since an
  // address key leads back to the same object. That is why `identity` can be dereferenced here.
  if (!made && wrapper->remote_ != remote)
    logger()->info("CachingVectorProvider: {} works on the store of an existing wrapper ({}); sharing its queue "
                   "and shadow index",
                   remote->class_name(), *identity);
  // This runs outside the registry's mutex, so a slow connectivity check does not block the
  // creation of other wrappers. Once a wrapper is initialised, the options of later calls have no
  // effect.
  wrapper->initialize(options);
  return wrapper;
}

bool CachingVectorProvider::initialized() const {
  // initialize() holds this mutex for its whole run, so a call made meanwhile waits for the
  // outcome.
  std::lock_guard lock(init_mu_);
  return initialized_;
}

namespace {
// The local shadow indexes' embedding, under its lock. Never destroyed: exit hooks may embed.
struct SharedEmbedding {
  std::mutex mu;
  std::shared_ptr<vectorstores::providers::Embedder> emb;
};
SharedEmbedding& shared_embedding_slot() {
  static SharedEmbedding* s = new SharedEmbedding();
  return *s;
}
}  // namespace

void CachingVectorProvider::_forget_shared_embedding() {
  SharedEmbedding& s = shared_embedding_slot();
  std::lock_guard lock(s.mu);
  // Holders of the old embedder keep it through their own shared pointers; only the next
  // shared_embedding() call chooses anew.
  s.emb.reset();
}

std::shared_ptr<vectorstores::providers::Embedder> CachingVectorProvider::shared_embedding() {
  SharedEmbedding& s = shared_embedding_slot();
  std::lock_guard lock(s.mu);
  std::shared_ptr<vectorstores::providers::Embedder>* emb = &s.emb;
  // The choice is made once and then kept, including a fallback to hash embeddings. Later changes
  // to the environment count only after _forget_shared_embedding(). The lock is held while the
  // embedder is built, so two threads cannot build one each.
  if (!*emb) {
    if (detail::use_hash_embeddings()) {
      *emb = std::make_shared<detail::HashEmbeddings>();
      logger()->debug("CachingVectorProvider: using hash embeddings for local shadow index");
    } else {
      try {
        *emb = vectorstores::providers::make_openai_embeddings(std::nullopt);
        logger()->debug("CachingVectorProvider: OpenAIEmbeddings loaded for local shadow index");
      } catch (const std::exception& e) {
        // A cancellation must not be taken for a failed load. It leaves the slot empty, so the
        // next call tries again.
        utils::rethrow_if_cancelled(std::current_exception());
        *emb = std::make_shared<detail::HashEmbeddings>();
        logger()->warn("CachingVectorProvider: falling back to hash embeddings: {}", e.what());
      }
    }
  }
  return *emb;
}

void CachingVectorProvider::initialize(const CacheOptions& options) {
  std::lock_guard lock(init_mu_);
  // The flag is set on the last line, so an exception anywhere below leaves it false and the next
  // create() repeats the whole initialisation.
  if (initialized_) return;
  if (remote_->supports_verify_connectivity()) remote_->verify_connectivity("");  // no organisation: the shared collection
  const std::string dir = detail::wrapper_cache_dir(options, "vs");
  cache_dir_ = dir;
  logger()->info("CachingVectorProvider init: cache_dir={}, remote_provider={}", dir, remote_->class_name());
  emb_ = shared_embedding();

  local_enabled_ = !detail::env_flag("CV_CACHE_VS_LOCAL_DISABLE", "0");
  local_cap_ = detail::env_int("CV_CACHE_VS_LOCAL_CAP", "1000");
  {
    // This setting is lenient, unlike the integer settings read through env_int: "" and text that
    // is no integer both give 0 instead of an error.
    const std::string text = detail::env_text("CV_CACHE_VS_LOCAL_MAX_CHARS", "0");
    local_max_chars_ = core::parse_int(text.empty() ? "0" : text).value_or(0);
  }
  ann_backend_ = detail::env_choice("CV_CACHE_VS_LOCAL_INDEX", "linear");
  if (ann_backend_ == "faiss") logger()->debug("CachingVectorProvider: FAISS enabled for local shadow index");
  // The raw texts are logged before they are parsed, so a malformed value shows in the debug log
  // ahead of the exception it causes.
  const std::string q_cap_text = detail::env_text("CV_CACHE_Q_CAP", "256");
  const std::string q_ttl_text = detail::env_text("CV_CACHE_Q_TTL", "30");
  logger()->debug("CachingVectorProvider config: local_cap={}, qcache_cap={}, qcache_ttl={}", local_cap_,
                  q_cap_text, q_ttl_text);
  const std::int64_t q_cap = detail::env_int("CV_CACHE_Q_CAP", "256");
  const std::int64_t q_ttl = detail::env_int("CV_CACHE_Q_TTL", "30");
  // Every setting that can throw has been read by this point, before the cache and the flush
  // thread exist.
  const detail::FlushSettings flush = detail::flush_settings("64");
  {
    // lock_ is taken here while init_mu_ is held. Code that holds lock_ must therefore not call
    // initialized(), which takes init_mu_, or the two could deadlock.
    std::lock_guard l(lock_);
    local_.clear();
    ann_index_.reset();
    ann_ids_.clear();
  }
  // Results are stored as shared pointers to const lists, so one list can serve several hits
  // without being copied.
  qcache_ = std::make_unique<detail::Lru<std::shared_ptr<const std::vector<Document>>>>(q_cap, q_ttl);
  CachingVectorProvider* self = this;
  // The thread calls back through a raw pointer, which stays valid because the registry never
  // releases the wrapper.
  flusher_ = std::make_shared<detail::FlushThread<PendingAdd>>(
      "VSFlush", [self](std::vector<PendingAdd> b) { self->flush_docs(std::move(b)); }, flush.interval_s,
      flush.batch_size);
  // The launch comes after the query cache and the shadow state are set up, so the first flush
  // does not meet a half-built wrapper.
  detail::launch_flush_thread(flusher_, flush.exit_wait_s);
  logger()->info("CachingVectorProvider: background flusher started for vector store");
  initialized_ = true;
}

// ---- ids and scopes

std::string CachingVectorProvider::det_id(const std::string& text, const Json& metadata) {
  std::string data = text;
  // Sorted keys make the id independent of the order in which metadata was written. Metadata that
  // is not truthy adds nothing, so the id is then the hash of the text alone.
  if (core::truthy(metadata)) data += core::json_dumps(metadata, {.sort_keys = true});
  return core::sha256_hex(data);
}

std::vector<std::string> CachingVectorProvider::scope_key(const Json& metadata) {
  std::vector<std::string> out;
  for (const char* k : {"org_id", "user_id", "role_level"}) {
    auto it = metadata.is_object() ? metadata.find(k) : metadata.end();
    // A missing field gives "", but one present with null gives "None". For example, {"org_id":
    // "acme", "role_level": 2} yields ("acme", "", "2").
    out.push_back(metadata.is_object() && it != metadata.end() ? text_form(*it) : "");
  }
  return out;
}

std::vector<std::string> CachingVectorProvider::scope_from_options(const vectorstores::SearchOptions& o) {
  // The order must match scope_key(): organisation, user, role. A caller role of 0 becomes "0",
  // which is not empty and so still restricts the search.
  return {o.org_id.value_or(""), o.user_id.value_or(""),
          o.caller_role_level ? std::to_string(*o.caller_role_level) : ""};
}

bool CachingVectorProvider::in_scope(const Json& meta, const std::vector<std::string>& scope) {
  if (scope.size() != 3) throw utils::ValueError("scope must hold three items");
  auto field = [&](const char* k) -> std::optional<Json> {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(k);
    if (it == meta.end()) return std::nullopt;
    return *it;
  };
  auto text_of = [&](const char* k) {
    auto v = field(k);
    return v ? text_form(*v) : std::string();
  };
  // An empty part of the scope sets no limit. A non-empty one must match exactly, so a document
  // without the field, which reads as "", is left out.
  if (!scope[0].empty() && text_of("org_id") != scope[0]) return false;
  if (!scope[1].empty() && text_of("user_id") != scope[1]) return false;
  if (!scope[2].empty()) {
    auto v = field("role_level");
    // A document without a role counts as role 0, open to every readable caller role, but one
    // whose role cannot be read is hidden. A document of role 2 is refused to caller "1" and shown
    // to caller "2".
    const std::optional<std::int64_t> doc = v ? role_int(*v) : std::optional<std::int64_t>(0);
    const std::optional<std::int64_t> caller = role_int(Json(scope[2]));
    if (!doc || !caller) return false;
    return *doc <= *caller;
  }
  return true;
}

std::size_t CachingVectorProvider::invalidate_for_new_doc(const std::vector<std::string>& scope,
                                                          std::int64_t doc_role) {
  if (scope.size() != 3) throw utils::ValueError("scope must hold three items");
  const std::string& org = scope[0];
  const std::string& user = scope[1];
  // A search that gave no organisation, user or role (an empty part of its key) may see the
  // document, and so may one whose role part does not read as a whole number: both are dropped.
  const std::size_t n = qcache_->invalidate_if([&](const Json& key) {
    // Only the first three parts of a key are read here: organisation, user and role. Keys of
    // another shape are kept.
    if (!key.is_array() || key.size() < 5) return false;
    const std::string ko = text_form(key[0]);
    const std::string ku = text_form(key[1]);
    if (!ko.empty() && ko != org) return false;
    if (!ku.empty() && ku != user) return false;
    if (!core::truthy(key[2])) return true;
    auto caller = role_int(Json(text_form(key[2])));
    // A caller sees documents up to its own role. For a new document of role 2, entries of callers
    // 2 and 3 are dropped, while those of caller 1 stay valid. Even a pass that removes nothing
    // moves the cache's generation on, so a store tied to an earlier generation is refused.
    return !caller || *caller >= doc_role;
  });
  // The level is tested first so that the scope's text is not built when debug logging is off.
  if (logger()->should_log(spdlog::level::debug))
    logger()->debug("cache invalidation: scope={}, doc_role={}, removed={}", scope_repr(scope), doc_role, n);
  return n;
}

// ---- forwarded to the wrapped provider

std::shared_ptr<vectorstores::BackingStore> CachingVectorProvider::get_store(
    const vectorstores::GetStoreOptions& options) {
  // The wrapped provider answers directly; the query cache and the shadow index take no part.
  return remote_->get_store(options);
}

bool CachingVectorProvider::supports_verify_connectivity() const { return remote_->supports_verify_connectivity(); }

// Each call reaches the wrapped provider, and its exceptions pass through unchanged; the check
// made during initialisation is not remembered as an answer.
void CachingVectorProvider::verify_connectivity(const std::string& org_id) { remote_->verify_connectivity(org_id); }

}  // namespace corvantis::cache
