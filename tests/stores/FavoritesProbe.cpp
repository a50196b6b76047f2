// Another Vettra's pins on the same settings file: toggles the port named by each line on
// standard input ("toggle 3000") and prints its pinned ports, sorted, whenever they change.
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    // The settings path is required, and exit code 2 marks a missing argument.
    if (argc < 2)
        return 2;
    QCoreApplication app(argc, argv);
    vettra::Defaults defaults(QString::fromLocal8Bit(argv[1]));
    vettra::FavoritesStore store(defaults);
    // The callback also runs on subscribing, so the pins loaded from the file are printed before
    // any input arrives.
    auto cancellable = store.ports().subscribe([](const QSet<qint64>& ports) {
        QList<qint64> sorted(ports.begin(), ports.end());
        std::sort(sorted.begin(), sorted.end());
        QByteArray line = "ports:";
        for (qint64 p : sorted)
            line += ' ' + QByteArray::number(p);
        std::puts(line.constData());
        // Standard output to a pipe is block buffered, so without the flush a waiting parent would
        // not see the line.
        std::fflush(stdout);
    });
    QByteArray pending;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        // A read may end inside a line: "toggle 1\ntog" toggles 1 and leaves "tog" pending for the
        // next read.
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QByteArray line = pending.left(end);
            // Text that is no number converts to 0, which the store does not pin.
            if (line.startsWith("toggle "))
                store.toggle(line.mid(7).toLongLong());
        }
    });
    return app.exec();
}
