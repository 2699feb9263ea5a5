// The request's toolsets of the hierarchical orchestrator and the runtime tools made from them:
// KnowledgeGraphToolset (fact-graph access bound to one user and organisation), MemoryToolset
// (the four memory tiers bound to one identity, each built on first use), the runtime tool
// functions that check a model's arguments before calling a toolset, and the runtime tools each
// role gets (names, functions, signatures).
//
// Threads: a MemoryToolset belongs to one request and is not thread-safe (its tier slots fill
// without a lock); a KnowledgeGraphToolset is never changed after it is built and asks the
// process-wide fact-graph factory on every operation, so it may be used from any thread. The
// runtime functions run on the thread that calls them (the stage's exchange, on the request's
// thread) and hold shared pointers to the toolsets they were made with.
#include "corvantis/agents/conclavium.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "corvantis/agents/conclavium_internal.hpp"
#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/agents/memory/commonvault.hpp"
#include "corvantis/agents/memory/gistwright.hpp"
#include "corvantis/agents/memory/guildvault.hpp"
#include "corvantis/agents/memory/personvault.hpp"
#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/base.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

using utils::TypeError;
using utils::ValueError;

namespace {

// A search's k within the bounds the tools' schemas declare (minimum 1, maximum kMaxSearchK): a k
// outside them is refused before any store is touched.
int checked_k(long long k) {
  if (k < 1) throw ValueError("k must be at least 1, got " + std::to_string(k));
  if (k > kMaxSearchK) throw ValueError("k must be at most " + std::to_string(kMaxSearchK) + ", got " + std::to_string(k));
  return static_cast<int>(k);
}

}  // namespace

// --- KnowledgeGraphToolset ----------------------------------------------------------------------

std::shared_ptr<kgraph::KGraphBase> KnowledgeGraphToolset::_graph() const {
  if (factory == nullptr) throw ValueError("KnowledgeGraphToolset has no fact-graph factory");
  return factory->get_kgraph();
}

std::string KnowledgeGraphToolset::upsert_fact(const std::string& subject, const std::string& predicate,
                                               const std::string& obj, const Json& metadata) const {
  // The organisation's own facts carry the reserved user id: no request writes them as its user's.
  memory::check_not_system_user(user_id);
  if (!metadata.is_null() && !metadata.is_object()) {
    throw TypeError(std::string("metadata must be a mapping or None, got ") + metadata.type_name());
  }
  // A model's metadata never places the fact: every key the stores read for access (scope, level,
  // identity, the mirror's mark) is dropped, and the fact is this user's in this organisation.
  Json m = memory::without_access_keys(metadata);
  m["user_id"] = user_id;
  m["org_id"] = org_id;
  m["role_level"] = security_level;
  return _graph()->upsert_fact(subject, predicate, obj, m);
}

std::vector<Json> KnowledgeGraphToolset::search(const std::string& query, long long k) const {
  memory::check_not_system_user(user_id);
  const int n = checked_k(k);
  return _graph()->search(query, {.user_id = user_id, .org_id = org_id, .k = n, .max_level = security_level});
}

std::vector<Json> KnowledgeGraphToolset::neighbours(const std::string& entity, long long depth) const {
  memory::check_not_system_user(user_id);
  const int d = static_cast<int>(std::max(std::min(depth, 5LL), 1LL));
  return _graph()->get_neighbours(
      entity, {.depth = d, .org_id = org_id, .user_id = user_id, .max_level = security_level});
}

// --- MemoryToolset ------------------------------------------------------------------------------

MemoryToolset::MemoryToolset(std::string user_id_, std::string thread_id_, std::string org_id_,
                             std::optional<std::string> security_level_)
    : user_id(std::move(user_id_)),
      thread_id(std::move(thread_id_)),
      org_id(std::move(org_id_)),
      security_level(std::move(security_level_)) {}

MemoryToolset::~MemoryToolset() = default;

