// Naming, connection-argument and filter-translation rules of the Milvus provider, and the fake
// Milvus server's acceptance of every expression the translation produces.
#include "corvantis/vectorstores/providers/milvus_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"

namespace corvantis::vectorstores::providers::milvus {
namespace {

using testing::LogCapture;

const char* kLogger = "corvantis.vectorstores.providers.vellumark";
core::Logger logger() { return core::get_logger(kLogger); }

// Translates and checks that the fake server's parser accepts the result.
std::string translate(const Json& filter) {
  std::string expr = to_milvus_expr(filter, logger());
  if (!expr.empty()) {
    EXPECT_NO_THROW(corvantis::testing::parse_milvus_filter(expr)) << expr;
  }
  return expr;
}

// ------------------------------------------------------------------ connection arguments

TEST(MilvusConnectionArgs, Shapes) {
  struct Case {
    const char* name;
    ConnectionSettings settings;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"uri wins over everything",
       {.uri = "http://m:19530", .host = "h", .port = 1, .secure = true, .user = "u", .password = "p", .token = "t"},
       Json{{"uri", "http://m:19530"}}},
      {"bare host", {.host = "h"}, Json{{"host", "h"}, {"port", 19530}}},
      {"port zero is the default", {.host = "h", .port = 0}, Json{{"host", "h"}, {"port", 19530}}},
      {"configured port", {.host = "h", .port = 1234}, Json{{"host", "h"}, {"port", 1234}}},
      {"secure", {.host = "h", .secure = true}, Json{{"host", "h"}, {"port", 19530}, {"secure", true}}},
      {"user without password", {.host = "h", .user = "svc"},
       Json{{"host", "h"}, {"port", 19530}, {"user", "svc"}, {"password", ""}}},
      {"password without user is dropped", {.host = "h", .password = "pw"}, Json{{"host", "h"}, {"port", 19530}}},
      {"token without user", {.host = "h", .token = "tk"}, Json{{"host", "h"}, {"port", 19530}, {"token", "tk"}}},
      {"everything", {.host = "h", .port = 7, .secure = true, .user = "u", .password = "pw", .token = "tk"},
       Json{{"host", "h"}, {"port", 7}, {"secure", true}, {"user", "u"}, {"password", "pw"}, {"token", "tk"}}},
      {"empty uri counts as unset", {.uri = "", .host = "h"}, Json{{"host", "h"}, {"port", 19530}}},
  };
  for (const auto& c : cases) {
    Json got = build_connection_args(c.settings, logger());
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.name;
  }
}

TEST(MilvusConnectionArgs, MissingHostIsConfigurationError) {
  LogCapture logs;
  try {
    build_connection_args({.host = ""}, logger());
    FAIL() << "expected ConfigurationError";
  } catch (const utils::ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Milvus host not configured");
  }
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::err), std::vector<std::string>{"Milvus host not configured"});
}

TEST(MilvusConnectionArgs, InfoLineShowsOnlyMaskedSecrets) {
  LogCapture logs;
  Json args = build_connection_args({.host = "h", .user = "u", .password = "pw-secret", .token = "tk-secret"}, logger());
  EXPECT_EQ(args["password"], "pw-secret");
  EXPECT_EQ(args["token"], "tk-secret");
  auto lines = logs.messages(kLogger, spdlog::level::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "connection info: {'host': 'h', 'port': 19530, 'user': 'u', 'password': '***', 'token': '***'}");
  EXPECT_EQ(logs.all_text().find("secret"), std::string::npos);
}

TEST(MilvusConnectionArgs, UriInfoLineMasksUserinfoAndSecretParameters) {
  LogCapture logs;
  Json args = build_connection_args({.uri = "https://root:hunter2@milvus.example:443/db?token=abc123&db_name=x"}, logger());
  EXPECT_EQ(args["uri"], "https://root:hunter2@milvus.example:443/db?token=abc123&db_name=x");
  auto lines = logs.messages(kLogger, spdlog::level::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "connection info: https://root:***@milvus.example:443/db?token=***&db_name=x");
}

