#include "corvantis/common/textform.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

TEST(ReprFloat, MatchesPythonRepr) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},          {-2.5, "-2.5"},     {1e-05, "1e-05"},
      {0.0001, "0.0001"},  {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {123456789.125, "123456789.125"},           {1.5e300, "1.5e+300"}, {0.0, "0.0"},
      {-0.0, "-0.0"},      {2.0 / 3.0, "0.6666666666666666"},      {1e22, "1e+22"},
      {5e-324, "5e-324"},  {HUGE_VAL, "inf"},     {-HUGE_VAL, "-inf"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (auto& c : cases) EXPECT_EQ(repr_float(c.v), c.want) << c.want;
  EXPECT_EQ(repr_float(std::nan("")), "nan");
}

TEST(PyRepr, DisplayForms) {
  EXPECT_EQ(py_repr(Json(nullptr)), "None");
  EXPECT_EQ(py_repr(Json(true)), "True");
  EXPECT_EQ(py_repr(Json(false)), "False");
  EXPECT_EQ(py_repr(Json(42)), "42");
  EXPECT_EQ(py_repr(Json("u1")), "'u1'");
  EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
  EXPECT_EQ(py_repr(Json("a'b\"c")), "'a\\'b\"c'");
  EXPECT_EQ(py_repr(Json("line\nnext\t\\")), "'line\\nnext\\t\\\\'");
  EXPECT_EQ(py_repr(Json("\x01\x7f")), "'\\x01\\x7f'");
  EXPECT_EQ(py_repr(Json("héllo ✓")), "'héllo ✓'");
  EXPECT_EQ(py_repr(Json::parse(R"([1, "a", null, 2.0])")), "[1, 'a', None, 2.0]");
  EXPECT_EQ(py_repr(Json::parse(R"({"b": 1, "a": [true]})")), "{'b': 1, 'a': [True]}");
  EXPECT_EQ(py_str(Json("plain")), "plain");
  EXPECT_EQ(py_str(Json(3.0)), "3.0");
}

TEST(PyRepr, TuplesAndLists) {
  EXPECT_EQ(repr_tuple({Json("u1"), Json("t1")}), "('u1', 't1')");
  EXPECT_EQ(repr_tuple({Json("a")}), "('a',)");
  EXPECT_EQ(repr_tuple({}), "()");
  EXPECT_EQ(repr_tuple({Json("openai"), Json("gpt-4o"), Json(nullptr)}), "('openai', 'gpt-4o', None)");
  EXPECT_EQ(repr_list({"OPENAI_API_KEY"}), "['OPENAI_API_KEY']");
  EXPECT_EQ(repr_list({}), "[]");
}

TEST(JsonDumps, SeparatorsSortingAndEscapes) {
  Json v = Json::parse(R"({"b": 1, "a": {"y": [1, 2.5, "x"], "x": null}})");
  EXPECT_EQ(json_dumps(v), R"({"b": 1, "a": {"y": [1, 2.5, "x"], "x": null}})");
  EXPECT_EQ(json_dumps(v, {.sort_keys = true}), R"({"a": {"x": null, "y": [1, 2.5, "x"]}, "b": 1})");
  EXPECT_EQ(json_dumps(v, {.sort_keys = true, .compact = true}), R"({"a":{"x":null,"y":[1,2.5,"x"]},"b":1})");
  EXPECT_EQ(json_dumps(Json("é😀\n\"\\\x01\x7f")), R"("\u00e9\ud83d\ude00\n\"\\\u0001\u007f")");
  EXPECT_EQ(json_dumps(Json("é\x7f"), {.ensure_ascii = false}), "\"é\x7f\"");
  // Runs of plain ASCII between characters that are escaped or re-encoded, in both modes.
  EXPECT_EQ(json_dumps(Json("ab cd\"ef\\gh\x1fij~\x7fé kl")), R"("ab cd\"ef\\gh\u001fij~\u007f\u00e9 kl")");
  EXPECT_EQ(json_dumps(Json("ab cd\"ef\\gh\x1fij~\x7fé kl"), {.ensure_ascii = false}),
            "\"ab cd\\\"ef\\\\gh\\u001fij~\x7fé kl\"");
  EXPECT_EQ(json_dumps(Json(std::string("ab\xff" "cd"))), R"("ab\ufffdcd")");
  EXPECT_EQ(json_dumps(Json(std::string("ab\xff" "cd")), {.ensure_ascii = false}), "\"ab\xEF\xBF\xBD" "cd\"");
  EXPECT_EQ(json_dumps(Json(1.0)), "1.0");
  EXPECT_EQ(json_dumps(Json(1e-05)), "1e-05");
  EXPECT_EQ(json_dumps(Json(std::nan(""))), "NaN");
  EXPECT_EQ(json_dumps(Json(-HUGE_VAL)), "-Infinity");
  EXPECT_THROW(json_dumps(Json(HUGE_VAL), {.allow_nan = false}), utils::ValueError);
  EXPECT_EQ(json_dumps(Json::array()), "[]");
  EXPECT_EQ(json_dumps(Json::object()), "{}");
}

TEST(JsonDumps, Indent) {
  Json v = Json::parse(R"({"a": [1, {}], "b": "c"})");
  EXPECT_EQ(json_dumps(v, {.indent = 4}), "{\n    \"a\": [\n        1,\n        {}\n    ],\n    \"b\": \"c\"\n}");
}

TEST(Truthy, PlainValues) {
  for (auto* s : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(Json::parse(s))) << s;
  for (auto* s : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":0}"}) EXPECT_TRUE(truthy(Json::parse(s))) << s;
}

