// The process-wide set of known secrets (what the process sends, registered by its clients and
// programs) and the texts printed to a terminal or a log line.
#include "corvantis/common/redaction.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "corvantis/common/redaction_internal.hpp"

namespace corvantis::core {

namespace {

// The process-wide matcher. Readers take a reference to the current matcher under `mu` (briefly)
// and read it outside. A registration, one at a time under `write_mu`, adds to the current
// matcher in place when no reader holds it (no copy: registering N secrets costs about N times
// one), and otherwise to a copy made outside `mu` that then replaces it.
struct Known {
  std::mutex write_mu;
  std::mutex mu;
  std::unordered_set<std::string> secrets;
  std::shared_ptr<SecretMatcher> matcher;
};

// Never destroyed: log lines written from exit hooks still consult it.
Known& known() {
  static Known* k = new Known();
  return *k;
}

}  // namespace

void register_secret(std::string_view secret) {
  // A secret shorter than 4 bytes would take every occurrence of a common word or digit out of
  // every log line; the client that sent it still removes it from its own texts.
  if (secret.size() < SecretMatcher::kMaskPiece) return;
  Known& k = known();
  std::lock_guard write(k.write_mu);
  if (!k.secrets.emplace(secret).second) return;
  std::shared_ptr<SecretMatcher> current;
  {
    std::lock_guard lock(k.mu);
    if (k.matcher && k.matcher.use_count() == 1) {
      // No reader holds it, and none can take it while `mu` is held. The fence orders the last
      // reader's release of its reference before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      k.matcher->add(secret);
      return;
    }
    current = k.matcher;
  }
  auto next = current ? std::make_shared<SecretMatcher>(*current) : std::make_shared<SecretMatcher>();
  current.reset();
  next->add(secret);
  std::lock_guard lock(k.mu);
  k.matcher = std::move(next);
}

void _forget_known_secrets() {
  Known& k = known();
  std::lock_guard write(k.write_mu);
  std::lock_guard lock(k.mu);
  k.secrets.clear();
  k.matcher.reset();
}

std::string redact_known_secrets(std::string_view text) {
  std::shared_ptr<const SecretMatcher> matcher;
  {
    Known& k = known();
    std::lock_guard lock(k.mu);
    matcher = k.matcher;
  }
  return matcher ? matcher->redact(text) : std::string(text);
}

std::string printable_error(std::string_view text) {
  return escape_control(redact_known_secrets(mask_urls_in_text(text)));
}

std::string escape_control(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (NEL among them).
      const auto d = static_cast<unsigned char>(text[i + 1]);
      out += "\\x";
      out += hex[d >> 4];
      out += hex[d & 0xF];
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // LINE SEPARATOR and PARAGRAPH SEPARATOR.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace corvantis::core
