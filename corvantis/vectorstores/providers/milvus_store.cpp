/*
 * Maps document writes, similarity searches, id lookups and deletes onto requests to one Milvus
 * collection. Writes resolve ids, embed the texts and upsert rows, creating the collection first
 * if needed; reads and deletes return empty or zero while it does not exist. All of these paths go
 * through refresh_exists(), which asks the server until the collection has been seen once and
 * afterwards answers from exists_. That flag and dim_ are shared under mu_, which is released
 * before any request, while create_mu_ is held across the whole creation.
 */
#include "corvantis/vectorstores/providers/milvus_store.hpp"

#include <algorithm>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/providers/doc_ids.hpp"
#include "corvantis/vectorstores/providers/milvus_rules.hpp"

namespace corvantis::vectorstores::providers {

namespace {

const char* kLogger = "corvantis.vectorstores.providers.vellumark";
// Rows per upsert request: 600 documents go out as 256, 256 and 88.
constexpr size_t kUpsertBatch = 256;

// Builds a Document from a returned row. A field that is absent or of an unexpected type leaves
// the default in place instead of throwing.
Document document_of(const Json& entity) {
  Document d;
  if (entity.contains("text") && entity["text"].is_string()) d.page_content = entity["text"].get<std::string>();
  if (entity.contains("metadata") && entity["metadata"].is_object()) d.metadata = entity["metadata"];
  if (entity.contains("id")) {
    const Json& id = entity["id"];
    // An id that is not a string is kept as its JSON text, so the number 7 becomes "7" and can
    // still be compared with the string ids callers pass.
    d.id = id.is_string() ? id.get<std::string>() : id.dump();
  }
  return d;
}

}  // namespace

MilvusStore::MilvusStore(std::shared_ptr<milvus::MilvusClient> client, std::string collection,
                         std::shared_ptr<Embedder> embedding, MilvusStoreOptions options)
    : client_(std::move(client)),
      collection_(std::move(collection)),
      embedding_(std::move(embedding)),
      options_(std::move(options)) {
  if (client_->has_collection(collection_)) adopt_existing();
}

// Must be called without mu_ held, since it takes that non-recursive mutex itself. The state is
// set last: if the schema check or the load throws, exists_ stays false and the next operation
// tries the adoption again.
void MilvusStore::adopt_existing() {
  milvus::CollectionInfo info = client_->describe_collection(collection_);
  for (const char* name : {"id", "text", "vector", "metadata"}) {
    // Only field names are compared; types are not checked here.
    bool found = std::any_of(info.fields.begin(), info.fields.end(),
                             [&](const milvus::FieldInfo& f) { return f.name == name; });
    if (!found) {
      throw utils::VectorStoreError("Milvus collection '" + collection_ +
                                    "' does not have the fields id, text, vector and metadata (missing '" + name + "')");
    }
  }
  if (!info.loaded && !client_->is_loaded(collection_)) client_->load_collection(collection_);
  std::lock_guard lock(mu_);
  exists_ = true;
  dim_ = info.dim;
}

bool MilvusStore::collection_exists() const {
  std::lock_guard lock(mu_);
  return exists_;
}

std::optional<int> MilvusStore::dim() const {
  std::lock_guard lock(mu_);
  return dim_;
}

bool MilvusStore::refresh_exists() {
  {
    // The inner block ends the lock before the request below and before adopt_existing(), which
    // locks mu_ again and would otherwise deadlock.
    std::lock_guard lock(mu_);
    if (exists_) return true;
  }
  // Another process (or another store object on the same collection) may have created it.
  if (!client_->has_collection(collection_)) return false;
  adopt_existing();
  return true;
}

// Checks twice around create_mu_: the first check spares writers the creation lock once the
// collection is known, the second stops a writer that waited for it from creating the collection
// again. The lock order is create_mu_, then mu_.
void MilvusStore::ensure_collection(int dim) {
  if (refresh_exists()) return;
  std::lock_guard create_lock(create_mu_);
  if (refresh_exists()) return;  // created by a concurrent first write
  client_->create_collection(collection_, dim, options_.index_params.value_or(Json::object()));
  if (!client_->is_loaded(collection_)) client_->load_collection(collection_);
  core::get_logger(kLogger)->info("Milvus collection created collection={} dim={}", collection_, dim);
  // Published only after creation and loading. If loading throws, exists_ is still false, and the
  // next call finds the collection on the server and adopts it, which loads it.
  std::lock_guard lock(mu_);
  exists_ = true;
  dim_ = dim;
}

std::vector<std::string> MilvusStore::add_documents(const std::vector<Document>& documents,
                                                    const StoreAddOptions& options) {
  std::vector<std::string> ids = resolve_document_ids(documents, options);
  // Nothing is embedded or created for an empty list, and vectors.front() below relies on there
  // being at least one document.
  if (documents.empty()) return ids;
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& d : documents) {
    // Every reader of the stored metadata bounds its depth: nothing deeper is written.
    core::check_storable_depth(d.metadata, "document metadata");
    texts.push_back(d.page_content);
  }
  std::vector<std::vector<float>> vectors = embedding_->embed_documents(texts);
  // Texts, ids and vectors are matched by index from here on, so the counts must agree.
  if (vectors.size() != documents.size()) throw utils::VectorStoreError("embedding returned a wrong number of vectors");
  // The first vector sets the length for the whole call; write_rows() holds the others to it.
  const int dim = static_cast<int>(vectors.front().size());
  if (dim <= 0) throw utils::VectorStoreError("embedding returned an empty vector");
  // The try also covers the collection's creation inside write_rows(), so an "invalid parameter"
  // answer to that request becomes a ValueError too.
  try {
    write_rows(documents, ids, vectors, dim);
  } catch (const milvus::MilvusError& e) {
    // The server's "invalid parameter": it refuses what was sent (a text over the field's length,
    // a field the schema lacks, a name it cannot take), however often it is sent again.
    if (e.code() != milvus::kInvalidParameterCode) throw;
    std::throw_with_nested(utils::ValueError("Milvus refused the documents for collection '" + collection_ +
                                             "': " + e.what()));
  }
  return ids;
}

