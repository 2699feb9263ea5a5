/*
 * Speaks to a Milvus server over its REST API. The constructor boils the connection arguments down
 * to a base URL, an optional bearer header and a list of secrets for the HTTP layer to mask. The
 * collection and entity methods build a JSON body and pass it to call, which posts it, checks
 * size, error code and status, and hands back the "data" member. Failures surface as exceptions,
 * while an answer of an unexpected shape becomes an empty result in some methods and an error in
 * others. The schema written by create_collection fixes the field names that the searches, reads
 * and describe_collection rely on.
 */
#include "corvantis/vectorstores/providers/milvus_client.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/vectorstores/providers/milvus_rules.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::vectorstores::providers::milvus {

// The code goes into the text and into code_, so a handler can branch on the number without
// parsing the message.
MilvusError::MilvusError(int code, const std::string& message)
    : utils::Error("Milvus error " + std::to_string(code) + ": " + message), code_(code) {}
MilvusError::~MilvusError() = default;

namespace {

// Missing and null arguments both become "", which the callers treat as not given. Other types are
// turned into text, so a port may be given as the number 19530 or as a string.
std::string text_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : core::py_str(*it);
}

// An address separated from its login: base_url goes into request URLs, credential into the bearer
// header, and secrets to the HTTP options for masking.
struct Endpoint {
  std::string base_url;
  std::string credential;
  std::vector<std::string> secrets;  // the user information as written, when it held a password
};


std::string strip_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Takes the address apart from the outside in: login, scheme, query, then path. The base URL is
// rebuilt from scheme, authority and path only, so neither the login nor the query ends up in
// request URLs.
Endpoint endpoint_from_uri(const std::string& uri_given) {
  Endpoint ep;
  // A URI without a scheme ("root:pw@127.0.0.1:19530") addresses the server over HTTP, with its
  // credentials as "http://" would carry them.
  const std::string uri_in = uri_given.find("://") == std::string::npos ? "http://" + uri_given : uri_given;
  // Credentials come out first, by the project's one URL rule: a password may hold "/", "?", "#".
  core::UrlUserinfo split = core::split_url_userinfo(uri_in);
  const std::string& uri = split.url;
  std::string rest = uri;
  std::string scheme = "http";
  size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
    // Lower-cased before the comparison, so "HTTPS" still selects TLS.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https") scheme = "http";  // "tcp", "grpc" and the like address the same server
  }
  // Query: a "token" parameter is a credential; the rest is not used by the REST API.
  size_t q = rest.find('?');
  std::string query;
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Searched only after the query is cut off, so the slash in "host?token=a/b" is not taken for
  // the start of a path.
  size_t path_start = rest.find('/');
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "" : rest.substr(path_start);
  // "user:password" (each percent-decoded) or a lone token.
  if (!split.userinfo.empty()) {
    // Kept as written beside the decoded credential: a message quoting the address holds "p%40ss",
    // which the decoded "p@ss" would not match.
    ep.secrets.push_back(split.userinfo);
    // Splits at the first colon and before decoding. "root:a:b" gives user "root" and password
    // "a:b", and an encoded colon in the user name does not move the split.
    const std::size_t colon = split.userinfo.find(':');
    ep.credential = colon == std::string::npos ? core::percent_decode(split.userinfo)
                                               : core::percent_decode(split.userinfo.substr(0, colon)) + ":" +
                                                     core::percent_decode(split.userinfo.substr(colon + 1));
    if (colon != std::string::npos) ep.secrets.push_back(split.userinfo.substr(colon + 1));
  }
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  size_t pos = 0;
  // Walks the parts between "&" signs. For "db=x&token=abc" the credential becomes "abc",
  // replacing one from the user information; with several tokens the last non-empty one wins. The
  // value is used as written, without percent-decoding.
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind("token=", 0) == 0 && part.size() > 6) ep.credential = part.substr(6);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  ep.base_url = strip_trailing_slash(scheme + "://" + authority + path);
  return ep;
}

