// What the tests of secrets through failure paths share: a key and a password with every awkward
// character, the forms services echo them in (percent, JSON and HTML escapes, head and tail around a
// mask, Latin-1 read back, base64), the check that neither a secret nor any 4-character piece of it
// is in a text, and the 401 bodies that quote a key.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvantis/clients/chat_ollama.hpp"
#include "corvantis/clients/chat_openai.hpp"
#include "corvantis/clients/chat_xai.hpp"
#include "corvantis/clients/openai_embeddings.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/health/probes.hpp"
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/clients/gemini_llm.hpp"
#include "corvantis/clients/grok_chatxai_logging.hpp"
#include "corvantis/llm/mindmint.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "corvantis/vectorstores/providers/faiss_store.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"
#include "testing/fake_gemini.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/postgres_server.hpp"
#include "testing/support.hpp"

namespace corvantis::secrets_test_support {

using core::HumanMessage;
using testing::FakeGemini;
using testing::FakeHttpServer;
using testing::FakeMilvusServer;
using testing::FakeOllama;
using testing::FakeOpenAI;
using testing::LogCapture;

// An API key and a password with every awkward character ("#", "/", "?", "@", a space, both
// quotes, "&", "<" and characters beyond ASCII, one beyond the BMP); their 4-character pieces do
// not occur in ordinary text.
inline const std::string kKey = "sk-kY7#qZ/v9?Wm@x3 \"Jp'Lr&<\xe2\x82\xac\xc3\xbc" "Dn\xf0\x9f\x94\x91" "Yq";
inline const std::string kPassword = "Pq2#uV/8?Hs@n5 \"Tb'Gz&<\xc3\xa9\xe2\x82\xac" "Kw";

inline std::string percent_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Python's json.dumps: every character beyond ASCII as "\uXXXX" (surrogate pairs beyond the BMP).
inline std::string json_ascii(const std::string& s) { return Json(s).dump(-1, ' ', true); }

// Python's html.escape (quote=True): "&", "<", ">", '"' and "'" as entities; `apostrophe` is
// the spelling of "'" ("&#x27;", "&#39;", "&apos;").
inline std::string html_escaped(const std::string& s, const std::string& apostrophe = "&#x27;") {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out += c;
    }
  }
  return out;
}

// The key as services show it around their own mask: its first 6 and last 4 characters.
inline std::string head_and_tail(const std::string& s) {
  const std::u32string cps = core::utf8_decode(s);
  return core::utf8_encode(cps.substr(0, 6)) + "*****" + core::utf8_encode(cps.substr(cps.size() - 4));
}

// The text with JSON escapes ("\"", "\/", "\uXXXX" with surrogate pairs) read back.
inline std::string json_unescaped(const std::string& t) {
  std::string out;
  auto hex4 = [&](size_t p) -> long {
    if (p + 6 > t.size() || t[p] != '\\' || t[p + 1] != 'u') return -1;
    const std::string h = t.substr(p + 2, 4);
    if (h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stol(h, nullptr, 16);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const long v = hex4(i);
    if (v >= 0xD800 && v < 0xDC00 && hex4(i + 6) >= 0xDC00 && hex4(i + 6) < 0xE000) {
      core::utf8_append(out, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (hex4(i + 6) - 0xDC00)));
      i += 11;
    } else if (v >= 0) {
      core::utf8_append(out, static_cast<char32_t>(v));
      i += 5;
    } else if (t[i] == '\\' && i + 1 < t.size() && std::string("\"\\/").find(t[i + 1]) != std::string::npos) {
      out += t[++i];
    } else {
      out += t[i];
    }
  }
  return out;
}

// The text with HTML entities (named, decimal, hexadecimal) read back.
inline std::string html_unescaped(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const size_t semi = t[i] == '&' ? t.find(';', i) : std::string::npos;
    if (semi == std::string::npos || semi - i > 10) {
      out += t[i];
      continue;
    }
    std::string name = t.substr(i + 1, semi - i - 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::vector<std::pair<std::string, std::string>> named{
        {"quot", "\""}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"apos", "'"}};
    auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == name; });
    if (it != named.end()) {
      out += it->second;
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") != std::string::npos) {
        out += t[i];
        continue;
      }
      core::utf8_append(out, static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
    } else {
      out += t[i];
      continue;
    }
    i = semi;
  }
  return out;
}

// The text with percent escapes read back.
inline std::string percent_decoded(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
      out += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// The text read as Latin-1 by a server and written back as UTF-8 ("\u00e2\u0082\u00ac" for "€"),
// undone: every character up to U+00FF as the byte it stands for.
inline std::string latin1_undone(const std::string& t) {
  std::string out;
  for (char32_t cp : core::utf8_decode(t)) {
    if (cp < 0x100) out += static_cast<char>(cp);
    else core::utf8_append(out, cp);
  }
  return out;
}

// Every run of base64 characters (standard or URL-safe) of 6 or more in the text, decoded from
// its start, one per line.
inline std::string base64_decoded_runs(const std::string& t) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size();) {
    size_t end = i;
    while (end < t.size() && value(t[end]) >= 0) ++end;
    if (end - i >= 6) {
      unsigned bits = 0;
      int nbits = 0;
      for (size_t k = i; k < end; ++k) {
        bits = (bits << 6) | static_cast<unsigned>(value(t[k]));
        nbits += 6;
        if (nbits >= 8) {
          nbits -= 8;
          out += static_cast<char>((bits >> nbits) & 0xFF);
        }
      }
      out += '\n';
    }
    i = end == i ? i + 1 : end;
  }
  return out;
}

