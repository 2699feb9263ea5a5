// The shipped memory tools: save, search and delete for the thread, user, organisation and
// global memories, and summarize_any_memory. Loading the module installs the memory summary
// behind summarize_any_memory.
//
// Identity comes only from the request: user, thread, organisation and security level are read
// from run_config["configurable"]; no tool schema declares them, so ids a model writes into a
// call are dropped by the argument check and never read. A user or thread id a tool needs and the
// request lacks is a ValueError. An organisation the request lacks (absent or null) is the
// configured one (the thread and user memories resolve it themselves; the organisation tools ask
// _get_org_id()); one given as "" is refused by the tiers (ValueError).
// Searches and the summaries of the thread, organisation and global memories use the request's
// security level as the caller's level (missing or unreadable: 0). Saves store items, thread turns
// included, at the request's level; metadata never sets identity or level keys. A delete removes
// only what the request's search of that tier could find: an item of the tier's own scope for the
// request at or below its level (delete_banterhold: the thread's turns at or below it); for
// anything else it answers as for a text that was never stored.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/stores/memory/storage_paths.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/db/duck.hpp"
#include "corvantis/registry/tool_module.hpp"
#include "corvantis/common/exceptions.hpp"

namespace {

namespace fs = std::filesystem;
using corvantis::Json;
namespace memory = corvantis::agents::memory;
namespace utils = corvantis::utils;

constexpr int kThreadSummaryTurns = 20;

// The request's identity, from run_config["configurable"].
struct Identity {
  std::optional<std::string> user_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> org_id;
  std::int64_t level = 0;

  const std::string& user() const {
    if (!user_id) throw utils::ValueError("The request carries no user_id (run configuration 'configurable')");
    return *user_id;
  }
  const std::string& thread() const {
    if (!thread_id) throw utils::ValueError("The request carries no thread_id (run configuration 'configurable')");
    return *thread_id;
  }
  std::string org() const { return org_id ? *org_id : memory::_get_org_id(); }
};

// A present, non-empty id as text (a number in its text form).
std::optional<std::string> id_of(const Json& configurable, const char* key) {
  const auto it = configurable.find(key);
  if (it == configurable.end() || it->is_null()) return std::nullopt;
  std::string text = it->is_string() ? it->get<std::string>() : corvantis::core::py_str(*it);
  if (text.empty()) return std::nullopt;
  return text;
}

std::int64_t level_of(const Json& configurable) {
  const auto it = configurable.find("security_level");
  if (it == configurable.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = std::floor(it->get<double>());
    return (d >= -9.2e18 && d <= 9.2e18) ? static_cast<std::int64_t>(d) : 0;
  }
  if (it->is_string()) return corvantis::core::parse_int(it->get<std::string>()).value_or(0);
  return 0;
}

Identity identity_of(const Json& run_config) {
  Identity id;
  if (!run_config.is_object()) return id;
  const auto it = run_config.find("configurable");
  if (it == run_config.end() || !it->is_object()) return id;
  id.user_id = id_of(*it, "user_id");
  id.thread_id = id_of(*it, "thread_id");
  id.org_id = id_of(*it, "org_id");
  // An organisation given as "" is kept: the tiers refuse it, where taking the configured
  // organisation instead would hand the request another tenant's memory.
  if (auto org = it->find("org_id"); org != it->end() && org->is_string() && org->get_ref<const std::string&>().empty())
    id.org_id = std::string();
  id.level = level_of(*it);
  return id;
}

// The caller's metadata without the keys the memory itself decides (memory::access_metadata_keys():
// identity, scope, levels, created_at, the document id and the fact mirror's mark).
Json item_metadata(const Json& args, std::int64_t level) {
  const auto it = args.find("metadata");
  // Refused here, before the memory is touched, with the limit named.
  if (it != args.end()) corvantis::core::check_storable_depth(*it, "metadata");
  Json meta = memory::without_access_keys(it != args.end() ? *it : Json());
  meta["role_level"] = level;
  return meta;
}

Json texts_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

const Json kSaveSchema = {
    {"type", "object"},
    {"properties",
     {{"text", {{"type", "string"}, {"description", "The text to remember."}}},
      {"metadata", {{"type", "object"}, {"description", "Optional extra fields stored with the text."}}}}},
    {"required", {"text"}}};
const Json kSearchSchema = {
    {"type", "object"},
    {"properties",
     {{"query", {{"type", "string"}, {"description", "What to look for."}}},
      {"k", {{"type", "integer"}, {"default", 5}, {"description", "The most results to return."}}}}},
    {"required", {"query"}}};
const Json kDeleteSchema = {
    {"type", "object"},
    {"properties", {{"text", {{"type", "string"}, {"description", "The exact text of the item to delete."}}}}},
    {"required", {"text"}}};
const Json kClearSchema = {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};

constexpr std::int64_t kMaxK = 1000;

// The tool's k (default 5): a whole number capped to 0..1000 by its real value. An integer
// beyond the 64-bit range, a real that is not finite or not whole, or anything but a number is a
// TypeError.
int k_of(const Json& args) {
  const auto it = args.find("k");
  if (it == args.end() || it->is_null()) return 5;
  const Json& k = *it;
  if (k.is_number_unsigned()) {
    const auto u = k.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw utils::TypeError("k is outside the 64-bit integer range");
    return static_cast<int>(std::min<std::uint64_t>(u, kMaxK));
  }
  if (k.is_number_integer()) return static_cast<int>(std::clamp<std::int64_t>(k.get<std::int64_t>(), 0, kMaxK));
  if (k.is_number_float()) {
    const double d = k.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) throw utils::TypeError("k must be an integer");
    // Compared as reals: no conversion of a value outside the integer range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw utils::TypeError("k is outside the 64-bit integer range");
    return static_cast<int>(std::clamp(d, 0.0, static_cast<double>(kMaxK)));
  }
  throw utils::TypeError("k must be an integer");
}