// A non-empty "uri" decides the address alone, and host, port and secure are then not read. The
// login is settled last, so explicit arguments override what the address carried.
Endpoint endpoint_from_args(const Json& args) {
  Endpoint ep;
  std::string uri = text_of(args, "uri");
  if (!uri.empty()) {
    ep = endpoint_from_uri(uri);
  } else {
    bool secure = args.contains("secure") && core::truthy(args["secure"]);
    std::string host = text_of(args, "host");
    std::string port = text_of(args, "port");
    // A host that holds a scheme or a login is really a URI, so it takes the same path as one.
    if (host.find("://") != std::string::npos || host.find('@') != std::string::npos) {
      ep = endpoint_from_uri(host);
      if (!port.empty() && ep.base_url.rfind(':') <= ep.base_url.find("://") + 2) ep.base_url += ":" + port;
    } else {
      ep.base_url = std::string(secure ? "https" : "http") + "://" + host + (port.empty() ? "" : ":" + port);
    }
  }
  std::string token = text_of(args, "token");
  std::string user = text_of(args, "user");
  // The token comes before user and password. A user without a password gives "user:", and with
  // neither argument the credential from the address, if there is one, stays.
  if (!token.empty()) {
    ep.credential = token;
  } else if (!user.empty()) {
    ep.credential = user + ":" + text_of(args, "password");
  }
  return ep;
}

net::HttpOptions http_options(std::optional<double> timeout_seconds, const Endpoint& ep, const Json& args) {
  const std::string& credential = ep.credential;
  net::HttpOptions o;
  o.connect_timeout = std::chrono::milliseconds(10'000);
  o.timeout = std::chrono::milliseconds(60'000);
  timeout_seconds = checked_timeout(timeout_seconds);
  if (timeout_seconds && *timeout_seconds > 0) {
    // Truncation would turn 0.0004 seconds into 0 ms, so a positive timeout is raised to at least
    // 1 ms.
    auto ms = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(*timeout_seconds * 1000.0)));
    o.timeout = ms;
    // Connecting may not outlast the whole request: a timeout of 3 s lowers both limits to 3 s,
    // while 30 s leaves the connect limit at 10 s.
    o.connect_timeout = std::min(o.connect_timeout, ms);
  }
  // Listed even when another credential won, since the arguments may still be quoted in a message.
  for (const char* key : {"password", "token"}) {
    std::string s = text_of(args, key);
    if (!s.empty()) o.secrets.push_back(s);
  }
  for (const std::string& s : ep.secrets) o.secrets.push_back(s);
  if (!credential.empty()) {
    o.secrets.push_back(credential);
    // For "root:pw" both the pair and "pw" are listed, so a message that shows only the password
    // can be masked too. The size check keeps an empty password off the list.
    size_t colon = credential.find(':');
    if (colon != std::string::npos && colon + 1 < credential.size()) o.secrets.push_back(credential.substr(colon + 1));
  }
  return o;
}

// Starts from L2 and AUTOINDEX and replaces them only with strings. The inner "params" are merged
// last and win on equal keys: index_type "HNSW" with params {"M": 8} sends {"index_type": "HNSW",
// "M": 8}.
Json index_request(const Json& index_params) {
  std::string metric = "L2";
  Json params = Json::object();
  params["index_type"] = "AUTOINDEX";
  if (index_params.is_object()) {
    if (index_params.contains("metric_type") && index_params["metric_type"].is_string())
      metric = index_params["metric_type"].get<std::string>();
    if (index_params.contains("index_type") && index_params["index_type"].is_string())
      params["index_type"] = index_params["index_type"];
    if (index_params.contains("params") && index_params["params"].is_object())
      for (auto it = index_params["params"].begin(); it != index_params["params"].end(); ++it)
        params[it.key()] = it.value();
  }
  return Json::array({Json{{"fieldName", "vector"}, {"indexName", "vector"}, {"metricType", metric}, {"params", params}}});
}

}  // namespace

