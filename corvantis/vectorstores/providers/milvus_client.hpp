#pragma once
// Our client of Milvus's RESTful API v2 (POST /v2/vectordb/<resource>/<action>, JSON bodies,
// answers {"code": 0, "data": ...} or {"code": N, "message": ...}) over the project's HTTP layer.
//
// Endpoint and credentials come from the provider's connection arguments: {"uri": ...} (userinfo
// in the URI is taken as "user:password" credentials, each part percent-decoded, and removed from
// the URL; a URI without a scheme, "root:pw@host:19530", is read as "http://" would be), or "host"/"port"
// with "secure" for TLS, "user"/"password" and "token". A token wins over user and password; both
// travel only as "Authorization: Bearer <credential>".
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores::providers::milvus {

// The server's code for a request whose parameters it refuses ("invalid parameter").
inline constexpr int kInvalidParameterCode = 1100;

// An answer of the server with a non-zero code.
class CORVANTIS_API MilvusError : public utils::Error {
 public:
  MilvusError(int code, const std::string& message);
  ~MilvusError() override;
  int code() const noexcept { return code_; }

 private:
  int code_;
};

struct FieldInfo {
  std::string name;
  std::string type;
  bool primary = false;
  std::optional<int> dim;
};

struct CollectionInfo {
  std::string name;
  std::vector<FieldInfo> fields;
  std::optional<int> dim;             // of the vector field "vector"
  std::optional<std::string> metric;  // of its index
  bool loaded = false;
};

struct SearchHit {
  Json entity;  // the output fields with the primary key
  double distance = 0.0;
};

class CORVANTIS_API MilvusClient {
 public:
  // `timeout_seconds`: the configured time-out; it bounds both the connection set-up and every
  // request (defaults: 10 s to connect, 60 s per request).
  MilvusClient(const Json& connection_args, std::optional<double> timeout_seconds);

  // "http(s)://host:port" without credentials, for log lines.
  const std::string& endpoint() const noexcept { return base_url_; }
  std::chrono::milliseconds connect_timeout() const { return http_.connect_timeout(); }

  // POST /v2/vectordb/<path> with the body; returns "data" (null when absent). Throws MilvusError
  // for a non-zero code and net::HttpError when no proper answer arrived.
  Json call(const std::string& path, const Json& body) const;

  bool has_collection(const std::string& collection) const;
  CollectionInfo describe_collection(const std::string& collection) const;
  // Creates the collection: "id" VarChar primary key, "text" VarChar, "vector" FloatVector(dim),
  // "metadata" JSON, with an index on "vector" (index_params: metric_type, index_type, params;
  // default L2 over AUTOINDEX). Primary keys are always given by the client.
  void create_collection(const std::string& collection, int dim, const Json& index_params) const;
  void load_collection(const std::string& collection) const;
  bool is_loaded(const std::string& collection) const;

  // Writes rows {"id", "text", "vector", "metadata"}; a row whose id exists replaces it.
  std::vector<std::string> upsert(const std::string& collection, const Json& rows,
                                  const std::optional<std::vector<std::string>>& partition_names) const;
  // The most rows one search or query may ask for: Milvus refuses a larger limit (error 1100).
  static constexpr int kMaxLimit = 16384;

  // The nearest rows; a limit above kMaxLimit asks for kMaxLimit (no collection answers more).
  std::vector<SearchHit> search(const std::string& collection, const std::vector<float>& vector, int limit,
                                const std::string& filter, const Json& search_params,
                                const std::optional<std::vector<std::string>>& partition_names) const;
  // Rows matching the filter; a limit of 0 or less sets none, one above kMaxLimit asks for kMaxLimit.
  Json query(const std::string& collection, const std::string& filter, int limit) const;
  Json get(const std::string& collection, const std::vector<std::string>& ids) const;
  void delete_where(const std::string& collection, const std::string& filter) const;

 private:
  std::string base_url_;
  net::Headers headers_;
  net::HttpClient http_;
};

}  // namespace corvantis::vectorstores::providers::milvus
