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
         "parse error at line 1, column 35: syntax error"},
        {"{\"mqtt\": {\n  \"password\": \"Tab\tSecret\"}}", "Tab",
         "parse error at line 2, column 19: syntax error"},
        {"{\"password\":\n\n \"Esc\\qSecret\"}", "Esc",
         "parse error at line 3, column 7: syntax error"},
        {"{\"password\": \"Open", "Open",
         "parse error at line 1, column 19: syntax error, unexpected end of input"},
        {"{\"password\": \"Bad\xff\"}", "Bad", "parse error at line 1, column 18: syntax error"},
        {"{\"password\":\n 9e999}", "9e999", "parse error at line 2, column 6: number overflow"},
        {"{\"password\": -Neg}", "Neg", "parse error at line 1, column 15: syntax error"},
        {"{\"password\": \"Cut\"", "Cut",
         "parse error at line 1, column 19: syntax error, unexpected end of input"},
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
    EXPECT_EQ(JsonText::whole(text, whole), "parse error at line 2, column 1: syntax error");
    EXPECT_TRUE(whole.is_discarded());
    EXPECT_EQ(JsonText::whole("", whole),
              "parse error at line 1, column 1: syntax error, unexpected end of input");
}

// The parser's message is never read: whatever it says, the text it quotes
// stays out, and an error of a kind not foreseen is told by its number.
TEST(JsonTextTest, TheParsersOwnWordsNeverReachTheFault) {
    std::string const text = "{\"password\": \"TopSecret42}";
    struct Case {
        json::exception const& error;
        std::size_t byte;
        std::string fault;
    };
    auto const syntax =
        json::parse_error::create(101, 14, "syntax error; read 'TopSecret42'", nullptr);
    auto const reworded = json::parse_error::create(101, 27, "TopSecret42 is no string", nullptr);
    auto const other = json::parse_error::create(113, 14, "'TopSecret42' is no CBOR", nullptr);
    auto const overflow = json::out_of_range::create(406, "TopSecret42 is too large", nullptr);
    Case const cases[] = {
        {syntax, 14, "parse error at line 1, column 14: syntax error"},
        {reworded, 27, "parse error at line 1, column 27: syntax error, unexpected end of input"},
        {other, 14, "parse error at line 1, column 14: error 113"},
        {overflow, 14, "parse error at line 1, column 14: number overflow"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(JsonText::fault(text, c.byte, c.error), c.fault);
    }
}

} // namespace
