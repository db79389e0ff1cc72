/*
 * Loads the machine's board list from an XML schema file. The constructor reads the file, parses
 * it with tinyxml2, rejects anything after the root element, re-prints the document compactly and
 * hashes those bytes, then walks the schema's node elements into Board objects. Each node first
 * gets fixed checks of address, mask, name and version, then its telemetry, config, status and
 * action children. Those children share one slot loop that checks the slot attribute and the name
 * before calling a visitor for that kind. Errors are logged and the walk ends at the first failing
 * node, while duplicate names only warn and a repeated address keeps the first board.
 */
#include "bus/Schema.h"

#include "bus/CamelCaser.h"
#include "bus/Helpers.h"
#include "bus/MD5.h"
#include "foundation/LocalFile.h"
#include "foundation/String.h"
#include "foundation/Utils.h"

#include <tinyxml2.h>

#include <cctype>
#include <climits>
#include <cstdint>

namespace velt::ZRV480::Bus {

using tinyxml2::XMLElement;

namespace {

// The element-text rule: no text (empty, or a first child that is not text)
// reads as the empty text.
std::string textOf(XMLElement const* element) {
    char const* text = element->GetText();
    return text ? text : "";
}

// An unsigned decimal as the schema writes slots: leading blanks skipped,
// digits up to the first other character, reduced modulo 256. No digit (a
// sign, "x", an empty value) is not a slot.
std::optional<uint8_t> slotNumber(char const* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return std::nullopt;
    }
    uint8_t slot = 0;
    // The uint8_t accumulator wraps at each step, so "300" reads 3, then 30, then 300 mod 256 =
    // 44. Reading stops at the first non-digit, so "12abc" is slot 12 and the rest is ignored.
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        slot = static_cast<uint8_t>(slot * 10 + (*text - '0'));
    }
    return slot;
}

// What follows the root element, as a parse error: tinyxml2 accepts text
// there as a node of its own, and stops reading silently at an end tag there,
// dropping the rest. A marker element appended to the text shows whether the
// reading reached the end of the file. Comments, a declaration and a DOCTYPE
// may stand around the root element.
tinyxml2::XMLError trailingContent(std::string const& text) {
    static char const marker[] = "end-of-schema-file";
    // The marker goes after all of the text, so it can become the document's last element only if
    // tinyxml2 read to the very end.
    const std::string marked = text + "<" + marker + "/>";
    tinyxml2::XMLDocument document;
    if (document.Parse(marked.data(), marked.size()) != tinyxml2::XML_SUCCESS) {
        return document.ErrorID();
    }
    XMLElement const* last = document.LastChildElement();
    // A missing or different last element means reading stopped early: "<schema/></x><y/>" ends at
    // "</x>", so the marker is never reached.
    if (last == nullptr || std::strcmp(last->Name(), marker) != 0) {
        return tinyxml2::XML_ERROR_MISMATCHED_ELEMENT;
    }
    // Only the nodes before the marker are checked. "<schema/>junk" leaves "junk" as a text node
    // and fails with XML_ERROR_PARSING_TEXT, and a second element fails when the count reaches
    // two.
    size_t elements = 0;
    for (tinyxml2::XMLNode const* node = document.FirstChild(); node != last;
         node = node->NextSibling()) {
        if (node->ToText() != nullptr) {
            return tinyxml2::XML_ERROR_PARSING_TEXT;
        }
        if (node->ToElement() != nullptr && ++elements > 1) {
            return tinyxml2::XML_ERROR_PARSING_ELEMENT;
        }
    }
    return tinyxml2::XML_SUCCESS;
}

// Builds the prefix of every slot message: kind "Telemetry", node 2, element 0 gives "Node[2]
// Telemetry[0]".
std::string label(char const* kind, size_t node, size_t element) {
    return String::format("Node[%zu] %s[%zu]", node, kind, element);
}

// The name as the schema writes it: the alias when it has one.
std::string writtenName(XMLElement const* element) {
    // Unlike parseAlias, this returns the raw text without camel-casing and logs nothing, so
    // warnings show what the file says; an element without a name child gives the empty text.
    XMLElement const* name = element->FirstChildElement("name");
    if (name == nullptr) {
        return "";
    }
    char const* alias = name->Attribute("alias");
    return alias && *alias ? alias : textOf(name);
}

} // namespace

Schema::Schema()
    : Schema(Utils::combinePath(Common::Helpers::getExecutableDirectory(), "schema.xml")) {}

