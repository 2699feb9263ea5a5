#pragma once
// The vector-store interfaces: BackingStore (one store object per organisation key, handed out
// by a provider) and VectorStore (the base of the providers).
//
// Keyword options are options structs: provider.similarity_search("q", {.k = 5, .org_id = "o1"}).
// Virtual functions take no default arguments; pass {} for the defaults.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/core/document.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::vectorstores {

using core::Document;
using agents::memory::SearchFilter;
using ScoredDocument = std::pair<Document, double>;

// Class name without namespaces of a polymorphic object's dynamic type ("FAISSVectorStoreProvider").
CORVANTIS_API std::string short_class_name(const std::type_info& type);

// A keyword option whose default belongs to the implementation that receives it: the providers
// read it as a plain value (the struct's default when the caller gave none), while a wrapper with
// another default (the caching provider's `k` 5 and `allow_update` true) asks given().
//   SearchOptions o{.k = 5};   o.given() ... int k = o.k;   o.k.value_or(5)
template <class T>
class Keyword {
 public:
  constexpr Keyword(T value) : value_(value), given_(true) {}  // NOLINT: set like the plain value
  static constexpr Keyword omitted(T fallback) { return Keyword(fallback, false); }
  constexpr operator T() const { return value_; }  // NOLINT: read like the plain value
  constexpr bool given() const { return given_; }
  constexpr T value_or(T fallback) const { return given_ ? value_ : fallback; }

 private:
  constexpr Keyword(T value, bool given) : value_(value), given_(given) {}
  T value_;
  bool given_;
};

// ---------------------------------------------------------------- BackingStore

struct StoreAddOptions {
  std::optional<std::vector<std::string>> ids = {};  // one per document; nullopt: the store chooses
};

struct StoreAddTextsOptions {
  std::vector<Json> metadatas = {};                  // empty, or one mapping per text
  std::optional<std::vector<std::string>> ids = {};
};

struct StoreSearchOptions {
  int k = 4;
  // A SearchFilter applied by the store (file-based stores), or nullopt.
  std::optional<SearchFilter> filter = {};
  // A boolean expression in the service's own language (Milvus stores); "" or nullopt for none.
  std::optional<std::string> expr = {};
};

// One store object of a provider. Implementations document their own thread-safety.
class CORVANTIS_API BackingStore {
 public:
  virtual ~BackingStore();

  // Stores the documents under `ids` (or ids of the store's choosing: the document's own id when
  // it has one) and returns the ids. A store may refuse an id it already holds with a ValueError
  // whose text contains "already exist".
  virtual std::vector<std::string> add_documents(const std::vector<Document>& documents,
                                                 const StoreAddOptions& options) = 0;
  // Texts with their metadata, as documents. Default: builds the documents and calls
  // add_documents. A metadatas list of another length than texts is a ValueError.
  virtual std::vector<std::string> add_texts(const std::vector<std::string>& texts,
                                             const StoreAddTextsOptions& options);
  // The k nearest documents passing the condition, nearest first. Default: the documents of
  // similarity_search_with_score.
  virtual std::vector<Document> similarity_search(const std::string& query, const StoreSearchOptions& options);
  virtual std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                                   const StoreSearchOptions& options) = 0;
  // The stored documents among `ids`, in the order of `ids` (missing ids are skipped).
  virtual std::vector<Document> get_by_ids(const std::vector<std::string>& ids) = 0;
  // Removes the documents with these ids (unknown ids are ignored); returns how many were removed.
  virtual std::size_t delete_(const std::vector<std::string>& ids) = 0;
  // Removes those of the ids whose metadata passes the filter (filter_matches of the memory
  // types); without a filter (nullopt or empty) every one of them, as delete_. Returns how many
  // were removed. Default: looks the documents up and deletes the ids that pass; a store that can
  // test and delete in one step replaces it.
  virtual std::size_t delete_matching(const std::vector<std::string>& ids, const std::optional<SearchFilter>& filter);

  // File-based stores write themselves to a directory; supports_save_local() tells whether
  // save_local does anything (the default throws TypeError).
  virtual bool supports_save_local() const;
  virtual void save_local(const std::string& directory);

  // The collection this store is bound to, where the service has collections ("" otherwise).
  virtual std::string collection_name() const;
  // Class name of the concrete store, for logs and health reports.
  virtual std::string class_name() const;
};

// ---------------------------------------------------------------- VectorStore

struct GetStoreOptions {
  std::optional<std::string> org_id = {};  // nothing: the provider's default organisation key
};

