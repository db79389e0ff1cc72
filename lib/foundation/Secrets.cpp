#include "foundation/Secrets.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CheckedLock.h"
#include "foundation/CheckedMutex.h"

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
                if (name == "password") {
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
    // A member name may spell any of its letters as an escape: only a text
    // with neither the plain name nor an escape goes unparsed.
    bool const named = text.find("password") != std::string::npos;
    if (!named && text.find("\\u") == std::string::npos) {
        return text;
    }
    // A copy with levels left out is never the text itself.
    bool cut = false;
    json const document = shallow(text, cut);
    if (document.is_discarded()) {
        // No JSON reader finds a member in it; a plain name may still be one.
        return named ? "***" : text;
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
    // Parsing a larger one for a line that shows 256 bytes of it would hold
    // the messages behind it.
    constexpr size_t ParsedMax = 64u << 10;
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
