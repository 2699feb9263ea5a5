// DuckSqliteGraph's mirrors in the vector store: writing them, writing again at start those the
// store lacks, marking the rows whose mirrors the store holds durably, and saving a file-based store.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>

#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold.hpp"
#include "corvantis/kgraph/providers/duckdb_sqlite/triplefold_internal.hpp"

namespace corvantis::kgraph::providers::duckdb_sqlite {

using namespace detail;

namespace {

using utils::ValueError;

// How many marked rows each start looks up in the store: of the newest marks and of the oldest.
constexpr std::size_t kMarkSample = 100;
// Ids of mirrors a store that keeps what it is given holds, marked together once this many wait.
constexpr std::size_t kMarkBatch = 2048;
constexpr std::size_t kMaxUnsavedMarks = 200000;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_duplicate_message(const std::string& what) {
  const std::string msg = lower(what);
  return msg.find("duplicate") != std::string::npos || msg.find("already") != std::string::npos ||
         msg.find("exist") != std::string::npos;
}

}  // namespace

namespace detail {

// Whether a stored document is the mirror of this fact: its text is the triple text and its
// metadata names the same user and organisation (missing: "").
bool is_mirror_of(const core::Document& doc, const std::string& triple, const std::string& user_id,
                  const std::string& org_id) {
  if (doc.page_content != triple || !doc.metadata.is_object()) return false;
  auto text_of = [&](const char* key) {
    auto it = doc.metadata.find(key);
    return it != doc.metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return text_of("user_id") == user_id && text_of("org_id") == org_id;
}

// The stored metadata of a row as a mapping naming the row's scope (an unreadable one as {}).
Json row_metadata(const db::Value& meta, const std::string& user_id, const std::string& org_id) {
  Json out = Json::object();
  if (!meta.is_null()) {
    std::optional<Json> parsed = meta.kind() == db::Value::Kind::Text ? core::try_parse_json(meta.as_text())
                                                                      : std::optional<Json>(meta.as_json());
    if (parsed && parsed->is_object()) out = std::move(*parsed);
  }
  out["user_id"] = user_id;
  out["org_id"] = org_id;
  return out;
}

// The metadata of a fact's mirror: the caller's, clamped, naming the fact's scope and level (an
// integer, the form level conditions of searches and digests read) whatever the caller's metadata
// held, and carrying the mark that tells it from the memory items sharing the store.
Json mirror_metadata(const Json& metadata) {
  Json clamped = DuckSqliteGraph::clamp_metadata_for_vs(metadata, DuckSqliteGraph::VS_META_MAX);
  clamped["user_id"] = scope_text(metadata, "user_id");
  clamped["org_id"] = scope_text(metadata, "org_id");
  clamped[std::string(agents::memory::kRoleLevelKey)] = kgraph::fact_level(metadata);
  clamped[std::string(agents::memory::kKindKey)] = std::string(agents::memory::kFactKind);
  return clamped;
}

}  // namespace detail

void DuckSqliteGraph::drop_earlier_mirror(const std::string& old_id, const std::string& triple,
                                          const std::string& user_id, const std::string& org_id) {
  try {
    for (const auto& doc : vector_store_->get_by_ids({old_id}))
      if (is_mirror_of(doc, triple, user_id, org_id)) vector_store_->delete_({old_id});
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::warn,
                        "upsert_fact: could not delete the earlier mirror " + old_id + ": " + e.what(), e);
  }
}

void DuckSqliteGraph::mirror(const std::string& id, const std::string& triple, const Json& metadata, bool rethrow) {
  try {
    vector_store_->add_texts({triple}, {.metadatas = {mirror_metadata(metadata)}, .ids = std::vector<std::string>{id}});
    mirrors_unsaved_ = true;
    note_mirrored({id});
  } catch (const ValueError& e) {
    if (is_duplicate_message(e.what())) {
      logger()->debug("upsert_fact: duplicate id {} in vector store (expected): {}", id, e.what());
      // The store's refusal of an id it holds (its wording: "already exist") tells the mirror is there.
      if (std::string_view(e.what()).find("already exist") != std::string_view::npos) note_mirrored({id});
    } else {
      core::log_exception(logger(), spdlog::level::warn,
                          std::string("upsert_fact: unexpected ValueError adding to vector store: ") + e.what(), e);
      if (rethrow) throw;
    }
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::err,
                        "upsert_fact: failed to add fact " + id + " to vector store: " + e.what(), e);
    if (rethrow) throw;
  }
}

