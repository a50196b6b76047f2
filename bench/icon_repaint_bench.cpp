// One repaint of 20 visible port rows, as a hover frame or a scan redraws them, and the 20
// process icons of those rows alone. The rows belong to real running processes beside a typical
// desktop's worth of installed application entries: servers that belong to none of them, or
// applications with an icon of their own.
#include "desktop/DesktopEntries.h"
#include "ui/Localized.h"
#include "ui/PortListView.h"
#include "ui/PortRowPainter.h"
#include "ui/ProcessIconView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace vettra;

namespace {

constexpr int visibleRows = 20;
constexpr int installedEntries = 200;

QString dataFolder() {
    static QTemporaryDir data;
    return data.path();
}

// Installed applications under a private data folder, so the figure does not depend on the
// machine's own entries; the first visibleRows of them have a program and an icon file of their
// own, which the "applications" rows run.
void writeEntries() {
    const QString folder = dataFolder() + QStringLiteral("/applications");
    QDir().mkpath(folder);
    QDir().mkpath(dataFolder() + QStringLiteral("/bin"));
    QDir().mkpath(dataFolder() + QStringLiteral("/icons"));
    for (int i = 0; i < installedEntries; ++i) {
        QString exec = QStringLiteral("/opt/bench/app%1 %U").arg(i);
        QString icon = QStringLiteral("bench-app%1").arg(i);
        if (i < visibleRows) {
            exec = QStringLiteral("%1/bin/app%2").arg(dataFolder()).arg(i);
            QFile::copy(QStringLiteral("/bin/sleep"), exec);
            icon = QStringLiteral("%1/icons/app%2.png").arg(dataFolder()).arg(i);
            QImage image(48, 48, QImage::Format_ARGB32);
            image.fill(QColor::fromHsv(i * 17 % 360, 200, 220));
            image.save(icon);
        }
        QFile file(QStringLiteral("%1/bench.app%2.desktop").arg(folder).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            continue;
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Bench Application "
                                  "%1\nExec=%2\nIcon=%3\n")
                       .arg(i)
                       .arg(exec, icon)
                       .toUtf8());
    }
}

// Rows of running processes: servers that belong to no installed application (range 0), or
// installed applications with an icon of their own (range 1).
struct Rows {
    std::vector<std::unique_ptr<QProcess>> processes;
    PortList records;
    explicit Rows(bool applications) {
        static const char* names[] = {"node", "python3", "my-service", "java", "postgres"};
        for (int i = 0; i < visibleRows; ++i) {
            auto process = std::make_unique<QProcess>();
            const QString program = applications
                                        ? QStringLiteral("%1/bin/app%2").arg(dataFolder()).arg(i)
                                        : QStringLiteral("/bin/sleep");
            process->start(program, {QStringLiteral("3600")});
            process->waitForStarted();
            const QString name =
                applications ? QStringLiteral("app%1").arg(i) : QString::fromLatin1(names[i % 5]);
            records.append(PortProcess(3000 + i, process->processId(), name, i % 2 == 0));
            processes.push_back(std::move(process));
        }
    }
    ~Rows() {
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

const char* label(const benchmark::State& state) {
    return state.range(0) ? "applications with icons" : "servers of no application";
}

// The whole list as it repaints: rows, texts, symbols and icons.
void BM_RepaintTwentyRows(benchmark::State& state) {
    Rows rows(state.range(0) != 0);
    QList<PortRowsModel::Item> items;
    for (int i = 0; i < visibleRows; ++i) {
        PortRowsModel::Item item;
        item.inputs.process = rows.records.at(i);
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
    for ([[maybe_unused]] auto _ : state) {
        QPixmap pixmap = view.viewport()->grab();
        benchmark::DoNotOptimize(pixmap);
    }
    state.SetLabel(label(state));
}
BENCHMARK(BM_RepaintTwentyRows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The icons of those rows alone, as the rows draw them.
void BM_TwentyProcessIcons(benchmark::State& state) {
    Rows rows(state.range(0) != 0);
    QImage image(ProcessIconView::kSide, ProcessIconView::kSide * visibleRows,
                 QImage::Format_ARGB32_Premultiplied);
    const QPalette palette;
    const auto paintAll = [&] {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        for (int i = 0; i < visibleRows; ++i) {
            const PortProcess& record = rows.records.at(i);
            ProcessIconView::paint(&painter,
                                   QRectF(0, i * ProcessIconView::kSide, ProcessIconView::kSide,
                                          ProcessIconView::kSide),
                                   record.pid(), record.processName(), palette, 1.0);
        }
    };
    paintAll();
    settle(1500);
    paintAll();
    settle(500);
    for ([[maybe_unused]] auto _ : state) {
        paintAll();
        benchmark::DoNotOptimize(image);
    }
    state.SetLabel(label(state));
}
BENCHMARK(BM_TwentyProcessIcons)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the worker does for one process whose name matches installed applications that do not
// run: a look at every process on the machine (the label says how many). It happens when such a
// process is first listed, and again on each scan while another application could lend it an
// icon.
void BM_NameAmongRunningApplications(benchmark::State& state) {
    DesktopEntries entries(DesktopEntries::standardFolders());
    settle(0);
    while (!entries.isReady())
        settle(10);
    const DesktopIndex index = entries.snapshot();
    const QString name = QStringLiteral("bench application");
    for ([[maybe_unused]] auto _ : state) {
        auto found = index.runningApplicationNamed(name);
        benchmark::DoNotOptimize(found);
    }
    const int processes = int(QDir(QStringLiteral("/proc"))
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                  .filter(QRegularExpression(QStringLiteral("^[0-9]+$")))
                                  .size());
    state.SetLabel(QStringLiteral("%1 processes").arg(processes).toStdString());
}
BENCHMARK(BM_NameAmongRunningApplications)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    writeEntries();
    qputenv("XDG_DATA_HOME", dataFolder().toLocal8Bit());
    qputenv("XDG_DATA_DIRS", (dataFolder() + QStringLiteral("/none")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installTranslations();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