// The first trace of `secret` in `text`: an encoded form of it, or a 4-character piece, also once
// the text's JSON escapes, HTML entities or percent escapes are read back, and in each of these
// views, once a Latin-1 reading is undone and once its base64 runs are decoded.
inline std::string trace_of(const std::string& text, const std::string& secret) {
  const std::u32string chars = core::utf8_decode(secret);
  std::vector<std::string> views;
  for (const std::string& view : {text, json_unescaped(text), html_unescaped(text), percent_decoded(text)}) {
    views.push_back(view);
    views.push_back(latin1_undone(view));
    views.push_back(base64_decoded_runs(view));
  }
  for (const std::string& view : views) {
    for (const std::string& form : core::secret_forms(secret)) {
      if (view.find(form) != std::string::npos) return "form '" + form + "'";
    }
    for (size_t i = 0; i + 4 <= chars.size(); ++i) {
      const std::string piece = core::utf8_encode(chars.substr(i, 4));
      if (view.find(piece) != std::string::npos) return "piece '" + piece + "'";
    }
  }
  return "";
}

// Checks a text against every secret of the test.
inline void expect_clean(const std::string& text, const std::string& where, const std::vector<std::string>& secrets = {kKey,
                                                                                                            kPassword}) {
  for (const std::string& s : secrets) EXPECT_EQ(trace_of(text, s), "") << where << ":\n" << text;
}

// Runs `call`, which must fail, and checks its exception (text, nested causes, the HTTP fields).
inline void expect_clean_failure(const std::string& name, const std::function<void()>& call,
                          const std::vector<std::string>& secrets = {kKey, kPassword}) {
  try {
    call();
    ADD_FAILURE() << name << ": no error";
  } catch (const net::HttpError& e) {
    expect_clean(utils::describe_exception(e) + "\n" + e.body_excerpt() + "\n" + e.url(), name, secrets);
  } catch (const std::exception& e) {
    expect_clean(utils::describe_exception(e), name, secrets);
  }
}

// 401 bodies that quote the key: near the excerpt limit (raw and JSON-escaped, so that a cut
// before redaction would leave a prefix), and at the start.
inline std::vector<std::string> key_echoes(const std::string& key) {
  std::vector<std::string> out;
  for (size_t at : {0u, 470u, 480u, 495u}) {
    out.push_back(std::string(at, '.') + "Incorrect API key provided: " + key + std::string(100, '.'));
    out.push_back(std::string(at, '.') + R"({"error":{"message":"Incorrect API key provided: )" +
                  Json(key).dump().substr(1) + "}}" + std::string(100, ' '));
  }
  // Answered with status 200 too: an error object whose message the client quotes in part.
  out.push_back(R"({"error":{"message":)" + Json(key).dump() + "}}");
  out.push_back(R"({"error":{"message":")" + std::string(290, '.') + Json(key).dump().substr(1) + "}}");
  // The forms other services echo: Python's json.dumps (every character beyond ASCII escaped, in
  // either case of hex digits), an HTML error page, and the head and tail around a mask; at the
  // start and near the excerpt limit.
  for (size_t at : {0u, 480u}) {
    std::string upper = json_ascii(key);
    for (size_t u = upper.find("\\u"); u != std::string::npos; u = upper.find("\\u", u + 2)) {
      for (size_t k = u + 2; k < u + 6 && k < upper.size(); ++k) upper[k] = static_cast<char>(std::toupper(upper[k]));
    }
    out.push_back(std::string(at, '.') + R"({"error":{"message":"Incorrect API key provided: )" + json_ascii(key).substr(1) +
                  "}}" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + R"({"detail":)" + upper + "}" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + "<html><body><p>Invalid key &quot;" + html_escaped(key) +
                  "&quot;</p></body></html>" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + "<p>key=" + html_escaped(key, "&#39;") + " or " + html_escaped(key, "&apos;") +
                  " rejected</p>" + std::string(100, ' '));
    out.push_back(std::string(at, '.') + "Incorrect API key provided: " + head_and_tail(key) +
                  ". You can find your API key at the console." + std::string(100, '.'));
    out.push_back(std::string(at, '.') + R"({"error":{"message":"Incorrect API key provided: )" +
                  json_ascii(head_and_tail(key)).substr(1) + "}}" + std::string(100, ' '));
  }
  return out;
}

}  // namespace corvantis::secrets_test_support
