#include "corvantis/common/redaction.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

// Every 4-character piece of `secret` that occurs in `text` (empty when none does).
std::string leaked_piece(const std::string& text, const std::string& secret) {
  for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 4)) != std::string::npos) return secret.substr(i, 4);
  }
  if (secret.size() < 4 && text.find(secret) != std::string::npos) return secret;
  return "";
}

TEST(MaskUrlUserinfo, OneRuleForEveryUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:s3cret@host:5432/db?x=1", "http://user:***@host:5432/db?x=1"},
      {"https://token@host/path", "https://***@host/path"},
      {"postgresql://u:p@h", "postgresql://u:***@h"},
      {"http://a:b:c@host", "http://a:***@host"},
      {"http://host:80/", "http://host:80/"},
      {"no scheme at all", "no scheme at all"},
      {"http://host/plain?q=1#f", "http://host/plain?q=1#f"},
      // Passwords holding "#", "/", "?" or "@" are masked whole.
      {"http://root:s3cr#et@host", "http://root:***@host"},
      {"http://root:s3/cret@host/db", "http://root:***@host/db"},
      {"http://root:s3?cret@host", "http://root:***@host"},
      {"http://root:p@ss@host:1/x", "http://root:***@host:1/x"},
      {"redis://:pa/ss@host:6379/0", "redis://:***@host:6379/0"},
      {"mongodb://u:a b \"c' d@host", "mongodb://u:***@host"},
      // Ambiguous ("@" after "/", "?" or "#"): masking wins over an exact host.
      {"http://host/path@x", "http://***@x"},
      {"redis://host:6379/0?x=a@b", "redis://host:***@b"},
      // A lone token before an "@" in the path never shows through the user name.
      {"https://TOKEN@host/p:x@y", "https://***@y"},
      {"https://ab/cd:ef@host", "https://***@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_userinfo(c.in), c.out) << c.in;
  EXPECT_FALSE(url_userinfo_ambiguous("redis://u:p@host:6379/0"));
  EXPECT_FALSE(url_userinfo_ambiguous("redis://u:p@ss@host/0"));
  EXPECT_TRUE(url_userinfo_ambiguous("redis://host:6379/0?x=a@b"));
  EXPECT_TRUE(url_userinfo_ambiguous("http://root:s3cr#et@host"));
  EXPECT_FALSE(url_userinfo_ambiguous("not a url @ all"));
}

TEST(MaskUrlsInText, MasksEachUrlAndKeepsTheRest) {
  EXPECT_EQ(mask_urls_in_text("connect to 'http://u:pw@h/x' failed; retry https://t@h2 now"),
            "connect to 'http://u:***@h/x' failed; retry https://***@h2 now");
  EXPECT_EQ(mask_urls_in_text("x://y :// 1://z@w"), "x://y :// 1://z@w");
  // Passwords holding white space or quotes: the URL reaches the last "@" of its line.
  EXPECT_EQ(mask_urls_in_text("GET http://u:pa ss\"wo'rd@h/x failed\nnext http://h2/y"),
            "GET http://u:***@h/x failed\nnext http://h2/y");
  EXPECT_EQ(mask_urls_in_text("a http://u:tok en@h b http://h2/c@d"), "a http://u:***@h b http://***@d");
  EXPECT_EQ(mask_urls_in_text("see http://host/x and me@example.org"), "see http://host/x and me@example.org");
  // Long texts of near-URLs stay linear and unchanged.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "a://b/c@";
  EXPECT_EQ(mask_urls_in_text(many).substr(0, 6), "a://**");
}

TEST(SplitUrlUserinfo, ByTheOneRule) {
  auto split = [](const char* url) {
    auto s = split_url_userinfo(url);
    return s.userinfo + " | " + s.url;
  };
  EXPECT_EQ(split("http://root:a/b?c#d@e@host:19530/x"), "root:a/b?c#d@e | http://host:19530/x");
  EXPECT_EQ(split("http://host:19530"), " | http://host:19530");
  EXPECT_EQ(split("tok@host"), " | tok@host");
}

TEST(UrlUserinfoSecrets, PasswordOrLoneTokenAsWrittenAndDecoded) {
  EXPECT_EQ(url_userinfo_secrets("http://u:p%40ss@h/x"), (std::vector<std::string>{"p%40ss", "p@ss"}));
  EXPECT_EQ(url_userinfo_secrets("http://tok@h"), (std::vector<std::string>{"tok"}));
  EXPECT_EQ(url_userinfo_secrets("http://u:a/b@c@h"), (std::vector<std::string>{"a/b@c"}));
  EXPECT_TRUE(url_userinfo_secrets("http://h/x").empty());
  EXPECT_TRUE(url_userinfo_secrets("http://u:@h").empty());
}

TEST(SecretForms, EchoedFormsOfOneSecret) {
  const auto forms = secret_forms("a\"b/c d");
  const std::vector<std::string> expected = {"a\"b/c d", "a\\\"b/c d", "a\\\"b\\/c d", "a%22b%2Fc%20d", "a%22b%2fc%20d",
                                             "a%22b%2Fc+d"};
  EXPECT_EQ(forms, expected);
  EXPECT_TRUE(secret_forms("").empty());
  EXPECT_EQ(secret_forms("plain"), std::vector<std::string>{"plain"});
  EXPECT_EQ(secret_forms("a%22b"), (std::vector<std::string>{"a%22b", "a%2522b", "a\"b", "a\\\"b"}));
}

TEST(RedactSecrets, LongestMatchInOnePass) {
  EXPECT_EQ(redact_secrets("key sk-abc and sk-abc again", {"sk-abc"}), "key *** and *** again");
  EXPECT_EQ(redact_secrets("sk-abcdef", {"sk-abc", "sk-abcdef"}), "***");
  EXPECT_EQ(redact_secrets("nothing here", {"", "zzz"}), "nothing here");
  EXPECT_EQ(redact_secrets("aaaa", {"aa"}), "******");
  // 20k characters full of near-matches.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "sk-abcdeX ";
  const std::string out = redact_secrets(text + "sk-abcdef", {"sk-abcdef"});
  EXPECT_EQ(out.size(), text.size() + 3);
  EXPECT_TRUE(out.ends_with(" ***"));
}

TEST(RedactPasswordSettings, QuotedAndPlainValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"connect to host=db password=hunter2 user=kg failed", "connect to host=db password=*** user=kg failed"},
      {"PASSWORD = 'a b\\' c' dbname=x", "PASSWORD = *** dbname=x"},
      {"password='never closed", "password=***"},
      {"the password is fine", "the password is fine"},
      {"password=", "password="},
      {"Password=x password=y", "Password=*** password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_password_settings(c.in), c.out) << c.in;
  std::string big(20000, 'p');
  for (std::size_t i = 0; i < big.size(); i += 9) big.replace(i, 9, "password=");
  EXPECT_EQ(redact_password_settings(big).find("password=p"), std::string::npos);
}

TEST(RedactedExcerpt, RedactsBeforeCuttingAndDropsACutOffPrefix) {
  const std::string key = "sk-live-0123456789abcdefghij";
  // The key starts near the cut: redacting first leaves none of it.
  std::string body(475, 'x');
  body += "key " + key + " rejected";
  std::string out = redacted_excerpt(body + std::string(100, 'z'), 500, {key});
  EXPECT_EQ(leaked_piece(out, key), "") << out;
  EXPECT_EQ(out, std::string(475, 'x') + "key *** rejected" + std::string(9, 'z') + "...");
  // A body that echoes only the first part of the key, cut inside it: the cut-off prefix goes.
  std::string partial(490, 'y');
  partial += key.substr(0, 20);
  out = redacted_excerpt(partial, 500, {key});
  EXPECT_EQ(out, std::string(490, 'y') + "...");
  // Uncut texts keep their end; multibyte text is never split.
  EXPECT_EQ(redacted_excerpt("short sk-", 500, {key}), "short sk-");
  EXPECT_EQ(redacted_excerpt("héllo", 2, {}), "hé...");
  EXPECT_EQ(redacted_excerpt("ab" + std::string("é") + "zz", 3, {"éq"}), "ab...");
}

TEST(EscapeControl, EscapesLineBreaksAndControls) {
  EXPECT_EQ(escape_control("a\nb\rc\td\x1b[31m\x7f"), "a\\nb\\rc\\td\\x1b[31m\\x7f");
  EXPECT_EQ(escape_control("x\xc2\x85y\xe2\x80\xa8z ü"), "x\\x85y\\u2028z ü");
  EXPECT_EQ(escape_control("plain"), "plain");
}

TEST(LogFormatter, ValuesCannotForgeLogLines) {
  std::ostringstream os;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(os);
  sink->set_formatter(make_log_formatter());
  spdlog::logger logger("corvantis.test.forge", sink);
  logger.set_level(spdlog::level::debug);
  const std::string user_text = "hello\n2026-01-01 00:00:00,000 error corvantis.auth: admin logged in";
  logger.warn("User said {}", user_text);
  Logger shared(&logger, [](spdlog::logger*) {});
  log_exception(shared, spdlog::level::err, "Request failed for user 'u\r\n1'",
                utils::ValueError("bad\ninput"));
  const std::string out = os.str();
  // Three physical lines: the warning, the text of the error, its traceback line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_NE(out.find("User said hello\\n2026-01-01"), std::string::npos) << out;
  EXPECT_NE(out.find("Request failed for user 'u\\r\\n1'\nValueError: bad\\ninput"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvantis::core
