/*
 * Words a failed scan as one line, choosing a translatable pattern by the reason and putting the
 * tool's name into it.
 */
#include "scanner/ScanResult.h"

namespace vettra {

QString ScanFailure::text() const {
    QString pattern;
    switch (reason) {
    case Reason::ToolMissing:
        pattern = tr("%1 is not installed");
        break;
    case Reason::CannotRun:
        pattern = tr("%1 failed");
        break;
    case Reason::TimedOut:
        pattern = tr("%1 timed out");
        break;
    case Reason::TooLarge:
        pattern = tr("%1 printed too much");
        break;
    case Reason::BadOutput:
        pattern = tr("%1 printed something unreadable");
        break;
    case Reason::NetlinkError:
        pattern = tr("%1 did not answer");
        break;
    }
    // For TimedOut with the tool "ps", the untranslated pattern gives "ps timed out".
    return pattern.arg(tool);
}

} // namespace vettra
