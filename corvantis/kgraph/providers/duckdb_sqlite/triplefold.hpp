#pragma once
// DuckSqliteGraph: the DuckDB fact graph.
//
// Facts are subject-predicate-object triples scoped by the metadata's "user_id" and "org_id" and
// held at the security level of its "role_level" (kgraph::fact_level; column `role_level`, which
// ensure_level_column adds with default 0 to a table made before levels), kept in the table
// `facts` of "<persist_path>/kgraph.duckdb" and mirrored into the default
// vector store (VectorStoreFactory::get_store()) as the text "subject|predicate|object", so that
// they can be found by similarity. The mirror carries the caller's metadata (clamped) and the
// mark "__kind__": "fact"; the store also holds memory items of the same users and
// organisations, so search selects mirrors by that mark and returns only documents that are the
// mirror of a row of the table (same id, user, organisation and text), with the row's fields.
//
// Fact ids: kgraph::fact_id (length-prefixed fields). Facts stored by earlier versions under
// kgraph::legacy_fact_id are moved to their current ids once, when the graph is first opened with
// a vector store (mirror re-written with the mark, the old mirror deleted, then the row's id
// changed; the table facts_format records that it is done). Until then, and for any row the move
// could not reach, an upsert of such a fact replaces its old row and old mirror, and search also
// accepts its unmarked mirror under the old id.
//
//   auto graph = DuckSqliteGraph::create("/data/kgraph");           // the graph of that directory
//   std::string id = graph->upsert_fact("alice", "works_at", "acme", {{"user_id", "u1"}, {"org_id", "o1"}});
//   auto hits = graph->search("where does alice work", {.user_id = "u1", .org_id = "o1", .k = 5});
//   auto rows = graph->get_neighbours("alice", {.depth = 2});
//   auto mine = graph->get_neighbours("alice", {.depth = 2, .org_id = "o1", .user_id = "u1"});
//   graph->purge_expired({.days = 90});
//
// A process holds one graph per database file: create() returns the graph of that file, found by
// the file's identity (device and inode), so every name of one file (two spellings of its
// directory, a hard link, a second mount of the directory) is one graph and one database, and two
// distinct files are two graphs whatever their names; it builds and initialises the graph on first use; graphs of other directories are other objects with
// files of their own. A failed initialisation is repeated by the next create(). The graph factory
// builds the graph of a configuration at "<PERSIST_DIR>/kgraph.duckdb" and merges, once, the graph
// files named by the configuration's "MERGE_FROM" (directories holding a kgraph.duckdb of their
// own, such as those earlier versions kept in each memory tier's directory): see
// merge_graph_file. Without a default vector store the graph runs in degraded mode for the life
// of the process: facts are stored without mirrors and searches return nothing.
//
// The table is the truth and the mirrors follow it. The graph marks the rows whose mirrors the
// store holds durably (column `mirror_gen`, see ensure_mirror_marks): a service (Milvus) keeps what
// it acknowledged, so a row is marked once its mirror was added (or refused as held already); a
// file-based store (one the default provider loaded from a directory, such as FAISS) keeps what a
// save wrote, so a row is marked by the graph's save that wrote its mirror; a file-based store the
// graph never saves marks nothing. Marks are written in batches and at normal exit; a mark lost
// to a kill only costs a lookup. Each start (initialisation with a vector store) costs the store a
// bounded number of calls, whatever the number of facts: it looks up a sample of the marked rows
// (rows of the newest marks and of the oldest, one call); when the store lacks one of them (emptied,
// made again, a directory replaced by an older copy) or is not the store the marks were made for
// (another kind, collection or directory), every mark is dropped. Then it looks up the mirror of
// every unmarked row (rows of a file made before marks, rows written by a process killed before
// its marks or its save) and writes again those the store lacks, marks them, and saves a
// file-based store. A file-based store is also saved at normal exit when the graph has added
// mirrors since its last save; a process killed before that loses only mirrors, which the next
// start writes again.
//
// Thread-safety: every operation may be called from any thread. Statements share the graph's
// one connection, which serialises them; creation and initialisation run under a class lock.
//
// `created_at` is kept as a TIMESTAMP holding UTC wall time, whatever the process time zone, and
// the purge cutoff is computed in UTC, so a purge removes the same facts in every time zone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <mutex>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/stores/kgraph/base.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using kgraph::FactIdCollision;

