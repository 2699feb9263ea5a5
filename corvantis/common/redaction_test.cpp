#include "corvantis/common/redaction.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>

#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction_internal.hpp"
#include "corvantis/common/textform.hpp"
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

// A "://" inside a password is no scheme; an "@" inside a secret query value is no end of user
// information; secret parameters are masked whatever the URL or text around them.
TEST(MaskUrlUserinfo, SchemesPasswordsAndSecretParameters) {
  EXPECT_EQ(mask_url_userinfo("root:QZXJ://WKVQ@host"), "root:***@host");
  EXPECT_EQ(mask_url_userinfo("http://host?token=QZXJ@WKVQ/PLMR"), "http://host?token=***");
  EXPECT_EQ(mask_url_userinfo("postgresql://kg@db/kg?password=ab%26cd&sslmode=x#ef"),
            "postgresql://***@db/kg?password=***&sslmode=x#ef");
  EXPECT_EQ(mask_urls_in_text("uri root:QZXJ://WKVQ@host failed"), "uri root:***@host failed");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"host=db user=kg password=Lq8R sslmode=x", "host=db user=kg password=*** sslmode=x"},
      {"sslpassword = 'a b\\' c' x=1", "sslpassword = *** x=1"},
      {"?a=1&access_token=Xy&b=2", "?a=1&access_token=***&b=2"},
      {"password=ab&cd ef=1", "password=*** ef=1"},
      {"API_KEY=\"k k\" next", "API_KEY=*** next"},
      {"client_secret=abc", "client_secret=***"},
      {"sort=name page=2 token=", "sort=name page=2 token="},
      {"monkey=banana", "monkey=banana"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret_parameters(c.in), c.out) << c.in;
  EXPECT_EQ(mask_setting_value("guest:Wd3 Ys9\"Kb@rabbit:5672"), "guest:***@rabbit:5672");
  EXPECT_EQ(mask_setting_value("amqp://guest:p://w@rabbit/vh"), "amqp://guest:***@rabbit/vh");
  EXPECT_EQ(mask_setting_value("see http://u:pw@h/x now"), "see http://u:***@h/x now");
  EXPECT_EQ(mask_setting_value("admin@example.org"), "admin@example.org");
  EXPECT_EQ(mask_setting_value("plain text"), "plain text");
}

TEST(SplitUrlUserinfo, ByTheOneRule) {
  auto split = [](const char* url) {
    auto s = split_url_userinfo(url);
    return s.userinfo + " | " + s.url;
  };
  EXPECT_EQ(split("http://root:a/b?c#d@e@host:19530/x"), "root:a/b?c#d@e | http://host:19530/x");
  EXPECT_EQ(split("http://host:19530"), " | http://host:19530");
  // Without a scheme the user information is taken all the same ("host:port" is what follows).
  EXPECT_EQ(split("tok@host"), "tok | host");
  EXPECT_EQ(split("root:p#w/d@127.0.0.1:19530"), "root:p#w/d | 127.0.0.1:19530");
  EXPECT_EQ(split("127.0.0.1:19530"), " | 127.0.0.1:19530");
}

TEST(UrlUserinfoSecrets, PasswordOrLoneTokenAsWrittenAndDecoded) {
  EXPECT_EQ(url_userinfo_secrets("http://u:p%40ss@h/x"), (std::vector<std::string>{"p%40ss", "p@ss"}));
  EXPECT_EQ(url_userinfo_secrets("http://tok@h"), (std::vector<std::string>{"tok"}));
  EXPECT_EQ(url_userinfo_secrets("http://u:a/b@c@h"), (std::vector<std::string>{"a/b@c"}));
  EXPECT_TRUE(url_userinfo_secrets("http://h/x").empty());
  EXPECT_TRUE(url_userinfo_secrets("http://u:@h").empty());
}

TEST(MaskUrlUserinfo, UrlsWithoutScheme) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"root:pw4SECRETxyz@127.0.0.1:19530", "root:***@127.0.0.1:19530"},
      {"root:p#w/d?x@y@127.0.0.1:19530", "root:***@127.0.0.1:19530"},
      {"token@host:1", "***@host:1"},
      {"127.0.0.1:19530", "127.0.0.1:19530"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_userinfo(c.in), c.out) << c.in;
  EXPECT_EQ(url_userinfo_secrets("root:p%23w@h:1"), (std::vector<std::string>{"p%23w", "p#w"}));
  // Inside a text: a bare "user:password@host" has its password masked; e-mail addresses stay.
  EXPECT_EQ(mask_urls_in_text("connecting host=root:pw4SECRETxyz@127.0.0.1:19530 now"),
            "connecting host=root:***@127.0.0.1:19530 now");
  EXPECT_EQ(mask_urls_in_text("write to me@example.org at 10:30"), "write to me@example.org at 10:30");
}