void DuckSqliteGraph::mirror_rows(const db::Result& rows, bool rethrow) {
  if (rows.empty() || !vector_store_) return;
  std::vector<std::string> ids, texts;
  std::vector<Json> metadatas, mirrored;
  for (const db::Row& row : rows) {
    ids.push_back(cell_text(row[0]));
    texts.push_back(triple_text(cell_text(row[1]), cell_text(row[2]), cell_text(row[3])));
    metadatas.push_back(row_metadata(row[6], cell_text(row[4]), cell_text(row[5])));
    // The row's level, whatever its metadata says.
    metadatas.back()[std::string(agents::memory::kRoleLevelKey)] = row[7].is_null() ? 0 : row[7].as_int();
    mirrored.push_back(mirror_metadata(metadatas.back()));
  }
  try {
    vector_store_->add_texts(texts, {.metadatas = mirrored, .ids = ids});
    mirrors_unsaved_ = true;
    note_mirrored(ids);
    return;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->debug("mirror_rows: batch of {} mirrors refused ({}); mirroring fact by fact", ids.size(), e.what());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) mirror(ids[i], texts[i], metadatas[i], rethrow);
}

std::size_t DuckSqliteGraph::repair_mirrors() {
  if (!vector_store_) return 0;
  constexpr std::size_t kChunk = 512;
  std::size_t written = 0;
  std::vector<std::string> checked;  // the ids of the rows looked up
  bool complete = false;
  try {
    const bool marks = durability_ != Durability::kNever;
    if (marks) start_mark_generation();
    // Marked rows are trusted once a sample of them is found in the store; a store that lacks one
    // lost mirrors (emptied, made again, replaced by an older copy) and every row is checked again.
    if (marks && !marked_sample_held()) {
      logger()->info("DuckSqliteGraph: the vector store lacks mirrors of facts it had stored; checking every fact");
      conn_->execute("UPDATE facts SET mirror_gen = NULL WHERE mirror_gen IS NOT NULL");
    }
    // The ids first, looked up chunk by chunk; then the rows of those the store lacks.
    const db::Result all = conn_->query("SELECT id FROM facts WHERE mirror_gen IS NULL");
    for (const db::Row& row : all) checked.push_back(cell_text(row[0]));
    std::vector<std::string> missing;
    for (std::size_t from = 0; from < all.size(); from += kChunk) {
      std::vector<std::string> ids;
      for (std::size_t i = from; i < std::min(all.size(), from + kChunk); ++i) ids.push_back(cell_text(all[i][0]));
      std::set<std::string> held;
      for (const auto& doc : vector_store_->get_by_ids(ids))
        if (doc.id) held.insert(*doc.id);
      for (auto& id : ids)
        if (!held.count(id)) missing.push_back(std::move(id));
    }
    for (std::size_t from = 0; from < missing.size(); from += kChunk) {
      db::Params params;
      for (std::size_t i = from; i < std::min(missing.size(), from + kChunk); ++i) params.emplace_back(missing[i]);
      const db::Result rows = conn_->query(std::string("SELECT ") + kMirrorColumns + " FROM facts f WHERE f.id IN (" +
                                               placeholders(params.size()) + ")",
                                           params);
      mirror_rows(rows, true);
      written += rows.size();
    }
    complete = true;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::warn,
                        std::string("DuckSqliteGraph: writing the missing mirrors of facts failed (tried again at the "
                                    "next start): ") +
                            e.what(),
                        e);
  }
  if (written > 0) logger()->info("DuckSqliteGraph: wrote the missing mirrors of {} facts", written);
  // Every row checked has its mirror in the store now (a mirror stays under its id: the graph
  // deletes none of a stored fact): marked once the store keeps it, for a file-based store by the
  // save that follows.
  if (complete && !checked.empty()) {
    std::lock_guard lock(marks_mu_);
    auto& list = durability_ == Durability::kOnAdd ? stored_ids_ : unsaved_ids_;
    list.insert(list.end(), checked.begin(), checked.end());
    if (durability_ == Durability::kOnSave) mirrors_unsaved_ = true;
  }
  save_mirrors();
  return written;
}

void DuckSqliteGraph::save_mirrors() {
  if (!vector_store_ || durability_ == Durability::kNever) return;
  std::vector<std::string> ids;
  if (durability_ == Durability::kOnAdd) {
    {
      std::lock_guard lock(marks_mu_);
      ids.swap(stored_ids_);
    }
    write_marks(ids, mark_generation_);
    return;
  }
  if (!mirrors_unsaved_.exchange(false)) return;
  // Every mirror noted before the save starts is in what it writes.
  {
    std::lock_guard lock(marks_mu_);
    ids.swap(unsaved_ids_);
  }
  if (save_store(ids)) write_marks(ids, 0);
}