class CORVANTIS_API DuckSqliteGraph final : public KGraphBase {
 public:
  // Name of the module's logger.
  static constexpr const char* kLoggerName = "corvantis.kgraph.providers.duckdb_sqlite.triplefold";
  // Byte limit of the mirrored metadata's compact JSON.
  static constexpr std::size_t VS_META_MAX = 60000;
  // Pattern a metadata filter key must match (fetch_by_metadata).
  static constexpr const char* SAFE_KEY_PATTERN = "^[A-Za-z0-9_]+$";
  // Name of the database file inside the persistence directory.
  static constexpr const char* kDbFileName = "kgraph.duckdb";
  // Largest purge age honoured (about 2700 years); larger ages purge as this one.
  static constexpr int kMaxPurgeDays = 1000000;

  // The process's graph of the file "<persist_path>/kgraph.duckdb" (persist_path a directory,
  // created with its parents; "" is the working directory), initialised unless it is already.
  // Throws InitializationError (component "DuckSqliteGraph") when the database cannot be opened
  // or its schema prepared; a directory that cannot be created throws the file system's error.
  static std::shared_ptr<DuckSqliteGraph> create(const std::string& persist_path);
  // Forgets the process's graphs: the next create() builds and initialises new ones. Holders of
  // the old graphs keep them. For test programs that run many cases in one process.
  static void _forget_instance();

  ~DuckSqliteGraph() override;