MilvusClient::MilvusClient(const Json& connection_args, std::optional<double> timeout_seconds)
    : http_([&] {
        Endpoint ep = endpoint_from_args(connection_args);
        return http_options(timeout_seconds, ep, connection_args);
      }()) {
  // The endpoint is worked out a second time because http_ is initialized before the body runs and
  // needs its secrets then. Both calls read the same arguments and give the same result.
  Endpoint ep = endpoint_from_args(connection_args);
  base_url_ = ep.base_url;
  // Without a credential no authorization header is sent, as for a server that runs without
  // authentication.
  if (!ep.credential.empty()) headers_.push_back(net::bearer_auth(ep.credential));
}

// Posts the body and returns the "data" member, or null when the answer has none. An error code in
// the answer throws MilvusError; an oversized answer, a bad status or a body that is not a JSON
// object throws HttpError.
Json MilvusClient::call(const std::string& path, const Json& body) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = net::join_url(base_url_, "/v2/vectordb/" + path);
  req.headers = headers_;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.body = body.dump();
  net::HttpResponse resp = http_.send(req);
  const std::size_t budget = net::json_cost_budget(http_.options());
  std::string problem;
  // Measured on the raw text before parsing, so an answer that would expand beyond the budget is
  // refused before its tree is built.
  const core::JsonTextShape shape = core::json_text_shape(resp.body);
  if (shape.cost > budget) {
    problem = "answer would take more than " + std::to_string(budget) + " bytes in memory";
  } else if (shape.widest_object > net::HttpOptions::kMaxJsonObjectMembers) {
    problem = "answer holds an object of more than " + std::to_string(net::HttpOptions::kMaxJsonObjectMembers) + " members";
  }
  if (!problem.empty()) {
    const std::string shown = core::mask_url_userinfo(req.url);
    // The excerpt is left empty here: only the reason is reported, not part of the oversized body.
    throw net::HttpError("HTTP " + std::to_string(resp.status) + " from POST " + shown + ": " + problem, resp.status, "",
                         shown);
  }
  // An answer that is not JSON (or nests deeper than any answer does) is read as none.
  Json answer = shape.depth > core::kMaxJsonDepth ? Json(nullptr)
                                                  : core::parse_json(core::json_text_of_bytes(resp.body),
                                                                     /*allow_exceptions=*/false);
  // From here unparsable and too deeply nested answers look alike: both are null, skip the code
  // check and fail the object check below, even with status 200.
  if (answer.is_discarded()) answer = nullptr;
  // Looked at before the HTTP status, so a failure that carries a Milvus code reports the server's
  // own message instead of a bare status.
  if (answer.is_object() && answer.contains("code") && answer["code"].is_number_integer()) {
    // Read whole: a code past the int range must not wrap to 0 (success).
    const std::int64_t code = answer["code"].get<std::int64_t>();
    // Older servers answer 200 for success; both 0 and 200 mean success.
    if (code != 0 && code != 200) {
      std::string message = core::answer_text(answer, "message", "Milvus", "message", "unknown error");
      // Clamping keeps the error non-zero: a plain cast of 4294967296 to int would give 0, whereas
      // this gives INT_MAX. The message is redacted first because a server may echo credentials.
      throw MilvusError(static_cast<int>(std::clamp<std::int64_t>(code, INT_MIN, INT_MAX)), http_.redact(message, headers_));
    }
  }
  if (resp.status < 200 || resp.status >= 300 || !answer.is_object()) {
    const std::string shown = core::mask_url_userinfo(req.url);
    const std::string excerpt = http_.redacted_excerpt(resp.body, headers_);
    throw net::HttpError("HTTP " + std::to_string(resp.status) + " from POST " + shown +
                             (excerpt.empty() ? std::string() : ": " + excerpt),
                         resp.status, excerpt, shown);
  }
  auto data = answer.find("data");
  return data == answer.end() ? Json() : *data;
}

bool MilvusClient::has_collection(const std::string& collection) const {
  Json data = call("collections/has", {{"collectionName", collection}});
  // An answer without "has" counts as no such collection.
  const Json* has = core::answer_member(data, "has", core::JsonKind::boolean, "Milvus", "data.has");
  return has && has->get<bool>();
}