TEST(ParseNumbers, SettingsText) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("-7"), -7);
  EXPECT_EQ(parse_int("+1_000"), 1000);
  for (auto* bad : {"", " ", "4.0", "1__0", "_1", "1_", "abc", "0x10", "- 1"}) EXPECT_FALSE(parse_int(bad)) << bad;
  EXPECT_EQ(parse_float("0.75"), 0.75);
  EXPECT_EQ(parse_float(" 1e3 "), 1000.0);
  EXPECT_EQ(parse_float("5"), 5.0);
  EXPECT_EQ(parse_float(".5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  for (auto* bad : {"", "abc", "1e", ".", "1.2.3", "0x1p3", "1,5"}) EXPECT_FALSE(parse_float(bad)) << bad;
}

TEST(Utf8, LengthPrefixAndValidity) {
  EXPECT_EQ(utf8_length("héllo😀"), 6u);
  EXPECT_EQ(utf8_prefix("héllo😀", 2), "hé");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_TRUE(utf8_valid("héllo😀"));
  EXPECT_FALSE(utf8_valid("\xff"));
  EXPECT_FALSE(utf8_valid("\xc3"));
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(utf8_encode(utf8_decode("aé😀")), "aé😀");
}

TEST(UnicodeText, WhiteSpaceIsTheLanguagesOwn) {
  // Every code point str.isspace accepts, and no other.
  const std::vector<char32_t> spaces = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                        0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                        0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                        0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  std::vector<char32_t> found;
  for (char32_t c = 0; c < 0x110000; ++c)
    if (is_space(c)) found.push_back(c);
  EXPECT_EQ(found, spaces);
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\u00a0 \u3000\t"));
  EXPECT_FALSE(is_blank("\u200b"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(UnicodeText, StripRemovesTheLanguagesWhiteSpace) {
  // str.strip() without arguments; each row checked against Python 3.11.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\u00a0", ""},
      {"\u3000", ""},
      {" \t\n\r\f\v", ""},
      {"\x1c\x1f\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f x \u3000\u00a0", "x"},
      {"\u3000a\u3000b\u3000", "a\u3000b"},
      {"\u200bx\u200b", "\u200bx\u200b"},   // zero-width space is no white space
      {"\ufeffx", "\ufeffx"},                 // nor is the byte-order mark
      {"\xa0x\xa0", "\xa0x\xa0"},           // stray continuation bytes are not U+00A0
      {"x\xe3\x80", "x\xe3\x80"},           // a cut-off U+3000 stays
      {"\xc2", "\xc2"},
      {"é \u00e9", "é \u00e9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_space(c.in), c.out) << repr_string(c.in);
  // int() and float() ignore the same white space around the number.
  EXPECT_EQ(parse_int("\u00a05\u3000"), 5);
  EXPECT_EQ(parse_float("\u20005.5\u3000"), 5.5);
  EXPECT_FALSE(parse_int("\u200b5"));
}

TEST(UnicodeText, UpperCaseIsTheLanguagesOwn) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc_Def1", "ABC_DEF1"},
      {"stra\u00dfe", "STRASSE"},
      {"\u0149", "\u02bcN"},
      {"\ufb01x", "FIX"},
      {"\u01c6\u01c5", "\u01c4\u01c4"},
      {"\u1f80", "\u1f08\u0399"},
      {"i\u0307", "I\u0307"},
      {"\u03c3\u03c2", "\u03a3\u03a3"},
      {"abc\U00010428", "ABC\U00010400"},
      {"\u00b5", "\u039c"},
      {"\u6771\u4eac", "\u6771\u4eac"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvantis::core
