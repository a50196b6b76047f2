// One repaint of 20 visible port rows, as a hover frame or a scan redraws them: the rows belong
// to real running processes and a typical desktop's worth of application entries is installed,
// none of which any of them belongs to (the common case of a developer's servers).
#include "ui/Localized.h"
#include "ui/PortListView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace vettra;

namespace {

constexpr int visibleRows = 20;
constexpr int installedEntries = 200;

// Installed applications under a private data folder, so the figure does not depend on the
// machine's own entries.
void writeEntries(const QString& folder) {
    QDir().mkpath(folder);
    for (int i = 0; i < installedEntries; ++i) {
        QFile file(QStringLiteral("%1/bench.app%2.desktop").arg(folder).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            continue;
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Bench Application %1\n"
                                  "Exec=/opt/bench/app%1 %U\nIcon=bench-app%1\n")
                       .arg(i)
                       .toUtf8());
    }
}

struct Listeners {
    std::vector<std::unique_ptr<QProcess>> processes;
    Listeners() {
        for (int i = 0; i < visibleRows; ++i) {
            auto process = std::make_unique<QProcess>();
            process->start(QStringLiteral("/bin/sleep"), {QStringLiteral("3600")});
            process->waitForStarted();
            processes.push_back(std::move(process));
        }
    }
    ~Listeners() {
        for (auto& process : processes) {
            process->kill();
            process->waitForFinished();
        }
    }
};

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

void BM_RepaintTwentyRows(benchmark::State& state) {
    static const char* names[] = {"node", "python3", "my-service", "java", "postgres"};
    Listeners listeners;
    PortList records;
    for (int i = 0; i < visibleRows; ++i)
        records.append(PortProcess(3000 + i, listeners.processes[i]->processId(),
                                   QString::fromLatin1(names[i % 5]), i % 2 == 0));
    QList<PortRowsModel::Item> items;
    for (int i = 0; i < visibleRows; ++i) {
        PortRowsModel::Item item;
        item.inputs.process = records.at(i);
        item.inputs.hasKill = true;
        item.flatIndex = i;
        item.dividerAfter = i + 1 < visibleRows;
        items.append(item);
    }
    PortListView view;
    view.setItems(items);
    view.resize(320, visibleRows * (PortRowPainter::rowHeight() + 1) + 4);
    view.show();
    // Let the desktop entries be read and anything worked out in the background arrive.
    QPixmap warm = view.viewport()->grab();
    settle(1500);
    warm = view.viewport()->grab();
    settle(500);
    for (auto _ : state) {
        QPixmap pixmap = view.viewport()->grab();
        benchmark::DoNotOptimize(pixmap);
    }
    state.SetLabel(
        QStringLiteral("%1 rows, %2 entries").arg(visibleRows).arg(installedEntries).toStdString());
}
BENCHMARK(BM_RepaintTwentyRows)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QTemporaryDir data;
    writeEntries(data.filePath(QStringLiteral("applications")));
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    qputenv("XDG_DATA_DIRS", data.filePath(QStringLiteral("none")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installTranslations();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