// Credentials set beside a URI are not sent (the URI carries its own): one warning names which,
// never their values; none when nothing is set beside it or when there is no URI.
TEST(MilvusConnectionArgs, CredentialsBesideAUriAreNamedInOneWarning) {
  struct Case {
    ConnectionSettings settings;
    std::string names;  // empty: no warning
  } cases[] = {
      {{.uri = "http://m:19530", .token = "tk-Zq8XWv"}, "MILVUS.TOKEN"},
      {{.uri = "http://m:19530", .user = "svc", .password = "Provider#2024"}, "MILVUS.USER, MILVUS.PASSWORD"},
      {{.uri = "http://root:Provider%232024@m:19530", .user = "svc", .password = "pw-Zq8XWv", .token = "tk-Zq8XWv"},
       "MILVUS.TOKEN, MILVUS.USER, MILVUS.PASSWORD"},
      {{.uri = "http://m:19530", .password = ""}, ""},
      {{.uri = "http://m:19530"}, ""},
      {{.host = "h", .user = "svc", .password = "pw-Zq8XWv"}, ""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    build_connection_args(c.settings, logger());
    const auto warnings = logs.messages(kLogger, spdlog::level::warn);
    if (c.names.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.names;
    EXPECT_EQ(warnings[0], "Milvus URI is set, so the configured credentials " + c.names +
                               " are not sent; put them in the URI (http://user:password@host:19530, the password "
                               "percent-encoded, or ?token=...)");
    for (const char* secret : {"Zq8XWv", "Provider", "svc"}) EXPECT_EQ(logs.all_text().find(secret), std::string::npos) << secret;
  }
}

TEST(MilvusConnectionArgs, Sanitise) {
  Json conn = {{"host", "h"}, {"port", 1}, {"user", "u"}, {"password", "pw"}, {"token", "tk"}};
  Json clean = sanitise_connection_args(conn);
  EXPECT_EQ(clean.dump(), R"({"host":"h","port":1,"user":"u","password":"***","token":"***"})");
  EXPECT_EQ(conn["password"], "pw") << "the mapping passed in is left unchanged";
  // An empty password stays empty.
  EXPECT_EQ(sanitise_connection_args(Json{{"user", "svc"}, {"password", ""}})["password"], "");
  // A URI keeps host and path but loses its credentials.
  EXPECT_EQ(sanitise_connection_args(Json{{"uri", "http://a:b@h:1"}})["uri"], "http://a:***@h:1");
  EXPECT_EQ(sanitise_connection_args(Json{{"uri", "http://h:1"}})["uri"], "http://h:1");
}

TEST(MilvusConnectionArgs, MaskUrisInText) {
  EXPECT_EQ(mask_uris_in_text("failed for http://u:p@h:1/x?api_key=zz (refused)"),
            "failed for http://u:***@h:1/x?api_key=*** (refused)");
  EXPECT_EQ(mask_uris_in_text("'https://tok@h' and 'http://h2?token=t2&a=1'"), "'https://***@h' and 'http://h2?token=***&a=1'");
  EXPECT_EQ(mask_uris_in_text("no uri here"), "no uri here");
}

// ------------------------------------------------------------------ naming

TEST(MilvusNaming, CollectionPrefix) {
  struct Case {
    std::optional<std::string> prefix, org;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "corvantis"},
      {"", "", "corvantis"},
      {"team.alpha beta", "x", "team_alpha_beta"},
      {std::nullopt, "org-7", "org_7"},  // the service takes no "-"
      {std::nullopt, "7-eleven", "_7_eleven"},  // nor a digit first
      {"", "acme", "acme"},
      {"a__b", std::nullopt, "a__b"},
      {"caf\xC3\xA9", std::nullopt, "caf_"},  // one character, one "_"
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_collection_prefix(c.prefix, c.org), c.expected);
}

TEST(MilvusNaming, ModelTag) {
  struct Case {
    std::optional<std::string> tag;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "hash"},
      {"", "hash"},
      {"sentence-transformers/all-MiniLM", "sentence_transformers_all_MiniLM"},
      {"a -- b", "a_b"},
      {"text-embedding-3-small", "text_embedding_3_small"},
      {"small_model", "small_model"},
      {"a__b", "a__b"},
      {"Model.V2", "Model_V2"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_tag(c.tag), c.expected) << c.tag.value_or("<none>");
}

TEST(MilvusNaming, CollectionName) {
  auto digest = [](const std::string& key) { return core::sha256_hex(key).substr(0, 16); };
  // No organisation: the default collection, named as it always was.
  EXPECT_EQ(build_collection_name("acme", "", "small_model"), "acme_global_small_model");
  // Keys already clean keep their names.
  EXPECT_EQ(build_collection_name("p", "acme_corp", "t"), "p_acme_corp_t");
  EXPECT_EQ(build_collection_name("p", "acme_corp_80a1d5cc", "t"), "p_acme_corp_80a1d5cc_t");
  // Any other key gains the first 16 hex digits of the SHA-256 of the exact key.
  EXPECT_EQ(build_collection_name("p", "Acme Corp/EU", "hash"), "p_Acme_Corp_EU_" + digest("Acme Corp/EU") + "_hash");
  EXPECT_EQ(build_collection_name("p", "org-7", "t"), "p_org_7_" + digest("org-7") + "_t");
  // The organisation "global" is not no organisation; a key that looks like one with a digest is
  // not the key it would be the digest of.
  EXPECT_EQ(build_collection_name("acme", "global", "hash"), "acme_global_" + digest("global") + "_hash");
  const std::string dotted = build_collection_name("p", "acme.corp", "t");
  const std::string forged = dotted.substr(2, dotted.size() - 4);  // "acme_corp_<digest>"
  EXPECT_NE(build_collection_name("p", forged, "t"), dotted);
  EXPECT_NE(build_collection_name("p", digest("acme.corp"), "t"), build_collection_name("p", "", "t"));

  // One name per key, whatever its characters and length, each a valid name of the service.
  std::vector<std::string> keys{"",          "global",     "acme.corp", "acme_corp", "acme/corp", "acme corp",
                                "acme\xc3\xa9" "corp", "a.b", "a/b", "a-b", "a_b", forged, digest("x"),
                                "x_" + digest("x"), "0123456789abcdef0", "_" + digest("y")};
  const std::string base(251, 'k');
  for (const char* end : {"a", "b", ".", "-"}) keys.push_back(base + end);  // differ only after the cut
  for (const std::string& prefix : {std::string("p"), std::string(300, 'x'), std::string(250, 'y')}) {
    std::set<std::string> names;
    for (const auto& k : keys) {
      const std::string n = build_collection_name(prefix, k, "hash");
      names.insert(n);
      EXPECT_LE(n.size(), 255u) << k;
      EXPECT_TRUE(is_safe_key(n)) << "only letters, digits and underscores: " << n;
    }
    EXPECT_EQ(names.size(), keys.size()) << prefix.size();
  }
  // A tag too long for any name still leaves the names apart.
  const std::string long_tag(260, 't');
  EXPECT_NE(build_collection_name("p", "a", long_tag), build_collection_name("p", "b", long_tag));
  EXPECT_EQ(build_collection_name("p", "a", long_tag).size(), 255u);
}

TEST(MilvusNaming, OrgKeyAndCondition) {
  EXPECT_EQ(org_key(std::nullopt), "");
  EXPECT_EQ(org_key(""), "");
  EXPECT_EQ(org_key("global"), "global");
  EXPECT_EQ(org_key("Acme Corp"), "Acme Corp");
  EXPECT_EQ(with_org("", "acme"), R"(metadata["org_id"] == "acme")");
  EXPECT_EQ(with_org("x == 1", "a\"b"), R"(x == 1 and metadata["org_id"] == "a\"b")");
  EXPECT_EQ(with_org("x == 1", ""), "x == 1");
}

// ------------------------------------------------------------------ translation

TEST(MilvusFilterTranslation, WorkedExamples) {
  struct Case {
    const char* filter;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"user_id": "smoke_user"})", R"(metadata["user_id"] == "smoke_user")"},
      {R"({"scope": "global", "role_level": {"$lte": 2}})",
       R"(metadata["scope"] == "global" and metadata["role_level"] <= 2)"},
      {R"({"$or": [{"user_id": "smoke_user"}, {"org_id": "smoke_org"}], "role_level": {"$gte": 1, "$lt": 5}})",
       R"((metadata["user_id"] == "smoke_user" or metadata["org_id"] == "smoke_org") and metadata["role_level"] >= 1 and metadata["role_level"] < 5)"},
      {R"({"$or": [{"org_id": "smoke_org", "user_id": "smoke_user"}, {"scope": "global"}]})",
       R"((metadata["org_id"] == "smoke_org" and metadata["user_id"] == "smoke_user" or metadata["scope"] == "global"))"},
      {R"({"$not": {"thread_id": "default"}})", R"(not (metadata["thread_id"] == "default"))"},
      {R"({"id": {"$in": ["hello", "global"]}, "text": {"$ne": ""}})", R"(id in ["hello", "global"] and text != "")"},
      {R"({"deleted": true, "b": null, "score": 2.0})",
       R"(metadata["deleted"] == true and metadata["b"] == null and metadata["score"] == 2.0)"},
      {R"({"x": ["hello", "global"]})", R"(metadata["x"] == ["hello", "global"])"},
      {R"({"$and": [{"a": 1}, {}, {"sentence-transformers": 2}]})", R"((metadata["a"] == 1))"},
      {R"({"a": {"$in": "x"}})", R"(metadata["a"] in "x")"},
      {R"({"a": {"$contains": "x"}, "b": {}})", ""},
      {R"({"a.b": 1, "org_id": "smoke_org"})", R"(metadata["org_id"] == "smoke_org")"},
      {R"({"pk": "p", "ID": "x", "Text": "y"})", R"(pk == "p" and metadata["ID"] == "x" and metadata["Text"] == "y")"},
      {R"({"$and": [{"sentence-transformers": 1}, {"a": 1}]})", R"((metadata["a"] == 1))"},
      {R"({"$or": [{"a": 1}]})", R"((metadata["a"] == 1))"},
      {R"({"$and": []})", ""},
      {R"({"$not": {}})", ""},
      {R"({"$not": {"bad key": 1}})", ""},
      {R"({"a": {"$gt": 1, "$lt": 5}})", R"(metadata["a"] > 1 and metadata["a"] < 5)"},
      {R"({"a": {"$eq": 1.5, "$ne": -3, "$gte": 1e-05, "$lte": 1e+16}})",
       R"(metadata["a"] == 1.5 and metadata["a"] != -3 and metadata["a"] >= 1e-05 and metadata["a"] <= 1e+16)"},
      {R"({"m": {"k": 1}})", ""},  // a mapping value is an operator mapping with an unknown operator
      {R"({"m": {"$eq": {"k": [1, "two"]}}})", R"(metadata["m"] == {"k": [1, "two"]})"},
      {R"({"$not": {"$or": [{"a": 1}, {"b": 2}]}})", R"(not ((metadata["a"] == 1 or metadata["b"] == 2)))"},
      {R"({"$and": [{"$or": [{"a": 1}, {"b": 2}]}, {"$not": {"c": 3}}]})",
       R"(((metadata["a"] == 1 or metadata["b"] == 2) and not (metadata["c"] == 3)))"},
      {R"({"a": {"$and": [1]}})", ""},  // logical names are unknown operators inside an operator mapping
  };
  for (const auto& c : cases) EXPECT_EQ(translate(Json::parse(c.filter)), c.expected) << c.filter;
}