// Every spelling in which a service may echo a secret, and mixtures of them.
TEST(RedactSecrets, EchoedSpellingsOfOneSecret) {
  const std::string secret = "Qz7#K\"p&<'\xe2\x82\xac/\xf0\x9f\x98\x80 Ym9L";  // holds "€" and U+1F600
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"raw", secret},
      {"json", "Qz7#K\\\"p&<'\xe2\x82\xac\\/\xf0\x9f\x98\x80 Ym9L"},
      {"json ascii", "Qz7#K\\\"p&<'\\u20ac/\\ud83d\\ude00 Ym9L"},
      {"json ascii upper", "Qz7#K\\\"p&<'\\u20AC/\\uD83D\\uDE00 Ym9L"},
      {"json all escaped", "Qz7#K\\u0022p\\u0026\\u003c\\u0027\\u20ac\\/\\ud83d\\ude00\\u0020Ym9L"},
      {"html named", "Qz7#K&quot;p&amp;&lt;&#x27;\xe2\x82\xac/\xf0\x9f\x98\x80 Ym9L"},
      {"html apos upper", "Qz7#K&QUOT;p&AMP;&LT;&apos;\xe2\x82\xac/\xf0\x9f\x98\x80 Ym9L"},
      {"html decimal", "Qz7#K&#34;p&#38;&#60;&#39;&#8364;/&#128512; Ym9L"},
      {"html hex", "Qz7#K&#X22;p&#x26;&#x3C;&#x27;&#x20AC;/&#x1f600; Ym9L"},
      {"percent", "Qz7%23K%22p%26%3C%27%E2%82%AC%2F%F0%9F%98%80%20Ym9L"},
      {"form lower", "Qz7%23K%22p%26%3c%27%e2%82%ac%2f%f0%9f%98%80+Ym9L"},
  };
  for (const Case& c : cases) {
    const std::string out = redact_secrets("error: <" + c.text + "> rejected", {secret});
    EXPECT_EQ(out, "error: <***> rejected") << c.name;
  }
  // The forms list names the escaped forms too.
  const auto forms = secret_forms(secret);
  for (const char* name : {"json ascii", "json ascii upper", "html named"}) {
    const auto it = std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == std::string(name); });
    EXPECT_NE(std::find(forms.begin(), forms.end(), it->text), forms.end()) << name;
  }
}

// A service that shows the head and tail of a key around its own mask: the head and tail go, the
// mask, the key's public prefix and the text around them stay. A piece from the key's middle, or
// one shorter than 4 characters, beside a mask is ordinary text.
TEST(RedactSecrets, PiecesBesideAMask) {
  const std::string key = "Qz7#Kp-middle-part-Ym9L";
  const std::string proj = "sk-proj-Ab3xQ9zT7LmN2pR5sV8wY1cE4gH6jK0n", xai = "xai-Zq8XWv3Lm9Tp2Rn5Bk7Hd4Fy6Gc1Js0Q";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Incorrect API key provided: Qz7#Kp*****Ym9L.", "Incorrect API key provided: ***********."},
      {"key \"Qz7#Kp\\u2026Ym9L\"", "key \"***\\u2026***\""},  // the ellipsis JSON-escaped
      {"key Qz7#Kp&hellip;Ym9L", "key ***&hellip;***"},
      {"key Qz7#Kp\xe2\x80\xa6Ym9L", "key ***\xe2\x80\xa6***"},
      {"key Qz7#Kp [REDACTED] Ym9L", "key *** [REDACTED] ***"},
      {"key dle-*** end", "key dle-*** end"},
      {"short Qz7***Ym9", "short Qz7***Ym9"},
      {"loading... done", "loading... done"},
      {"placeholder... middle** part-*** done", "placeholder... middle** part-*** done"},
      {"Incorrect API key provided: sk-proj-****\xe2\x80\xa6jK0n.", "Incorrect API key provided: sk-proj-****\xe2\x80\xa6***."},
      {"key ****jK0n used", "key ******* used"},
      {"key sk-proj-Ab3****", "key sk-proj-*******"},
      {"key sk-proj-**** and the proj*** file", "key sk-proj-**** and the proj*** file"},
      {"key xai-\xe2\x80\xa6Js0Q", "key xai-\xe2\x80\xa6***"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.in, {key, proj, xai}), c.out) << c.in;
}