bool MemoryToolset::_thread_built() const { return _thread_mem != nullptr; }
bool MemoryToolset::_user_built() const { return _user_mem != nullptr; }
bool MemoryToolset::_org_built() const { return _org_mem != nullptr; }
bool MemoryToolset::_global_built() const { return _global_mem != nullptr; }

memory::Banterhold& MemoryToolset::_thread() {
  if (!_thread_mem) {
    _thread_mem = std::make_unique<memory::Banterhold>(
        memory::BanterholdOptions{.user_id = user_id, .thread_id = thread_id, .org_id = org_id});
  }
  return *_thread_mem;
}

memory::Personvault& MemoryToolset::_user() {
  if (!_user_mem) _user_mem = std::make_unique<memory::Personvault>(user_id, org_id);
  return *_user_mem;
}

memory::Guildvault& MemoryToolset::_org() {
  if (!_org_mem) _org_mem = std::make_unique<memory::Guildvault>(org_id);
  return *_org_mem;
}

memory::Commonvault& MemoryToolset::_global() {
  if (_global_mem == nullptr) _global_mem = &memory::Commonvault::instance();
  return *_global_mem;
}

// Thread turns keep the request's level as the other tiers' items do: saved at it, read and
// cleared at or below it.
std::string MemoryToolset::save_thread(const std::string& text) {
  _thread().add(text, std::nullopt, _caller_level());
  return "thread memory saved";
}

std::vector<std::string> MemoryToolset::search_thread(const std::string& query, long long k) {
  const int n = checked_k(k);
  return _thread().similarity_search(query, n, _caller_level());
}

std::string MemoryToolset::clear_thread() {
  _thread().clear(_caller_level());
  return "thread memory cleared";
}

// Saves never write below the request's own level: a finding of a level-5 request saved "at level 0"
// would be read by every lower request of the same user (or organisation, or everyone, for the
// global tier). A higher level given by the caller is kept.
std::string MemoryToolset::save_user(const std::string& text, long long role_level) {
  _user().add_semantic_item(text, Json(), memory::ItemOptions{.role_level = std::max(role_level, _caller_level())});
  return "user memory saved";
}

// The request's security level (missing or unreadable: 0), as the shipped memory tools read it.
long long MemoryToolset::_caller_level() const {
  Json level_holder = Json::object();
  if (security_level) level_holder["security_level"] = *security_level;
  return memory::security_level_of(level_holder).value_or(0);
}

std::vector<std::string> MemoryToolset::search_user(const std::string& query, long long k) {
  const int n = checked_k(k);
  return _user().semantic_search(query, memory::RecallSearchOptions{.caller_role_level = _caller_level(), .k = n});
}

std::string MemoryToolset::save_org(const std::string& text) {
  _org().add_semantic_item(text, Json(), memory::ItemOptions{.role_level = _caller_level()});
  return "org memory saved";
}

std::vector<std::string> MemoryToolset::search_org(const std::string& query, long long k) {
  const int n = checked_k(k);
  // The request's own level, never the organisation tier's system level.
  return _org().semantic_search(query, memory::RecallSearchOptions{.caller_role_level = _caller_level(), .k = n});
}

std::string MemoryToolset::save_global(const std::string& text) {
  _global().add_document(text, Json{{"role_level", _caller_level()}});
  return "global memory saved";
}

std::vector<std::string> MemoryToolset::search_global(const std::string& query, long long k) {
  const int n = checked_k(k);
  // The request's own level: the global tier applies none of its own.
  return _global().semantic_search(query, memory::RecallSearchOptions{.caller_role_level = _caller_level(), .k = n});
}

std::string MemoryToolset::str() const {
  return "MemoryToolset(user_id=" + core::repr_string(user_id) + ", thread_id=" + core::repr_string(thread_id) +
         ", org_id=" + core::repr_string(org_id) +
         ", security_level=" + (security_level ? core::repr_string(*security_level) : std::string("None")) + ")";
}

