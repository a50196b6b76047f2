#pragma once

#include "scanner/PortProcess.h"

#include <QCoreApplication>
#include <QString>

#include <optional>

namespace vettra {

// Why a scan could not list the ports. A scan that fails lists nothing: an empty list would
// read as "no ports", which it is not.
struct ScanFailure {
    enum class Reason {
        ToolMissing,  // none of the tool's paths holds an executable
        CannotRun,    // it exists but could not be started, or it crashed or failed
        TimedOut,     // it did not finish within its deadline and was stopped
        TooLarge,     // it printed more than any real listing holds
        BadOutput,    // what it printed is not the listing it prints (not UTF-8, no header)
        NetlinkError, // the kernel did not answer the socket-table dump
    };
    Reason reason = Reason::CannotRun;
    QString tool; // "lsof", "ps", or "the kernel's socket table"

    // One line for a person: "lsof is not installed", "ps timed out", ...
    QString text() const;
    friend bool operator==(const ScanFailure&, const ScanFailure&) = default;

    Q_DECLARE_TR_FUNCTIONS(vettra::ScanFailure)
};

// The records of one scan, or why there are none.
class ScanResult {
public:
    ScanResult(PortList ports) // NOLINT: a list is a successful result
        : ports_(std::move(ports)) {}
    ScanResult(ScanFailure failure)
        : failure_(std::move(failure)) {}

    bool ok() const { return !failure_; }
    const PortList& ports() const { return ports_; }
    PortList& ports() { return ports_; }
    const std::optional<ScanFailure>& failure() const { return failure_; }

private:
    PortList ports_;
    std::optional<ScanFailure> failure_;
};

} // namespace vettra
