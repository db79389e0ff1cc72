/*
 * Pins the String helpers with table-driven cases: each test lists inputs beside the exact output
 * or exception expected, and loops over them with a trace or streamed message naming the failing
 * input. Some helpers are checked through others: toHex prints the bytes of each UTF-8 case, and
 * toValidUtf8 is compared against the JSON library's own replacing serialisation. Edit helpers
 * that take a non-const string change it in place and return it, so the edit cases work on copies
 * of the table's text.
 */
#include "foundation/String.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <stdexcept>

using testing::ElementsAre;
using testing::IsEmpty;

// Each length builds a text of length-1 bytes plus '!', so the expansion is exactly length bytes
// long; length 1 gives an empty argument and the output "!".
TEST(StringFormat, ExpandsWithoutTruncating) {
    EXPECT_EQ(String::format("%s-%03d-%.2f", "a", 7, 1.5), "a-007-1.50");
    EXPECT_EQ(String::format("%s", ""), "");
    // 511 characters fit the first pass, 512 and more take the second one.
    for (int length : {1, 511, 512, 513, 5000}) {
        SCOPED_TRACE(length);
        std::string const text(static_cast<std::size_t>(length - 1), 'q');
        std::string const out = String::format("%s!", text.c_str());
        EXPECT_EQ(out, text + "!");
    }
}

TEST(StringFormat, ShortExpansionIsCutAtNul) {
    // '%c' with 0 writes a NUL byte into the expansion and the result ends there, so the "de"
    // after it is lost.
    EXPECT_EQ(String::format("ab%cde", 0), "ab");
}

TEST(StringInteger, ToIntegerReadsByBase) {
    struct Case {
        std::string text;
        int base;
        long long expected;
    };
    // With base 0 the table pins these results: a lower-case "0x" prefix reads hexadecimal and a
    // leading 0 reads octal, while "0X1F", "-0x10" and "08" give 0. Reading stops at the first
    // byte that is not a digit, so "12abc" gives 12. Leading spaces are skipped, and a value
    // beyond the long long range saturates to LLONG_MAX or LLONG_MIN.
    std::vector<Case> const cases = {
        {"0x1F", 0, 31},
        {"010", 0, 8},
        {"08", 0, 0},
        {"0X1F", 0, 0},
        {"-0x10", 0, 0},
        {"12abc", 0, 12},
        {"", 0, 0},
        {"0", 0, 0},
        {"0x", 0, 0},
        {"  42", 0, 42},
        {"-42", 0, -42},
        {"0xff", 0, 255},
        {"1F", 16, 31},
        {"0x1F", 16, 31},
        {"0X1f", 16, 31},
        {"17", 8, 15},
        {"077", 10, 77},
        {"ff", 2, 0},
        {"101", 2, 101},
        {"abc", 10, 0},
        {"9223372036854775807", 10, LLONG_MAX},
        {"99999999999999999999", 10, LLONG_MAX},
        {"-99999999999999999999", 0, LLONG_MIN},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(String::toInteger(c.text, c.base), c.expected)
            << '"' << c.text << "\" base " << c.base;
    }
}

