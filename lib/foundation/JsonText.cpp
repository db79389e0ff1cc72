#include "foundation/JsonText.h"

#include <algorithm>
#include <sstream>

using nlohmann::json;

namespace {

// Runs the parser again over a text that failed, building nothing, for what
// is said of the error it stopped at.
class FaultFinder : public json::json_sax_t {
public:
    explicit FaultFinder(std::string const& parsed) : text(parsed) {}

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
        fault = JsonText::fault(text, byte, error);
        return false;
    }

    std::string const& text;
    std::string fault;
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

// The kind of an error by its number. A syntax error the parser met past the
// last byte is the text's end.
std::string kindOf(json::exception const& error, bool atEnd) {
    constexpr int SyntaxError = 101;
    constexpr int NumberOverflow = 406;
    switch (error.id) {
    case SyntaxError:
        return atEnd ? "syntax error, unexpected end of input" : "syntax error";
    case NumberOverflow:
        return "number overflow";
    default:
        return "error " + std::to_string(error.id);
    }
}

} // namespace

std::string JsonText::fault(std::string const& text, std::size_t byte,
                            json::exception const& error) {
    return "parse error at " + placeOf(text, byte) + ": " + kindOf(error, byte > text.size());
}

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
    FaultFinder finder(text);
    json::sax_parse(text, &finder, json::input_format_t::json, strict);
    return finder.fault.empty() ? "parse error at " + placeOf(text, 0) + ": no JSON value"
                                : finder.fault;
}
