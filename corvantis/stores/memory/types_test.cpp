/*
 * Exercises the shared memory helpers with GoogleTest: constants, role levels, timestamps and the
 * filter language. Tables of inputs with expected results drive the broader tests, so covering
 * another case there usually means adding one row. The tests share no state; those that read the
 * clock check a shape or a round trip instead of a fixed text. Refusal has two forms here: an
 * empty optional for an unreadable time, a ValueError for a malformed filter.
 */
#include "corvantis/stores/memory/types.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "corvantis/stores/memory/constants.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents::memory {
namespace {

// True when `s` has the shape 2026-01-31T12:30:00.123456+00:00.
bool looks_like_utc_iso(const std::string& s) {
  // A 'd' stands for any digit and every other character for itself, so the pattern demands six
  // fraction digits and a zero offset.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddddd+00:00";
  // The lengths must agree before the loop, which uses one index for both strings.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters because std::isdigit is undefined for a negative value, which a non-ASCII
    // byte gives where char is signed.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(MemoryConstants, Values) {
  EXPECT_EQ(SCOPE_GLOBAL, "global");
  EXPECT_FALSE(SYSTEM_USER_ID.empty());
  EXPECT_NE(SYSTEM_USER_ID, "system");  // a user id that requests do use
  EXPECT_NE(SYSTEM_USER_ID, "0");
}

// A real loses its fraction (2.9 gives 2) and numeric text is parsed, while missing, null or
// unreadable levels, and metadata that is not a mapping, fall back to 0. A negative level stays as
// it is and is not raised to 0.
TEST(MemoryTypes, RoleLevel) {
  struct Case {
    Json meta;
    std::int64_t expected;
  } cases[] = {{Json::object(), 0},          {Json{{"role_level", 3}}, 3},     {Json{{"role_level", 2.9}}, 2},
               {Json{{"role_level", "7"}}, 7}, {Json{{"role_level", "x"}}, 0}, {Json{{"role_level", nullptr}}, 0},
               {Json::array(), 0},           {Json{{"role_level", -1}}, -1}};
  for (const auto& c : cases) EXPECT_EQ(role_level_of(c.meta), c.expected) << c.meta.dump();
}

TEST(MemoryTypes, UtcNowIsIso8601WithOffset) {
  std::string now = utc_now_iso8601();
  // The strict shape is required at whatever instant the test runs, so this form must write its
  // six fraction digits even when they are zero, unlike created_at_text.
  EXPECT_TRUE(looks_like_utc_iso(now)) << now;
}

TEST(MemoryTypes, CreatedAtLeavesOutZeroMicroseconds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{30} + seconds{15};
  struct Case {
    system_clock::time_point t;
    const char* expected;
  } cases[] = {
      {base, "2025-03-01T09:30:15+00:00"},
      {base + microseconds{123456}, "2025-03-01T09:30:15.123456+00:00"},
      {base + microseconds{250}, "2025-03-01T09:30:15.000250+00:00"},
      {base + microseconds{100000}, "2025-03-01T09:30:15.100000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(created_at_text(c.t), c.expected);
  const std::string now = utc_now_created_at();
  // A reading with zero microseconds has no fraction: 19 characters of date and time plus 6 of
  // offset make 25. Accepting both forms keeps the test from failing at such an instant.
  EXPECT_TRUE(looks_like_utc_iso(now) || (now.size() == 25 && now.substr(19) == "+00:00")) << now;
}

TEST(MemoryTypes, ParseCreatedAt) {
  using namespace std::chrono;
  // The rows with a non-zero offset and this date name the same instant: 11:30:15+02:00,
  // 04:00:15-0530 and 00:30:15-09:00 all come to 09:30:15 UTC.
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{30} + seconds{15};
  struct Case {
    const char* text;
    system_clock::time_point expected;
  } readable[] = {
      {"2025-03-01T09:30:15+00:00", base},
      {"2025-03-01T09:30:15.123456+00:00", base + microseconds{123456}},
      {"2025-03-01T09:30:15.5Z", base + milliseconds{500}},
      {"2025-03-01 11:30:15+02:00", base},
      {"2025-03-01T04:00:15-0530", base},
      {"2025-03-01T00:30:15-09:00", base},
      // the first and last instants the clock holds
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point::max()},
      {"1677-09-21T00:12:43.145224192Z", system_clock::time_point::min()},
      {"1677-09-21T01:12:44+01:00",
       time_point_cast<system_clock::duration>(sys_days{year{1677} / 9 / 21} + minutes{12} + seconds{44})},
  };
  for (const auto& c : readable) {
    const auto got = parse_created_at(c.text);
    // ASSERT ends the test here on failure, so the empty optional is not dereferenced below.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  // Round trip of the written form.
  const auto now = system_clock::now();
  const auto written = created_at_text(now);
  ASSERT_TRUE(parse_created_at(written).has_value()) << written;
  // The clock may tick finer than a microsecond, so the expected value is cut to the precision the
  // text can carry.
  EXPECT_EQ(*parse_created_at(written), time_point_cast<microseconds>(now));
  // The last row shows that the range applies to the UTC instant: 00:00:00-23:59 means 23:59 UTC
  // on that day, past the clock's end at 23:47:16, although the local time alone would fit.
  for (const char* bad : {"", "2025-03-01T09:30:15", "2025-03-01", "2025-02-30T09:30:15+00:00",
                          "2025-03-01T24:00:00+00:00", "2025-03-01T09:30:15+00:00 ", "2025-03-01T09:30:15.+00:00",
                          "2025-03-01T09:30:15+25:00", "yesterday", "2025-3-01T09:30:15+00:00",
                          // outside what the clock holds: neither far future nor far past wraps
                          "2262-04-11T23:47:16.854775808Z", "2262-04-12T00:00:00+00:00", "9999-12-31T23:59:59Z",
                          "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43+00:00", "0001-01-01T00:00:00Z",
                          "2262-04-11T00:00:00-23:59"}) {
    EXPECT_FALSE(parse_created_at(bad).has_value()) << bad;
  }
}

TEST(MemoryTypes, AndFilters) {
  EXPECT_EQ(and_filters({}), Json::object());
  // Null and empty filters drop out, and a single survivor comes back bare, without an "$and"
  // around it.
  EXPECT_EQ(and_filters({Json::object(), Json{{"a", 1}}, Json()}), (Json{{"a", 1}}));
  EXPECT_EQ(and_filters({Json{{"a", 1}}, Json{{"b", 2}}}), (Json{{"$and", {{{"a", 1}}, {{"b", 2}}}}}));
}

TEST(MemoryTypes, FilterMatchesTable) {
  Json meta = {{"user_id", "u1"}, {"org_id", "o1"}, {"role_level", 2}, {"tags", {"x", "y"}}, {"text", "hello world"}};
  struct Case {
    Json filter;
    bool expected;
  } cases[] = {
      {Json(), true},
      {Json::object(), true},
      {{{"user_id", "u1"}}, true},
      {{{"user_id", "u2"}}, false},
      {{{"missing", "v"}}, false},
      {{{"role_level", 2.0}}, true},
      {{{"role_level", {{"$lte", 2}}}}, true},
      {{{"role_level", {{"$lt", 2}}}}, false},
      {{{"role_level", {{"$gte", 1}, {"$lte", 3}}}}, true},
      {{{"role_level", {{"$gt", "1"}}}}, false},  // number against text: not comparable
      {{{"missing", {{"$lte", 5}}}}, false},
      {{{"missing", {{"$ne", 5}}}}, true},
      {{{"user_id", {{"$ne", "u1"}}}}, false},
      {{{"user_id", {{"$in", {"u0", "u1"}}}}}, true},
      {{{"user_id", {{"$nin", {"u0", "u1"}}}}}, false},
      {{{"text", {{"$contains", "world"}}}}, true},
      {{{"tags", {{"$contains", "y"}}}}, true},
      {{{"tags", {{"$contains", "z"}}}}, false},
      {{{"$or", {{{"user_id", "u2"}}, {{"org_id", "o1"}}}}}, true},
      {{{"$and", {{{"user_id", "u1"}}, {{"org_id", "o2"}}}}}, false},
      {{{"$not", {{"user_id", "u2"}}}}, true},
      {{{"$or", Json::array()}}, false},
      {{{"$and", Json::array()}}, true},
  };
  // Operators on one field must hold together, as in the range 1 to 3. An empty "$or" has no
  // branch that could hold and is false; an empty "$and" has none that could fail and is true.
  for (const auto& c : cases) EXPECT_EQ(filter_matches(c.filter, meta), c.expected) << c.filter.dump();
}

TEST(MemoryTypes, MalformedFiltersAreValueErrors) {
  // The field "a" exists, so the bad operator and the bad "$in" operand are not hidden behind a
  // missing field.
  Json meta = {{"a", 1}};
  EXPECT_THROW(filter_matches(Json{{"a", {{"$regex", "x"}}}}, meta), utils::ValueError);
  EXPECT_THROW(filter_matches(Json{{"$xor", Json::array()}}, meta), utils::ValueError);
  EXPECT_THROW(filter_matches(Json{{"$and", Json::object()}}, meta), utils::ValueError);
  EXPECT_THROW(filter_matches(Json{{"a", {{"$in", 1}}}}, meta), utils::ValueError);
  EXPECT_THROW(filter_matches(Json("text"), meta), utils::ValueError);
}

}  // namespace
}  // namespace corvantis::agents::memory