// --- runtime tool functions ---------------------------------------------------------------------

namespace conclavium::runtime {

namespace {

struct Param {
  const char* name;
  std::optional<Json> fallback;  // nullopt: required
};

// The arguments by parameter, from named arguments (a mapping) or positional ones (a list).
std::vector<Json> bind(const char* function, const std::vector<Param>& params, const Json& args) {
  std::vector<std::optional<Json>> given(params.size());
  if (args.is_array()) {
    if (args.size() > params.size()) {
      throw TypeError(std::string(function) + "() takes " + std::to_string(params.size()) + " positional arguments but " +
                      std::to_string(args.size()) + " were given");
    }
    for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  } else if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      size_t i = 0;
      while (i < params.size() && key != params[i].name) ++i;
      if (i == params.size()) {
        throw TypeError(std::string(function) + "() got an unexpected keyword argument " + core::repr_string(key));
      }
      given[i] = value;
    }
  } else if (!args.is_null()) {
    throw TypeError(std::string(function) + "() takes named arguments, got " + args.type_name());
  }
  std::vector<Json> out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (given[i]) {
      out.push_back(std::move(*given[i]));
    } else if (params[i].fallback) {
      out.push_back(*params[i].fallback);
    } else {
      throw TypeError(std::string(function) + "() missing 1 required argument: " + core::repr_string(params[i].name));
    }
  }
  return out;
}

std::string text_argument(const char* name, const Json& value) {
  if (!value.is_string()) throw TypeError(std::string(name) + " must be a string, got " + value.type_name());
  return value.get<std::string>();
}

Json strings(const std::vector<std::string>& texts) { return Json(texts); }

Json rows(std::vector<Json> items) {
  Json out = Json::array();
  for (Json& r : items) out.push_back(std::move(r));
  return out;
}

const std::vector<Param> kSearchParams = {{"query", std::nullopt}, {"k", Json(5)}};

using MemorySearch = std::vector<std::string> (MemoryToolset::*)(const std::string&, long long);

core::ConversableFunction memory_search(const char* function, MemoryToolsPtr tools, MemorySearch op) {
  if (!tools) throw ValueError(std::string(function) + " needs a memory toolset");
  return [function, tools = std::move(tools), op](const Json& args) -> Json {
    const std::vector<Json> a = bind(function, kSearchParams, args);
    const std::string query = text_argument("query", a[0]);
    const long long k = integer_argument("k", a[1]);
    return strings(((*tools).*op)(query, k));
  };
}

core::ConversableFunction graph_search(const char* function, GraphToolsPtr tools) {
  if (!tools) throw ValueError(std::string(function) + " needs a knowledge-graph toolset");
  return [function, tools = std::move(tools)](const Json& args) -> Json {
    const std::vector<Json> a = bind(function, kSearchParams, args);
    const std::string query = text_argument("query", a[0]);
    const long long k = integer_argument("k", a[1]);
    return rows(tools->search(query, k));
  };
}

using MemorySave = std::string (MemoryToolset::*)(const std::string&);

}  // namespace

long long integer_argument(const char* name, const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      throw TypeError(std::string(name) + " is outside the integer range");
    }
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // -2^63 is exact; 2^63 is the first value above the range. NaN fails both tests.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      throw TypeError(std::string(name) + " must be a finite number within the integer range");
    }
    return static_cast<long long>(d);
  }
  throw TypeError(std::string(name) + " must be an integer, got " + value.type_name());
}

