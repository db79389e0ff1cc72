/*
 * Reads a firmware file into a shared, const Content and parses its header unless the read failed.
 * It can later tell whether the file on disk still holds the same bytes.
 */
#include "bus/Firmware.h"

#include "bus/Protocol.h"

#include <cstdint>
#include <vector>

namespace velt::ZRV480::Bus::ValueObjects {

Firmware::Content::Content(std::string const& path) : file(path, Protocol::MaxTransferSize) {
    file.read(bytes);
}

Firmware::Firmware(std::string const& path)
    : Logger(""), content(std::make_shared<Content const>(path)) {
    if (!readProblem().empty()) {
        return;
    }
    header = FirmwareHeader(content->bytes);
    valid = header.isValid();
}

bool Firmware::fileUnchanged() const {
    if (!content->file.unchanged()) {
        return false;
    }
    // The cheap unchanged() check comes first; only when it passes is the file read again and
    // compared byte for byte.
    LocalFile now(content->file.path(), Protocol::MaxTransferSize);
    std::vector<uint8_t> bytes;
    return now.read(bytes) && bytes == content->bytes;
}

std::string Firmware::problem() const {
    if (valid) {
        return "";
    }
    return readProblem().empty() ? "no valid firmware header in it" : readProblem();
}

} // namespace velt::ZRV480::Bus::ValueObjects