  // ---- The fact-graph interface.
  // Stores or replaces the fact and mirrors it; returns its id whatever became of the mirror.
  // metadata must be a mapping; its "user_id" and "org_id", when present, must be texts
  // (TypeError otherwise). Throws FactIdCollision, changing nothing, when the id is held by a
  // fact of another user or organisation.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata) override;
  // The facts in one transaction (all stored or none) and their mirrors in one addition to the
  // store; ids in the facts' order. A later fact of the same id replaces an earlier one, as with
  // upsert_fact one after the other. Every fact is checked before anything is written.
  std::vector<std::string> upsert_facts(const std::vector<FactRecord>& facts) override;
  // What upsert_fact refuses, found without writing: metadata that is not a mapping, a "user_id"
  // or "org_id" that is not text, metadata nesting deeper than core::kMaxStoredValueDepth
  // (ValueError), an id held by another user or organisation (FactIdCollision).
  void check_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                  const Json& metadata) override;
  // Similarity search over the mirrored facts of one user and organisation (both required:
  // TypeError when absent) at or below options.max_level (the row's level decides). Hits:
  // {"subject", "predicate", "object", "score"} in the store's order, the fields those of the
  // fact's row, each triple once (the same triple at several levels is several facts); a document
  // that is not the mirror of a fact of this user and organisation (a memory item, whatever its
  // text) is never returned.
  std::vector<Json> search(const std::string& query, const KGraphSearchOptions& options) override;
  // Facts reachable from the entity: {"subject", "predicate", "object"}, one row per fact and
  // level (a fact reached along several paths on one level is returned once for it). With
  // options.org_id and/or options.user_id, only facts of that organisation/user are started from
  // and followed; without them the walk crosses every user and organisation. Facts above
  // options.max_level are neither started from nor followed; a triple held at several levels is
  // one row per hop.
  std::vector<Json> get_neighbours(const std::string& entity, const NeighbourOptions& options) override;
  // Deletes the facts last upserted more than options.days days ago (ValueError when negative).
  void purge_expired(const PurgeOptions& options) override;
  // Deletes the facts of the organisation whose metadata "graph_slice_id" is the given text, and
  // options.facts; returns how many were deleted. With options.acked_at only rows no newer than
  // the delete (or than the named fact's version) go. The delete is remembered (see
  // ensure_delete_records), in the same transaction.
  //
  // created_at is the acknowledgement of the stored version: the time of upsert_fact, or
  // FactRecord::acked_at for a replayed version.
  std::int64_t delete_context(const DeleteContextOptions& options) override;
  // The facts of the organisation whose metadata holds every filter key with the given text
  // value. A key not matching SAFE_KEY_PATTERN is refused with a warning and ValueError (nothing
  // is queried). filters must be a mapping of texts (TypeError otherwise).
  std::vector<Json> fetch_by_metadata(const FetchByMetadataOptions& options) override;

  // ---- What health checks and the caching layer read.
  bool has_conn() const override { return true; }
  std::optional<Json> conn_fetchone(const std::string& sql) override;
  std::optional<std::string> db_path() const override { return db_path_; }
  // The files merged by merge_graph_file, in this process or an earlier one.
  std::vector<std::string> adopted_db_paths() const override;
  // The id in the file's table `graph_uid` (one row, a random UUID, written with the schema).
  std::string graph_uid() const override { return uid_; }

  // Merges the facts of another graph file (a kgraph.duckdb written by this class) into this
  // graph, once per file: a fact this graph lacks is added; one it holds in the same scope takes
  // the file's version when that one is newer (created_at); one held by another scope is left
  // alone; a version no newer than a delete the graph remembers (ensure_delete_records) is left
  // out. The table `graph_merges` records each merged file by its canonical path and by a digest
  // of its facts (every column of every row), so the file is never merged again, neither by a later
  // process nor after the file, or the whole data directory, was moved or copied: a file whose
  // path is recorded, or whose facts have the digest of a merged one, is skipped (in the second
  // case its new path is recorded, with 0 facts, and "DuckSqliteGraph: <file> holds the facts
  // merged from <path> already" logged at info). Facts deleted or purged after a merge therefore
  // never come back from the file. A record of an earlier version without a digest gets one the
  // next time its file is offered; until then a file at the same place relative to the graph's
  // data directory (the parent of its directory) counts as the file it names, moved or copied
  // with that directory. The file is opened read-only and never changed. Logs
  // "DuckSqliteGraph: merged <n> facts from <file>" at info; a file that cannot be read is logged
  // at warning and tried again by the next call. Returns the number of facts added or replaced.
  // The graph's own file, a missing file and a file merged already give 0.
  std::int64_t merge_graph_file(const std::string& file);
  std::string table_name() const override { return "facts"; }
  std::string class_name() const override { return "DuckSqliteGraph"; }

  // The graph's connection (open for the life of the process).
  const std::shared_ptr<db::Connection>& conn() const { return conn_; }
  // The default store facts are mirrored into; nullptr in degraded mode.
  const std::shared_ptr<vectorstores::BackingStore>& vector_store() const { return vector_store_; }
  bool degraded() const { return vector_store_ == nullptr; }

  // Creates the table `facts` and its indexes where missing, and adds what later versions added.
  void ensure_schema();
  // Creates where missing what the graph remembers of deletes: `fact_deletes` (per fact id the
  // newest version a delete removed) and `slice_deletes` (per organisation and slice the
  // acknowledgement of its latest delete). A version acknowledged no later than either is never
  // stored by a replay (FactRecord::acked_at); one its slice's delete covers also deletes the
  // fact's stored version no newer than it and is remembered in fact_deletes. purge_expired
  // forgets them with the facts.
  void ensure_delete_records();
  // Adds the column `role_level` (BIGINT, default 0) to a table made before facts had levels;
  // its rows become level-0 facts under their ids.
  void ensure_level_column();
  // Adds the column `mirror_gen` (BIGINT, NULL: unknown) to a table made before marks, whose rows
  // are then looked up once by the next start, and creates `mirror_marks` (the store the marks
  // were made for and the latest generation of marks) where missing.
  void ensure_mirror_marks();
  // Creates the table `graph_uid` where missing and gives the file its id (graph_uid) where it has none.
  void ensure_graph_uid();

  // Moves facts stored under their earlier ids to kgraph::fact_id (see above); run by
  // initialisation when a vector store is present. Returns how many facts were moved; a failure of
  // the store is logged at warning, leaves the table as it was and is retried by the next start.
  std::size_t migrate_legacy_ids();

  // Writes the mirror of every unmarked row that the vector store lacks, after checking a sample of
  // the marked ones (see the class comment), marks them, then saves a file-based store; run by
  // initialisation when a vector store is present. Returns how many mirrors were written. A
  // failure of the store is logged at warning and retried by the next start.
  std::size_t repair_mirrors();
  // Saves a file-based vector store to the directory its provider loaded it from when the graph
  // has added mirrors since the last save (and that directory still exists), then marks the rows
  // whose mirrors it wrote; for a service, marks the rows whose mirrors it acknowledged since the
  // last marks. What fails is logged at warning and tried again by the next call. Run at normal exit.
  void save_mirrors();

  // ---- Pure helpers.
  // The fact id of a scoped fact at a level (kgraph::fact_id; a missing user or organisation is "").
  static std::string det_id(std::string_view subject, std::string_view predicate, std::string_view obj,
                            std::string_view user_id, std::string_view org_id, std::int64_t role_level = 0);
  // The id earlier versions gave it: SHA-256 of the triple text, the user id and the organisation
  // id concatenated (kgraph::legacy_fact_id).
  static std::string legacy_det_id(std::string_view triple, std::string_view user_id, std::string_view org_id);
  // "subject|predicate|object".
  static std::string triple_text(std::string_view subject, std::string_view predicate, std::string_view obj);
  // Compact JSON with ASCII escapes, keys in the mapping's order (the `metadata` column's form).
  static std::string compact_json(const Json& value);
  // The copy of `metadata` that is mirrored: its longest text value is halved (keeping whole
  // characters, followed by "…") until the compact JSON fits in max_bytes; when no text longer
  // than 64 characters is left, "code_content" and "docstring" are removed instead and the copy
  // is returned as it is. TypeError when metadata is not a mapping.
  static Json clamp_metadata_for_vs(const Json& metadata, std::size_t max_bytes);
  // Whether a metadata filter key matches SAFE_KEY_PATTERN.
  static bool is_safe_key(std::string_view key);
  // The statement of the neighbour walk; rows: subject, predicate, object, hop. Parameters: entity,
  // entity, [org_id], [user_id], [max_level], depth, [org_id], [user_id], [max_level].
  static std::string neighbour_sql(bool by_org, bool by_user, bool by_level = false);

 private:
  DuckSqliteGraph();
  void initialize(const std::string& db_file, std::shared_ptr<db::Connection> conn);
  // Mirrors stored rows (id, subject, predicate, obj, user_id, org_id, metadata text) in one
  // addition, fact by fact when the store refuses the batch (errors then as mirror(): thrown
  // only with `rethrow`).
  void mirror_rows(const db::Result& rows, bool rethrow);
  // Attaches a graph file read-only as graph_merge_source for the body, then detaches it; false
  // (logged) when the file cannot be attached.
  bool with_merge_source(const std::string& file, const std::function<void()>& body);
  // The path of a merge recorded by an earlier version (no digest) that names the same place as
  // `canonical` relative to this graph's data directory (the parent of the graph's directory):
  // the file, moved or copied with the whole directory before its record got a digest.
  std::optional<std::string> moved_legacy_record(const std::string& canonical);

  // Mirrors a fact (the clamped metadata with the mark) under its id; store errors are logged as
  // the upsert logs them and not thrown unless `rethrow`.
  void mirror(const std::string& id, const std::string& triple, const Json& metadata, bool rethrow);
  // Deletes the mirror under a fact's earlier id, when it is that fact's (same text and scope).
  void drop_earlier_mirror(const std::string& old_id, const std::string& triple, const std::string& user_id,
                           const std::string& org_id);

  // ---- Marks of durable mirrors (see the class comment).
  enum class Durability { kOnAdd, kOnSave, kNever };
  Durability durability_ = Durability::kNever;
  std::int64_t mark_generation_ = 0;  // this start's generation (kOnAdd)
  std::string store_name_;            // the store the marks are made for: provider, store, directory
  std::mutex marks_mu_;
  std::vector<std::string> stored_ids_;   // kOnAdd: mirrors the store acknowledged, not marked yet
  std::vector<std::string> unsaved_ids_;  // kOnSave: mirrors added since the last save
  // Records that the store holds these mirrors (marked now or at the next save, as the store keeps them).
  void note_mirrored(const std::vector<std::string>& ids);
  // Marks the rows of these ids with the generation (0: the next one); failures are logged.
  void write_marks(const std::vector<std::string>& ids, std::int64_t generation);
  // Saves the file-based store; on failure puts `ids` back for the next save. Whether it saved.
  bool save_store(std::vector<std::string>& ids);
  // Starts this start's generation of marks; drops every mark made for another store.
  void start_mark_generation();
  // Whether the store holds the mirrors of a sample of the marked rows (one lookup).
  bool marked_sample_held();

  std::mutex init_mu_;  // held by create() across initialize()
  bool initialized_ = false;
  // The directory a file-based store is saved to (see save_mirrors), and whether mirrors were
  // added since its last save.
  std::optional<std::string> mirror_dir_;
  std::atomic<bool> mirrors_unsaved_{false};
  // Rows under earlier ids may remain (their unmarked mirrors are accepted by search).
  std::atomic<bool> legacy_rows_{true};
  // Rows the search has found, by id: user, organisation, subject, predicate, object. A fact's id
  // is made from these fields, so an entry stays true until its row is deleted; every path that
  // deletes or rewrites rows forgets them all. Saves the search a query per call.
  struct KnownFact {
    std::string user_id, org_id, subject, predicate, obj;
    std::int64_t level = 0;
  };
  std::mutex known_mu_;
  std::unordered_map<std::string, KnownFact> known_facts_;
  std::uint64_t known_generation_ = 0;  // counts forget_known_facts(), so a search that read rows
                                        // before a delete does not make them known after it
  void forget_known_facts();
  std::optional<std::string> db_path_;
  std::string uid_;
  std::shared_ptr<db::Connection> conn_;
  std::shared_ptr<vectorstores::BackingStore> vector_store_;
};

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