TEST(StringInteger, FromIntegerPadsAndWritesHex) {
    struct Case {
        long long value;
        int base;
        int width;
        char fill;
        std::string expected;
    };
    // Width counts the whole output and the fill goes before any sign, as in "00-5"; a value
    // longer than the width is kept whole, as "1234" at width 2 shows. A negative value in base 16
    // is written as its 64-bit two's-complement bits, so -1 becomes sixteen 'f'.
    std::vector<Case> const cases = {
        {255, 16, 4, '0', "00ff"},  {7, 10, 1, '0', "7"},
        {-5, 10, 4, '0', "00-5"},   {-1, 16, 1, '0', "ffffffffffffffff"},
        {1234, 10, 2, '0', "1234"}, {42, 2, 5, ' ', "   42"},
        {0, 10, 1, '0', "0"},       {LLONG_MIN, 10, 1, '0', "-9223372036854775808"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(String::fromInteger(c.value, c.base, c.width, c.fill), c.expected) << c.value;
    }
}

TEST(StringDouble, ReadsAndWritesSixSignificantDigits) {
    struct Read {
        std::string text;
        double expected;
    };
    for (Read const& c : std::vector<Read>{
             {"3.5", 3.5}, {"  -2e3xyz", -2000}, {"abc", 0}, {"", 0}, {".25", 0.25}}) {
        EXPECT_DOUBLE_EQ(String::toDouble(c.text), c.expected) << c.text;
    }
    struct Write {
        double value;
        std::string expected;
    };
    // fromDouble keeps six significant digits and drops trailing zeros; it switches to exponent
    // form for 1234567 and 0.00001, and it keeps the sign of negative zero.
    for (Write const& c : std::vector<Write>{{3.14159265, "3.14159"},
                                             {0.5, "0.5"},
                                             {100, "100"},
                                             {1234567, "1.23457e+06"},
                                             {0.00001, "1e-05"},
                                             {-0.0, "-0"}}) {
        EXPECT_EQ(String::fromDouble(c.value), c.expected) << c.value;
    }
}

TEST(StringBool, OnlyKnownWordsAreTrue) {
    // Only the words on, true, high and 1 are true, in any letter case. Nothing is trimmed, so "
    // true" and "true " are false, as are "yes" and "2".
    for (std::string const text : {"on", "true", "high", "1", "TRUE", "High", "On"}) {
        EXPECT_TRUE(String::toBool(text)) << text;
    }
    for (std::string const text : {"0", "off", "yes", " true", "", "true ", "2", "false"}) {
        EXPECT_FALSE(String::toBool(text)) << text;
    }
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");
}

TEST(StringNumeric, WholeSignedDecimalOnly) {
    // The text must be an optional sign followed by at least one decimal digit and nothing else.
    // The length is not bounded, so a 20-digit value beyond long long still counts.
    for (std::string const text : {"42", "-7", "+0012", "0", "99999999999999999999"}) {
        EXPECT_TRUE(String::isNumeric(text)) << text;
    }
    for (std::string const text : {"", "+", "-", "4.2", "0x10", " 12", "12 ", "a1", "1a"}) {
        EXPECT_FALSE(String::isNumeric(text)) << '"' << text << '"';
    }
}

TEST(StringTokenize, DropsEmptyTokensInBothContainers) {
    struct Case {
        std::string text;
        std::string delimiters;
        std::vector<std::string> expected;
    };
    // Each delimiter character separates tokens and empty tokens are dropped, so leading, trailing
    // and doubled delimiters add nothing. An empty delimiter set returns the text whole, and a
    // text made only of delimiters gives no tokens.
    std::vector<Case> const cases = {
        {"/a//b/", "/", {"a", "b"}},
        {"a,b;c", ",;", {"a", "b", "c"}},
        {"abc", "/", {"abc"}},
        {"", "/", {}},
        {"///", "/", {}},
        {"a/b", "", {"a/b"}},
        {"1..2", ".", {"1", "2"}},
        {"x", "x", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text + " at " + c.delimiters);
        EXPECT_EQ(String::tokenizeV(c.text, c.delimiters), c.expected);
        // The list returned by tokenize is compared through a vector, so one expectation table
        // serves both containers.
        std::list<std::string> const list = String::tokenize(c.text, c.delimiters);
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.expected);
    }
}

TEST(StringEdit, CaseChangesOnlyAsciiLetters) {
    std::string text = "aZ09-\xe9";
    // Comparing addresses checks that the non-const overload changes the string in place and
    // returns that same object. The byte 0xE9 lies above ASCII and is left as it is.
    EXPECT_EQ(&String::toUpper(text), &text);
    EXPECT_EQ(text, "AZ09-\xe9");
    EXPECT_EQ(&String::toLower(text), &text);
    EXPECT_EQ(text, "az09-\xe9");
    std::string const fixed = "MiXeD";
    // On a const string the call returns a changed copy and leaves the original untouched.
    EXPECT_EQ(String::toLower(fixed), "mixed");
    EXPECT_EQ(fixed, "MiXeD");
}

TEST(StringEdit, TrimRemovesWhiteSpaceAndNul) {
    struct Case {
        std::string text;
        std::string left;
        std::string right;
        std::string both;
    };
    // The length 10 is given so the embedded NUL stays in the string; built from the literal
    // alone, the string would end before 'a'.
    std::string const messy = std::string(" \t\0a b\r\n\v\f", 10);
    // Left trim removes the space, tab and NUL and stops at 'a'. Right trim removes CR, LF, VT and
    // FF from the end. A text made only of such bytes trims to empty.
    std::vector<Case> const cases = {
        {messy, std::string("a b\r\n\v\f"), std::string(" \t\0a b", 6), "a b"},
        {std::string(" \0\n", 3), "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
    };
    for (Case const& c : cases) {
        std::string left = c.text, right = c.text, both = c.text;
        EXPECT_EQ(String::ltrim(left), c.left);
        EXPECT_EQ(String::rtrim(right), c.right);
        EXPECT_EQ(String::trim(both), c.both);
    }
}

TEST(StringEdit, RemovesLastLineFeedAndCarriageReturn) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The last LF and the last CR are each removed wherever they stand, not only at the end:
    // "a\nb" becomes "ab", while "a\n\n" loses just one LF.
    for (Case const& c : std::vector<Case>{{"line\r\n", "line"},
                                           {"a\nb", "ab"},
                                           {"a\n\n", "a\n"},
                                           {"a\rb\n", "ab"},
                                           {"plain", "plain"},
                                           {"", ""}}) {
        std::string text = c.text;
        EXPECT_EQ(String::removeTrailingNewLineChar(text), c.expected);
    }
}

