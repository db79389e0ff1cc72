#pragma once

#include "bus/FirmwareHeader.h"
#include "foundation/LocalFile.h"
#include "foundation/Logger.h"

#include <memory>
#include <string>
#include <vector>

namespace velt::ZRV480::Bus::ValueObjects {

// A firmware image file, read whole; usable only when a valid header was
// found in it. The whole content, header included, is what gets uploaded.
// Copies share the content and the file, which stays open while a copy
// lives.
class Firmware : public Logger {
public:
    // A file that cannot be read whole stays invalid and empty: one that is
    // no regular file or too large for an upload is refused before a byte
    // is read.
    explicit Firmware(std::string const& path);

    bool isValid() const { return valid; }
    std::vector<uint8_t> const& getBinary() const { return content->bytes; }
    FirmwareHeader getHeader() const { return header; }
    std::string getFilepath() const { return content->file.path(); }
    // Why the image cannot be used, for a log line; empty for a valid one.
    std::string problem() const;
    // True when the path still names the file that was read, and it still
    // holds the bytes that were read: a rewrite in place may keep the size
    // and restore the time.
    bool fileUnchanged() const;

private:
    // Why the file could not be read; empty when it was read whole.
    std::string const& readProblem() const { return content->file.reason(); }

    struct Content {
        explicit Content(std::string const& path);
        LocalFile file;
        std::vector<uint8_t> bytes;
    };

    std::shared_ptr<Content const> content;
    bool valid = false;
    FirmwareHeader header;
};

} // namespace velt::ZRV480::Bus::ValueObjects