TEST(MilvusFilterTranslation, TextEscapes) {
  EXPECT_EQ(translate(Json{{"t", "wait\xE2\x80\xA6"}}), R"(metadata["t"] == "wait\u2026")");
  EXPECT_EQ(translate(Json{{"t", "a\"b\\c\nd\re\tf\bg\fh\x01"}}),
            R"(metadata["t"] == "a\"b\\c\nd\re\tf\bg\fh\u0001")");
  EXPECT_EQ(translate(Json{{"t", "\xF0\x9F\x98\x80"}}), R"(metadata["t"] == "\ud83d\ude00")");
  EXPECT_EQ(translate(Json{{"n", std::nan("")}, {"i", HUGE_VAL}, {"j", -HUGE_VAL}}),
            R"(metadata["n"] == NaN and metadata["i"] == Infinity and metadata["j"] == -Infinity)");
}

TEST(MilvusFilterTranslation, RejectedKeysWarnOnceEach) {
  const std::vector<std::string> bad = {"a-b", "a.b", "a b", "$x", "", "a\n", "k\xC3\xA9"};
  for (const auto& key : bad) {
    LogCapture logs;
    Json filt = Json::object();
    filt[key] = 1;
    filt["ok"] = 2;
    EXPECT_EQ(translate(filt), R"(metadata["ok"] == 2)") << key;
    auto warnings = logs.messages(kLogger, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u) << key;
    EXPECT_EQ(warnings[0], "Milvus filter key rejected (unsafe characters): " + core::repr_string(key));
  }
}

