/*
 * Stateless text helpers: printf-style formatting, conversions through string streams, splitting,
 * trimming and case changes, and hex coding. The UTF-8 helpers build on each other. `leadLength`
 * classifies a lead byte and narrows the range of its second byte. `characterAt` checks one
 * character with that, and `eachCharacter` walks a text with it, handing each valid character or
 * invalid run to a callback. `toValidUtf8` and `escapeControls` are written on that walk. `clip`
 * and `clipHead` cut text for a log line at a character boundary. The only file-level data is the
 * constant digit table.
 */
#include "foundation/String.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace {

char const* const HexDigits = "0123456789ABCDEF";

// The cast to unsigned char matters because std::isspace on a negative char is undefined.
bool isBlankOrNul(char c) {
    return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

template <typename Container>
Container split(std::string const& text, std::string const& delimiters) {
    Container tokens;
    // Leading delimiters are skipped. When end is npos, substr takes the rest and the next search
    // from npos ends the loop. Example: ",a,,b" split on "," gives "a" and "b".
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        std::string::size_type const end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

int hexValue(char c) {
    // Upper-casing first lets 'a' and 'A' both map to 10. Any other character throws, and fromHex
    // passes that on to its caller.
    char const upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < 16; ++i) {
        if (HexDigits[i] == upper) {
            return i;
        }
    }
    throw std::invalid_argument("Not a hex digit!");
}

} // namespace

