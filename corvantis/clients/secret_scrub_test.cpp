/*
 * Checks scrub_secret from outside: which errors come back untouched, which class and text a
 * rebuilt error has, and that causes are treated too. Most tests wrap an error in an
 * exception_ptr, scrub it and read the result through text_of.
 */
#include "corvantis/clients/secret_scrub.hpp"

#include <gtest/gtest.h>

#include "corvantis/net/http.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm {
namespace {

// Returns the text only if the error can be caught as E. Any other class gives "<other type>", so
// a wrong class fails the same text comparison as a wrong message.
template <class E>
std::string text_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "<other type>";
  }
}

TEST(ScrubSecretTest, ErrorsWithoutTheSecretPassUnchanged) {
  auto original = std::make_exception_ptr(utils::ValueError("plain failure"));
  // Two exception_ptr are equal only when they refer to the same exception object, so this shows
  // that nothing was rebuilt.
  EXPECT_EQ(scrub_secret(original, "sk-123"), original);
  EXPECT_EQ(scrub_secret(original, ""), original);
  auto with_secret = std::make_exception_ptr(utils::ValueError("bad sk-123"));
  EXPECT_EQ(scrub_secret(with_secret, ""), with_secret);  // no secret to hide
}

TEST(ScrubSecretTest, TheSecretIsReplacedAndTheClassKept) {
  EXPECT_EQ(text_of<utils::ValueError>(scrub_secret(std::make_exception_ptr(utils::ValueError("key sk-123 bad")), "sk-123")),
            "key *** bad");
  EXPECT_EQ(text_of<utils::TypeError>(scrub_secret(std::make_exception_ptr(utils::TypeError("sk-123")), "sk-123")), "***");
  // std::logic_error is not a std::runtime_error, so a matching text also proves the change of
  // class.
  EXPECT_EQ(text_of<std::runtime_error>(scrub_secret(std::make_exception_ptr(std::logic_error("x sk-123")), "sk-123")),
            "x ***");
  auto http = scrub_secret(std::make_exception_ptr(net::HttpError("HTTP 401: sk-123", 401, "body sk-123", "http://h/")),
                           "sk-123");
  try {
    std::rethrow_exception(http);
  } catch (const net::HttpError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 401: ***");
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.body_excerpt(), "body ***");
  }
}

// An error that shows the secret only in an escaped spelling, or its head and tail around a mask,
// is scrubbed as well (the key's public prefix "sk-" beside a mask stays readable).
TEST(ScrubSecretTest, EscapedSpellingsAndMaskedPiecesAreScrubbed) {
  // The bytes e2 82 ac are the euro sign in UTF-8. The three texts show the key with a JSON
  // escape, with HTML entities, and with "-secret-" masked.
  const std::string key = "sk-&<\xe2\x82\xac-secret-Tail";
  for (const std::string& text : {std::string("bad key sk-&<\\u20ac-secret-Tail"), std::string("bad key sk-&amp;&lt;\xe2\x82\xac-secret-Tail"),
                                  std::string("bad key sk-&<\xe2\x82\xac***Tail")}) {
    const std::string out = text_of<utils::ValueError>(scrub_secret(std::make_exception_ptr(utils::ValueError(text)), key));
    // "bad key " has 8 characters and "bad key sk-" has 11; from there on only asterisks may
    // follow, at least three.
    const std::size_t stars = out.starts_with("bad key sk-***") ? 11 : 8;
    EXPECT_TRUE(out.substr(0, stars + 3).ends_with("***") && out.find_first_not_of('*', stars) == std::string::npos)
        << text << " -> " << out;
  }
}

TEST(ScrubSecretTest, CausesAreScrubbedToo) {
  auto cause = std::make_exception_ptr(std::runtime_error("echo sk-123"));
  // Only the cause holds the secret, so a new outer error proves that the causes were searched.
  auto outer = std::make_exception_ptr(utils::InitializationError("Mindmint", "failed", cause));
  auto clean = scrub_secret(outer, "sk-123");
  ASSERT_NE(clean, outer);
  try {
    std::rethrow_exception(clean);
  } catch (const utils::InitializationError& e) {
    EXPECT_EQ(e.component(), "Mindmint");
    EXPECT_EQ(e.message(), "failed");
    EXPECT_EQ(text_of<std::runtime_error>(e.cause()), "echo ***");
    EXPECT_EQ(utils::describe_exception(e).find("sk-123"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvantis::llm