bool DuckSqliteGraph::save_store(std::vector<std::string>& ids) {
  std::error_code ec;
  if (!std::filesystem::is_directory(*mirror_dir_, ec)) return false;  // removed: not made again here
  try {
    vector_store_->save_local(*mirror_dir_);
    logger()->debug("DuckSqliteGraph: saved the fact mirrors to {}", *mirror_dir_);
    return true;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    mirrors_unsaved_ = true;
    {
      std::lock_guard lock(marks_mu_);
      unsaved_ids_.insert(unsaved_ids_.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    }
    core::log_exception(logger(), spdlog::level::warn,
                        "DuckSqliteGraph: saving the fact mirrors to " + *mirror_dir_ +
                            " failed (the next start writes them again): " + e.what(),
                        e);
    return false;
  }
}

void DuckSqliteGraph::note_mirrored(const std::vector<std::string>& ids) {
  if (ids.empty() || durability_ == Durability::kNever) return;
  std::vector<std::string> ready;
  {
    std::lock_guard lock(marks_mu_);
    auto& list = durability_ == Durability::kOnAdd ? stored_ids_ : unsaved_ids_;
    list.insert(list.end(), ids.begin(), ids.end());
    if (durability_ == Durability::kOnAdd && stored_ids_.size() >= kMarkBatch) ready.swap(stored_ids_);
    // Marks of a file-based store wait for its save (at exit); past this many they are given up
    // (those rows are looked up at the next start, in the local store).
    if (unsaved_ids_.size() > kMaxUnsavedMarks) unsaved_ids_.clear();
  }
  if (!ready.empty()) write_marks(ready, mark_generation_);
}

void DuckSqliteGraph::write_marks(const std::vector<std::string>& ids, std::int64_t generation) {
  if (ids.empty()) return;
  try {
    // The ids travel as one JSON list: one statement whatever their number.
    const std::string listed = core::json_dumps(Json(ids), {.compact = true});
    conn_->transaction([&] {
      // A file-based store's marks name the save that wrote them: the newest are those of its latest save.
      if (generation == 0) {
        const auto next = conn_->query_value("UPDATE mirror_marks SET generation = generation + 1 RETURNING generation");
        generation = next ? next->as_int() : 1;
      } else {
        conn_->execute("UPDATE mirror_marks SET generation = greatest(generation, ?)", {generation});
      }
      conn_->execute("UPDATE facts SET mirror_gen = ? WHERE id IN (SELECT unnest(from_json(?::JSON, '[\"VARCHAR\"]')))",
                     {generation, listed});
    });
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    // Unmarked rows are only looked up again at the next start.
    core::log_exception(logger(), spdlog::level::warn,
                        std::string("DuckSqliteGraph: recording which mirrors the store holds failed: ") + e.what(), e);
  }
}

void DuckSqliteGraph::start_mark_generation() {
  // Marks made for another store (another service, collection or directory) say nothing of this one.
  const std::string& store = store_name_;
  const db::Result row = conn_->query("SELECT store, generation FROM mirror_marks LIMIT 1");
  const std::int64_t latest = row.empty() ? 0 : row[0][1].as_int();
  if (row.empty() || cell_text(row[0][0]) != store) {
    conn_->transaction([&] {
      if (!row.empty() || conn_->query_value("SELECT count(*) FROM facts WHERE mirror_gen IS NOT NULL")->as_int() > 0)
        logger()->info("DuckSqliteGraph: the vector store is not the one the facts were mirrored into; checking every fact");
      conn_->execute("UPDATE facts SET mirror_gen = NULL WHERE mirror_gen IS NOT NULL");
      conn_->execute("DELETE FROM mirror_marks");
      conn_->execute("INSERT INTO mirror_marks VALUES (?, ?)", {store, latest});
    });
  }
  // This start's marks (of a store that keeps what it acknowledged) come after every earlier one's;
  // the table learns the generation with the first of them, so a start that marks nothing writes nothing.
  mark_generation_ = latest + 1;
}

bool DuckSqliteGraph::marked_sample_held() {
  // Rows of the newest marks (a store put back to an older copy lacks them) and of the oldest (a
  // store emptied or made again lacks every mirror), each read with a literal generation so that
  // the scan stops at the sample.
  std::set<std::string> sample;
  const db::Result range = conn_->query("SELECT min(mirror_gen), max(mirror_gen) FROM facts");
  if (range.empty() || range[0][0].is_null()) return true;
  for (const db::Value& generation : {range[0][1], range[0][0]})
    for (const auto& row : conn_->query("SELECT id FROM facts WHERE mirror_gen = ? LIMIT " + std::to_string(kMarkSample),
                                        {generation}))
      sample.insert(cell_text(row[0]));
  if (sample.empty()) return true;
  std::set<std::string> held;
  for (const auto& doc : vector_store_->get_by_ids(std::vector<std::string>(sample.begin(), sample.end())))
    if (doc.id) held.insert(*doc.id);
  return std::all_of(sample.begin(), sample.end(), [&](const std::string& id) { return held.count(id) > 0; });
}

}  // namespace corvantis::kgraph::providers::duckdb_sqlite