void MilvusStore::write_rows(const std::vector<Document>& documents, const std::vector<std::string>& ids,
                             const std::vector<std::vector<float>>& vectors, int dim) {
  ensure_collection(dim);
  // The collection may have been adopted rather than created by this call, so its length can
  // differ from that of the new vectors. The check is skipped when no length is known.
  if (auto d = this->dim(); d && *d != dim) {
    throw utils::VectorStoreError("Milvus collection '" + collection_ + "' holds vectors of " + std::to_string(*d) +
                                  " dimensions; the embedding gives " + std::to_string(dim));
  }
  // Each batch is its own request with no rollback: if a later one fails, earlier batches stay
  // written. Sending the same documents again under the same ids replaces those rows.
  for (size_t start = 0; start < documents.size(); start += kUpsertBatch) {
    Json rows = Json::array();
    for (size_t i = start; i < std::min(documents.size(), start + kUpsertBatch); ++i) {
      if (static_cast<int>(vectors[i].size()) != dim) throw utils::VectorStoreError("embedding vectors differ in length");
      // A copy, because the role level is written into it and the caller's documents are const.
      // Metadata that is not an object is stored as an empty one.
      Json meta = documents[i].metadata.is_object() ? documents[i].metadata : Json::object();
      // The level is always stored as an integer (a missing level as 0, "5" as 5, true as 1), the
      // form the role condition of searches admits.
      meta[std::string(agents::memory::kRoleLevelKey)] = agents::memory::role_level_of(meta);
      rows.push_back(Json{{"id", ids[i]}, {"text", documents[i].page_content}, {"vector", vectors[i]}, {"metadata", meta}});
    }
    client_->upsert(collection_, rows, options_.partition_names);
  }
}