// The spellings real services and proxies use beyond escapes: other masks around an 8-character
// head and 4-character tail, a key cut short or named by its end, in another case, trimmed, read
// as Latin-1, in base64 or hex, a key ending in "\" before a JSON-escaped ellipsis.
TEST(RedactSecrets, EverySpellingOfAKeyAndItsPieces) {
  const std::string key = "sk-Hq8Vw2Lm9Tz4Rb7Nc5Xe1Ka6Jd3Fg0Yp";
  const std::string head = key.substr(0, 8), tail = key.substr(key.size() - 4);
  std::vector<std::string> echoes;
  for (const std::string mask : {"xxxx", "XXXX", "####", "[REDACTED]", " **** ", "\xc2\xb7\xc2\xb7",
                                 "\xe2\x88\x97\xe2\x88\x97\xe2\x88\x97", "\xef\xbc\x8a\xef\xbc\x8a\xef\xbc\x8a"}) {
    echoes.push_back(head + mask + tail);
  }
  echoes.push_back(key.substr(0, 20));
  echoes.push_back("key ending in " + key.substr(key.size() - 12));
  echoes.push_back(to_upper(key));
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  echoes.push_back(lower);
  echoes.push_back("Basic " + base64_encode("user:" + key));
  echoes.push_back(base64_encode(key));
  echoes.push_back(base64_encode("x" + key).substr(0, 30));
  static const char* hex = "0123456789abcdef";
  std::string hexed;
  for (unsigned char c : key) hexed += std::string{hex[c >> 4], hex[c & 0xF]};
  echoes.push_back(hexed);
  for (const std::string& echo : echoes) {
    const std::string out = redact_secrets("got \"" + echo + "\" here", {key});
    EXPECT_EQ(leaked_piece(out, key), "") << echo << " -> " << out;
    EXPECT_TRUE(out.starts_with("got \"") && out.ends_with("\" here")) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << echo << " -> " << out;
  }
  // Trailing white space trimmed by the server; a tab inside.
  const std::string spaced = "Wq4Zr8Kp\t2Vn7 ";
  EXPECT_EQ(redact_secrets("key Wq4Zr8Kp\\t2Vn7 end", {spaced}), "key ***end");
  EXPECT_EQ(redact_secrets("key Wq4Zr8Kp\t2Vn7\n", {spaced}), "key ***\n");
  // A key ending in a backslash, JSON-escaped before an escaped ellipsis: the ellipsis stays.
  const std::string slash = "Mv3Qk7Rz\\";
  EXPECT_EQ(redact_secrets("{\"k\":\"Mv3Qk7Rz\\\\\\u2026\"}", {slash}), "{\"k\":\"***\\u2026\"}");
  // Non-ASCII keys read as Latin-1 by a server: raw mojibake and "\u00e2"-escaped.
  const std::string euro = "\xe2\x82\xac\xc3\xbcKey\xe2\x82\xac\xe2\x82\xac";
  std::string mojibake, escaped;
  for (unsigned char c : euro) {
    if (c < 0x80) {
      mojibake += static_cast<char>(c), escaped += static_cast<char>(c);
      continue;
    }
    mojibake += static_cast<char>(0xC0 | (c >> 6));
    mojibake += static_cast<char>(0x80 | (c & 0x3F));
    escaped += "\\u00" + std::string{hex[c >> 4], hex[c & 0xF]};
  }
  for (const std::string& echo : {mojibake, escaped}) {
    EXPECT_EQ(redact_secrets("key " + echo + " end", {euro}), "key *** end") << echo;
  }
}

// Spellings beyond escapes and encodings of the whole key: the key cut into consecutive JSON
// strings (3 characters per streamed event, an array of 3-character strings, a Python list), its
// hex with separators, escapes three layers deep, and a key holding a percent escape sent through
// two percent-encodings. Nothing of the key is left; the text around it is.
TEST(RedactSecrets, KeysCutIntoStringsHexWithSeparatorsAndDeeperEscapes) {
  const std::string key = "sk-Zq8XWv3Lm9Tp2Rn5Bk7Hd4Fy6Gc1Js0Qa";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < key.size(); i += 3) pieces.push_back(key.substr(i, 3));
  std::string sse, python = "[";
  for (const std::string& p : pieces) {
    sse += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
           "{\"content\":\"" + p + "\"},\"finish_reason\":null}]}\n\n";
    python += (python.size() > 1 ? ", '" : "'") + p + "'";
  }
  python += "]";
  const std::string array = Json(pieces).dump();
  for (const std::string& text : {sse, array, python}) {
    const std::string out = redact_secrets("error: " + text + " end", {key});
    for (const std::string& p : pieces) {
      EXPECT_EQ(out.find("\"" + p + "\""), std::string::npos) << p << "\n" << out;
      EXPECT_EQ(out.find("'" + p + "'"), std::string::npos) << p << "\n" << out;
    }
    EXPECT_TRUE(out.starts_with("error: ") && out.ends_with(" end")) << out;
  }
  // The structure around the strings stays: each string's content is replaced.
  EXPECT_EQ(redact_secrets(array, {key}), "[\"***\"" + [&] {
              std::string rest;
              for (std::size_t i = 1; i < pieces.size(); ++i) rest += ",\"***\"";
              return rest;
            }() + "]");
  static const char* hex = "0123456789abcdef";
  std::string colons, backslash_x, zero_x;
  for (unsigned char c : key) {
    const std::string h{hex[c >> 4], hex[c & 0xF]};
    colons += (colons.empty() ? "" : ":") + h;
    backslash_x += "\\x" + h;
    zero_x += (zero_x.empty() ? "0x" : " 0x") + h;
  }
  std::string upper_colons = colons;
  for (char& c : upper_colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Escapes three layers deep: JSON inside JSON inside JSON, and an HTML entity escaped twice for JSON.
  std::string json3, html_json2;
  for (unsigned char c : key) {
    json3 += "\\\\\\\\u00" + std::string{hex[c >> 4], hex[c & 0xF]};
    html_json2 += "\\\\u0026#" + std::to_string(c) + ";";
  }
  for (const std::string& echo : {colons, upper_colons, backslash_x, zero_x, json3, html_json2}) {
    EXPECT_EQ(redact_secrets("got <" + echo + "> here", {key}), "got <***> here") << echo;
  }
  // A key holding a percent escape, percent-encoded twice ("%41" as "%252541", "+" as "%252B").
  const std::string percent_key = "Wk9Rt4Zp7Lm2Qx5%41+x";
  auto encoded = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c)) out += static_cast<char>(c);
      else out += "%" + std::string{hex[c >> 4], hex[c & 0xF]};
    }
    return out;
  };
  for (const std::string& echo : {encoded(percent_key), encoded(encoded(percent_key))}) {
    EXPECT_EQ(redact_secrets("key=" + echo + " rejected", {percent_key}), "key=*** rejected") << echo;
  }
}