Schema::Schema(std::string const& schemaPath) : Logger("Schema"), path(schemaPath) {
    std::string text;
    LocalFile file(schemaPath, UINT32_MAX);
    // Each early return below leaves valid false, binary empty and hash all zero.
    if (!file.read(text)) {
        log(Log::Level::Error, "Could not open file '%s': %s", schemaPath.c_str(),
            file.reason().c_str());
        return;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError error = document.Parse(text.data(), text.size());
    if (error == tinyxml2::XML_SUCCESS) {
        // trailingContent runs only once the first parse has succeeded, so its error speaks only
        // of what follows the root element.
        error = trailingContent(text);
    }
    if (error != tinyxml2::XML_SUCCESS) {
        log(Log::Level::Error, "Could not parse '%s': [%d] '%s'", schemaPath.c_str(), int(error),
            tinyxml2::XMLDocument::ErrorIDToName(error));
        return;
    }
    // Compact printing at depth 0 adds no indentation or line breaks of its own. CStrSize counts
    // the terminating zero, hence the minus one, so binary holds just the printed bytes that the
    // MD5 covers.
    tinyxml2::XMLPrinter printer(nullptr, true, 0);
    document.Print(&printer);
    char const* compact = printer.CStr();
    binary.assign(compact, compact + printer.CStrSize() - 1);
    hash = Common::MD5::calculate(binary);

    // The bytes and the hash are kept even when a node fails or no board sits at address 0; only
    // valid records that.
    valid = parse(document) && boards.count(AddressMain) > 0;
}

Schema::~Schema() = default;

bool Schema::isValid() const {
    return valid;
}

std::map<uint8_t, Board> const& Schema::getBoards() const {
    return boards;
}

std::map<uint8_t, std::string> Schema::getBoardNames() const {
    std::map<uint8_t, std::string> names;
    for (auto const& [address, board] : boards) {
        names.emplace(address, board.getName());
    }
    return names;
}

std::vector<uint8_t> const& Schema::getBinary() const {
    return binary;
}

std::array<uint8_t, 16> Schema::getHash() const {
    return hash;
}

void Schema::print() const {
    for (auto const& entry : boards) {
        entry.second.print();
    }
}

bool Schema::parse(tinyxml2::XMLDocument const& document) {
    // Only the first top-level element named schema is read; node children are indexed from 0 in
    // file order, and that index appears in every message.
    XMLElement const* root = document.FirstChildElement("schema");
    if (!root) {
        log(Log::Level::Error, "element 'schema' is missing");
        return false;
    }
    size_t index = 0;
    Names boardNames;
    for (XMLElement const* node = root->FirstChildElement("node"); node;
         node = node->NextSiblingElement("node"), ++index) {
        // The first failing node stops the walk, and boards added by earlier nodes stay in the
        // map.
        if (!parseNode(node, index, boardNames)) {
            return false;
        }
    }
    return true;
}

void Schema::noteName(Names& names, std::string const& given, XMLElement const* element,
                      std::string const& label) const {
    // The description uses the name as written, so a duplicate is reported under its alias or raw
    // text. emplace keeps the first description, so each later duplicate warns against the first
    // element.
    std::string const described = label + " '" + writtenName(element) + "'";
    auto const [earlier, first] = names.emplace(given, described);
    if (!first) {
        // Topic names keep letters and the digits 1 to 8 only: one of the
        // two cannot be reached by its name.
        log(Log::Level::Warning,
            "%s and %s have the same name '%s': only one of them can be reached by it",
            earlier->second.c_str(), described.c_str(), given.c_str());
    }
}

bool Schema::parseNode(XMLElement const* node, size_t index, Names& boardNames) {
    // All four lookups run before the check, so one pass logs every missing element, not just the
    // first.
    auto const addressText = getText(node, index, "address");
    auto const maskText = getText(node, index, "mask");
    auto const nameText = getText(node, index, "name");
    auto const versionText = getText(node, index, "version");
    if (!addressText || !maskText || !nameText || !versionText) {
        return false;
    }

    // Every rule runs so that one pass reports all of a node's faults.
    auto const address = parseAddress(*addressText, index);
    bool const maskOk = parseMask(*maskText, index);
    auto const version = parseVersion(*versionText, index);
    auto const boardName = parseAlias(node, String::format("Node[%zu]", index));
    if (!address || !maskOk || !version || !boardName) {
        return false;
    }

    // From here the child groups are checked in order, and the first failing group ends the node,
    // leaving its later groups unchecked.
    auto const telemetries = parseTelemetry(node, index);
    if (!telemetries) {
        return false;
    }
    auto const configs = parseConfig(node, index);
    if (!configs) {
        return false;
    }
    auto statuses = parseStatus(node, index);
    if (!statuses) {
        return false;
    }
    auto const actions = parseActions(node, index);
    if (!actions) {
        return false;
    }

    // Enum tables of both kinds are merged by slot number, so a telemetry and a config with the
    // same slot number share one value list.
    const EnumTables enumTables =
        mergeEnumTables(telemetries->second, configs->second, *boardName, index);
    // Without an ota element the firmware file is the board name plus ".bin", for example
    // "pump.bin" for a name with alias "pump"; an empty ota element gives an empty file name.
    auto const ota = getText(node, index, "ota");
    const std::string firmwareFilename = ota ? *ota : *boardName + ".bin";
    (*statuses)[0] = "fatal";

    // The first board at an address stands.
    bool const added =
        boards
            .emplace(*address, Board(*address, *boardName, firmwareFilename, *version, *statuses,
                                     telemetries->first, configs->first, *actions, enumTables))
            .second;
    // A second node at an address already taken is dropped without a message, and its name is not
    // noted, so it cannot raise a duplicate-name warning.
    if (added) {
        noteName(boardNames, *boardName, node, String::format("Node[%zu]", index));
    }
    return true;
}

std::optional<std::string> Schema::getText(XMLElement const* node, size_t index,
                                           char const* elementName) const {
    XMLElement const* element = node->FirstChildElement(elementName);
    if (!element) {
        log(Log::Level::Error, "Node[%zu] element '%s' is missing", index, elementName);
        return std::nullopt;
    }
    return textOf(element);
}

std::optional<uint8_t> Schema::parseAddress(std::string const& text, size_t index) const {
    // Only the length and the last two characters count: "0x1F" gives hexadecimal 1F = 31, and the
    // first two characters are not checked.
    if (text.size() != 4) {
        log(Log::Level::Error, "Node[%zu] element 'address' length is not %zu", index, size_t(4));
        return std::nullopt;
    }
    return static_cast<uint8_t>(String::toInteger(text.substr(2, 2), 16));
}

bool Schema::parseMask(std::string const& text, size_t index) const {
    // Only the length is checked; the mask's value is not stored anywhere.
    if (text.size() != 10) {
        log(Log::Level::Error, "Node[%zu] element 'mask' length is not %zu", index, size_t(10));
        return false;
    }
    return true;
}

std::optional<uint8_t> Schema::parseVersion(std::string const& text, size_t index) const {
    const std::vector<std::string> pieces = String::tokenizeV(text, "v.");
    if (pieces.size() != 3) {
        log(Log::Level::Error, "Node[%zu] element 'version' segments is not %zu (actual=%zu)",
            index, size_t(3), pieces.size());
        return std::nullopt;
    }
    // Pieces are joined after dropping leading pieces equal to "0". "v1.2.3" gives "123", "v0.4.2"
    // gives "42", "v1.0.3" keeps the inner zero as "103", and "v0.0.0" leaves nothing, which
    // becomes "0".
    std::string joined;
    for (std::string const& piece : pieces) {
        if (joined.empty() && piece == "0") {
            continue;
        }
        joined += piece;
    }
    if (joined.empty()) {
        joined = "0";
    }
    if (!String::isNumeric(joined)) {
        log(Log::Level::Error,
            "Node[%zu] element 'version' not expected format 'v[digit].[digit].[digit]'", index);
        return std::nullopt;
    }
    // The cast keeps the low eight bits, so "v2.5.6", joined to 256, is stored as 0.
    return static_cast<uint8_t>(String::toInteger(joined, 0));
}

std::optional<std::string> Schema::parseAlias(XMLElement const* element,
                                              std::string const& label) const {
    XMLElement const* nameElement = element->FirstChildElement("name");
    if (!nameElement) {
        log(Log::Level::Error, "%s: element 'name' is missing", label.c_str());
        return std::nullopt;
    }
    // A non-empty alias is used as given and an empty alias counts as absent; otherwise the
    // element text is camel-cased.
    char const* alias = nameElement->Attribute("alias");
    if (alias && *alias) {
        return std::string(alias);
    }
    const std::string text = textOf(nameElement);
    if (!text.empty()) {
        return Common::CamelCaser::convert(text);
    }
    log(Log::Level::Error, "%s: element 'name' is empty", label.c_str());
    return std::nullopt;
}

template <typename Visit>
bool Schema::forEachSlot(XMLElement const* node, size_t index, char const* kind,
                         char const* labelKind, Visit visit) const {
    // k numbers this kind's children from 0 and goes into each label. names is fresh on each call,
    // so duplicates are only looked for among one node's children of one kind.
    size_t k = 0;
    Names names;
    for (XMLElement const* element = node->FirstChildElement(kind); element;
         element = element->NextSiblingElement(kind), ++k) {
        const std::string slotLabel = label(labelKind, index, k);
        char const* slotText = element->Attribute("slot");
        if (!slotText) {
            log(Log::Level::Error, "%s: attribute 'slot' is missing", slotLabel.c_str());
            return false;
        }
        auto const slot = slotNumber(slotText);
        if (!slot) {
            // Config messages leave out the raw attribute text; the other kinds quote it.
            if (std::strcmp(kind, "config") == 0) {
                log(Log::Level::Error, "%s: attribute 'slot' is not unsigned int",
                    slotLabel.c_str());
            } else {
                log(Log::Level::Error, "%s: attribute 'slot' is not unsigned int '%s'",
                    slotLabel.c_str(), slotText);
            }
            return false;
        }
        // Checking here reports a missing name once, under this label. An empty name still fails
        // inside parseAlias and then gets a second message below.
        if (!element->FirstChildElement("name")) {
            log(Log::Level::Error, "%s: element 'name' is missing", slotLabel.c_str());
            return false;
        }
        auto const slotName = parseAlias(element, slotLabel);
        if (!slotName) {
            log(Log::Level::Error, "%s: alias could not be extracted or generated",
                slotLabel.c_str());
            return false;
        }
        // The name is noted only after the visitor accepts the element. Repeated slot numbers are
        // not checked, so visitors that store by slot keep the last element.
        if (!visit(element, *slot, *slotName, slotLabel)) {
            return false;
        }
        noteName(names, *slotName, element, slotLabel);
    }
    return true;
}

std::optional<Schema::SlotKind> Schema::parseType(XMLElement const* slot, std::string const& label,
                                                  bool config, uint8_t slotNumber,
                                                  EnumTables& tables) const {
    XMLElement const* typeElement = slot->FirstChildElement("type");
    if (!typeElement) {
        log(Log::Level::Error, "%s: element 'type' is missing", label.c_str());
        return std::nullopt;
    }
    const std::string type = textOf(typeElement);
    // BOOL, COLOR and ENUM carry no multiplier and leave min and max 0; only NUMBER reads further
    // elements, differently for a config.
    if (type == "BOOL") {
        return SlotKind{SlotType::Bool, 0, 0, 0};
    }
    if (type == "COLOR") {
        return SlotKind{SlotType::Color, 0, 0, 0};
    }
    if (type == "ENUM") {
        // A later ENUM with the same slot number replaces the earlier table.
        tables[slotNumber] = parseEnum(slot, label);
        return SlotKind{SlotType::Enum, 0, 0, 0};
    }
    if (type == "NUMBER") {
        return config ? parseConfigNumber(slot, label) : parseTelemetryNumber(slot, label);
    }
    log(Log::Level::Error, "%s: Unknown telemetry type '%s'", label.c_str(), type.c_str());
    return std::nullopt;
}

std::optional<std::pair<std::map<uint8_t, Board::Telemetry>, Schema::EnumTables>>
Schema::parseTelemetry(XMLElement const* node, size_t index) const {
    std::map<uint8_t, Board::Telemetry> telemetries;
    EnumTables tables;
    bool const ok = forEachSlot(
        node, index, "telemetry", "Telemetry",
        [&](XMLElement const* element, uint8_t slot, std::string const& slotName,
            std::string const& label) {
            const auto kind = parseType(element, label, false, slot, tables);
            if (!kind) {
                return false;
            }
            // Telemetry keeps no min or max, and a repeated slot number overwrites the earlier
            // entry.
            telemetries[slot] = Board::Telemetry{slotName, kind->type, kind->multiplier};
            return true;
        });
    if (!ok) {
        return std::nullopt;
    }
    return std::make_pair(telemetries, tables);
}

std::optional<std::pair<std::map<uint8_t, Board::Config>, Schema::EnumTables>>
Schema::parseConfig(XMLElement const* node, size_t index) const {
    std::map<uint8_t, Board::Config> configs;
    EnumTables tables;
    bool const ok = forEachSlot(node, index, "config", "Config",
                                [&](XMLElement const* element, uint8_t slot,
                                    std::string const& slotName, std::string const& label) {
                                    const auto kind = parseType(element, label, true, slot, tables);
                                    if (!kind) {
                                        return false;
                                    }
                                    // A configuration the boards reserve; its enumeration stays
                                    // recorded.
                                    if (slotName != "module5") {
                                        configs[slot] =
                                            Board::Config{slotName, kind->type, kind->multiplier,
                                                          kind->min, kind->max};
                                    }
                                    return true;
                                });
    if (!ok) {
        return std::nullopt;
    }
    return std::make_pair(configs, tables);
}

std::optional<std::map<uint8_t, std::string>> Schema::parseStatus(XMLElement const* node,
                                                                  size_t index) const {
    return parseNamedSlots(node, index, "status", "Status");
}

std::optional<std::map<uint8_t, std::string>> Schema::parseActions(XMLElement const* node,
                                                                   size_t index) const {
    return parseNamedSlots(node, index, "action", "Action");
}

std::optional<std::map<uint8_t, std::string>> Schema::parseNamedSlots(XMLElement const* node,
                                                                      size_t index,
                                                                      char const* kind,
                                                                      char const* labelKind) const {
    std::map<uint8_t, std::string> names;
    bool const ok = forEachSlot(
        node, index, kind, labelKind,
        [&](XMLElement const*, uint8_t slot, std::string const& slotName, std::string const&) {
            names[slot] = slotName;
            return true;
        });
    return ok ? std::optional(names) : std::nullopt;
}

Board::EnumValues Schema::parseEnum(XMLElement const* slot, std::string const& label) const {
    Board::EnumValues values;
    // j counts every value element, empty ones included, so values keep their positions. With
    // values "a", "" and "c" the table holds indexes 0 and 2 but no 1. An empty value logs an
    // error but does not fail the slot.
    uint8_t j = 0;
    for (XMLElement const* value = slot->FirstChildElement("value"); value;
         value = value->NextSiblingElement("value"), ++j) {
        char const* alias = value->Attribute("alias");
        const std::string text = textOf(value);
        if (alias && *alias) {
            values[j] = alias;
        } else if (!text.empty()) {
            values[j] = Common::CamelCaser::convert(text);
        } else {
            log(Log::Level::Error, "%s: element 'value' is empty", label.c_str());
        }
    }
    return values;
}

std::optional<Schema::SlotKind> Schema::parseTelemetryNumber(XMLElement const* slot,
                                                             std::string const& label) const {
    // Without multi, or with multi 0, the number is an Int32; any other multiplier makes it a
    // Double. The cast keeps the low eight bits, so multi 256 becomes 0 and reads as Int32.
    uint8_t multiplier = 0;
    if (XMLElement const* multi = slot->FirstChildElement("multi")) {
        const std::string text = textOf(multi);
        if (!String::isNumeric(text)) {
            log(Log::Level::Error, "%s: element 'multi' is not a number '%s'", label.c_str(),
                text.c_str());
            return std::nullopt;
        }
        multiplier = static_cast<uint8_t>(String::toInteger(text, 0));
    }
    return SlotKind{multiplier ? SlotType::Double : SlotType::Int32, multiplier, INT32_MIN,
                    INT32_MAX};
}

std::optional<Schema::SlotKind> Schema::parseConfigNumber(XMLElement const* slot,
                                                          std::string const& label) const {
    // Starts from the telemetry reading of multi, then narrows the full int32 range by the
    // optional min and max.
    auto kind = parseTelemetryNumber(slot, label);
    if (!kind) {
        return std::nullopt;
    }
    for (auto const& [elementName, bound] :
         {std::pair{"min", &kind->min}, std::pair{"max", &kind->max}}) {
        XMLElement const* element = slot->FirstChildElement(elementName);
        // An absent bound keeps INT32_MIN or INT32_MAX. A present bound goes through uint32_t, so
        // "4294967295" is stored as -1.
        if (!element) {
            continue;
        }
        const std::string text = textOf(element);
        if (!String::isNumeric(text)) {
            log(Log::Level::Error, "%s: element '%s' is not a number '%s'", label.c_str(),
                elementName, text.c_str());
            return std::nullopt;
        }
        *bound = static_cast<int32_t>(static_cast<uint32_t>(String::toInteger(text, 0)));
    }
    return kind;
}

// One table per slot serves both kinds; the telemetry's values count.
Schema::EnumTables Schema::mergeEnumTables(EnumTables const& telemetries, EnumTables const& configs,
                                           std::string const& boardName, size_t index) const {
    // Starting from the telemetry tables makes emplace fail for every slot they hold, so a config
    // table only fills slots the telemetry left empty; identical tables pass silently.
    EnumTables merged = telemetries;
    for (auto const& [slot, values] : configs) {
        auto const [it, inserted] = merged.emplace(slot, values);
        if (!inserted && it->second != values) {
            log(Log::Level::Warning,
                "Node[%zu] board '%s' slot %d: the enumeration values of the telemetry and the "
                "configuration differ, the telemetry's are used",
                index, boardName.c_str(), int(slot));
        }
    }
    return merged;
}

} // namespace velt::ZRV480::Bus
