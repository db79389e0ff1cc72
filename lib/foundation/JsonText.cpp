#include "foundation/JsonText.h"

#include <algorithm>
#include <sstream>

using nlohmann::json;

namespace {

// Runs the parser again over a text that failed, building nothing, for the
// byte at which it stopped and its exception.
class FaultFinder : public json::json_sax_t {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t byte, std::string const&, json::exception const& error) override {
        position = byte;
        kind = kindOf(error);
        return false;
    }

    std::size_t position = 0;
    std::string kind = "no JSON value";

private:
    // The parser's message without what it quotes of the text: a syntax
    // error quotes the token it read last after its own words, a number too
    // large for a double is quoted whole.
    static std::string kindOf(json::exception const& error) {
        constexpr int NumberOverflow = 406;
        if (error.id == NumberOverflow) {
            return "number overflow";
        }
        std::string const what = error.what();
        size_t start = what.find("] ");
        start = start == std::string::npos ? 0 : start + 2;
        bool const syntax = dynamic_cast<json::parse_error const*>(&error) != nullptr;
        if (syntax && what.find(": ", start) != std::string::npos) {
            start = what.find(": ", start) + 2; // after the library's own place
        }
        size_t const quoted = what.find(syntax ? "; last read: '" : "'", start);
        std::string const kind = what.substr(start, quoted - start);
        return kind.empty() ? "unexpected input" : kind;
    }
};

// The parser counts lines by their line feeds and columns from 1 up to the
// byte it stopped at, that byte included.
std::string placeOf(std::string const& text, std::size_t byte) {
    std::size_t const end = std::min(byte, text.size());
    std::size_t const line = 1 + static_cast<std::size_t>(std::count(
                                     text.begin(), text.begin() + static_cast<long>(end), '\n'));
    std::size_t const lineStart = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    std::size_t const column = lineStart == std::string::npos ? byte : byte - lineStart - 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

} // namespace

std::string JsonText::firstValue(std::string const& text, json& value) {
    return parse(text, false, value);
}

std::string JsonText::whole(std::string const& text, json& value) {
    return parse(text, true, value);
}

std::string JsonText::parse(std::string const& text, bool strict, json& value) {
    try {
        if (strict) {
            value = json::parse(text);
        } else {
            std::istringstream in(text);
            in >> value;
        }
        return "";
    } catch (json::exception const&) {
        value = json(json::value_t::discarded);
    }
    FaultFinder finder;
    json::sax_parse(text, &finder, json::input_format_t::json, strict);
    return "parse error at " + placeOf(text, finder.position) + ": " + finder.kind;
}