std::vector<ScoredDocument> MilvusStore::similarity_search_with_score(const std::string& query,
                                                                      const StoreSearchOptions& options) {
  if (options.k < 0) throw utils::ValueError("k must not be negative");
  std::vector<std::string> parts;
  if (options.expr && !options.expr->empty()) parts.push_back(*options.expr);
  if (options.filter && core::truthy(*options.filter)) {
    std::string translated = milvus::to_milvus_expr(*options.filter, core::get_logger(kLogger));
    if (!translated.empty()) parts.push_back(translated);
  }
  std::string expr;
  for (size_t i = 0; i < parts.size(); ++i) expr += (i ? " and " : "") + parts[i];
  // k is tested first, so a k of 0 costs no request at all, and a missing collection costs no
  // embedding.
  if (options.k == 0 || !refresh_exists()) return {};
  std::vector<float> vector = embedding_->embed_query(query);
  // Catches a store opened with an embedder of another vector length than the one that filled the
  // collection, before the search is sent.
  if (auto d = dim(); d && static_cast<int>(vector.size()) != *d) {
    throw utils::VectorStoreError("Milvus collection '" + collection_ + "' holds vectors of " + std::to_string(*d) +
                                  " dimensions; the query embedding has " + std::to_string(vector.size()));
  }
  auto hits = client_->search(collection_, vector, options.k, expr, options_.search_params.value_or(Json::object()),
                              options_.partition_names);
  std::vector<ScoredDocument> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.emplace_back(document_of(h.entity), h.distance);
  return out;
}

std::vector<Document> MilvusStore::get_by_ids(const std::vector<std::string>& ids) {
  if (ids.empty() || !refresh_exists()) return {};
  Json rows = client_->get(collection_, ids);
  std::vector<Document> found;
  for (const auto& row : rows) found.push_back(document_of(row));
  // In the order of `ids`.
  std::vector<Document> out;
  // Ids that were not found are skipped: asking for b, x, a when x is missing gives b, a. An id
  // listed twice is returned twice, since matches stay in `found`.
  for (const auto& id : ids) {
    auto it = std::find_if(found.begin(), found.end(), [&](const Document& d) { return d.id == id; });
    if (it != found.end()) out.push_back(*it);
  }
  return out;
}

std::size_t MilvusStore::delete_(const std::vector<std::string>& ids) {
  if (ids.empty() || !refresh_exists()) return 0;
  // The count comes from this read, made before the delete; the delete's own answer is not used.
  std::size_t present = get_by_ids(ids).size();
  if (present == 0) return 0;
  client_->delete_where(collection_, "id in " + milvus::literal(Json(ids)));
  return present;
}

std::size_t MilvusStore::delete_matching(const std::vector<std::string>& ids,
                                         const std::optional<SearchFilter>& filter) {
  // A missing or non-truthy filter sets no condition, so the given ids are deleted as in
  // delete_(). This runs before the type check, which therefore sees only truthy filters.
  if (!filter || !core::truthy(*filter)) return delete_(ids);
  if (!filter->is_object()) throw utils::TypeError("a delete filter must be a mapping");
  if (ids.empty() || !refresh_exists()) return 0;
  std::vector<std::string> passing;
  for (const auto& d : get_by_ids(ids)) {
    // Tests the stored metadata locally. A document without an id cannot be named in the delete
    // expression and is left out.
    if (d.id && agents::memory::filter_matches(*filter, d.metadata)) passing.push_back(*d.id);
  }
  if (passing.empty()) return 0;
  // Top-level clauses of a translation are joined with " and " (alternatives come parenthesised).
  std::string expr = "id in " + milvus::literal(Json(passing));
  const std::string condition = milvus::to_milvus_expr(*filter, core::get_logger(kLogger));
  // With an empty translation the id list alone limits the delete, and it already holds only ids
  // that passed the local test.
  if (!condition.empty()) expr += " and " + condition;
  client_->delete_where(collection_, expr);
  // Counts what passed the local test, not what the server reports as removed.
  return passing.size();
}

}  // namespace corvantis::vectorstores::providers