// Reads the answer strictly: a list entry that is not an object throws with its path, such as
// "data.fields[2]". If the data as a whole is not an object, the result holds only the name.
CollectionInfo MilvusClient::describe_collection(const std::string& collection) const {
  Json data = call("collections/describe", {{"collectionName", collection}});
  CollectionInfo info;
  info.name = collection;
  if (!data.is_object()) return info;
  // Stands in for absent lists, so the loops can bind a reference without copying or a null check.
  static const Json kNone = Json::array();
  const Json* fields = core::answer_member(data, "fields", core::JsonKind::array, "Milvus", "data.fields");
  for (std::size_t i = 0; fields && i < fields->size(); ++i) {
    const Json& f = (*fields)[i];
    const std::string at = "data.fields[" + std::to_string(i) + "]";
    if (!f.is_object()) core::throw_malformed_answer("Milvus", at, f, core::JsonKind::object);
    FieldInfo fi;
    fi.name = core::answer_text(f, "name", "Milvus", at + ".name");
    fi.type = core::answer_text(f, "type", "Milvus", at + ".type");
    const Json* primary = core::answer_member(f, "primaryKey", core::JsonKind::boolean, "Milvus", at + ".primaryKey");
    fi.primary = primary && primary->get<bool>();
    const Json* params = core::answer_member(f, "params", core::JsonKind::array, "Milvus", at + ".params");
    for (const auto& p : params ? *params : kNone) {
      if (!p.is_object()) core::throw_malformed_answer("Milvus", at + ".params[]", p, core::JsonKind::object);
      if (core::answer_text(p, "key", "Milvus", at + ".params[].key") == "dim") {
        const Json& v = p.contains("value") ? p["value"] : Json();
        // The dimension may arrive as "1536" or 1536. Values outside 0 to INT_MAX, such as
        // 3000000000, are ignored and leave the field's default.
        if (v.is_string()) {
          if (auto d = core::parse_int(v.get<std::string>()); d && *d >= 0 && *d <= INT_MAX) fi.dim = static_cast<int>(*d);
        } else if (auto d = core::json_int64(v); d && v.is_number_integer() && *d >= 0 && *d <= INT_MAX) {
          fi.dim = static_cast<int>(*d);
        }
      }
    }
    // Only the field named "vector" sets the collection's dimension; those of other vector fields
    // stay in their own entries.
    if (fi.name == "vector") info.dim = fi.dim;
    info.fields.push_back(fi);
  }
  const Json* indexes = core::answer_member(data, "indexes", core::JsonKind::array, "Milvus", "data.indexes");
  for (const auto& ix : indexes ? *indexes : kNone) {
    if (!ix.is_object()) core::throw_malformed_answer("Milvus", "data.indexes[]", ix, core::JsonKind::object);
    // Indexes on other fields are passed over, so a scalar index cannot set the metric.
    if (core::answer_text(ix, "fieldName", "Milvus", "data.indexes[].fieldName") == "vector" && ix.contains("metricType")) {
      info.metric = core::answer_text(ix, "metricType", "Milvus", "data.indexes[].metricType");
    }
  }
  info.loaded = core::answer_text(data, "load", "Milvus", "data.load") == "LoadStateLoaded";
  return info;
}

// Sends schema and index in one request. With autoId off, rows must bring their own ids, and with
// the dynamic field off only these four fields exist. The dimension travels as a string, one of
// the forms describe_collection reads back.
void MilvusClient::create_collection(const std::string& collection, int dim, const Json& index_params) const {
  Json fields = Json::array({
      Json{{"fieldName", "id"}, {"dataType", "VarChar"}, {"isPrimary", true}, {"elementTypeParams", {{"max_length", 65535}}}},
      Json{{"fieldName", "text"}, {"dataType", "VarChar"}, {"elementTypeParams", {{"max_length", 65535}}}},
      Json{{"fieldName", "vector"}, {"dataType", "FloatVector"}, {"elementTypeParams", {{"dim", std::to_string(dim)}}}},
      Json{{"fieldName", "metadata"}, {"dataType", "JSON"}},
  });
  Json body = {{"collectionName", collection},
               {"schema", {{"autoId", false}, {"enabledDynamicField", false}, {"fields", fields}}},
               {"indexParams", index_request(index_params)}};
  call("collections/create", body);
}

