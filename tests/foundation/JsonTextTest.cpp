#include "foundation/JsonText.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;

namespace {

// The place the library itself names for a syntax error ("line 1, column
// 35"), or "" for an error it gives no place for.
std::string libraryPlace(std::string const& text) {
    try {
        json const parsed = json::parse(text);
        return parsed.is_discarded() ? "?" : "";
    } catch (json::parse_error const& e) {
        std::string const what = e.what();
        size_t const start = what.find("line ");
        return start == std::string::npos ? "" : what.substr(start, what.find(':', start) - start);
    } catch (json::exception const&) {
    }
    return "";
}

// A text that holds a secret and fails to parse is told by its place and the
// kind of error; the parser's quote of what it read last stays out.
TEST(JsonTextTest, AFailureNamesPlaceAndKindNeverTheText) {
    struct Case {
        std::string text;
        std::string secret;
        std::string fault;
    };
    Case const cases[] = {
        {R"({"mqtt":{"password":"TopSecret42,"url":"127.0.0.1:1883"}})", "TopSecret42",
         "parse error at line 1, column 35: syntax error while parsing object - invalid literal"},
        {"{\"mqtt\": {\n  \"password\": \"Tab\tSecret\"}}", "Tab",
         "parse error at line 2, column 19: syntax error while parsing value - invalid string: "
         "control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"{\"password\":\n\n \"Esc\\qSecret\"}", "Esc",
         "parse error at line 3, column 7: syntax error while parsing value - invalid string: "
         "forbidden character after backslash"},
        {"{\"password\": \"Open", "Open",
         "parse error at line 1, column 19: syntax error while parsing value - invalid string: "
         "missing closing quote"},
        {"{\"password\": \"Bad\xff\"}", "Bad",
         "parse error at line 1, column 18: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte"},
        {"{\"password\":\n 9e999}", "9e999", "parse error at line 2, column 6: number overflow"},
        {"{\"password\": -Neg}", "Neg",
         "parse error at line 1, column 15: syntax error while parsing value - invalid number; "
         "expected digit after '-'"},
        {"{\"password\": \"Cut\"", "Cut",
         "parse error at line 1, column 19: syntax error while parsing object - unexpected end "
         "of input; expected '}'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        json value;
        std::string const fault = JsonText::whole(c.text, value);

        EXPECT_TRUE(value.is_discarded());
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(fault.find(c.secret), std::string::npos);
        std::string const place = libraryPlace(c.text);
        if (!place.empty()) {
            EXPECT_EQ(fault.find("parse error at " + place + ": "), 0u) << place;
        }
        EXPECT_EQ(JsonText::firstValue(c.text, value), c.fault);
    }
}

TEST(JsonTextTest, TheFirstValueLeavesWhatFollowsItTheWholeTextDoesNot) {
    std::string const text = "{\"a\": 1}\n# Trailing words";

    json first;
    json whole;

    EXPECT_EQ(JsonText::firstValue(text, first), "");
    EXPECT_EQ(first, json({{"a", 1}}));
    EXPECT_EQ(JsonText::whole(text, whole), "parse error at line 2, column 1: syntax error while "
                                            "parsing value - invalid literal");
    EXPECT_TRUE(whole.is_discarded());
    EXPECT_EQ(JsonText::whole("", whole), "parse error at line 1, column 1: syntax error while "
                                          "parsing value - unexpected end of input; expected "
                                          "'[', '{', or a literal");
}

} // namespace