core::ConversableFunction memory_thread_search(MemoryToolsPtr memory_tools) {
  return memory_search("memory_thread_search", std::move(memory_tools), &MemoryToolset::search_thread);
}
core::ConversableFunction memory_user_search(MemoryToolsPtr memory_tools) {
  return memory_search("memory_user_search", std::move(memory_tools), &MemoryToolset::search_user);
}
core::ConversableFunction memory_org_search(MemoryToolsPtr memory_tools) {
  return memory_search("memory_org_search", std::move(memory_tools), &MemoryToolset::search_org);
}
core::ConversableFunction memory_global_search(MemoryToolsPtr memory_tools) {
  return memory_search("memory_global_search", std::move(memory_tools), &MemoryToolset::search_global);
}
core::ConversableFunction kg_lookup(GraphToolsPtr knowledge_tools) {
  return graph_search("kg_lookup", std::move(knowledge_tools));
}
core::ConversableFunction kg_search(GraphToolsPtr knowledge_tools) {
  return graph_search("kg_search", std::move(knowledge_tools));
}

core::ConversableFunction kg_neighbours(GraphToolsPtr knowledge_tools) {
  if (!knowledge_tools) throw ValueError("kg_neighbours needs a knowledge-graph toolset");
  return [tools = std::move(knowledge_tools)](const Json& args) -> Json {
    static const std::vector<Param> params = {{"entity", std::nullopt}, {"depth", Json(2)}};
    const std::vector<Json> a = bind("kg_neighbours", params, args);
    const std::string entity = text_argument("entity", a[0]);
    const long long depth = integer_argument("depth", a[1]);
    return rows(tools->neighbours(entity, depth));
  };
}

core::ConversableFunction kg_upsert(GraphToolsPtr knowledge_tools) {
  if (!knowledge_tools) throw ValueError("kg_upsert needs a knowledge-graph toolset");
  return [tools = std::move(knowledge_tools)](const Json& args) -> Json {
    static const std::vector<Param> params = {
        {"subject", std::nullopt}, {"predicate", std::nullopt}, {"obj", std::nullopt}, {"metadata", Json()}};
    const std::vector<Json> a = bind("kg_upsert", params, args);
    const std::string subject = text_argument("subject", a[0]);
    const std::string predicate = text_argument("predicate", a[1]);
    const std::string obj = text_argument("obj", a[2]);
    if (!a[3].is_null() && !a[3].is_object()) {
      throw TypeError(std::string("metadata must be a mapping or None, got ") + a[3].type_name());
    }
    return Json(tools->upsert_fact(subject, predicate, obj, a[3]));
  };
}

namespace {
core::ConversableFunction memory_save(const char* function, MemoryToolsPtr tools, MemorySave op) {
  if (!tools) throw ValueError(std::string(function) + " needs a memory toolset");
  return [function, tools = std::move(tools), op](const Json& args) -> Json {
    static const std::vector<Param> params = {{"text", std::nullopt}};
    const std::vector<Json> a = bind(function, params, args);
    return Json(((*tools).*op)(text_argument("text", a[0])));
  };
}
// At the request's own level: what a request of level 5 writes may hold what it read at level 5,
// so it is not handed to requests of lower levels. A model's arguments never set the level.
std::string save_user_at_request_level(MemoryToolset& tools, const std::string& text) {
  return tools.save_user(text, tools.request_level());
}
}  // namespace

core::ConversableFunction memory_thread_save(MemoryToolsPtr memory_tools) {
  return memory_save("memory_thread_save", std::move(memory_tools), &MemoryToolset::save_thread);
}

core::ConversableFunction memory_user_save(MemoryToolsPtr memory_tools) {
  if (!memory_tools) throw ValueError("memory_user_save needs a memory toolset");
  return [tools = std::move(memory_tools)](const Json& args) -> Json {
    static const std::vector<Param> params = {{"text", std::nullopt}};
    const std::vector<Json> a = bind("memory_user_save", params, args);
    return Json(save_user_at_request_level(*tools, text_argument("text", a[0])));
  };
}

}  // namespace conclavium::runtime

// --- the runtime tools of a role ----------------------------------------------------------------

