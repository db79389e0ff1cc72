/*
 * Turns an ErrorCode into its enumerator's name by a linear search of a fixed table. It also sorts
 * out the failures that come from a reply lost or garbled in transit rather than from what the
 * board answered.
 */
#include "bus/ErrorCode.h"

#include <utility>

namespace velt::ZRV480::Bus::Common {

namespace {

using EC = ErrorCode;

// Each named enumerator is paired with its spelling. An enumerator added to ErrorCode without a
// row here prints as unknown.
const std::pair<EC, char const*> names[] = {
    {EC::Success, "Success"},
    {EC::Timeout, "Timeout"},
    {EC::MalformedJson, "MalformedJson"},
    {EC::MalformedRequest, "MalformedRequest"},
    {EC::InvalidParameter, "InvalidParameter"},
    {EC::MalformedResponse, "MalformedResponse"},
    {EC::UnexpectedSequenceNumber, "UnexpectedSequenceNumber"},
    {EC::OtaLimit, "OtaLimit"},
    {EC::FileLimit, "FileLimit"},
    {EC::RequestLimit, "RequestLimit"},
    {EC::InvalidBoardVersion, "InvalidBoardVersion"},
    {EC::BusGeneralError, "BusGeneralError"},
    {EC::BusTimeout, "BusTimeout"},
    {EC::BusProtocolError, "BusProtocolError"},
    {EC::BusNodeError, "BusNodeError"},
    {EC::BusInvalidSlot, "BusInvalidSlot"},
    {EC::BusInvalidValue, "BusInvalidValue"},
    {EC::BoardInitFailed, "BoardInitFailed"},
    {EC::OnBatteries, "OnBatteries"},
    {EC::OtaGeneralError, "OtaGeneralError"},
    {EC::OtaFormatError, "OtaFormatError"},
    {EC::OtaSizeError, "OtaSizeError"},
    {EC::OtaSequenceError, "OtaSequenceError"},
    {EC::OtaXFERError, "OtaXFERError"},
    {EC::OtaCommit, "OtaCommit"},
    {EC::OtaStorageError, "OtaStorageError"},
    {EC::OtaInternalError, "OtaInternalError"},
    {EC::FileDone, "FileDone"},
    {EC::FileDescriptorError, "FileDescriptorError"},
    {EC::FileFormatError, "FileFormatError"},
    {EC::FileGeneralError, "FileGeneralError"},
    {EC::FileInUse, "FileInUse"},
    {EC::FileInternalError, "FileInternalError"},
    {EC::FileNameError, "FileNameError"},
    {EC::FileNotFound, "FileNotFound"},
    {EC::FileSequenceError, "FileSequenceError"},
    {EC::FileSizeError, "FileSizeError"},
    {EC::FileStorageError, "FileStorageError"},
    {EC::FileXFERError, "FileXFERError"},
};

} // namespace

std::string ec2str(ErrorCode code) {
    // The first row whose value matches wins. A value outside the table, such as a plain integer
    // cast to ErrorCode, falls through to the fixed text.
    for (auto const& [value, name] : names) {
        if (value == code) {
            return name;
        }
    }
    return "Unknown error code!";
}

bool lostOnTheWire(ErrorCode code) {
    // Timeout and BusTimeout (no reply) count, as do MalformedResponse and
    // UnexpectedSequenceNumber (a reply that cannot be read or matched). Every other code gives
    // false.
    return code == EC::Timeout || code == EC::MalformedResponse ||
           code == EC::UnexpectedSequenceNumber || code == EC::BusTimeout;
}

} // namespace velt::ZRV480::Bus::Common
