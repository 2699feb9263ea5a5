// Redaction of secrets from service answers and log texts.
// With 100 secrets known to the process (registered as the HTTP client registers what it sends;
// one of them the 48-character key the bodies quote), 1.2 MB of:
//  - BM_OrdinaryPage: an HTML page that quotes no key (the side-by-side reference);
//  - BM_KeyDenseHtml: an HTML 401 page in which every row quotes the key (raw, JSON- and
//    HTML-escaped, head and tail around a mask);
//  - BM_KeyRepeated, BM_KeyBase64, BM_KeyHex: the key repeated back to back, the base64 of that,
//    its hex;
//  - BM_KeyIn3CharStrings: a JSON array of the key cut into 3-character strings, repeated;
// and, against one 500-character key: BM_RedactHtml401 (a 1.2 MB page that quotes the key now and
// then), BM_RedactMaskRuns (1.2 MB of "ab*** "), BM_RedactedExcerpt64MiB (the 500-character
// excerpt of a 64 MiB answer; only what can be shown is read).
// Cost targets side by side (the ratio of medians of the same run):
//  - BM_ShortPasswordsPage: the ordinary page with 100 secrets of which 10 are short passwords
//    people choose ("Summer2024", "admin", ...) and 90 the long keys, at most 1.3x BM_OrdinaryPage
//    (100 long keys);
//  - BM_MaskDense200: 1.2 MB of "proj** " (a mask every 7 bytes beside a piece of the shared
//    prefix) with 200 keys sharing "sk-proj-", at most 2x BM_OrdinaryPage200 (the ordinary page
//    with those keys);
//  - BM_Register2000: registering 2,000 secrets with the process (register_secret), at most 12x
//    BM_Register200 (200 of them): registering grows linearly.
// Each is timed over 15 rounds of one call, the rounds of all cases interleaved. Printed: the
// wall-clock spread (min, median, max in ms) and the CPU time's min and median; the work is one
// thread's, so on an idle machine the two agree, and on a shared, loaded one the CPU time is the
// cost of the redaction itself. The program ends with status 3 when a CPU-time median of the
// 1.2 MB cases is above the 50 ms target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "corvantis/common/redaction.hpp"
#include "corvantis/common/redaction_internal.hpp"