// Deletes the item of `tier` with this text through the caching wrapper and saves the store as a
// write does. Returns how many documents went.
//
// The ids are those the request's own search of the tier finds for the exact text at its level
// (and this process's queued saves of it in that scope): items of other scopes or above the level
// are never among them, whatever the text. The delete also carries the tier's scope as a filter: the
// stored document, and any copy still queued or shadowed in the caching layer, goes only when its
// metadata is of that scope. What the request cannot find is left alone, and the count is 0 as for
// a text never stored.
std::size_t delete_item(memory::Recallcore& tier, const std::string& text, std::int64_t caller_level) {
  const std::vector<std::string> ids = tier._findable_ids(text, caller_level);
  if (ids.empty()) return 0;
  corvantis::vectorstores::DeleteOptions options{.ids = ids, .org_id = tier._item_org(), .filter = tier._item_scope()};
  const std::size_t n = tier.caching_provider()->delete_(options);
  tier._forget_saved(text, caller_level);
  tier.caching_provider()->persist_remote("delete");
  return n;
}

std::string deleted_text(std::size_t n) {
  // The count is the store's; an addition still queued in the caching layer is voided all the same.
  return n == 0 ? std::string("No stored item found; a pending addition of it is void")
                : "Deleted " + std::to_string(n) + " item(s)";
}

// ---- The memory summary.

// The last turns of the request's thread at or below its level, oldest first, one per line; ""
// when the thread has no directory (nothing is created).
std::string thread_summary(const Identity& id) {
  const std::string org = id.org();
  memory::check_path_component(id.user(), "user_id");
  memory::check_path_component(id.thread(), "thread_id");
  memory::check_path_component(org, "org_id");
  // Read where the directories stand: preparing the data directory's names would write.
  const fs::path dir = memory::stored_thread_directory(memory::_get_data_dir(), org, id.user(), id.thread());
  const fs::path db = dir / "context.duckdb";
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || !fs::exists(db, ec)) return "";
  auto conn = corvantis::db::Connection::open(memory::path_normal_form(db.string()));
  if (!conn->query_value("SELECT 1 FROM information_schema.tables WHERE table_name = 'turns'").has_value()) return "";
  std::string out;
  for (const auto& turn : memory::Banterhold::recent_turns_of(*conn, {id.user(), id.thread(), org}, kThreadSummaryTurns, id.level)) {
    if (!out.empty()) out += "\n";
    out += turn;
  }
  return out;
}

// Lines of a tier summary: documents as they are, facts as "subject predicate object", profile
// fields as "key: value".
std::string summary_lines(const Json& summary) {
  std::vector<std::string> lines;
  if (auto it = summary.find("profile"); it != summary.end() && it->is_object()) {
    for (auto f = it->begin(); f != it->end(); ++f) {
      lines.push_back(f.key() + ": " + (f.value().is_string() ? f.value().get<std::string>() : f.value().dump()));
    }
  }
  if (auto it = summary.find("docs"); it != summary.end() && it->is_array()) {
    for (const auto& d : *it) lines.push_back(d.is_string() ? d.get<std::string>() : d.dump());
  }
  if (auto it = summary.find("facts"); it != summary.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      lines.push_back(f.value("subject", "") + " " + f.value("predicate", "") + " " + f.value("object", ""));
    }
  }
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

std::string summarize(const std::string& level, const Json& run_config) {
  const Identity id = identity_of(run_config);
  if (level == "thread") return thread_summary(id);
  if (level == "user")
    return summary_lines(memory::Personvault(id.user(), id.org_id).summary({.caller_role_level = id.level}));
  if (level == "org") return summary_lines(memory::Guildvault(id.org()).summary({.caller_role_level = id.level}));
  if (level == "global")
    return summary_lines(memory::Commonvault::instance().summary({.caller_role_level = id.level}));
  throw utils::ValueError("Unknown memory level: " + level + " (thread, user, org or global)");
}

using corvantis::core::StructuredTool;

}  // namespace

