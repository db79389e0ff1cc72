/*
 * Reads and writes a board's typed configuration slots: 32-bit integers, scaled doubles, booleans,
 * enumeration indices and RGB colours, plus the status slots. A caller's JSON value is first
 * matched to its kind by configValueMatchesType. rawValue then checks its range or enumeration
 * name and turns it into the 32-bit number that boardConfigSet hands to the typed setter. Each
 * setter except enumSet reads the board's echo back into its in/out argument, and boardConfigSet
 * copies that echo into the caller's JSON. Getters decode the reply and undo the slot's scaling or
 * the light transition flag.
 */
#include "bus/Parser.h"

#include "bus/Board.h"
#include "bus/Color.h"
#include "bus/Packet.h"
#include "bus/Protocol.h"
#include "bus/Trace.h"
#include "bus/WireFormat.h"
#include "foundation/String.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace velt::ZRV480::Bus {

using Common::ec2str;
using Common::ErrorCode;
using nlohmann::json;
using ValueObjects::Color;

namespace {

// Trace text such as int32Get(name, command number, slot).
std::string slotTrace(char const* operation, std::string const& name, Packet const& request) {
    return String::format("%s(%s, %d, %d)", operation, name.c_str(),
                          static_cast<int>(request.getCommand()), request.getSlot());
}

// Keeps target's address, command and slot but replaces its payload.
Packet withPayload(Packet const& target, std::vector<uint8_t> const& payload) {
    return Packet(target.getAddress(), target.getCommand(), target.getSlot(), payload);
}

// NaN and infinities fail isfinite. For example, 2147483647.0 fits and 2147483648.0 does not.
bool fitsInt32(double value) {
    return std::isfinite(value) && value >= std::numeric_limits<int32_t>::min() &&
           value <= std::numeric_limits<int32_t>::max();
}

// The JSON number as a signed 32-bit value, truncated toward zero; false when
// it does not fit. Anything but a number throws the JSON library's type error.
bool int32FromJson(json const& value, int32_t& number) {
    // Floats are truncated before the range check, so -2147483648.9 becomes -2147483648 and fits.
    if (value.is_number_float()) {
        double truncated = std::trunc(value.get<double>());
        if (!fitsInt32(truncated)) {
            return false;
        }
        number = static_cast<int32_t>(truncated);
        return true;
    }
    // Unsigned numbers are checked on their own because the int64 path cannot hold those above its
    // maximum. For example, 3000000000 is refused here.
    if (value.is_number_unsigned()) {
        uint64_t unsignedNumber = value.get<uint64_t>();
        if (unsignedNumber > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return false;
        }
        number = static_cast<int32_t>(unsignedNumber);
        return true;
    }
    int64_t signedNumber = value.get<int64_t>();
    if (signedNumber < std::numeric_limits<int32_t>::min() ||
        signedNumber > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    number = static_cast<int32_t>(signedNumber);
    return true;
}

// Splits bits 16–23, 8–15 and 0–7 into the three channels. Anything from bit 24 up, such as the
// transition flag, is dropped.
Color colorFromBits(int32_t bits) {
    return Color{static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                 static_cast<uint8_t>(bits)};
}

// Packs the channels into bits 16–23, 8–15 and 0–7. For example, r=0x12, g=0x34, b=0x56 gives
// 0x123456.
int32_t colorBits(Color const& colour) {
    return colour.r << 16 | colour.g << 8 | colour.b;
}

// A colour's number; InvalidParameter for a channel beyond a byte, which
// would otherwise reach the board cut to its low bits.
std::pair<ErrorCode, int32_t> colorValue(json const& value) {
    // Each channel is checked as uint64 first because get<uint8_t> below keeps only the low byte,
    // turning 300 into 44. A missing key makes at() throw.
    for (char const* key : {"r", "g", "b"}) {
        if (value.at(key).get<uint64_t>() > std::numeric_limits<uint8_t>::max()) {
            return {ErrorCode::InvalidParameter, 0};
        }
    }
    return {ErrorCode::Success,
            colorBits(Color{value.at("r").get<uint8_t>(), value.at("g").get<uint8_t>(),
                            value.at("b").get<uint8_t>()})};
}

// The number the slot's enumeration gives `name`; none for a name it lacks.
std::optional<int32_t> enumIndex(Board const& board, uint8_t slot, std::string const& name) {
    // Linear scan; when two indices carry the same name, the first met in iteration order wins.
    for (auto const& [index, valueName] : board.getConfigEnumValues(slot)) {
        if (valueName == name) {
            return index;
        }
    }
    return std::nullopt;
}

// A Double's value as the raw number sent for it.
double scaled(double value, uint8_t multiplier) {
    // Truncates toward zero rather than rounding. For example, with multiplier 100, 1.239 gives
    // 123 and -1.239 gives -123.
    return std::trunc(value * multiplier);
}

// The range and enumeration check of a value of the slot's kind: the number
// sent for it (a Double's once multiplied, an ENUM name's index), or the code
// answered without sending: InvalidParameter for a number beyond 32 bits,
// BusInvalidValue for a name the enumeration lacks.
std::pair<ErrorCode, int32_t> rawValue(Board const& board, uint8_t slot, json const& value) {
    // at() throws for a slot the board lacks; boardConfigSet and configValueFits look the slot up
    // before calling.
    Board::Config const& config = board.getConfigs().at(slot);
    int32_t raw = 0;
    switch (config.type) {
    case SlotType::Int32:
        return {int32FromJson(value, raw) ? ErrorCode::Success : ErrorCode::InvalidParameter, raw};
    case SlotType::Double: {
        // get<double> also accepts an integer JSON, so 5 with multiplier 10 gives 50.
        double const number = scaled(value.get<double>(), config.multiplier);
        return fitsInt32(number) ? std::pair{ErrorCode::Success, static_cast<int32_t>(number)}
                                 : std::pair{ErrorCode::InvalidParameter, 0};
    }
    case SlotType::Enum: {
        auto const index = enumIndex(board, slot, value.get<std::string>());
        // The 0 from value_or only fills the pair and goes out together with BusInvalidValue.
        return {index ? ErrorCode::Success : ErrorCode::BusInvalidValue, index.value_or(0)};
    }
    case SlotType::Bool:
        return {ErrorCode::Success, value.get<bool>() ? 1 : 0};
    case SlotType::Color:
        return colorValue(value);
    }
    // Reached only for a type value outside the listed enumerators.
    return {ErrorCode::InvalidParameter, 0};
}

bool isColorMember(json const& value, char const* key) {
    if (!value.contains(key)) {
        return false;
    }
    json const& member = value.at(key);
    // True only for a present, non-negative integer member; floats, strings and -1 all fail.
    return member.is_number_unsigned() ||
           (member.is_number_integer() && member.get<int64_t>() >= 0);
}

} // namespace

ErrorCode Parser::int32Get(Packet const& request, int32_t& value) {
    std::string const& boardName = names.at(request.getAddress());
    Trace const trace([&boardName, &request] { return slotTrace("int32Get", boardName, request); });
    std::vector<uint8_t> payload;
    // The reply must hold at least four bytes, and only the first four are read.
    ErrorCode result = query(request, trace, 4, ShortReply::Warned, payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    value = int32At(payload, 0);
    // Bit 24 of a positive value is the transition flag of a light, not data.
    if (value > 0 && (value & Protocol::TransitionFlag)) {
        value &= ~Protocol::TransitionFlag;
    }
    log(Log::Level::Debug, "int32_t: %d [0x%08x]", value, static_cast<uint32_t>(value));
    return ErrorCode::Success;
}

ErrorCode Parser::doubleGet(Packet const& request, uint8_t multiplier, double& value) {
    std::string const& boardName = names.at(request.getAddress());
    Trace const trace(
        [&boardName, &request] { return slotTrace("doubleGet", boardName, request); });
    std::vector<uint8_t> payload;
    ErrorCode result = query(request, trace, 4, ShortReply::Warned, payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    // Raw board units are divided back, so 1234 with multiplier 100 reads as 12.34.
    value = static_cast<double>(int32At(payload, 0)) / multiplier;
    log(Log::Level::Debug, "double: %.4f", value);
    return ErrorCode::Success;
}

ErrorCode Parser::boolGet(Packet const& request, bool& value) {
    std::string const& boardName = names.at(request.getAddress());
    Trace const trace([&boardName, &request] { return slotTrace("boolGet", boardName, request); });
    std::vector<uint8_t> payload;
    ErrorCode result = query(request, trace, 1, ShortReply::Warned, payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    // Any nonzero first byte reads as true.
    value = payload[0] != 0;
    log(Log::Level::Debug, "bool: %s", value ? "true" : "false");
    return ErrorCode::Success;
}

ErrorCode Parser::enumGet(Packet const& request, int32_t& value) {
    std::string const& boardName = names.at(request.getAddress());
    logTrace(Log::Level::Debug,
             Trace([&boardName, &request] { return slotTrace("enumGet", boardName, request); }));
    // int32Get logs its own trace too and strips the transition flag, as for any integer read.
    ErrorCode result = int32Get(request, value);
    if (result == ErrorCode::Success) {
        log(Log::Level::Debug, "enum: %d", value);
    }
    return result;
}

ErrorCode Parser::int32Set(Packet const& target, int32_t& value) {
    std::vector<uint8_t> request;
    uint32Append(request, static_cast<uint32_t>(value));
    std::string const& boardName = names.at(target.getAddress());
    // value is in/out: the number sent is kept for the trace, then replaced by the board's echo on
    // success.
    int32_t const given = value;
    Trace const trace([&boardName, &target, given] {
        return String::format("int32Set(%s, %d, %d)", boardName.c_str(), target.getSlot(), given);
    });
    std::vector<uint8_t> echo;
    ErrorCode result = query(withPayload(target, request), trace, 4, ShortReply::Warned, echo);
    if (result != ErrorCode::Success) {
        return result;
    }
    value = int32At(echo, 0);
    log(Log::Level::Debug, "int32_t: %d [0x%08x]", value, static_cast<uint32_t>(value));
    return ErrorCode::Success;
}

ErrorCode Parser::doubleSet(Packet const& target, uint8_t multiplier, double& value) {
    std::string const& boardName = names.at(target.getAddress());
    Trace const trace([&boardName, &target] { return slotTrace("doubleSet", boardName, target); });
    double raw = scaled(value, multiplier);
    // The range is checked after scaling and before any bus traffic. For example, 3e7 with
    // multiplier 100 is 3e9 and is refused.
    if (!fitsInt32(raw)) {
        logTrace(Log::Level::Debug, trace);
        log(Log::Level::Warning, "%s : %g (multiplier=%d) does not fit the slot", trace.c_str(),
            value, multiplier);
        return ErrorCode::InvalidParameter;
    }
    std::vector<uint8_t> request;
    uint32Append(request, static_cast<uint32_t>(static_cast<int32_t>(raw)));
    std::vector<uint8_t> echo;
    ErrorCode result = query(withPayload(target, request), trace, 4, ShortReply::Warned, echo);
    if (result != ErrorCode::Success) {
        return result;
    }
    // The echo is scaled back, so the caller sees the stored value: 12.345 with multiplier 100
    // sends 1234 and returns 12.34.
    value = static_cast<double>(int32At(echo, 0)) / multiplier;
    log(Log::Level::Debug, "double: %.4f", value);
    return ErrorCode::Success;
}

ErrorCode Parser::boolSet(Packet const& target, bool& value) {
    std::string const& boardName = names.at(target.getAddress());
    bool const given = value;
    Trace const trace([&boardName, &target, given] {
        return String::format("boolSet(%s, %d, %d)", boardName.c_str(), target.getSlot(),
                              given ? 1 : 0);
    });
    std::vector<uint8_t> echo;
    // The flag goes in the first of four bytes with the rest zero; only the first echoed byte is
    // read.
    ErrorCode result = query(withPayload(target, {value ? uint8_t{1} : uint8_t{0}, 0, 0, 0}), trace,
                             1, ShortReply::Warned, echo);
    if (result != ErrorCode::Success) {
        return result;
    }
    value = echo[0] != 0;
    log(Log::Level::Debug, "bool: %s", value ? "true" : "false");
    return ErrorCode::Success;
}

ErrorCode Parser::enumSet(Packet const& target, int32_t index) {
    std::string const& boardName = names.at(target.getAddress());
    Trace const trace([&boardName, &target] { return slotTrace("enumSet", boardName, target); });
    std::vector<uint8_t> request;
    uint32Append(request, static_cast<uint32_t>(index));
    std::vector<uint8_t> echo;
    // No echo length is required and the echo is never read; the index is only sent.
    return query(withPayload(target, request), trace, 0, ShortReply::Quiet, echo);
}

ErrorCode Parser::lightTransitionColor(uint8_t address, uint8_t slot, Color& colour) {
    // Bit 24 marks the write as a transition; colorFromBits drops it again from the echo. On
    // failure int32Set leaves value as sent, so colour comes back with its own channels.
    int32_t value = colorBits(colour) | Protocol::TransitionFlag;
    ErrorCode result = int32Set(Packet(address, Packet::Command::ConfigSet, slot, {}), value);
    colour = colorFromBits(value);
    return result;
}

ErrorCode Parser::lightTransitionValue(uint8_t address, uint8_t slot, uint8_t& value) {
    int32_t written = value | Protocol::TransitionFlag;
    ErrorCode result = int32Set(Packet(address, Packet::Command::ConfigSet, slot, {}), written);
    // Keeps only the echo's low byte, which drops the flag.
    value = static_cast<uint8_t>(written);
    return result;
}

ErrorCode Parser::slot0StatusGet(Packet const& request, std::bitset<32>& status,
                                 std::bitset<32>& errors) {
    std::string const& boardName = names.at(request.getAddress());
    Trace const trace(
        [&boardName, &request] { return slotTrace("slot0StatusGet", boardName, request); });
    // Slot 0 has its own 8-byte layout; slotNStatusGet serves every other slot.
    if (request.getSlot() != 0) {
        logTrace(Log::Level::Debug, trace);
        log(Log::Level::Warning, "This function can't handle status(n) type of messages");
        return ErrorCode::MalformedRequest;
    }
    std::vector<uint8_t> payload;
    ErrorCode result = query(request, trace, 8, ShortReply::Warned, payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    // The first four bytes hold the status bits and the next four the error bits.
    status = uint32At(payload, 0);
    errors = uint32At(payload, 4);
    log(Log::Level::Debug, "status: %lu errors: %lu", status.to_ulong(), errors.to_ulong());
    return ErrorCode::Success;
}

ErrorCode Parser::slotNStatusGet(Packet const& request, std::pair<uint8_t, std::string>& status) {
    std::string const& boardName = names.at(request.getAddress());
    Trace const trace(
        [&boardName, &request] { return slotTrace("slotNStatusGet", boardName, request); });
    if (request.getSlot() == 0) {
        logTrace(Log::Level::Debug, trace);
        log(Log::Level::Warning, "This function can't handle status(0) type of messages");
        return ErrorCode::MalformedRequest;
    }
    std::vector<uint8_t> payload;
    ErrorCode result = query(request, trace, 4, ShortReply::Warned, payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    // The code is cut to its low byte for status. The text runs from byte 4 to the first zero or
    // the end, so a 4-byte reply gives an empty message.
    int32_t code = int32At(payload, 0);
    auto textBegin = payload.begin() + 4;
    // A board's text need not be valid UTF-8, and it ends up in JSON.
    std::string const message =
        String::toValidUtf8(std::string(textBegin, std::find(textBegin, payload.end(), 0)));
    status = {static_cast<uint8_t>(code), message};
    log(Log::Level::Debug, "code: %d message: %s", code, message.c_str());
    return ErrorCode::Success;
}

ErrorCode Parser::boardConfigSet(uint8_t address, uint8_t slot, SlotType type, json& value,
                                 Board const& board) {
    std::string boardName = names.at(address);
    // The value's text costs as much as its size: only for a line that is written.
    if (Log::isEnabled(Log::Level::Debug)) {
        log(Log::Level::Debug, "boardConfigSet(%s, %d, %s)", boardName.c_str(), slot,
            String::clip(value.dump()).c_str());
    }
    // Unknown slots are refused here, before rawValue, whose at() would throw for them.
    auto slotConfig = board.getConfigs().find(slot);
    if (slotConfig == board.getConfigs().end()) {
        return ErrorCode::BusInvalidSlot;
    }
    // A value of another JSON kind makes rawValue's conversions throw json's type_error.
    // configValueFits runs these same checks without sending anything.
    auto [fits, raw] = rawValue(board, slot, value);
    // BusInvalidValue comes only from the Enum case, so value is a string here.
    if (fits == ErrorCode::BusInvalidValue) {
        log(Log::Level::Warning, "Could not find '%s' in the accepted values for slot '%d'",
            String::clip(value.get<std::string>()).c_str(), slot);
        return fits;
    }
    if (fits != ErrorCode::Success) {
        bool const colour = slotConfig->second.type == SlotType::Color;
        log(Log::Level::Warning, "%s slot %d: %s %s", boardName.c_str(), slot,
            String::clip(value.dump(-1, ' ', false, json::error_handler_t::replace)).c_str(),
            colour ? "has a channel over 255" : "does not fit 32 bits");
        return fits;
    }
    Packet target(address, Packet::Command::ConfigSet, slot, {});
    // This switch follows type as passed in, while rawValue followed the board's own slot type.
    switch (type) {
    case SlotType::Int32: {
        ErrorCode result = int32Set(target, raw);
        // The board's echo replaces the caller's JSON value.
        value = raw;
        return result;
    }
    case SlotType::Bool: {
        bool flag = raw != 0;
        ErrorCode result = boolSet(target, flag);
        value = flag;
        return result;
    }
    case SlotType::Double: {
        // doubleSet does its own scaling and range check, so it gets the unscaled JSON number
        // rather than raw.
        double number = value.get<double>();
        ErrorCode result = doubleSet(target, slotConfig->second.multiplier, number);
        value = number;
        return result;
    }
    case SlotType::Enum:
        // The JSON keeps the name the caller gave, since enumSet reads no echo.
        return enumSet(target, raw);
    case SlotType::Color: {
        ErrorCode result = int32Set(target, raw);
        // raw now holds the echo, so the JSON becomes the stored colour, with bits above 23
        // dropped.
        value = colorFromBits(raw).toJson();
        return result;
    }
    }
    // Reached only for a type outside the enumerators above.
    log(Log::Level::Warning, "%s slot %d: unknown slot type %d", boardName.c_str(), slot,
        static_cast<int>(type));
    return ErrorCode::InvalidParameter;
}

ErrorCode Parser::configValueMatchesType(SlotType type, json const& value) {
    bool fits = true;
    switch (type) {
    case SlotType::Int32:
        // Integers only, so 1.0 is refused for an Int32 slot, while Double takes any number.
        fits = value.is_number_integer();
        break;
    case SlotType::Bool:
        fits = value.is_boolean();
        break;
    case SlotType::Double:
        fits = value.is_number();
        break;
    case SlotType::Enum:
        fits = value.is_string();
        break;
    case SlotType::Color:
        // Members besides r, g and b are allowed; channel ranges are checked later by colorValue.
        fits = value.is_object() && isColorMember(value, "r") && isColorMember(value, "g") &&
               isColorMember(value, "b");
        break;
    }
    return fits ? ErrorCode::Success : ErrorCode::InvalidParameter;
}

ErrorCode Parser::configValueFits(Board const& board, uint8_t slot, json const& value) {
    auto const found = board.getConfigs().find(slot);
    if (found == board.getConfigs().end()) {
        return ErrorCode::BusInvalidSlot;
    }
    // The kind is judged by the board's own slot type. rawValue then applies its range and
    // enumeration checks, all without bus traffic.
    ErrorCode const kind = configValueMatchesType(found->second.type, value);
    if (kind != ErrorCode::Success) {
        return kind;
    }
    return rawValue(board, slot, value).first;
}

} // namespace velt::ZRV480::Bus