namespace {

constexpr std::size_t kBody = 1'200'000;

std::string random_key(std::mt19937& rng, const std::string& prefix, std::size_t length, const char* chars) {
  const std::size_t n = std::char_traits<char>::length(chars);
  std::string key = prefix;
  while (key.size() < length) key += chars[rng() % n];
  return key;
}

const std::string& long_key() {
  static const std::string k = [] {
    std::mt19937 rng(7);
    return random_key(rng, "sk-", 500, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_#/?@&<\"' ");
  }();
  return k;
}

const std::string& key() {
  static const std::string k = [] {
    std::mt19937 rng(11);
    return random_key(rng, "sk-proj-", 48, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  }();
  return k;
}

// 100 secrets of the kinds a process sends: project keys of 48 to 164 characters, passwords,
// tokens; the bodies' key among them.
const std::vector<std::string>& secrets() {
  static const std::vector<std::string> s = [] {
    std::mt19937 rng(13);
    std::vector<std::string> out{key()};
    const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (out.size() < 100) {
      switch (out.size() % 4) {
        case 0: out.push_back(random_key(rng, "sk-proj-", 164, alnum)); break;
        case 1: out.push_back(random_key(rng, "sk-", 48, alnum)); break;
        case 2: out.push_back(random_key(rng, "", 16, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijkmnop0123456789#%/@")); break;
        default: out.push_back(random_key(rng, "xai-", 84, alnum)); break;
      }
    }
    return out;
  }();
  return s;
}

const corvantis::core::SecretMatcher& matcher() {
  static const corvantis::core::SecretMatcher m(secrets());
  return m;
}

// 100 secrets: 90 of the long keys above and 10 passwords people choose.
const corvantis::core::SecretMatcher& matcher_with_passwords() {
  static const corvantis::core::SecretMatcher m([] {
    std::vector<std::string> out(secrets().begin(), secrets().begin() + 90);
    for (const char* pw : {"Summer2024", "admin", "postgres", "Welcome1", "Acme2024!", "Milvus", "hunter2", "letmein",
                           "P@ssw0rd", "qwerty123"}) {
      out.emplace_back(pw);
    }
    return out;
  }());
  return m;
}

// `n` keys sharing the prefix "sk-proj-" (48 to 164 characters).
std::vector<std::string> shared_prefix_keys(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  while (out.size() < n) {
    out.push_back(random_key(rng, "sk-proj-", 48 + rng() % 117, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
  }
  return out;
}

const corvantis::core::SecretMatcher& matcher_200() {
  static const corvantis::core::SecretMatcher m(shared_prefix_keys(200, 17));
  return m;
}

std::string repeated(const std::string& unit) {
  std::string text;
  text.reserve(kBody + unit.size());
  while (text.size() < kBody) text += unit;
  return text;
}

std::string page(bool with_key) {
  std::string page = "<html><head><title>401 Unauthorized</title></head><body>\n";
  int n = 0;
  const std::string escaped = "&quot;" + key() + "&quot; \\u0022" + key() + "\\u0022";
  const std::string head_tail = key().substr(0, 12) + "****" + key().substr(key().size() - 4);
  while (page.size() < kBody) {
    page += "<p class=\"row\">Request " + std::to_string(n++) + " was refused: the credential ";
    page += with_key ? (n % 2 == 0 ? escaped : head_tail) : std::string("&quot;unknown&quot;");
    page += " is not valid here; see the documentation at https://example.org/docs/auth.</p>\n";
  }
  return page + "</body></html>";
}

std::string hex_of(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += std::string{hex[c >> 4], hex[c & 0xF]};
  return out;
}

std::string in_3char_strings() {
  std::string unit;
  for (std::size_t i = 0; i < key().size(); i += 3) unit.append("\"").append(key(), i, 3).append("\",");
  std::string text = "[";
  text.append(repeated(unit)).append("\"end\"]");
  return text;
}

std::map<std::string, std::vector<double>> g_ms, g_cpu_ms;

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
      g_ms[r.run_name.function_name].push_back(r.GetAdjustedRealTime());  // in the unit set below: ms
      g_cpu_ms[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void run_known(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(matcher().redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OrdinaryPage(benchmark::State& state) {
  static const std::string text = page(false);
  run_known(state, text);
}
void BM_KeyDenseHtml(benchmark::State& state) {
  static const std::string text = page(true);
  run_known(state, text);
}
void BM_KeyRepeated(benchmark::State& state) {
  static const std::string text = repeated(key());
  run_known(state, text);
}
void BM_KeyBase64(benchmark::State& state) {
  static const std::string text = corvantis::core::base64_encode(repeated(key()).substr(0, kBody * 3 / 4));
  run_known(state, text);
}
void BM_KeyHex(benchmark::State& state) {
  static const std::string text = hex_of(repeated(key()).substr(0, kBody / 2));
  run_known(state, text);
}
void BM_KeyIn3CharStrings(benchmark::State& state) {
  static const std::string text = in_3char_strings();
  run_known(state, text);
}

void BM_ShortPasswordsPage(benchmark::State& state) {
  static const std::string text = page(false);
  for (auto _ : state) benchmark::DoNotOptimize(matcher_with_passwords().redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_OrdinaryPage200(benchmark::State& state) {
  static const std::string text = page(false);
  for (auto _ : state) benchmark::DoNotOptimize(matcher_200().redact(text));
}
void BM_MaskDense200(benchmark::State& state) {
  static const std::string text = repeated("proj** ");
  for (auto _ : state) benchmark::DoNotOptimize(matcher_200().redact(text));
}

// Registering `n` distinct secrets (keys and passwords) with the process, from none.
void register_all(benchmark::State& state, std::size_t n) {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = shared_prefix_keys(2000, 23);
    for (std::size_t i = 0; i < out.size(); i += 10) out[i] = "Summer" + std::to_string(2000 + i);
    return out;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    corvantis::core::_forget_known_secrets();
    state.ResumeTiming();
    for (std::size_t i = 0; i < n; ++i) corvantis::core::register_secret(all[i]);
  }
}
void BM_Register200(benchmark::State& state) { register_all(state, 200); }
void BM_Register2000(benchmark::State& state) { register_all(state, 2000); }

std::string html_401() {
  std::string page = "<html><head><title>401 Unauthorized</title></head><body>\n";
  int n = 0;
  while (page.size() < kBody) {
    page += "<p class=\"row\">Request " + std::to_string(n++) + " was refused: the credential &quot;";
    if (n % 50 == 0) page += long_key().substr(0, 8) + "****" + long_key().substr(long_key().size() - 4);
    else page += "unknown";
    page += "&quot; is not valid here; see the documentation at https://example.org/docs/auth.</p>\n";
  }
  return page + "</body></html>";
}

void BM_RedactHtml401(benchmark::State& state) {
  static const std::string text = html_401();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::core::redact_secrets(text, {long_key()}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RedactMaskRuns(benchmark::State& state) {
  static const std::string text = repeated("ab*** ");
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::core::redact_secrets(text, {long_key()}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RedactedExcerpt64MiB(benchmark::State& state) {
  static const std::string body = [] {
    std::string b = html_401();
    while (b.size() < (std::size_t{64} << 20)) b += b.substr(0, std::size_t{1} << 20);
    return b;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::core::redacted_excerpt(body, 500, {long_key()}));
}

// Rounds of one iteration each, so that the spread is that of single calls.
#define ROUNDS(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)
ROUNDS(BM_OrdinaryPage);
ROUNDS(BM_KeyDenseHtml);
ROUNDS(BM_KeyRepeated);
ROUNDS(BM_KeyBase64);
ROUNDS(BM_KeyHex);
ROUNDS(BM_KeyIn3CharStrings);
ROUNDS(BM_RedactHtml401);
ROUNDS(BM_RedactMaskRuns);
ROUNDS(BM_RedactedExcerpt64MiB);
ROUNDS(BM_ShortPasswordsPage);
ROUNDS(BM_OrdinaryPage200);
ROUNDS(BM_MaskDense200);
ROUNDS(BM_Register200);
ROUNDS(BM_Register2000);

}  // namespace

int main(int argc, char** argv) {
  // The rounds of all cases interleaved, so that each is measured beside the others.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool missed = false;
  auto median = [](const std::string& name) {
    if (g_cpu_ms.count(name) == 0) return 0.0;
    auto ms = g_cpu_ms[name];
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double reference = g_ms.count("BM_OrdinaryPage") ? [] {
    auto ms = g_ms["BM_OrdinaryPage"];
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }() : 0.0;
  for (auto& [name, ms] : g_ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%s: %zu runs, min %.2f ms, median %.2f ms, max %.2f ms", name.c_str(), ms.size(), ms.front(), median,
                ms.back());
    if (reference > 0) std::printf(", %.2fx the ordinary page", median / reference);
    auto& cpu = g_cpu_ms[name];
    std::sort(cpu.begin(), cpu.end());
    std::printf("; CPU time min %.2f ms, median %.2f ms", cpu.front(), cpu[cpu.size() / 2]);
    std::printf("\n");
    if (name != "BM_RedactedExcerpt64MiB" && !name.starts_with("BM_Register") && cpu[cpu.size() / 2] > 50.0) {
      missed = true;
      std::printf("target missed: %s took more than 50 ms to redact 1.2 MB\n", name.c_str());
    }
  }
  // The ratios, of CPU-time medians of this run.
  for (const auto& [name, base, target] : {std::tuple{"BM_ShortPasswordsPage", "BM_OrdinaryPage", 1.3},
                                           std::tuple{"BM_MaskDense200", "BM_OrdinaryPage200", 2.0},
                                           std::tuple{"BM_Register2000", "BM_Register200", 12.0}}) {
    const double a = median(name), b = median(base);
    if (a <= 0 || b <= 0) continue;
    std::printf("%s / %s: %.2fx (target %.1fx)\n", name, base, a / b, target);
    if (a / b > target) {
      missed = true;
      std::printf("target missed: %s is more than %.1fx %s\n", name, target, base);
    }
  }
  return missed ? 3 : 0;
}
