// Text helpers of the Grok completion adapter: the answer's white-space strip, the stop-string
// cut and the time-span form of the timing line.
#include <cstdio>

#include "corvantis/common/textform.hpp"
#include "corvantis/llm/xaibridge.hpp"

namespace corvantis::llm::detail {

std::string strip_unicode(std::string_view text) {
  std::u32string cps = core::utf8_decode(text);
  size_t b = 0;
  size_t e = cps.size();
  while (b < e && core::is_space(cps[b])) ++b;
  while (e > b && core::is_space(cps[e - 1])) --e;
  if (b == 0 && e == cps.size() && core::utf8_valid(text)) return std::string(text);
  return core::utf8_encode(std::u32string_view(cps).substr(b, e - b));
}

std::string cut_at_stop(std::string text, const std::vector<std::string>& stop) {
  for (const auto& s : stop) {
    size_t pos = text.find(s);
    if (pos != std::string::npos) {
      text.resize(pos);
      break;
    }
  }
  return text;
}

std::string format_time_span(std::chrono::microseconds span) {
  constexpr long long kDay = 86'400'000'000LL;
  long long total = span.count();
  long long days = total / kDay;
  long long rem = total % kDay;
  if (rem < 0) {  // floor division: the time of day is never negative
    rem += kDay;
    days -= 1;
  }
  long long micros = rem % 1'000'000;
  long long secs = rem / 1'000'000;
  char buf[64];
  std::string out;
  if (days != 0) {
    std::snprintf(buf, sizeof buf, "%lld day%s, ", days, (days == 1 || days == -1) ? "" : "s");
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", secs / 3600, (secs / 60) % 60, secs % 60);
  out += buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", micros);
    out += buf;
  }
  return out;
}

}  // namespace corvantis::llm::detail
