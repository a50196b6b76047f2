#pragma once

#include "remote/SshDestination.h"

#include <QList>
#include <QStringList>
#include <QTextStream>

namespace vettra::cli {

// list, kill and watch for the ports of remote hosts, reached through ssh.
struct RemoteOptions {
    QStringList hosts;     // --host, in their order
    bool allHosts = false; // --hosts: every host of the "remoteHosts" setting
};

// The destinations the options name, checked; nothing (after saying why on err) when one of them
// is refused or --hosts finds none.
std::optional<QList<SshDestination>> remoteDestinations(const RemoteOptions& options,
                                                        QTextStream& err);

int listRemote(const QList<SshDestination>& hosts, bool json, QTextStream& out, QTextStream& err);
int killRemote(const SshDestination& host, const QStringList& portTexts, QTextStream& out,
               QTextStream& err);
int watchRemote(const SshDestination& host, bool json, QTextStream& out, QTextStream& err);

} // namespace vettra::cli