// Ordinary text beside realistic keys and passwords stays exactly as written: words sharing short
// pieces with a key ("proj", "demo", "Provider", "root"), the key's public prefix, paths, model
// names, log lines.
TEST(RedactSecrets, OrdinaryTextBesideRealisticKeysStaysAsWritten) {
  std::string long_key = "sk-proj-";
  for (std::size_t i = 0; long_key.size() < 164; ++i) {
    long_key += "AbcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[(i * 37 + 11) % 64];
  }
  const std::vector<std::string> secrets = {"sk-proj-Ab3xQ9zT7LmN2pR5sV8wY1cE4gH6jK0n", "demo-placeholder-key", long_key,
                                            "Provider%232024", "Provider#2024", "root:Provider%232024",
                                            "root:Provider#2024", base64_encode("root:Provider#2024")};
  const std::vector<std::string> texts = {
      "Your project plan: first gather the dependencies, then write the report.",
      "Project proj_123 does not have access to model gpt-4o",
      "LLM ping ok: openai/demo-model responded in 12ms",
      "user demo in org demo_org asked for the placeholder... and got it",
      "MilvusVectorStoreProvider initialized host=None port=None uri=http://root:***@127.0.0.1:19530",
      "Milvus provider initialized REST v2 backend collection=corvantis_demo_org_hash duration=0.01s",
      "root logged in; see /home/demo/projects/corvantis/README.md and ./data/demo_org/faiss",
      "LLM_MAX_ANSWER_BYTES is the largest chat answer; dependencies are installed by scripts/deps.sh",
      "key sk-proj-**** is masked by the service, and sk-... too",
      "models: gpt-4o-mini, gemma3:27b, grok-3-mini, gemini-2.0-flash, text-embedding-3-small",
      "0123456789abcdef deadbeef 736b2d70726f6a 64656d6f",
  };
  const SecretMatcher matcher(secrets);
  for (const std::string& text : texts) {
    EXPECT_EQ(matcher.redact(text), text);
    EXPECT_EQ(redact_secrets(text, secrets), text);
  }
  // While the keys themselves, also inside such text, still go.
  for (const std::string& secret : secrets) {
    EXPECT_EQ(matcher.redact("Your project key " + secret + " was refused"), "Your project key *** was refused") << secret;
  }
}

// Long work checks for cancellation: a check that throws (a cancelled request) ends the redaction
// of a large text, in the whole-text form and in the excerpt; a quiet one is consulted block by block.
TEST(RedactSecrets, ACancelledRequestStopsTheWork) {
  const std::string key(500, 'k');
  const std::string big(3u << 20, 'x');
  int calls = 0;
  EXPECT_EQ(SecretMatcher({key}).redact(big, [&] { ++calls; }), big);
  EXPECT_GT(calls, 1);
  struct Stop {};
  calls = 0;
  EXPECT_THROW(SecretMatcher({key}).redact(big, [&] {
    if (++calls == 2) throw Stop{};
  }), Stop);
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(redacted_excerpt(big, 500, {key}, [] { throw Stop{}; }), Stop);
}

// A secret's piece that begins inside a character takes the whole character.
TEST(RedactSecrets, WholeCharactersOnly) {
  // The key's last 12 bytes begin inside "€", and so inside U+40AC, whose last two bytes are its.
  const std::string out = redact_secrets("x \xe4\x82\xac" "abcdefghij y", {"z\xe2\x82\xac" "abcdefghij"});
  EXPECT_TRUE(utf8_valid(out)) << out;
  EXPECT_EQ(out, "x *** y");
  EXPECT_TRUE(utf8_valid(redacted_excerpt("ab\xc3\xa9\xc3\xa9" "cd", 3, {"\xa9\xc3"})));
}