namespace {

// The parameter schemas of the runtime tools (key order fixed).
Json retrieval_search_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"query", {{"type", "string"}, {"description", "Natural language search query."}}},
                {"k", {{"type", "integer"}, {"default", 5}, {"minimum", 1}, {"maximum", kMaxSearchK}}}}},
              {"required", Json::array({"query"})}};
}
Json graph_search_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"query", {{"type", "string"}}},
                {"k", {{"type", "integer"}, {"default", 5}, {"minimum", 1}, {"maximum", kMaxSearchK}}}}},
              {"required", Json::array({"query"})}};
}
Json save_schema() {
  return Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", Json::array({"text"})}};
}
Json upsert_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"subject", {{"type", "string"}}},
                {"predicate", {{"type", "string"}}},
                {"obj", {{"type", "string"}}},
                {"metadata", {{"type", "object"}}}}},
              {"required", Json::array({"subject", "predicate", "obj"})}};
}
Json neighbours_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"entity", {{"type", "string"}}},
                {"depth", {{"type", "integer"}, {"default", 2}, {"minimum", 1}, {"maximum", 5}}}}},
              {"required", Json::array({"entity"})}};
}

// The signature a runtime tool is offered with, the same for every request: made on first use and
// kept (a handful of entries, never changed once made, so a reference stays valid).
const Json& signature_of(const std::string& name, const char* description, Json (*schema)()) {
  // Never destroyed: requests may run during exit.
  static auto* mu = new std::mutex();
  static auto* made = new std::map<std::string, Json>();
  std::string key = name + '\n' + description;
  std::lock_guard lock(*mu);
  auto it = made->find(key);
  if (it == made->end()) it = made->emplace(std::move(key), _tool_signature(name, description, schema())).first;
  return it->second;
}

}  // namespace

namespace conclavium::detail {

std::vector<RuntimeTool> runtime_tools_of(const std::string& role, const runtime::MemoryToolsPtr& memory_tools,
                                          const runtime::GraphToolsPtr& knowledge_tools) {
  namespace rt = conclavium::runtime;
  std::vector<RuntimeTool> out;
  auto add = [&out](std::string name, core::ConversableFunction fn, const char* description, Json (*schema)()) {
    const Json* sig = &signature_of(name, description, schema);
    out.push_back(RuntimeTool{std::move(name), std::move(fn), sig});
  };
  if (role == "data_retrieval") {
    add("memory_thread_search", rt::memory_thread_search(memory_tools), "Similarity search within short-term thread memory.",
        retrieval_search_schema);
    add("memory_user_search", rt::memory_user_search(memory_tools), "Search personalised long-term user memory.",
        retrieval_search_schema);
    add("memory_org_search", rt::memory_org_search(memory_tools), "Search organisation-wide knowledge base.",
        retrieval_search_schema);
    add("memory_global_search", rt::memory_global_search(memory_tools), "Search global knowledge base.",
        retrieval_search_schema);
    add("knowledge_graph_search", rt::kg_lookup(knowledge_tools), "Search the knowledge graph for relevant facts.",
        retrieval_search_schema);
  } else if (role == "data_processing" || role == "output_generation") {
    add(role + "_memory_thread_save", rt::memory_thread_save(memory_tools), "Persist notable insights into thread memory.",
        save_schema);
    add(role + "_memory_user_save", rt::memory_user_save(memory_tools), "Persist curated findings into user memory.",
        save_schema);
  } else if (role == "decision_making") {
    add("knowledge_graph_upsert", rt::kg_upsert(knowledge_tools), "Insert or update a fact in the knowledge graph.",
        upsert_schema);
    add("knowledge_graph_search", rt::kg_search(knowledge_tools), "Search the knowledge graph for relevant entities.",
        graph_search_schema);
    add("knowledge_graph_neighbours", rt::kg_neighbours(knowledge_tools),
        "Traverse neighbours for an entity in the knowledge graph.", neighbours_schema);
  }
  return out;
}

}  // namespace conclavium::detail

}  // namespace corvantis::agents
