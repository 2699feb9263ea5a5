#pragma once
// The benchmark's texts, shared with bench/tallykit_js.js: every text of the committed token
// corpus except the "long-run" ones (single pieces thousands of bytes long, on which the
// reference's quadratic merge would dominate the comparison), copied kCopies times with the
// prefix "[k] " (k = 0..kCopies-1), in that order.
#include <string>
#include <vector>

namespace corvantis::bench {
inline constexpr int kCopies = 25;
std::vector<std::string> tallykit_texts();
}  // namespace corvantis::bench