std::string String::format(char const* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

std::string String::vformat(char const* format, va_list args) {
    char buffer[512];
    va_list again;
    // vsnprintf uses up args, so a copy is kept for a second pass.
    va_copy(again, args);
    int const length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    // A length below 512 means the whole text fitted in the buffer. Zero is empty output, and a
    // negative length is a formatting error.
    if (length <= 0 || length < static_cast<int>(sizeof(buffer))) {
        va_end(again);
        return length <= 0 ? std::string() : std::string(buffer);
    }
    // Room for the terminator vsnprintf writes, which resize then drops. Example: 600 characters
    // of output give a 601-byte string cut back to 600.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

long long String::toInteger(std::string const& text, int base) {
    std::string digits = text;
    std::ios_base& (*radix)(std::ios_base&) = std::dec;
    // Examples: "0x1f" reads "1f" as hex and gives 31, while "017" reads "17" as octal and gives
    // 15.
    if (base == 0) {
        if (!text.empty() && text[0] == '0') {
            if (text.size() > 1 && text[1] == 'x') {
                digits = text.substr(2);
                radix = std::hex;
            } else {
                digits = text.substr(1);
                radix = std::oct;
            }
        }
    } else if (base == 8) {
        radix = std::oct;
    } else if (base == 16) {
        radix = std::hex;
    }
    std::istringstream stream(digits);
    long long value = 0;
    // On overflow extraction stores the nearest limit; without digits, 0.
    stream >> radix >> value;
    return value;
}

// Only base 16 changes the radix. The width pads on the left with fill. Example: (255, 16, 4, '0')
// gives "00ff", with lower-case digits because no uppercase flag is set.
std::string String::fromInteger(long long value, int base, int width, char fill) {
    std::ostringstream stream;
    if (base == 16) {
        stream << std::hex;
    }
    stream << std::setw(width) << std::setfill(fill) << value;
    return stream.str();
}

// Leading blanks are skipped and characters after the number are ignored, so "3.5kg" gives 3.5.
// Text that begins with no number gives 0.
double String::toDouble(std::string const& text) {
    std::istringstream stream(text);
    double value = 0;
    stream >> value;
    return value;
}

// Uses the stream's default precision of six significant digits: 3.14159265 is written as
// "3.14159".
std::string String::fromDouble(double value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// Any other text, "yes" and the empty string among them, is false.
bool String::toBool(std::string const& text) {
    std::string const lower = toLower(text);
    return lower == "on" || lower == "true" || lower == "high" || lower == "1";
}

std::string String::fromBool(bool value) {
    return value ? "true" : "false";
}

bool String::isNumeric(std::string const& text) {
    if (text.empty()) {
        return false;
    }
    char const first = text[0];
    // The first-character test rejects the leading blanks that strtol would otherwise skip.
    if (first != '+' && first != '-' && !std::isdigit(static_cast<unsigned char>(first))) {
        return false;
    }
    char* end = nullptr;
    // end must reach the terminator: "12a" stops at 'a', and a lone "+" leaves end at the start,
    // so both are false.
    std::strtol(text.c_str(), &end, 10);
    return *end == '\0';
}

std::list<std::string> String::tokenize(std::string const& text, std::string const& delimiters) {
    return split<std::list<std::string>>(text, delimiters);
}

std::vector<std::string> String::tokenizeV(std::string const& text, std::string const& delimiters) {
    return split<std::vector<std::string>>(text, delimiters);
}

std::string& String::toUpper(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string& String::toLower(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string String::toLower(std::string const& text) {
    std::string copy = text;
    return toLower(copy);
}

std::string& String::ltrim(std::string& text) {
    std::string::size_type start = 0;
    while (start < text.size() && isBlankOrNul(text[start])) {
        ++start;
    }
    text.erase(0, start);
    return text;
}

std::string& String::rtrim(std::string& text) {
    std::string::size_type end = text.size();
    while (end > 0 && isBlankOrNul(text[end - 1])) {
        --end;
    }
    text.erase(end);
    return text;
}

std::string& String::trim(std::string& text) {
    return rtrim(ltrim(text));
}

// Erases the last '\n' in the text, then the last '\r', wherever each stands: "a\r\n" becomes "a".
std::string& String::removeTrailingNewLineChar(std::string& text) {
    std::string::size_type const lineFeed = text.rfind('\n');
    if (lineFeed != std::string::npos) {
        text.erase(lineFeed, 1);
    }
    std::string::size_type const carriageReturn = text.rfind('\r');
    if (carriageReturn != std::string::npos) {
        text.erase(carriageReturn, 1);
    }
    return text;
}

std::string& String::removeComments(std::string& text, std::string const& markers) {
    // Example: "x = 1 # note" with markers "#" becomes "x = 1 ", and the blank before the marker
    // stays.
    std::string::size_type const marker = text.find_first_of(markers);
    if (marker != std::string::npos) {
        text.erase(marker);
    }
    return text;
}

std::string String::extract(std::string const& text, std::string const& start,
                            std::string const& end, unsigned long pos) {
    // Example: "key=[val]" with start "[" and end "]" finds '[' at 4, reads from 5 up to the ']'
    // at 8, and gives "val". Without an end character the rest of the text is returned.
    std::string::size_type const found = text.find_first_of(start, pos);
    if (found == std::string::npos) {
        return std::string();
    }
    std::string::size_type const from = found + start.size();
    std::string::size_type const to = text.find_first_of(end, from);
    // substr throws std::out_of_range when from lies beyond the text.
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::vector<unsigned char> String::fromHex(std::string const& hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("Odd length!");
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::string::size_type i = 0; i < hex.size(); i += 2) {
        // The first digit of each pair is the high nibble: "1F" gives 31. An empty text gives an
        // empty vector.
        bytes.push_back(static_cast<unsigned char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
    }
    return bytes;
}

std::string String::toHex(std::vector<unsigned char> const& bytes) {
    return toHex(bytes.data(), bytes.size());
}

std::string String::toHex(unsigned char const* data, unsigned long length) {
    std::string text;
    text.reserve(length * 2);
    for (unsigned long i = 0; i < length; ++i) {
        // High nibble first: byte 0x1f is written "1F".
        text += HexDigits[data[i] >> 4];
        text += HexDigits[data[i] & 0x0f];
    }
    return text;
}

namespace {

// How many bytes a character with this lead byte has (0: it never leads),
// and the range that its second byte must lie in: that range keeps out
// overlong forms, surrogates and code points beyond U+10FFFF.
std::size_t leadLength(unsigned char lead, unsigned char& low, unsigned char& high) {
    // Continuation bytes 0x80 to 0xBF, as well as 0xC0, 0xC1 and anything from 0xF5 up, fall into
    // a branch that returns 0. For E0 the second byte must be at least A0, which rejects overlong
    // forms. For ED it must be at most 9F, which excludes surrogates. For F0 it must be at least
    // 90, and for F4 at most 8F, which stops at U+10FFFF.
    low = 0x80;
    high = 0xBF;
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC2) {
        return 0;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
        return 3;
    }
    if (lead < 0xF5) {
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
        return 4;
    }
    return 0;
}

char const* const ReplacementCharacter = "\xEF\xBF\xBD";

// The length of the valid UTF-8 character at `at`, or 0; matched counts the
// bytes that began it (at least 1), all of them for a valid one.
std::size_t characterAt(std::string const& text, std::size_t at, std::size_t& matched) {
    unsigned char low = 0;
    unsigned char high = 0;
    std::size_t const length = leadLength(static_cast<unsigned char>(text[at]), low, high);
    matched = length == 0 ? 0 : 1;
    while (matched > 0 && matched < length && at + matched < text.size()) {
        auto const next = static_cast<unsigned char>(text[at + matched]);
        if (next < low || next > high) {
            break;
        }
        // Only the second byte has a narrowed range, so every later byte is checked against 80 to
        // BF.
        low = 0x80;
        high = 0xBF;
        ++matched;
    }
    if (length != 0 && matched == length) {
        return length;
    }
    // Examples: E2 82 at the end of the text leaves matched at 2, so both bytes form one invalid
    // run. E2 41 leaves matched at 1, so 41 starts the next character. A lone 80 has matched 0,
    // raised here to 1 so that the walk advances.
    matched = std::max<std::size_t>(matched, 1);
    return 0;
}

// Walks the text by characters: valid(at, length) for each valid UTF-8
// character, invalid(at, length) for each run of bytes that begins none.
template <typename Valid, typename Invalid>
void eachCharacter(std::string const& text, Valid valid, Invalid invalid) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t matched = 0;
        if (characterAt(text, at, matched) != 0) {
            valid(at, matched);
        } else {
            invalid(at, matched); // the byte that broke the run may start the next one
        }
        // matched is at least 1 on either path, so the loop always moves forward.
        at += matched;
    }
}

// A byte's escape: "\\n", "\\t", "\\r", else by its value ("\\x1b").
std::string escapeOf(unsigned char c) {
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return String::format("\\x%02x", c);
    }
}

// The format characters that break a line or reorder it in some viewers:
// U+2028 and U+2029 (E2 80 A8-A9), the bidirectional embeddings and
// overrides U+202A to U+202E (E2 80 AA-AE) and isolates U+2066 to U+2069
// (E2 81 A6-A9). Their code point, or 0.
unsigned layoutControlAt(std::string const& text, std::size_t at, std::size_t length) {
    if (length != 3 || static_cast<unsigned char>(text[at]) != 0xE2) {
        return 0;
    }
    auto const second = static_cast<unsigned char>(text[at + 1]);
    auto const third = static_cast<unsigned char>(text[at + 2]);
    bool const control = (second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
                         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
    // The code point is rebuilt from the low six bits of each trailing byte on top of E2's 0x2000.
    // E2 80 A8 gives 0x2000 + 0x28 = 0x2028, and E2 81 A6 gives 0x2000 + 0x40 + 0x26 = 0x2066.
    return control ? 0x2000u + ((second & 0x3Fu) << 6) + (third & 0x3Fu) : 0;
}

} // namespace

std::string String::toValidUtf8(std::string const& text) {
    std::string valid;
    valid.reserve(text.size());
    eachCharacter(
        text, [&](std::size_t at, std::size_t length) { valid.append(text, at, length); },
        [&](std::size_t, std::size_t) { valid += ReplacementCharacter; });
    return valid;
}

std::string String::escapeControls(std::string const& text) {
    // Most lines are plain printable ASCII: those are written as they are.
    bool const plain = std::all_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
    if (plain) {
        return text;
    }
    std::string shown;
    shown.reserve(text.size());
    auto const byteAt = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    auto const escapeEach = [&](std::size_t at, std::size_t length) {
        for (std::size_t end = at + length; at < end; ++at) {
            shown += escapeOf(byteAt(at));
        }
    };
    eachCharacter(
        text,
        [&](std::size_t at, std::size_t length) {
            unsigned char const lead = byteAt(at);
            // A single byte below 0x20, or DEL, is a C0 control and is escaped byte by byte.
            if (length == 1 && (lead < 0x20 || lead == 0x7f)) {
                escapeEach(at, 1);
            } else if (lead == 0xC2 && byteAt(at + 1) < 0xA0) {
                // U+0080 to U+009F: CSI among them starts an escape on some terminals.
                shown += format("\\u%04x", byteAt(at + 1));
            } else if (unsigned const control = layoutControlAt(text, at, length)) {
                shown += format("\\u%04x", control);
            } else {
                shown.append(text, at, length);
            }
        },
        escapeEach); // a byte that is no UTF-8, each on its own
    return shown;
}

// Example: a 300-byte text with limit 256 becomes its head of at most 256 bytes followed by "...
// (300 bytes)".
std::string String::clip(std::string const& text, std::size_t limit) {
    return text.size() <= limit ? text : clipHead(text.c_str(), limit, text.size());
}

std::string String::clipHead(char const* head, std::size_t limit, std::size_t size) {
    std::size_t cut = limit;
    // A continuation byte at the cut belongs to the character before it.
    while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(head, cut) + "... (" + std::to_string(size) + " bytes)";
}