CORVANTIS_TOOL_MODULE(sink) {
  corvantis::agents::tools::set_memory_summarizer(&summarize);

  // ---- Thread memory.
  sink.add("save_banterhold",
           StructuredTool::from_function(
               "save_banterhold", "Save a text to the memory of the current conversation thread.", kSaveSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Banterhold thread({.user_id = id.user(), .thread_id = id.thread(), .org_id = id.org_id});
                 return thread.add(args.at("text").get<std::string>(), item_metadata(args, id.level), id.level);
               }));
  sink.add("search_banterhold",
           StructuredTool::from_function(
               "search_banterhold", "Search the memory of the current conversation thread.", kSearchSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Banterhold thread({.user_id = id.user(), .thread_id = id.thread(), .org_id = id.org_id});
                 return texts_json(thread.similarity_search(args.at("query").get<std::string>(), k_of(args), id.level));
               }));
  sink.add("delete_banterhold",
           StructuredTool::from_function(
               "delete_banterhold", "Clear the memory of the current conversation thread.", kClearSchema,
               [](const Json&, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Banterhold thread({.user_id = id.user(), .thread_id = id.thread(), .org_id = id.org_id});
                 // Only the turns the request could read; the reply is the same whatever stays.
                 thread.clear(id.level);
                 return "Thread memory cleared";
               }));

  // ---- User memory.
  sink.add("save_personvault",
           StructuredTool::from_function(
               "save_personvault", "Save a text to the long-term memory of the current user.", kSaveSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Personvault user(id.user(), id.org_id);
                 return user.add_semantic_item(args.at("text").get<std::string>(), item_metadata(args, id.level),
                                               {.role_level = id.level});
               }));
  sink.add("search_personvault",
           StructuredTool::from_function(
               "search_personvault", "Search the long-term memory of the current user.", kSearchSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Personvault user(id.user(), id.org_id);
                 return texts_json(user.semantic_search(args.at("query").get<std::string>(),
                                                        {.caller_role_level = id.level, .k = k_of(args)}));
               }));
  sink.add("delete_personvault",
           StructuredTool::from_function(
               "delete_personvault", "Delete one item, given by its exact text, from the current user's memory.",
               kDeleteSchema, [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Personvault user(id.user(), id.org_id);
                 return deleted_text(delete_item(user, args.at("text").get<std::string>(), id.level));
               }));

  // ---- Organisation memory.
  sink.add("save_guildvault",
           StructuredTool::from_function(
               "save_guildvault", "Save a text to the memory shared by the current organisation.", kSaveSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Guildvault org(id.org());
                 return org.add_semantic_item(args.at("text").get<std::string>(), item_metadata(args, id.level));
               }));
  sink.add("search_guildvault",
           StructuredTool::from_function(
               "search_guildvault", "Search the memory shared by the current organisation.", kSearchSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Guildvault org(id.org());
                 return texts_json(org.semantic_search(args.at("query").get<std::string>(),
                                                       {.caller_role_level = id.level, .k = k_of(args)}));
               }));
  sink.add("delete_guildvault",
           StructuredTool::from_function(
               "delete_guildvault", "Delete one item, given by its exact text, from the organisation's memory.",
               kDeleteSchema, [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 memory::Guildvault org(id.org());
                 return deleted_text(delete_item(org, args.at("text").get<std::string>(), id.level));
               }));

  // ---- Global memory.
  sink.add("save_commonvault",
           StructuredTool::from_function(
               "save_commonvault", "Save a text to the global memory shared by everyone.", kSaveSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 return memory::Commonvault::instance().add_document(args.at("text").get<std::string>(),
                                                                     item_metadata(args, id.level));
               }));
  sink.add("search_commonvault",
           StructuredTool::from_function(
               "search_commonvault", "Search the global memory shared by everyone.", kSearchSchema,
               [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 return texts_json(memory::Commonvault::instance().semantic_search(
                     args.at("query").get<std::string>(), {.caller_role_level = id.level, .k = k_of(args)}));
               }));
  sink.add("delete_commonvault",
           StructuredTool::from_function(
               "delete_commonvault", "Delete one item, given by its exact text, from the global memory.",
               kDeleteSchema, [](const Json& args, const Json& cfg) -> Json {
                 const Identity id = identity_of(cfg);
                 return deleted_text(
                     delete_item(memory::Commonvault::instance(), args.at("text").get<std::string>(), id.level));
               }));

  // ---- The memory summary.
  sink.add(corvantis::agents::tools::kSummarizeAnyMemoryName,
           StructuredTool::from_function(
               corvantis::agents::tools::kSummarizeAnyMemoryName,
               corvantis::agents::tools::kSummarizeAnyMemoryDescription,
               Json{{"type", "object"},
                    {"properties",
                     {{"level",
                       {{"type", "string"},
                        {"enum", {"thread", "user", "org", "global"}},
                        {"default", "thread"},
                        {"description", "thread, user, org or global"}}}}}},
               [](const Json& args, const Json& cfg) -> Json {
                 return summarize(args.value("level", std::string("thread")), cfg);
               }));
}