// Long texts full of masks, escapes and near-matches give the right result (read in one pass).
TEST(RedactSecrets, LongTextsOfMasksAndEscapes) {
  const std::string key = "Kp7#" + std::string(200, 'q') + "&<Ym9L";
  std::string text;
  while (text.size() < 40'000) text += "x *** \\u0041 &amp; %41 Kp7#...Ym9L ";
  const std::string out = redact_secrets(text + key, {key});
  EXPECT_TRUE(out.ends_with(" ***")) << out.substr(out.size() - 40);
  EXPECT_EQ(out.find("Kp7#"), std::string::npos);
  EXPECT_EQ(out.find("Ym9L"), std::string::npos);
  EXPECT_NE(out.find("x *** \\u0041 &amp; %41 "), std::string::npos);
}

TEST(RedactedExcerpt, DropsAnEncodedPrefixAtTheCut) {
  // The cut falls inside the escaped key: the part before the cut goes too.
  const std::string key = "sk-\xe2\x82\xac\"long-secret";
  for (const std::string& echo : {std::string("sk-\\u20ac\\\"long-secret"), std::string("sk-&#8364;&quot;long-secret")}) {
    const std::string out = redacted_excerpt(std::string(490, 'y') + echo + std::string(50, 'z'), 490 + 10, {key});
    EXPECT_TRUE(out.starts_with(std::string(490, 'y') + "***")) << echo << " -> " << out;
    EXPECT_EQ(out.find("sk-"), std::string::npos) << out;
  }
}

TEST(SecretForms, EchoedFormsOfOneSecret) {
  const auto forms = secret_forms("a\"b/c d");
  const std::vector<std::string> expected = {"a\"b/c d", "a\\\"b/c d", "a\\\"b\\/c d", "a%22b%2Fc%20d", "a%22b%2fc%20d",
                                             "a%22b%2Fc+d",      "a&quot;b/c d",   "a&#34;b/c d",     "a&#x22;b/c d"};
  EXPECT_EQ(forms, expected);
  EXPECT_TRUE(secret_forms("").empty());
  EXPECT_EQ(secret_forms("plain"), std::vector<std::string>{"plain"});
  EXPECT_EQ(secret_forms("a%22b"), (std::vector<std::string>{"a%22b", "a%2522b", "a\"b", "a\\\"b"}));
}

TEST(RedactSecrets, LongestMatchInOnePass) {
  EXPECT_EQ(redact_secrets("key sk-abc and sk-abc again", {"sk-abc"}), "key *** and *** again");
  EXPECT_EQ(redact_secrets("sk-abcdef", {"sk-abc", "sk-abcdef"}), "***");
  EXPECT_EQ(redact_secrets("nothing here", {"", "zzz"}), "nothing here");
  // A secret shorter than a piece counts as a token: not inside a longer run of letters and digits.
  EXPECT_EQ(redact_secrets("aa aaaa", {"aa"}), "*** aaaa");
  // 20k characters full of near-matches: a key shorter than a piece counts only whole.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "sk-abcdeX ";
  std::string out = redact_secrets(text + "sk-abcdef", {"sk-abcdef"});
  EXPECT_EQ(out, text + "***");
  // A longer key: each near-match of 12 characters or more goes, the rest stays.
  const std::string key = "sk-abcdefghijklmnopq";
  text.clear();
  for (int i = 0; i < 2000; ++i) text += "sk-abcdefghijkX sk-abcdefghX ";
  out = redact_secrets(text + key, {key});
  EXPECT_TRUE(out.starts_with("***X sk-abcdefghX ***X ")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("X ***"));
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
  EXPECT_EQ(out, std::string(490, 'y') + "***");
  // Only what can be shown is read: a text of 50 MB is cut first (the bound is a liveness check).
  std::string big(50u << 20, 'a');
  big.replace(100, key.size(), key);
  out = redacted_excerpt(big, 500, {key});
  EXPECT_EQ(leaked_piece(out, key), "");
  EXPECT_EQ(out, std::string(100, 'a') + "***" + std::string(397, 'a') + "...");
  // Uncut texts keep their end; multibyte text is never split.
  EXPECT_EQ(redacted_excerpt("short sk-", 500, {key}), "short sk-");
  EXPECT_EQ(redacted_excerpt("héllo", 2, {}), "hé...");
  EXPECT_EQ(redacted_excerpt("ab" + std::string("é") + "zz", 3, {"éq"}), "abé...");  // a piece shorter than 4
}

// Credentials in the shapes of connection strings, headers and JSON text, whatever the setting's
// key; ordinary values that look a little like them stay.
TEST(MaskSettingValue, CredentialShapesWhateverTheKey) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"DefaultEndpointsProtocol=https;AccountName=acc;AccountKey=Tq7Wv2Xy9Zb4Nc8Md3Lf==",
       "DefaultEndpointsProtocol=https;AccountName=acc;AccountKey=***"},
      {"Endpoint=sb://ns.example/;SharedAccessKeyName=Root;SharedAccessKey=Hx4Mn7Pc=", 
       "Endpoint=sb://ns.example/;SharedAccessKeyName=Root;SharedAccessKey=***"},
      {"Basic YXBwOlNlY3JldFBhc3M5", "Basic ***"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.Zk8Lm3Qp", "Authorization: Bearer ***"},
      {"authorization: Kx9Vb2Tq7", "authorization: ***"},
      {"X-Api-Key: Qp4Rs8Tu2\nAccept: */*", "X-Api-Key: ***\nAccept: */*"},
      {"{\"user\": \"app\", \"password\": \"Jw5Rk8Tn2\", \"port\": 5432}", "{\"user\": \"app\", \"password\": \"***\", \"port\": 5432}"},
      {"{'user': 'app', 'api_key': 'Jw5Rk8Tn2'}", "{'user': 'app', 'api_key': '***'}"},
      {"{\"token\": 12345678, \"n\": 1}", "{\"token\": ***, \"n\": 1}"},
      {"password: Vb6Hs1Qx", "password: ***"},
      {"user: app\npassword: Vb6 Hs1Qx\nhost: db", "user: app\npassword: ***\nhost: db"},
      // Ordinary values stay.
      // Values as their own syntax reads them: to ";" in a "name=value;" string, past escaped spaces
      // in a libpq one, past doubled quotes.
      {"Server=db;Password=Tr0ub 4dor&3x;Database=kg", "Server=db;Password=***;Database=kg"},
      {"Password=Tr0ub 4dor&3x;", "Password=***;"},
      {"Server=db;Password=Tr0ub 4dor&3x", "Server=db;Password=***"},
      {"host=db password=Tr0ub\\ 4dor\\ 3x user=kg", "host=db password=*** user=kg"},
      {"host=db password=ab;cd user=kg", "host=db password=*** user=kg"},
      {"Server=db;Password=\"Tr0ub \"\"4dor\"\";x\";Database=kg", "Server=db;Password=***;Database=kg"},
      {"Basic authentication is used", "Basic authentication is used"},
      {"the bearer of bad news", "the bearer of bad news"},
      {"http://host:8080/path", "http://host:8080/path"},
      {"note: keys are rotated monthly", "note: keys are rotated monthly"},
      {"AccountName=acc;EndpointSuffix=core.windows.net", "AccountName=acc;EndpointSuffix=core.windows.net"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_setting_value(c.in), c.out) << c.in;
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

// ---------------------------------------------------------------------------------------------
// Human passwords beside realistic keys.

const std::string kProjKey = "sk-proj-Ab3xQ9zT7LmN2pR5sV8wY1cE4gH6jK0n";
const std::string kXaiKey = "xai-Zq8XWv3Lm9Tp2Rn5Bk7Hd4Fy6Gc1Js0Q";

// A log line as the project's loggers write it (every sink sees it redacted), with `secrets`
// known to the process; the text after the logger's name, control characters escaped.
std::string logged(const std::string& text, const std::vector<std::string>& secrets) {
  _forget_known_secrets();
  for (const std::string& s : secrets) register_secret(s);
  std::ostringstream os;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(os);
  sink->set_formatter(make_log_formatter());
  log_sinks()->add_sink(sink);
  get_logger("corvantis.test.redaction")->warn("{}", text);
  log_sinks()->remove_sink(sink);
  _forget_known_secrets();
  std::string line = os.str();
  const std::size_t at = line.find("corvantis.test.redaction: ");
  line = at == std::string::npos ? line : line.substr(at + 26);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A password shorter than a piece counts only where it stands as a token, in its own spelling and
// in its hex and base64; inside longer words it is an ordinary part of them. A password that is a
// common word hides that word where it stands alone: there it can be read.
TEST(RedactSecrets, ShortPasswordsCountOnlyAsWholeTokens) {
  const std::vector<std::string> secrets = {"admin", "postgres", "root", "Milvus", "root:Milvus", base64_encode("root:Milvus"),
                                            kProjKey, kXaiKey};
  struct Case {
    std::string in, out;
  } cases[] = {
      // Inside longer words: as written.
      {"log in as administrator; see /administration and the admins page",
       "log in as administrator; see /administration and the admins page"},
      {"PostgreSQL 16 reads postgresql.conf", "PostgreSQL 16 reads postgresql.conf"},
      {"chroot jail, rooted device, grassroots", "chroot jail, rooted device, grassroots"},
      {"MILVUS_URI and admin_user and postgres_dsn", "MILVUS_URI and admin_user and postgres_dsn"},
      {"MilvusVectorStoreProvider initialized host=None", "MilvusVectorStoreProvider initialized host=None"},
      {"ids 6164 ... 696e and 61646d696e0 and x61646d696e", "ids 6164 ... 696e and 61646d696e0 and x61646d696e"},
      {"blob QYWRtaW4x end", "blob QYWRtaW4x end"},
      // As a token, in any spelling: it goes.
      {"password admin rejected", "password *** rejected"},
      {"user=postgres password=ADMIN", "user=*** password=***"},
      {"login \"Admin\" failed", "login \"***\" failed"},
      {"{\"pw\": \"\\u0061dmin\"}", "{\"pw\": \"***\"}"},
      {"hex 61646d696e, 0x61646D696E and base64 YWRtaW4= or cm9vdA", "hex ***, 0x*** and base64 *** or ***"},
      // Inside a hex dump, where the bytes it spells hold the password as a token (" admin ").
      {"dump 2061646d696e20 of 61646d696e73", "dump 20***20 of 61646d696e73"},
      {"Milvus provider initialized", "*** provider initialized"},
      {"auth root:Milvus failed", "auth *** failed"},
      // Split across strings, the edges of the values counting as token edges.
      {"[\"ad\", \"min\"] and ['post', 'gres']", "[\"***\", \"***\"] and ['***', '***']"},
      {"[\"ad\", \"ministrator\"]", "[\"ad\", \"ministrator\"]"},
  };
  const SecretMatcher matcher(secrets);
  for (const Case& c : cases) {
    EXPECT_EQ(matcher.redact(c.in), c.out) << c.in;
    EXPECT_EQ(logged(c.in, secrets), c.out) << c.in;
  }
}

// The head-or-tail-beside-a-mask rule is for long random keys, whose masked displays services
// print: a person's password's head and tail are words and numbers, and beside markdown,
// headings and ellipses they stay.
TEST(RedactSecrets, MarkdownAndEllipsesBesideHumanPasswords) {
  const std::vector<std::string> secrets = {"Summer2024", "Acme2024!", "Welcome1", "CorrectHorse2024!", kProjKey, kXaiKey,
                                            "root:Summer2024"};
  const std::vector<std::string> texts = {
      "## 2024 Summary",
      "Sales peaked in **Summer** of **2024**; the 2023 ... 2024 trend held.",
      "**Acme** and Acme... and Acme\xe2\x80\xa6 and ***Acme***",
      "Welcome... Welcome**",
      "**Correct** answer: Horse*** and ***2024",
      "# Welcome\n\n- **Summer** intake\n- [REDACTED] 2024",
  };
  const SecretMatcher matcher(secrets);
  for (const std::string& text : texts) {
    EXPECT_EQ(matcher.redact(text), text);
    EXPECT_EQ(logged(text, secrets), escape_control(text));
  }
  // The keys' masked displays still lose their heads and tails; the passwords themselves still go.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"key sk-proj-Ab3****jK0n", "key sk-proj-**********"},
      {"key xai-\xe2\x80\xa6Js0Q", "key xai-\xe2\x80\xa6***"},
      {"pw Summer2024 and **Summer2024** and Acme2024!", "pw *** and ******* and ***"},
      {"pw CorrectHorse2024! and CorrectHorse20**", "pw *** and *****"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matcher.redact(c.in), c.out) << c.in;
    EXPECT_EQ(logged(c.in, secrets), c.out) << c.in;
  }
}

// Strings one quoting level down are joined too: escaped strings inside a JSON text, the other
// quote kind inside a Python repr, "&quot;" and "%22"; and across the blocks a long text is read in.
TEST(RedactSecrets, KeysCutIntoStringsOneQuotingLevelDown) {
  const std::string key = "sk-Zq8XWv3Lm9Tp2Rn5Bk7Hd4Fy6Gc1Js0Qa";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < key.size(); i += 3) pieces.push_back(key.substr(i, 3));
  auto joined = [&](const std::string& open, const std::string& close, const std::string& sep) {
    std::string out;
    for (const std::string& p : pieces) out += (out.empty() ? "" : sep) + open + p + close;
    return out;
  };
  const std::string array = Json(pieces).dump();
  const std::vector<std::string> texts = {
      // A tool call's arguments as a Python repr holding a JSON array.
      "{'name': 'upload', 'args': {'payload': '[" + joined("\"", "\"", ", ") + "]'}}",
      // A reply whose value is a JSON text, and that reply inside an error's JSON text.
      Json{{"data", array}}.dump(),
      Json{{"error", Json{{"data", array}}.dump()}}.dump(),
      // A Python repr of strings inside a JSON string.
      Json{{"detail", "[" + joined("'", "'", ", ") + "]"}}.dump(),
      // HTML and percent escapes of the quotes, with no quotes of the page's own.
      "<p>[" + joined("&quot;", "&quot;", ", ") + "]</p>",
      "q=%5B" + joined("%22", "%22", "%2C") + "%5D",
  };
  for (const std::string& text : texts) {
    const std::string out = redact_secrets("error: " + text + " end", {key, "Summer2024"});
    for (const std::string& p : pieces) {
      for (const std::string& quoted : {"\"" + p + "\"", "\\\"" + p + "\\\"", "'" + p + "'", "&quot;" + p + "&quot;",
                                        "%22" + p + "%22"}) {
        EXPECT_EQ(out.find(quoted), std::string::npos) << quoted << "\n" << out;
      }
    }
    EXPECT_TRUE(out.starts_with("error: ") && out.ends_with(" end")) << out;
    EXPECT_EQ(logged(text, {key, "Summer2024"}).find(pieces[4]), std::string::npos) << text;
  }
  // A key streamed one character per event of 5.4 KB: the events cross the blocks of the text.
  std::string sse;
  for (char c : key) {
    sse += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1, c) + "\"}}],\"pad\":\"" +
           std::string(5400, '.') + "\"}\n\n";
  }
  const std::string out = SecretMatcher({key, "Summer2024"}).redact(sse);
  std::size_t shown = 0;
  for (std::size_t at = out.find("\"content\":\""); at != std::string::npos; at = out.find("\"content\":\"", at + 1)) {
    if (out.compare(at + 11, 4, "***\"") != 0) ++shown;
  }
  EXPECT_EQ(shown, 0u);
  // Ordinary quoting levels stay as written.
  const std::string ordinary = Json{{"data", Json(std::vector<std::string>{"summer", "of", "2024", "sk-", "proj"}).dump()}}.dump();
  EXPECT_EQ(redact_secrets(ordinary, {key, "Summer2024"}), ordinary);
}