struct AddDocumentsOptions {
  std::optional<std::vector<std::string>> ids = {};
  Keyword<bool> allow_update = Keyword<bool>::omitted(false);
  std::optional<std::string> org_id = {};
  Json extra = Json::object();  // further keyword options, handed on by providers that use them
};

struct DeleteOptions {
  std::vector<std::string> ids = {};
  std::optional<std::string> org_id = {};
  // Only documents whose metadata passes this filter are removed (a document of another scope
  // that happens to have one of the ids stays); nullopt or empty: every one of the ids.
  std::optional<SearchFilter> filter = {};
  Json extra = Json::object();
};

struct SearchOptions {
  Keyword<int> k = Keyword<int>::omitted(4);
  std::optional<std::string> org_id = {};        // the organisation's store; no organisation's when absent
  std::optional<SearchFilter> filter = {};
  std::optional<SearchFilter> where = {};         // used when filter is absent or empty
  std::optional<std::int64_t> caller_role_level = {};
  std::optional<std::string> user_id = {};
  Json extra = Json::object();               // further keyword options (name -> value)
};

// Base of the vector-store providers. A provider supplies get_store(); the base supplies
// add_documents, delete_, similarity_search and similarity_search_with_score over that store,
// which a provider may replace.
class CORVANTIS_API VectorStore {
 public:
  // `options`: the keyword options the provider was constructed with and does not use itself.
  explicit VectorStore(Json options = Json::object());
  virtual ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // The store of an organisation key, opened on first use.
  virtual std::shared_ptr<BackingStore> get_store(const GetStoreOptions& options) = 0;

  // Stores the documents in the store of options.org_id and returns their ids. Ids: options.ids
  // (one per document, else ValueError), else the document's own id, else
  // deterministic_id(text, metadata user_id, metadata org_id). An id that exists already is
  // refused with ValueError "Document ids already exist: [...]" unless allow_update, in which
  // case the old documents are replaced. Ids repeated inside one call are a ValueError too.
  virtual std::vector<std::string> add_documents(const std::vector<Document>& documents,
                                                 const AddDocumentsOptions& options);
  // Removes the documents with these ids from the store of options.org_id (with options.filter,
  // only those whose metadata passes it: the store's delete_matching); returns the count.
  virtual std::size_t delete_(const DeleteOptions& options);
  // The k nearest documents that pass the filter (filter, else where), belong to user_id when
  // given (metadata user_id equal) and have role_level (missing: 0) at or below
  // caller_role_level when given; extra entries are further equality conditions.
  virtual std::vector<Document> similarity_search(const std::string& query, const SearchOptions& options);
  virtual std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                                   const SearchOptions& options);

  // Optional connectivity check (the caching layer calls it only when supported).
  virtual bool supports_verify_connectivity() const;
  // Opens the store of `org_id` ("" for no organisation, the shared collection); throws TypeError
  // when not supported.
  virtual void verify_connectivity(const std::string& org_id);

  // Optional retention purge (the Milvus provider's is a logged no-op). Throws TypeError when not
  // supported.
  virtual bool supports_purge_expired() const;
  virtual void purge_expired(std::int64_t retention_days);

  // Number of per-organisation stores the provider keeps open, for providers that keep a map of
  // them (the Milvus provider); nullopt for the others.
  virtual std::optional<std::size_t> cached_store_count() const;

  // What the scores of similarity_search_with_score are: false (the default) for similarities,
  // higher nearer (inner products); true for distances, lower nearer (Milvus' L2 metric).
  virtual bool scores_are_distances() const;

  // Class name of the concrete provider ("MilvusVectorStoreProvider", "FAISSVectorStoreProvider").
  virtual std::string class_name() const;

  // For a provider whose store is a local index: the directory it loads that index from (and
  // where a saved copy belongs); nullopt (the default) for a remote store.
  virtual std::optional<std::string> local_index_path() const;

  // A text naming the store this provider reads and writes, equal for two provider objects over
  // one store (one index directory; the collections of one server under one naming), so that a
  // caching layer keeps one queue and one shadow copy for both. nullopt (the default): the
  // provider cannot tell, and each object counts as a store of its own.
  virtual std::optional<std::string> store_identity() const;

  // A stable id for a text of a user in an organisation: lower-case hex SHA-256 of
  // org_id + "|" + user_id + "|" + text.
  static std::string deterministic_id(const std::string& text, const std::string& user_id, const std::string& org_id);

  // The keyword options given at construction.
  const Json& options() const noexcept { return options_; }

  // The combined condition of a search: filter (or where), user_id, extra equalities.
  static SearchFilter effective_filter(const SearchOptions& options);

 private:
  Json options_;
};

}  // namespace corvantis::vectorstores
