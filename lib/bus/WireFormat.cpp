/*
 * Little-endian field readers and writers for packet bytes, and the arithmetic that splits a
 * transfer into Protocol::SegmentSize pieces numbered from 1, with a percentage for progress.
 * Wider fields are built from 16-bit halves, low half first.
 */
#include "bus/WireFormat.h"

#include "bus/Protocol.h"

#include <algorithm>

namespace velt::ZRV480::Bus {

uint16_t uint16At(std::vector<uint8_t> const& bytes, std::size_t offset) {
    // at() throws std::out_of_range past the end; low byte first, so {0x34, 0x12} reads 0x1234.
    return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

uint32_t uint32At(std::vector<uint8_t> const& bytes, std::size_t offset) {
    return static_cast<uint32_t>(uint16At(bytes, offset)) |
           static_cast<uint32_t>(uint16At(bytes, offset + 2)) << 16;
}

int32_t int32At(std::vector<uint8_t> const& bytes, std::size_t offset) {
    return static_cast<int32_t>(uint32At(bytes, offset));
}

void uint16Append(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void uint32Append(std::vector<uint8_t>& bytes, uint32_t value) {
    uint16Append(bytes, static_cast<uint16_t>(value));
    uint16Append(bytes, static_cast<uint16_t>(value >> 16));
}

bool segmentCount(std::size_t length, uint16_t& count) {
    if (length > Protocol::MaxTransferSize) {
        return false;
    }
    // Rounded up: one byte more than a segment gives 2 segments, and an empty transfer gives 0.
    count = static_cast<uint16_t>((length + Protocol::SegmentSize - 1) / Protocol::SegmentSize);
    return true;
}

void segmentAppend(std::vector<uint8_t>& payload, std::vector<uint8_t> const& data, uint32_t k) {
    // k counts from 1; the last segment is cut at the data's end.
    std::size_t begin = (k - 1) * Protocol::SegmentSize;
    std::size_t end = std::min(begin + Protocol::SegmentSize, data.size());
    payload.insert(payload.end(), data.begin() + begin, data.begin() + end);
}

float segmentPercent(uint32_t k, uint16_t count) {
    return static_cast<float>(k) / static_cast<float>(count) * 100.0f;
}

} // namespace velt::ZRV480::Bus