// Letters beyond ASCII in any case and in either normal form: a password echoed upper-cased, in
// NFD, or case-folded ("ß" as "ss") is found; other words with the same letters stay.
TEST(RedactSecrets, LetterCaseAndNormalFormsBeyondAscii) {
  const std::string password = "P\xc3\xa4ssw\xc3\xb6rter-2024-K\xc3\xb6ln";   // NFC
  const std::string nfd = "Pa\xcc\x88ssw\x6f\xcc\x88rter-2024-Ko\xcc\x88ln";
  const std::string upper = "P\xc3\x84SSW\xc3\x96RTER-2024-K\xc3\x96LN";
  const std::string upper_nfd = "PA\xcc\x88SSWO\xcc\x88RTER-2024-KO\xcc\x88LN";
  const std::string street = "Stra\xc3\x9f" "e-7-Gr\xc3\xbc" "n";  // "Straße-7-Grün"
  for (const std::string& echo : {password, nfd, upper, upper_nfd}) {
    EXPECT_EQ(redact_secrets("bad password " + echo + " here", {password, kProjKey}), "bad password *** here") << echo;
    EXPECT_EQ(logged("bad password " + echo + " here", {password, kProjKey}), "bad password *** here") << echo;
  }
  // Upper-cased and JSON-escaped ("\u00c4").
  EXPECT_EQ(logged("{\"pw\": " + Json(upper).dump(-1, ' ', true) + "}", {password}), "{\"pw\": \"***\"}");
  for (const std::string& echo : {std::string("STRASSE-7-GR\xc3\x9cN"), std::string("strasse-7-gru\xcc\x88n")}) {
    EXPECT_EQ(redact_secrets("at " + echo + ".", {street}), "at ***.") << echo;
  }
  EXPECT_EQ(SecretMatcher::normalized("\xc3\x85ngstr\xc3\xb6m"), SecretMatcher::normalized("A\xcc\x8aNGSTRO\xcc\x88M"));
  // Other words with these letters stay.
  const std::string text = "K\xc3\xb6ln, W\xc3\xb6rter, P\xc3\xa4sse 2024 and Stra\xc3\x9f" "enbahn";
  EXPECT_EQ(redact_secrets(text, {password, street, kProjKey}), text);
}