TEST(MilvusFilterTranslation, MalformedFiltersAreTypeErrors) {
  const std::vector<const char*> bad = {
      R"({"$and": null})", R"({"$or": 3})", R"({"$and": [1]})", R"({"$and": ["x"]})",
      R"({"$not": "x"})",  R"({"$not": []})", R"({"$or": {"a": 1}})",
  };
  for (const char* f : bad) EXPECT_THROW(to_milvus_expr(Json::parse(f), logger()), utils::TypeError) << f;
  EXPECT_THROW(to_milvus_expr(Json::array(), logger()), utils::TypeError);
  EXPECT_THROW(to_milvus_expr(Json("x"), logger()), utils::TypeError);
  // Empty mapping and empty text under a logical key add nothing.
  EXPECT_EQ(to_milvus_expr(Json::parse(R"({"$and": {}, "$or": "", "a": 1})"), logger()), R"(metadata["a"] == 1)");
  EXPECT_EQ(to_milvus_expr(Json(), logger()), "");
  EXPECT_EQ(to_milvus_expr(Json::object(), logger()), "");
}

TEST(MilvusFilterTranslation, MergeFilters) {
  Json primary = {{"user_id", "anonymous"}, {"scope", "global"}};
  auto merged = merge_filters(primary, Json{{"user_id", "smoke_user"}, {"thread_id", "t"}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->dump(), R"({"user_id":"smoke_user","scope":"global","thread_id":"t"})");
  EXPECT_EQ(primary["user_id"], "anonymous") << "the caller's mapping is never changed";
  EXPECT_FALSE(merge_filters(Json::object(), Json::object()));
  EXPECT_FALSE(merge_filters(Json(), Json::object()));
  // A filter that is not a mapping is ignored.
  EXPECT_EQ(merge_filters(Json("metadata[\"a\"] == 1"), Json{{"b", 1}})->dump(), R"({"b":1})");
  EXPECT_EQ(merge_filters(Json::array({1}), Json{{"b", 1}})->dump(), R"({"b":1})");
}

TEST(MilvusFilterTranslation, RoleLevelCondition) {
  EXPECT_EQ(role_level_condition(2), R"(metadata["role_level"] <= 2)");
  EXPECT_EQ(role_level_condition(-1), R"(metadata["role_level"] <= -1)");
  EXPECT_EQ(with_role_level("", 3), R"(metadata["role_level"] <= 3)");
  EXPECT_EQ(with_role_level(R"(metadata["a"] == 1)", 0), R"(metadata["a"] == 1 and metadata["role_level"] <= 0)");
  EXPECT_EQ(with_role_level(R"(metadata["a"] == 1)", std::nullopt), R"(metadata["a"] == 1)");
  EXPECT_EQ(read_role_level(Json()), std::nullopt);
  EXPECT_EQ(read_role_level(Json(3)), 3);
  EXPECT_EQ(read_role_level(Json(2.9)), 2);
  EXPECT_EQ(read_role_level(Json(" 4 ")), 4);
  EXPECT_THROW(read_role_level(Json("high")), utils::TypeError);
  EXPECT_THROW(read_role_level(Json(true)), utils::TypeError);
  EXPECT_THROW(read_role_level(Json::array()), utils::TypeError);
}

// Under the store's evaluation, the role condition admits only numeric levels at most the
// caller's, for callers of every level: a level held as a text, a boolean, null, a list or a
// mapping, or no level at all, is hidden (the provider itself always writes integers).
TEST(MilvusFilterTranslation, RoleLevelConditionAdmitsOnlyNumericLevelsAtMostTheCaller) {
  const std::vector<Json> levels{Json(0),       Json(1),      Json(2),       Json(3),    Json(5),
                                 Json(-2),      Json(2.0),    Json(2.5),     Json("0"),  Json("5"),
                                 Json(true),    Json(false),  Json(nullptr), Json::array({1}), Json{{"n", 1}}};
  for (long long caller = -1; caller <= 5; ++caller) {
    auto node = corvantis::testing::parse_milvus_filter(role_level_condition(caller));
    for (const auto& level : levels) {
      const bool numeric = level.is_number();  // never true for booleans
      const bool expected = numeric && level.get<double>() <= static_cast<double>(caller);
      Json entity{{"id", "x"}, {"text", ""}, {"metadata", {{"role_level", level}, {"user_id", "u"}}}};
      EXPECT_EQ(corvantis::testing::evaluate_milvus_filter(node, entity), expected)
          << "caller " << caller << " level " << level.dump();
    }
    // A document without a level, or without metadata at all, is hidden too.
    EXPECT_FALSE(corvantis::testing::evaluate_milvus_filter(
        node, Json{{"id", "x"}, {"text", ""}, {"metadata", {{"user_id", "u"}}}}))
        << caller;
    EXPECT_FALSE(corvantis::testing::evaluate_milvus_filter(node, Json{{"id", "x"}, {"text", ""}})) << caller;
  }
}

TEST(MilvusSettings, TimeoutMustBeFiniteAndInRange) {
  EXPECT_EQ(checked_timeout(std::nullopt), std::nullopt);
  EXPECT_EQ(checked_timeout(5.0), 5.0);
  EXPECT_EQ(checked_timeout(0.0), 0.0);
  EXPECT_EQ(checked_timeout(-1.0), -1.0);
  EXPECT_EQ(checked_timeout(kMaxTimeoutSeconds), kMaxTimeoutSeconds);
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), 1e300, kMaxTimeoutSeconds * 2}) {
    EXPECT_THROW(checked_timeout(bad), utils::ConfigurationError) << bad;
  }
}

