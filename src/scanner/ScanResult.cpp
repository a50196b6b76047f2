#include "scanner/ScanResult.h"

#include <QCoreApplication>

namespace vettra {

QString ScanFailure::text() const {
    const char* context = "vettra::ScanFailure";
    QString pattern;
    switch (reason) {
    case Reason::ToolMissing:
        pattern = QCoreApplication::translate(context, "%1 is not installed");
        break;
    case Reason::CannotRun:
        pattern = QCoreApplication::translate(context, "%1 failed");
        break;
    case Reason::TimedOut:
        pattern = QCoreApplication::translate(context, "%1 timed out");
        break;
    case Reason::TooLarge:
        pattern = QCoreApplication::translate(context, "%1 printed too much");
        break;
    case Reason::BadOutput:
        pattern = QCoreApplication::translate(context, "%1 printed something unreadable");
        break;
    case Reason::NetlinkError:
        pattern = QCoreApplication::translate(context, "%1 did not answer");
        break;
    }
    return pattern.arg(tool);
}

} // namespace vettra