TEST(StringEdit, RemoveCommentsCutsAtFirstMarker) {
    struct Case {
        std::string text;
        std::string markers;
        std::string expected;
    };
    // The text is cut at the first byte found in the marker set, whichever marker it is.
    // Everything before the cut is kept, trailing space included, and an empty set cuts nothing.
    for (Case const& c : std::vector<Case>{{"key=1 # note", "#;", "key=1 "},
                                           {"a;b#c", "#;", "a"},
                                           {"none", "#", "none"},
                                           {"#all", "#", ""},
                                           {"x", "", "x"}}) {
        std::string text = c.text;
        EXPECT_EQ(String::removeComments(text, c.markers), c.expected);
    }
}

TEST(StringExtract, TakesTextBetweenStartAndEndSets) {
    struct Case {
        std::string text;
        std::string start;
        std::string end;
        unsigned long pos;
        std::string expected;
    };
    // The search for a start character begins at pos, and the result runs from after it to the
    // first end character or the end of the text. Traced: "a[1] b[2]" from 4 finds '[' at 6,
    // starts at 7 and stops at ']' at 8, giving "2". With no start character the result is empty.
    std::vector<Case> const cases = {
        {"name=<value> rest", "<", ">", 0, "value"},
        {"a[1] b[2]", "[", "]", 4, "2"},
        {"key: tail", ":", "]", 0, " tail"},
        {"nothing", "<", ">", 0, ""},
        // The start set is skipped by its whole length, not by the one match.
        {"x(abcd)", "([", ")", 0, "bcd"},
        {"ab<", "<", ">", 0, ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(String::extract(c.text, c.start, c.end, c.pos), c.expected) << c.text;
    }
    // Here the start set's length of 3 skips from '<' at offset 2 to offset 5, which lies past the
    // end of the 3-byte text, so the call throws out_of_range.
    EXPECT_THROW(String::extract("ab<", "<[{", ">", 0), std::out_of_range);
}

TEST(StringHex, ConvertsBothWays) {
    // fromHex reads both letter cases, while toHex writes upper case, whether given a vector or a
    // pointer and a length.
    EXPECT_THAT(String::fromHex("0a1B"), ElementsAre(0x0A, 0x1B));
    EXPECT_THAT(String::fromHex("FF00"), ElementsAre(0xFF, 0x00));
    EXPECT_THAT(String::fromHex(""), IsEmpty());
    std::vector<unsigned char> const bytes = {0x0A, 0x1B};
    EXPECT_EQ(String::toHex(bytes), "0A1B");
    unsigned char const raw[] = {0x00, 0xFF, 0x7F};
    EXPECT_EQ(String::toHex(raw, sizeof(raw)), "00FF7F");
    EXPECT_EQ(String::toHex(std::vector<unsigned char>()), "");
}

TEST(StringHex, RejectsBadText) {
    struct Case {
        std::string hex;
        std::string what;
    };
    // Each bad text must throw invalid_argument with this exact message. The explicit length 2
    // keeps the NUL byte in the text, so it is judged as a digit; a single digit is refused for
    // its odd length.
    for (Case const& c : std::vector<Case>{{"0g", "Not a hex digit!"},
                                           {"g0", "Not a hex digit!"},
                                           {"0 ", "Not a hex digit!"},
                                           {std::string("0\0", 2), "Not a hex digit!"},
                                           {"abc", "Odd length!"},
                                           {"0", "Odd length!"}}) {
        try {
            String::fromHex(c.hex);
            ADD_FAILURE() << "no exception for " << c.hex;
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(error.what(), c.what) << c.hex;
        }
    }
}

namespace {

// The three-byte UTF-8 form of the replacement character U+FFFD.
std::string const Fffd = "\xEF\xBF\xBD";

// What the JSON library's replacing serialisation makes of the text, quotes
// and escapes taken off again.
std::string asJsonReplacesIt(std::string const& text) {
    // Serialising without ASCII escaping and with the replace handler turns invalid sequences into
    // U+FFFD. Parsing the dump back removes the quotes and escapes, leaving the bare text for
    // comparison.
    std::string const dumped =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(dumped).get<std::string>();
}

} // namespace

TEST(StringUtf8, InvalidSequencesBecomeOneReplacementEachAsTheJsonLibraryWritesThem) {
    struct Case {
        std::string text;
        std::string valid;
    };
    for (Case const& c :
         std::vector<Case>{{"Temp 80\xB0"
                            "C",
                            "Temp 80" + Fffd + "C"},
                           {"psu\xFF", "psu" + Fffd},
                           {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                           {std::string("a\0b", 3), std::string("a\0b", 3)},
                           {"", ""},
                           // A sequence cut short by the end, or by a byte that then starts anew.
                           {"x\xE2\x82", "x" + Fffd},
                           {"\xE2\x82"
                            "A",
                            Fffd + "A"},
                           {"\xC3\xC3\xA9", Fffd + "\xC3\xA9"},
                           // Overlong forms, a surrogate and a code point beyond U+10FFFF.
                           {"\xC0\xAF", Fffd + Fffd},
                           {"\xE0\x80\xAF", Fffd + Fffd + Fffd},
                           {"\xED\xA0\x80", Fffd + Fffd + Fffd},
                           {"\xF4\x90\x80\x80", Fffd + Fffd + Fffd + Fffd},
                           {"\x80\xBF", Fffd + Fffd}}) {
        // The trace prints the input as hex because most cases hold bytes that cannot be printed.
        SCOPED_TRACE(
            String::toHex(reinterpret_cast<unsigned char const*>(c.text.data()), c.text.size()));
        EXPECT_EQ(String::toValidUtf8(c.text), c.valid);
        // Both the fixed expectation and the JSON library's output are checked, so toValidUtf8
        // must split invalid input into replacements exactly as the library does. An overlong or
        // surrogate form gives one replacement per byte, while a truncated sequence gives one for
        // the whole.
        EXPECT_EQ(String::toValidUtf8(c.text), asJsonReplacesIt(c.text));
    }
}

// A text from outside is shown on one line that moves no terminal: every
// control character and every byte that is no UTF-8 is written escaped.
TEST(StringEscape, ControlCharactersAndStrayBytesAreEscapedTheRestKept) {
    struct Case {
        std::string text;
        std::string shown;
    };
    for (Case const& c : std::vector<Case>{
             {"a/b\n[Engine] Forged line", "a/b\\n[Engine] Forged line"},
             {"\r\t\x1b[31mred\x7f", "\\r\\t\\x1b[31mred\\x7f"},
             {std::string("a\0b\x01", 4), "a\\x00b\\x01"},
             {"csi \xC2\x9b"
              "1m \xC2\x80",
              "csi \\u009b1m \\u0080"},
             {"psu\xFF \x9b \xE2\x82", "psu\\xff \\x9b \\xe2\\x82"},
             // Line and paragraph separators and the bidirectional
             // controls, which break or reorder a line in some viewers;
             // their neighbours U+2027, U+202F and U+2065 are kept.
             {"a\xE2\x80\xA8"
              "b\xE2\x80\xA9"
              "c\xE2\x80\xAA"
              "d\xE2\x80\xAE"
              "e\xE2\x81\xA6"
              "f\xE2\x81\xA9",
              "a\\u2028b\\u2029c\\u202ad\\u202ee\\u2066f\\u2069"},
             {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5"},
             {"caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC \xF0\x9F\x98\x80 \\n %s",
              "caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC \xF0\x9F\x98\x80 \\n %s"},
             {"", ""}}) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(String::escapeControls(c.text), c.shown);
    }
}

TEST(StringClip, LongTextKeepsWholeCharactersOfItsHeadAndTellsItsLength) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string clipped;
    };
    std::string const euro = "\xE2\x82\xAC";
    // The limit counts bytes, and the cut moves back to the start of any character it would split.
    // With the three-byte euro at offsets 2 to 4, limits 3 and 4 keep "ab" and limit 5 keeps the
    // euro; the suffix gives the full length of 7 bytes. A text within the limit comes back
    // unchanged.
    for (Case const& c :
         std::vector<Case>{{"abcdef", 6, "abcdef"},
                           {"abcdefg", 6, "abcdef... (7 bytes)"},
                           {"", 0, ""},
                           {"ab" + euro + "cd", 3, "ab... (7 bytes)"},
                           {"ab" + euro + "cd", 4, "ab... (7 bytes)"},
                           {"ab" + euro + "cd", 5, "ab" + euro + "... (7 bytes)"}}) {
        SCOPED_TRACE(c.clipped);
        EXPECT_EQ(String::clip(c.text, c.limit), c.clipped);
    }
    // Without a limit argument, 256 bytes of the head are kept.
    EXPECT_EQ(String::clip(std::string(1000, 'z')), std::string(256, 'z') + "... (1000 bytes)");
}
