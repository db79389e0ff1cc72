#include "foundation/Secrets.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CheckedLock.h"
#include "foundation/CheckedMutex.h"
#include "foundation/String.h"

using nlohmann::json;

namespace {

// The text as a document, levels beyond Depth left out (cut then says so),
// which keeps the copy's writing shallow whatever the sender nested;
// discarded when it does not parse.
json shallow(std::string const& text, bool& cut) {
    constexpr int Depth = 64;
    return json::parse(
        text,
        [&cut](int depth, json::parse_event_t, json&) {
            cut = cut || depth > Depth;
            return depth <= Depth;
        },
        false);
}

// A member name that holds a password, however its letters are written.
bool isSecretName(std::string const& name) {
    return name.size() == 8 && String::toLower(name) == "password";
}

// Parsing a larger text for a line that shows 256 bytes of it would hold the
// messages behind it.
constexpr size_t ParsedMax = 64u << 10;

// The shape of a text that is no JSON document (or too large to read as
// one): every string, an unterminated one to the text's end, and every other
// word "***"; only the punctuation between them is kept. A name a reader
// cannot find may still be a password, and so may the word after it.
std::string shapeOnly(std::string_view text) {
    static constexpr std::string_view Kept = "{}[],: \t\r\n";
    std::string shape;
    size_t at = 0;
    while (at < text.size()) {
        char const c = text[at];
        if (Kept.find(c) != std::string_view::npos) {
            shape += c;
            ++at;
        } else if (c == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                at += text[at] == '\\' ? 2 : 1;
            }
            ++at;
            shape += "\"***\"";
        } else {
            while (at < text.size() && Kept.find(text[at]) == std::string_view::npos &&
                   text[at] != '"') {
                ++at;
            }
            shape += "***";
        }
    }
    return shape;
}

std::string written(json const& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct SecretLevels {
    CheckedMutex mutex;
    std::set<std::string, std::less<>> names GUARDED_BY(mutex);
};

SecretLevels& secretLevels() {
    static SecretLevels levels;
    return levels;
}

// Whether a level of the topic is a secret one.
bool hasSecretLevel(std::string const& topic) {
    SecretLevels& levels = secretLevels();
    CheckedLock lock(levels.mutex);
    size_t start = 0;
    while (start <= topic.size()) {
        size_t const end = std::min(topic.find('/', start), topic.size());
        if (levels.names.count(std::string_view(topic).substr(start, end - start)) > 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

json Secrets::masked(json const& document) {
    json copy = document;
    // Only leaves are replaced, so the pointers to the containers stay valid.
    std::vector<json*> pending{&copy};
    while (!pending.empty()) {
        json& node = *pending.back();
        pending.pop_back();
        if (node.is_object()) {
            for (auto& [name, value] : node.items()) {
                if (isSecretName(name)) {
                    value = "***";
                } else if (value.is_structured()) {
                    pending.push_back(&value);
                }
            }
        } else if (node.is_array()) {
            for (json& value : node) {
                if (value.is_structured()) {
                    pending.push_back(&value);
                }
            }
        }
    }
    return copy;
}

json Secrets::namesOnly(json const& document) {
    if (!document.is_object()) {
        return "***";
    }
    json copy = document;
    std::vector<json*> pending{&copy};
    while (!pending.empty()) {
        json& node = *pending.back();
        pending.pop_back();
        for (auto& [name, value] : node.items()) {
            if (value.is_object()) {
                pending.push_back(&value);
            } else {
                value = "***";
            }
        }
    }
    return copy;
}

std::string Secrets::namesText(json const& document) {
    return written(namesOnly(document));
}

std::string Secrets::maskedText(std::string const& text) {
    // Without a string there is no member, and nothing a reader could not
    // take for a name.
    if (text.find('"') == std::string::npos && json::accept(text)) {
        return text;
    }
    if (text.size() > ParsedMax) {
        return shapeOnly(text);
    }
    // A copy with levels left out is never the text itself.
    bool cut = false;
    json const document = shallow(text, cut);
    if (document.is_discarded()) {
        return shapeOnly(text);
    }
    json const copy = masked(document);
    if (copy == document && !cut) {
        return text;
    }
    return written(copy);
}

std::string Secrets::maskedPayload(std::string const& topic, std::string const& payload) {
    if (payload.empty() || !hasSecretLevel(topic)) {
        return maskedText(payload);
    }
    if (payload.size() > ParsedMax) {
        return "***";
    }
    bool cut = false;
    json const document = shallow(payload, cut);
    return document.is_object() ? namesText(document) : "***";
}

void Secrets::addSecretLevel(std::string const& level) {
    SecretLevels& levels = secretLevels();
    CheckedLock lock(levels.mutex);
    levels.names.insert(level);
}

std::string Secrets::described(json const& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::string: {
        size_t const size = value.get_ref<std::string const&>().size();
        return std::to_string(size) + (size == 1 ? " byte" : " bytes");
    }
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return "a number";
    default:
        return "a value";
    }
}
