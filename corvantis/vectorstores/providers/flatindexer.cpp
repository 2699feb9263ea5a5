/*
 * Serves a FAISS index directory as a vector store, either whole or as seen by one organisation.
 * Constructing the provider settles the config and loads the directory at once, so a constructed
 * provider holds a loaded store. get_store then hands out that store itself, or a cached view for
 * an organisation id. The views hold no documents: they share the one FaissStore and mark or
 * filter by the "org_id" metadata key on the way through. Loading the library also registers the
 * provider under the name "faiss".
 */
#include "corvantis/vectorstores/providers/flatindexer.hpp"

#include <chrono>
#include <filesystem>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/canonical_dir.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"

namespace corvantis::vectorstores::providers {

namespace {

const char* kLogger = "corvantis.vectorstores.providers.flatindexer";
core::Logger logger() { return core::get_logger(kLogger); }

utils::AgentConfig config_or_legacy(std::optional<utils::AgentConfig> config) {
  if (config) return std::move(*config);
  logger()->warn("FAISSVectorStoreProvider() without config is deprecated. Pass AgentConfig explicitly.");
  return utils::AgentConfig::from_legacy_config();
}

// Registered unconditionally when the library loads; a failure fails the load.
const VectorStoreFactory::Registrar kRegistration("faiss", [](const utils::AgentConfig& config) -> std::shared_ptr<VectorStore> {
  // Passes only the config, so a provider made through the factory takes the constructor that
  // embeds with make_openai_embeddings.
  return std::make_shared<FAISSVectorStoreProvider>(config);
});

}  // namespace

FAISSVectorStoreProvider::FAISSVectorStoreProvider(std::optional<utils::AgentConfig> config, Json options)
    : VectorStore(std::move(options)) {
  config_ = config_or_legacy(std::move(config));
  load(make_openai_embeddings(std::nullopt));
}

FAISSVectorStoreProvider::FAISSVectorStoreProvider(std::optional<utils::AgentConfig> config,
                                                   std::shared_ptr<Embedder> embedding, Json options)
    : VectorStore(std::move(options)) {
  config_ = config_or_legacy(std::move(config));
  if (!embedding) throw utils::ValueError("FAISSVectorStoreProvider: embedding must not be null");
  load(std::move(embedding));
}

FAISSVectorStoreProvider::~FAISSVectorStoreProvider() = default;

// Runs during construction: a missing directory or an error from load_local leaves the constructor
// by exception, so no provider exists without its store.
void FAISSVectorStoreProvider::load(std::shared_ptr<Embedder> embedding) {
  const std::string path = index_path_for(config_);
  std::error_code ec;
  // With an error code passed, exists does not throw; a path that cannot be examined returns false
  // and is reported as not found.
  if (!std::filesystem::exists(path, ec)) {
    logger()->error("FAISS index not found at '{}'", path);
    throw utils::Error("FAISS index not found at '" + path + "'. Initialize the index with real data before use.");
  }
  logger()->info("Loading FAISS index from {}", path);
  auto t0 = std::chrono::steady_clock::now();
  store_ = FaissStore::load_local(path, std::move(embedding));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  logger()->info("FAISS index loaded from {} in {}ms", path, ms);
}

// Without an organisation id, or with an empty one, the caller gets the shared store with no
// organisation condition applied.
std::shared_ptr<BackingStore> FAISSVectorStoreProvider::get_store(const GetStoreOptions& options) {
  logger()->debug("FAISSVectorStoreProvider.get_store called");
  if (!options.org_id || options.org_id->empty()) return store_;
  std::lock_guard lock(views_mu_);
  auto& view = views_[*options.org_id];
  // Runs on the first request for an id; later requests return the same view. If construction
  // throws, the map keeps a null entry, which the next call fills.
  if (!view) view = std::make_shared<OrganisationStoreView>(store_, *options.org_id);
  return view;
}

// ---------------------------------------------------------------------------------------------
// One organisation's view

OrganisationStoreView::OrganisationStoreView(std::shared_ptr<FaissStore> store, std::string org_id)
    : store_(std::move(store)), org_id_(std::move(org_id)) {
  // Tests the member because the parameter has already been moved from.
  if (!store_) throw utils::ValueError("OrganisationStoreView needs a store");
}

OrganisationStoreView::~OrganisationStoreView() = default;

// The match is exact and typed: for organisation "7", metadata {"org_id": 7} is not owned, nor is
// a document lacking the key.
bool OrganisationStoreView::owns(const Document& document) const {
  if (!document.metadata.is_object()) return false;
  auto it = document.metadata.find("org_id");
  return it != document.metadata.end() && it->is_string() && it->get_ref<const std::string&>() == org_id_;
}

std::vector<std::string> OrganisationStoreView::add_documents(const std::vector<Document>& documents,
                                                              const StoreAddOptions& options) {
  // Works on a copy, so the caller's documents stay unmarked. The loop finishes before the store
  // is touched, so one refused document means none of the batch is added.
  std::vector<Document> docs = documents;
  for (auto& d : docs) {
    if (d.metadata.is_null()) d.metadata = Json::object();
    if (!d.metadata.is_object()) throw utils::TypeError("document metadata must be a mapping");
    auto it = d.metadata.find("org_id");
    // For organisation "a", a missing or null org_id becomes "a", "a" passes unchanged, and "b" or
    // the number 1 throws ValueError.
    if (it == d.metadata.end() || it->is_null()) {
      d.metadata["org_id"] = org_id_;
    } else if (!it->is_string() || it->get_ref<const std::string&>() != org_id_) {
      throw utils::ValueError("a document of organisation " + core::py_repr(*it) +
                              " cannot be added for organisation " + core::repr_string(org_id_));
    }
  }
  return store_->add_documents(docs, options);
}

std::vector<ScoredDocument> OrganisationStoreView::similarity_search_with_score(const std::string& query,
                                                                                const StoreSearchOptions& options) {
  // The organisation's condition is joined to the caller's filter: no filter can widen it.
  std::vector<SearchFilter> parts;
  // A falsy filter counts as no filter, leaving the organisation's condition alone; a truthy one
  // that is not an object throws TypeError.
  if (options.filter && core::truthy(*options.filter)) {
    if (!options.filter->is_object()) throw utils::TypeError("a search filter must be a mapping");
    parts.push_back(*options.filter);
  }
  parts.push_back(Json{{"org_id", org_id_}});
  // Copying keeps the caller's other options, such as k; only the filter is replaced.
  StoreSearchOptions scoped = options;
  scoped.filter = agents::memory::and_filters(parts);
  return store_->similarity_search_with_score(query, scoped);
}

// Ids held by other organisations are dropped silently, just like a shorter result, so the output
// need not line up with ids.
std::vector<Document> OrganisationStoreView::get_by_ids(const std::vector<std::string>& ids) {
  std::vector<Document> out;
  for (auto& d : store_->get_by_ids(ids))
    if (owns(d)) out.push_back(std::move(d));
  return out;
}

std::size_t OrganisationStoreView::delete_(const std::vector<std::string>& ids) {
  // Ownership is tested inside the store's own locked step, so no write can fall between the check
  // and the removal. The count covers only this organisation's documents.
  return store_->delete_matching(ids, Json{{"org_id", org_id_}});
}

std::size_t OrganisationStoreView::delete_matching(const std::vector<std::string>& ids,
                                                   const std::optional<SearchFilter>& filter) {
  std::vector<SearchFilter> parts;
  if (filter && core::truthy(*filter)) {
    if (!filter->is_object()) throw utils::TypeError("a delete filter must be a mapping");
    parts.push_back(*filter);
  }
  parts.push_back(Json{{"org_id", org_id_}});
  return store_->delete_matching(ids, agents::memory::and_filters(parts));
}

// Writes the whole shared store, including other organisations' documents.
void OrganisationStoreView::save_local(const std::string& directory) { store_->save_local(directory); }

std::optional<std::string> FAISSVectorStoreProvider::local_index_path() const { return index_path_for(config_); }

std::optional<std::string> FAISSVectorStoreProvider::store_identity() const {
  const std::string path = index_path_for(config_);
  // The fallback below covers a path for which canonical_directory gives no result. It makes the
  // path absolute, then resolves as much of it as exists; if that fails, "." and ".." are removed
  // textually, so "/srv/x/../idx" gives "faiss:/srv/idx".
  if (auto canonical = core::canonical_directory(path)) return "faiss:" + *canonical;
  const std::filesystem::path dir = std::filesystem::absolute(path);
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, ec);
  return "faiss:" + (ec ? dir.lexically_normal() : canonical).string();
}

}  // namespace corvantis::vectorstores::providers
