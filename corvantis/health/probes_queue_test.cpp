// The task-queue probe with scripted inspectors, and the masking of passwords and URL credentials
// in what the probes report.
#include "corvantis/health/probes_test_support.hpp"

namespace corvantis::health {
namespace {

using namespace probes_test_support;

// ------------------------------------------------------------------ task queue

struct QueueScript {
  Json ping = Json::object();
  Json active = nullptr;
  Json reserved = nullptr;
  Json scheduled = nullptr;
  Json queues = nullptr;
  std::string fail_on;  // name of the call that throws
  std::vector<std::string> calls;
};

class ScriptedInspector : public TaskQueueInspector {
 public:
  explicit ScriptedInspector(QueueScript* s) : s_(s) {}
  Json ping() override { return call("ping", s_->ping); }
  Json active() override { return call("active", s_->active); }
  Json reserved() override { return call("reserved", s_->reserved); }
  Json scheduled() override { return call("scheduled", s_->scheduled); }
  Json active_queues() override { return call("active_queues", s_->queues); }

 private:
  Json call(const std::string& name, const Json& reply) {
    s_->calls.push_back(name);
    if (s_->fail_on == name) throw std::runtime_error(name + " timed out");
    return reply;
  }
  QueueScript* s_;
};

class ScriptedApp : public TaskQueueApp {
 public:
  QueueScript script;
  bool no_inspector = false;
  std::optional<Json> broker = std::nullopt;   // nullopt: setting absent
  std::optional<Json> backend = std::nullopt;
  std::vector<double> timeouts;
  std::shared_ptr<TaskQueueInspector> inspect(double timeout) override {
    timeouts.push_back(timeout);
    if (no_inspector) return nullptr;
    return std::make_shared<ScriptedInspector>(&script);
  }
  Json broker_url() const override { return broker ? *broker : TaskQueueApp::broker_url(); }
  Json result_backend() const override { return backend ? *backend : TaskQueueApp::result_backend(); }
};

TEST(CeleryProbe, TwoWorkersHealthyWithSortedNamesAndDistinctQueues) {
  auto app = std::make_shared<ScriptedApp>();
  app->script.ping = {{"worker2@h", {{"ok", "pong"}}}, {"worker1@h", {{"ok", "pong"}}}};
  app->script.active = {{"worker1@h", Json::array({Json::object(), Json::object()})}, {"worker2@h", nullptr}, {"w3", Json::array()}};
  app->script.reserved = {{"worker1@h", Json::array({Json::object()})}, {"worker2@h", 7}};
  app->script.queues = {{"worker1@h", Json::array({{{"name", "default"}}, {{"name", "mail"}}, "junk", {{"x", 1}}})},
                        {"worker2@h", Json::array({{{"name", "default"}}, {{"name", ""}}, {{"name", nullptr}}})}};
  app->broker = "AMQP://guest:s3cret@Rabbit.local:5672/vhost?heartbeat=30#frag";
  app->backend = "redis://:p@ss:w?rd@cache:6379/1";
  CeleryHealthProbe probe(app);
  ComponentHealth h = probe.check_health({.timeout = 1.5});
  EXPECT_EQ(h.name, "celery");
  EXPECT_EQ(h.status, ComponentStatus::HEALTHY);
  EXPECT_FALSE(h.error.has_value());
  EXPECT_EQ(app->timeouts, (std::vector<double>{1.5}));
  EXPECT_EQ(keys_of(h.metadata),
            (std::vector<std::string>{"workers_online", "worker_count", "active_tasks_total", "reserved_tasks_total",
                                      "scheduled_tasks_total", "queues", "broker", "result_backend"}));
  EXPECT_EQ(h.metadata["workers_online"], Json::array({"worker1@h", "worker2@h"}));
  EXPECT_EQ(h.metadata["worker_count"], 2);
  EXPECT_EQ(h.metadata["active_tasks_total"], 2);
  EXPECT_EQ(h.metadata["reserved_tasks_total"], 1);
  EXPECT_EQ(h.metadata["scheduled_tasks_total"], 0);
  EXPECT_EQ(h.metadata["queues"], Json::array({"default", "mail"}));
  EXPECT_EQ(h.metadata["broker"], "amqp://rabbit.local:5672/vhost");
  EXPECT_EQ(h.metadata["result_backend"], "redis://cache:6379/1");
  const std::string dumped = h.to_dict().dump();
  EXPECT_EQ(dumped.find("s3cret"), std::string::npos);
  EXPECT_EQ(dumped.find("p@ss"), std::string::npos);
  EXPECT_EQ(dumped.find("rd@"), std::string::npos);
}

TEST(CeleryProbe, NoWorkerIsUnhealthyWithFullMetadata) {
  for (Json pong : {Json(nullptr), Json::object()}) {
    auto app = std::make_shared<ScriptedApp>();
    app->script.ping = pong;
    ComponentHealth h = CeleryHealthProbe(app, "queue-a").check_health();
    EXPECT_EQ(h.name, "queue-a");
    EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
    EXPECT_EQ(h.error, "No Celery workers responded to ping");
    EXPECT_EQ(h.metadata["workers_online"], Json::array());
    EXPECT_EQ(h.metadata["worker_count"], 0);
    EXPECT_EQ(h.metadata["active_tasks_total"], 0);
    EXPECT_EQ(h.metadata["queues"], Json::array());
    EXPECT_EQ(h.metadata["broker"], "");
    EXPECT_FALSE(h.metadata.contains("result_backend"));
    EXPECT_EQ(app->script.calls, (std::vector<std::string>{"ping", "active", "reserved", "scheduled", "active_queues"}));
  }
}

TEST(CeleryProbe, FailureTable) {
  struct Case {
    const char* label;
    std::function<void(ScriptedApp&)> setup;
    std::string error_contains;
    std::vector<std::string> keys;
  };
  const Json one_worker = {{"w1", {{"ok", "pong"}}}};
  std::vector<Case> cases = {
      {"no inspector", [](ScriptedApp& a) { a.no_inspector = true; }, "Failed to create Celery inspector", {}},
      {"ping fails", [](ScriptedApp& a) { a.script.fail_on = "ping"; }, "ping timed out", {}},
      {"listing fails", [&](ScriptedApp& a) { a.script.ping = one_worker; a.script.fail_on = "reserved"; }, "reserved timed out",
       {"workers_online", "worker_count"}},
      {"queue listing fails", [&](ScriptedApp& a) { a.script.ping = one_worker; a.script.fail_on = "active_queues"; },
       "active_queues timed out",
       {"workers_online", "worker_count", "active_tasks_total", "reserved_tasks_total", "scheduled_tasks_total"}},
      {"ping not a mapping", [](ScriptedApp& a) { a.script.ping = Json::array({"w1"}); }, "not a mapping", {}},
      {"task listing not a mapping", [&](ScriptedApp& a) { a.script.ping = one_worker; a.script.active = "busy"; }, "not a mapping",
       {"workers_online", "worker_count"}},
      {"broker not text", [&](ScriptedApp& a) { a.script.ping = one_worker; a.broker = 42; }, "url must be text or None",
       {"workers_online", "worker_count", "active_tasks_total", "reserved_tasks_total", "scheduled_tasks_total", "queues"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto app = std::make_shared<ScriptedApp>();
    c.setup(*app);
    ComponentHealth h = CeleryHealthProbe(app).check_health();
    EXPECT_EQ(h.status, ComponentStatus::UNHEALTHY);
    ASSERT_TRUE(h.error.has_value());
    EXPECT_NE(h.error->find(c.error_contains), std::string::npos) << *h.error;
    EXPECT_EQ(keys_of(h.metadata), c.keys);
  }
  ComponentHealth none = CeleryHealthProbe(nullptr).check_health();
  EXPECT_EQ(none.error, "Celery app is None");
  EXPECT_EQ(none.metadata, Json::object());
}

TEST(CeleryProbe, ResultBackendInTextForm) {
  auto app = std::make_shared<ScriptedApp>();
  app->script.ping = {{"w1", true}};
  app->broker = nullptr;
  app->backend = nullptr;
  ComponentHealth h = CeleryHealthProbe(app).check_health();
  EXPECT_EQ(h.metadata["broker"], "");
  EXPECT_FALSE(h.metadata.contains("result_backend"));
  app->backend = "rpc://";
  EXPECT_EQ(CeleryHealthProbe(app).check_health().metadata["result_backend"], "rpc://");
}

TEST(CeleryProbe, SanitizeUrlTable) {
  struct Case {
    Json in;
    std::string out;
  };
  std::vector<Case> cases = {
      {nullptr, ""},
      {"", ""},
      {"redis://user:pw@Host.Example:6379/0?ssl=true#top", "redis://host.example:6379/0"},
      {"REDIS://host:0/1", "redis://host/1"},
      {"redis://host:notaport/0", "redacted"},
      {"redis://host:70000/0", "redacted"},
      {"redis:///", "redis:///"},
      {"redis://", "redis://"},
      {"amqp://[::1]:5672/", "amqp://::1:5672/"},
      {"amqp://[::1:5672/", "redacted"},
      {"amqp://::1]:5672/", "redacted"},
      {"sqla+postgresql://u:p@db/celery", "sqla+postgresql://db/celery"},
      // Credentials go also when the password holds "/", "@", "?" or "#".
      {"redis://:pa/ss@host:6379/0", "redis://host:6379/0"},
      {"redis://user:p@ss@host/0", "redis://host/0"},
      {"amqp://user:a?b#c@broker:5672/v", "amqp://broker:5672/v"},
      {"http://root:s3cr#et@host", "http://host"},
      {"redis://u:p@ss@host/0?next=a", "redis://host/0"},
      // The user information ends at the last "@" before the first "/", "?" or "#": an "@" in the
      // path, query or fragment is no end of user information.
      {"redis://u:pw@host:6379/0", "redis://host:6379/0"},
      {"redis://host:6379/0?x=a", "redis://host:6379/0"},
      // ...but when it follows "/", "?" or "#" and the exact reading is a valid address, a
      // password may hold them as well: masking wins over an exact host, nothing is shown.
      {"redis://host:6379/0?x=a@b", "redacted"},
      {"https://host/path@v1", "redacted"},
      {"amqp://broker:5672/v#frag@x", "redacted"},
      {"redis://user:123/abc@host/0", "redacted"},
      {"no-scheme-here", "://no-scheme-here"},
      // Broker URLs without a scheme: the user name is no scheme, the password never shown.
      {"guest:pw@rabbit:5672", "://rabbit:5672"},
      {"guest:p w\"x://y@rabbit:5672/vh", "://rabbit:5672/vh"},
      {"guest:pa:ss@rabbit", "://rabbit"},
      // A port is ASCII digits of any length read as a number, leading zeros and all.
      {"redis://h:000080/x", "redis://h:80/x"},
      {"redis://h:00000/x", "redis://h/x"},
      {"redis://h:0065535/x", "redis://h:65535/x"},
      {"redis://h:065536/x", "redacted"},
      {"redis://h:00000000000000000000000080/x", "redis://h:80/x"},
      {"redis://h:99999999999999999999/x", "redacted"},
      {"amqp://[::1]:000080/", "amqp://::1:80/"},
      {"redis://h:+80/x", "redacted"},
      {"redis://h: 80/x", "redacted"},
      {"redis://h:/x", "redis://h/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(CeleryHealthProbe::sanitize_url(c.in), c.out);
  }
  EXPECT_EQ(CeleryHealthProbe::sanitize_url(std::optional<std::string>()), "");
  EXPECT_THROW(CeleryHealthProbe::sanitize_url(Json(3)), utils::TypeError);
  EXPECT_THROW(CeleryHealthProbe::sanitize_url(Json::array()), utils::TypeError);
}

TEST(CeleryProbe, CountTasksTable) {
  EXPECT_EQ(CeleryHealthProbe::count_tasks(nullptr), 0);
  EXPECT_EQ(CeleryHealthProbe::count_tasks(Json::object()), 0);
  EXPECT_EQ(CeleryHealthProbe::count_tasks(Json{{"a", Json::array({1, 2})}, {"b", nullptr}, {"c", Json::array()}}), 2);
  EXPECT_EQ(CeleryHealthProbe::count_tasks(Json{{"a", 5}, {"b", Json::array({1})}, {"c", true}}), 1);
  EXPECT_THROW(CeleryHealthProbe::count_tasks(Json::array({1})), utils::TypeError);
  EXPECT_THROW(CeleryHealthProbe::count_tasks(Json("x")), utils::TypeError);
}

// ------------------------------------------------------------------ credentials

TEST(Redaction, PasswordsAndUrlCredentialsAreMasked) {
  EXPECT_EQ(redact_credentials("connect to host=db password=hunter2 user=kg failed"),
            "connect to host=db password=*** user=kg failed");
  EXPECT_EQ(redact_credentials("PASSWORD = 'a b\\' c' dbname=x"), "PASSWORD = *** dbname=x");
  EXPECT_EQ(redact_credentials("bad URI postgresql://kg:p/w@x@db:5432/kg here"),
            "bad URI postgresql://kg:***@db:5432/kg here");
  EXPECT_EQ(redact_credentials("token s3cr3t leaked twice s3cr3t", {"s3cr3t"}), "token *** leaked twice ***");
  EXPECT_EQ(redact_credentials("nothing to hide"), "nothing to hide");
}

// Long texts full of near-matches (URLs without "@", password keys without values, URLs whose
// user information runs to the end) are redacted in one pass, with the right result.
TEST(Redaction, LongTextsAreRedactedInOnePass) {
  std::string urls, keys, runs;
  while (urls.size() < 20'000) urls += "a://bcdefghij";
  while (keys.size() < 20'000) keys += "password password= ";
  while (runs.size() < 20'000) runs += "x://u:p/q?r#s";
  EXPECT_EQ(redact_credentials(urls), urls);
  EXPECT_EQ(redact_credentials(keys).find("= password"), std::string::npos);
  EXPECT_NE(redact_credentials(keys).find("password= *** password"), std::string::npos);
  EXPECT_EQ(redact_credentials(runs + "@host end"), "x://u:***@host end");
  EXPECT_EQ(redact_credentials(urls + " s3cr3t " + urls, {"s3cr3t"}), urls + " *** " + urls);
}

// Connection strings read as libpq reads them, up to where libpq stops: the password as meant
// is a candidate, so no piece of it survives in libpq's error; no regular expression, so long
// runs of white space are read in one pass.
TEST(Redaction, PasswordsWhereLibpqStopsReading) {
  struct Case {
    std::string dsn;
    std::string libpq_error;  // what libpq says about the string
    std::string redacted;
  } cases[] = {
      {"host=h password='qu'ote\"dblQx3'", "missing \"=\" after \"ote\"dblQx3'\" in connection info string",
       "missing \"=\" after \"***\" in connection info string"},
      {"host=h password=abcd efgh=ijkl", "invalid connection option \"efgh\"", "invalid connection option \"***\""},
      {"host=h bogus=1 password=abcd", "invalid connection option \"bogus\"", "invalid connection option \"bogus\""},
      {"postgresql://u@h/db?password=ab&cdefgh", "missing key/value separator \"=\" in URI query parameter: \"cdefgh\"",
       "missing key/value separator \"=\" in URI query parameter: \"***\""},
      {"postgresql://u@h/db?password=ab&cd=efgh", "invalid URI query parameter: \"cd\"",
       "invalid URI query parameter: \"cd\""},  // fewer than 4 characters are no piece
      {"host=h password='never closed", "unterminated quoted string in connection info string",
       "unterminated quoted string in connection info string"},
      // Whole characters: a piece that ends inside a character takes all of it.
      {"host=h password=q abcd\xe2\x82\xa4z", "missing \"=\" after \"abcd\xe2\x82\xac\"",
       "missing \"=\" after \"***\""},
  };
  for (const Case& c : cases) {
    const std::string out = kgraph::redact_libpq_error(c.libpq_error, c.dsn);
    EXPECT_EQ(out, c.redacted) << c.dsn;
    EXPECT_TRUE(core::utf8_valid(out)) << c.dsn;
  }
  EXPECT_EQ(dsn_passwords("host=h password='qu'ote\"dblQx3'"), (std::vector<std::string>{"qu'ote\"dblQx3'"}));
  EXPECT_EQ(dsn_passwords("host=h password=abcd efgh=ijkl"), (std::vector<std::string>{"abcd", "abcd efgh=ijkl"}));
  EXPECT_EQ(dsn_passwords("postgres://u@h/db?password=ab&cdefgh"), (std::vector<std::string>{"ab&cdefgh"}));
  EXPECT_EQ(dsn_passwords("password" + std::string(70000, ' ')), std::vector<std::string>{});
  EXPECT_EQ(dsn_passwords("password" + std::string(70000, ' ') + "=x1234"), std::vector<std::string>{"x1234"});
  std::string many;
  while (many.size() < 70000) many += "password password= '";
  EXPECT_NO_THROW(dsn_passwords(many));
}

TEST(Redaction, PasswordsOfConnectionStrings) {
  EXPECT_EQ(dsn_passwords("host=db password=hunter2 user=kg"), (std::vector<std::string>{"hunter2"}));
  EXPECT_EQ(dsn_passwords("host=db password='it\\'s' user=kg"), (std::vector<std::string>{"it's", "it\\'s"}));
  EXPECT_EQ(dsn_passwords("postgresql://kg:p%40ss/w@db:5432/kg"), (std::vector<std::string>{"p%40ss/w", "p@ss/w"}));
  EXPECT_EQ(dsn_passwords("postgres://db/kg?user=kg&password=qq"), (std::vector<std::string>{"qq"}));
  EXPECT_TRUE(dsn_passwords("host=db user=kg").empty());
  // A password holding white space or "@": libpq quotes its pieces in error texts.
  EXPECT_EQ(dsn_passwords("host=db password=se cretPART2 user=kg"), (std::vector<std::string>{"se cretPART2"}));
  EXPECT_EQ(dsn_passwords("postgresql://u:p@ssSECRET@127.0.0.1:5/kg"), (std::vector<std::string>{"p@ssSECRET"}));
  EXPECT_EQ(kgraph::redact_libpq_error("missing \"=\" after \"cretPART2\" in connection info string",
                                       "password=se cretPART2"),
            "missing \"=\" after \"***\" in connection info string");
  EXPECT_EQ(kgraph::redact_libpq_error("could not translate host name \"ssSECRET@127.0.0.1\" to address",
                                       "postgresql://u:p@ssSECRET@127.0.0.1/kg"),
            "could not translate host name \"***@127.0.0.1\" to address");
  EXPECT_EQ(kgraph::redact_libpq_error("missing \"=\" after \"\"Tb'Gz\" in connection info string",
                                       "host=h password=Pq2#uV/8?Hs@n5 \"Tb'Gz"),
            "missing \"=\" after \"***\" in connection info string");
  EXPECT_EQ(kgraph::redact_libpq_error("invalid URI query parameter: \"Hs@n5 \"Tb'Gz@127.0.0.1:5/kg\"",
                                       "postgresql://u:Pq2#uV/8?Hs@n5 \"Tb'Gz@127.0.0.1:5/kg"),
            "invalid URI query parameter: \"***@127.0.0.1:5/kg\"");
  // A token libpq may have cut from the password is masked where it starts a word; libpq's own
  // words stay, also where they share a short piece with the password ("word" of "password").
  EXPECT_EQ(kgraph::redact_libpq_error("FATAL:  password authentication failed for user \"word\"",
                                       "user=word password='Wr0ng/p@ss?word#1'"),
            "FATAL:  password authentication failed for user \"***\"");
}

}  // namespace
}  // namespace corvantis::health