// Enough keys that the matcher's tables grow past the size it keeps in mapped memory, registered
// one by one as clients do: every one of them is still found in each spelling, a copy of the
// matcher outlives the original, and a key that was never registered stays as written.
TEST(RedactSecrets, ThousandsOfKeysEachFoundAfterTheTablesGrew) {
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto key = [&] {
    std::string k = "sk-proj-";
    for (std::size_t n = 40 + rng() % 120; n > 0; --n) k += alphabet[rng() % alphabet.size()];
    return k;
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back(key());
  const std::string stranger = key();
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  _forget_known_secrets();
  for (const std::string& k : keys) register_secret(k);
  auto copy = std::make_unique<SecretMatcher>(std::vector<std::string>(keys.begin(), keys.begin() + 700));
  const SecretMatcher matcher = *copy;
  copy.reset();
  for (std::size_t i = 0; i < keys.size(); i += 7) {
    const std::string& k = keys[i];
    EXPECT_EQ(redact_known_secrets("key " + k + " end"), "key *** end") << i;
    // The last base64 character holds bits of the padding too and may stay with its "=".
    const std::string b64 = redact_known_secrets("b64 " + base64_encode(k) + " end");
    EXPECT_TRUE(b64.starts_with("b64 ***") && b64.ends_with(" end") && b64.size() <= 15) << i << " " << b64;
    EXPECT_EQ(redact_known_secrets("hex " + hex(k) + " end"), "hex *** end") << i;
    EXPECT_EQ(redact_known_secrets("cut " + k.substr(10, 20) + " end"), "cut *** end") << i;
    if (i < 700) {
      EXPECT_EQ(matcher.redact("key " + k + " end"), "key *** end") << i;
    }
  }
  EXPECT_EQ(redact_known_secrets("key " + stranger + " end"), "key " + stranger + " end");
  EXPECT_EQ(matcher.redact("key " + keys[900] + " end"), "key " + keys[900] + " end");
  _forget_known_secrets();
}

}  // namespace
}  // namespace corvantis::core