// Returns once the server accepts the request, without checking the resulting state; is_loaded
// asks for that.
void MilvusClient::load_collection(const std::string& collection) const {
  call("collections/load", {{"collectionName", collection}});
}

bool MilvusClient::is_loaded(const std::string& collection) const {
  Json data = call("collections/get_load_state", {{"collectionName", collection}});
  // States other than LoadStateLoaded, including a load still in progress, count as not loaded.
  return core::answer_text(data, "loadState", "Milvus", "data.loadState") == "LoadStateLoaded";
}

std::vector<std::string> MilvusClient::upsert(const std::string& collection, const Json& rows,
                                              const std::optional<std::vector<std::string>>& partition_names) const {
  Json body = {{"collectionName", collection}, {"data", rows}};
  // An upsert writes to a single partition, so only the first name is sent; search passes the
  // whole list.
  if (partition_names && !partition_names->empty()) body["partitionName"] = partition_names->front();
  call("entities/upsert", body);
  std::vector<std::string> ids;
  // The ids come from the rows and not from the answer, in row order. They are read after the
  // request, so a row without a string "id" throws here when the server has already answered.
  for (const auto& r : rows) ids.push_back(r.at("id").get<std::string>());
  return ids;
}

// Sends one query vector and returns the hits in the server's order. The limit is forced into 1 to
// kMaxLimit, so 0 asks for one hit.
std::vector<SearchHit> MilvusClient::search(const std::string& collection, const std::vector<float>& vector, int limit,
                                            const std::string& filter, const Json& search_params,
                                            const std::optional<std::vector<std::string>>& partition_names) const {
  Json body = {{"collectionName", collection},
               {"data", Json::array({vector})},
               {"annsField", "vector"},
               {"limit", std::clamp(limit, 1, kMaxLimit)},
               {"outputFields", Json::array({"id", "text", "metadata"})}};
  if (!filter.empty()) body["filter"] = filter;
  if (search_params.is_object() && !search_params.empty()) {
    Json sp = Json::object();
    // Translates the key metric_type to the API's metricType and passes "params" on unchanged;
    // other keys are not sent.
    if (search_params.contains("metric_type")) sp["metricType"] = search_params["metric_type"];
    if (search_params.contains("params")) sp["params"] = search_params["params"];
    if (!sp.empty()) body["searchParams"] = sp;
  }
  if (partition_names && !partition_names->empty()) body["partitionNames"] = *partition_names;
  Json data = call("entities/search", body);
  std::vector<SearchHit> hits;
  if (!data.is_array()) return hits;
  for (const auto& h : data) {
    SearchHit hit;
    // Keeps the whole hit, so text and metadata stay reachable through entity. A missing or
    // non-numeric distance leaves the default of SearchHit.
    hit.entity = h;
    if (h.contains("distance") && h["distance"].is_number()) hit.distance = h["distance"].get<double>();
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Unlike search, a limit of 0 or less sends no limit at all, leaving the count to the server;
// larger values are capped at kMaxLimit.
Json MilvusClient::query(const std::string& collection, const std::string& filter, int limit) const {
  Json body = {{"collectionName", collection}, {"outputFields", Json::array({"id", "text", "metadata"})}};
  if (!filter.empty()) body["filter"] = filter;
  if (limit > 0) body["limit"] = std::min(limit, kMaxLimit);
  Json data = call("entities/query", body);
  // Anything but an array becomes an empty one, so callers can iterate over the result directly.
  return data.is_array() ? data : Json::array();
}

Json MilvusClient::get(const std::string& collection, const std::vector<std::string>& ids) const {
  Json body = {{"collectionName", collection}, {"id", ids}, {"outputFields", Json::array({"id", "text", "metadata"})}};
  Json data = call("entities/get", body);
  return data.is_array() ? data : Json::array();
}

// The filter is sent as given, even when empty, whereas query and search leave an empty one out.
// Nothing is returned, so a caller learns of a failure only through the exception from call.
void MilvusClient::delete_where(const std::string& collection, const std::string& filter) const {
  call("entities/delete", {{"collectionName", collection}, {"filter", filter}});
}

}  // namespace corvantis::vectorstores::providers::milvus