// ------------------------------------------------------------------ the fake server's grammar

TEST(FakeMilvusGrammar, RefusesWhatTheTranslationNeverProduces) {
  const std::vector<const char*> bad = {
      R"(metadata["a"]==1)",                    // spacing
      R"(metadata['a'] == 1)",                  // quotes
      R"(metadata["a-b"] == 1)",                // unsafe key
      R"(other == 1)",                          // bare field other than id/pk/text
      R"(metadata["a"] == 1 or metadata["b"] == 2)",  // "or" outside a group
      R"(metadata["a"] like "x%")",             // operator outside the grammar
      R"(metadata["a"] == 'x')",                // not JSON
      R"(metadata["a"] == "é")",                // non-ASCII literal
      R"(metadata["a"] == 2.00)",               // not the canonical form
      R"(metadata["a"] == [1,2])",              // separators
      R"(metadata["a"] == {"k":1})",
      R"(metadata["a"] == 1 and )",
      R"(())",
      R"(not metadata["a"] == 1)",
      R"((metadata["a"] == 1)",
      R"(metadata["a"] == 1))",
      R"(exists metadata["a"])",
      R"(metadata["a"] == 1; drop)",
  };
  for (const char* e : bad) EXPECT_THROW(corvantis::testing::parse_milvus_filter(e), std::invalid_argument) << e;
  // Nested a million levels deep (parentheses, negations, literals): refused, never a crash.
  const size_t n = corvantis::testing::kMillionLevels;
  std::string parens, negations;
  for (size_t i = 0; i < n; ++i) negations += "not (";
  parens = std::string(n, '(') + R"(metadata["a"] == 1)" + std::string(n, ')');
  negations += R"(metadata["a"] == 1)" + std::string(n, ')');
  for (const std::string& deep : {parens, negations,
                                  R"(metadata["a"] == )" + corvantis::testing::nested_json_arrays(n),
                                  R"(metadata["a"] == )" + corvantis::testing::nested_json_objects(n)}) {
    EXPECT_THROW(corvantis::testing::parse_milvus_filter(deep), std::invalid_argument) << deep.substr(0, 20);
  }
  // Shallow nesting still parses.
  EXPECT_NO_THROW(corvantis::testing::parse_milvus_filter("((" + std::string(R"(metadata["a"] == [[1]])") + "))"));
}

TEST(FakeMilvusGrammar, Evaluates) {
  Json entity = {{"id", "d1"},
                 {"text", "hello"},
                 {"metadata",
                  {{"user_id", "u1"}, {"role_level", 2}, {"tags", {"a", "b"}}, {"score", 2.0}, {"flag", true}, {"digits", "5"}}}};
  struct Case {
    const char* expr;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"(metadata["user_id"] == "u1")", true},
      {R"(metadata["user_id"] != "u1")", false},
      // As the store evaluates them: a missing key or a value of another type fails every
      // comparison but "!=", and "not" is plain negation.
      {R"(metadata["missing"] != "u1")", true},
      {R"(metadata["missing"] == "u1")", false},
      {R"(metadata["missing"] <= 5)", false},
      {R"(not (metadata["missing"] > 5))", true},
      {R"(metadata["user_id"] != 5)", true},
      {R"(metadata["flag"] == 1)", false},
      {R"(metadata["flag"] == true)", true},
      {R"(metadata["flag"] <= 1)", false},
      {R"(metadata["digits"] <= 9)", false},
      {R"(not (metadata["digits"] > 0))", true},
      {R"(metadata["digits"] == "5")", true},
      {R"(metadata["role_level"] <= 2 and metadata["role_level"] > 1)", true},
      {R"(metadata["role_level"] == 2.0)", true},
      {R"(metadata["score"] == 2)", true},
      {R"(metadata["tags"] == ["a", "b"])", true},
      {R"(id in ["d0", "d1"])", true},
      {R"(pk == "d1")", true},
      {R"(text == "hello")", true},
      {R"(metadata["user_id"] in "u1")", false},
      {R"((metadata["user_id"] == "x" or metadata["role_level"] >= 2))", true},
      {R"(not ((metadata["user_id"] == "x" or metadata["role_level"] >= 2)))", false},
      {R"(metadata["user_id"] > 1)", false},
  };
  for (const auto& c : cases) {
    auto node = corvantis::testing::parse_milvus_filter(c.expr);
    EXPECT_EQ(corvantis::testing::evaluate_milvus_filter(node, entity), c.expected) << c.expr;
  }
}

}  // namespace
}  // namespace corvantis::vectorstores::providers::milvus
