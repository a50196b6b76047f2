// The panel with 5 000 listening ports: the list model's derivations alone, a full rederive and
// repaint of the panel, and one scroll step of the list.
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"
#include "ui/Localized.h"
#include "ui/PopoverView.h"
#include "ui/PortListState.h"
#include "ui/PortListView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>

using namespace vettra;

namespace {

// Feeds one synthetic list through the classes that show it, with no real scan behind the numbers.
// The model benchmark hands the records straight to its state object. The two widget benchmarks
// build a Panel instead, where the records pass from a fixed source through the scanner to the
// view; that set-up ends before the timed loop starts. Widgets need the QApplication that main
// creates before running the benchmarks.
constexpr int recordCount = 5000;

PortList makeRecords(int n) {
    static const char* names[] = {"node", "postgres", "python3", "java", "my-service", "nginx"};
    PortList list;
    list.reserve(n);
    // Ports and pids both count up with i, so neither repeats: for 5000 records, ports run from
    // 1024 to 6023 and pids from 1000 to 5999.
    for (int i = 0; i < n; ++i)
        list.append(PortProcess(1024 + i, 1000 + i, QString::fromLatin1(names[i % 6]), i % 3 != 0));
    return list;
}

class FixedSource : public PortSource {
public:
    PortList scan() override { return makeRecords(recordCount); }
};

void BM_ModelDerivations(benchmark::State& state) {
    PortListState model;
    model.setPorts(makeRecords(recordCount));
    QSet<qint64> pinned;
    // These 20 pins, 1024 to 2867 in steps of 97, all match records in the list; 80 lies below its
    // first port.
    for (int i = 0; i < 20; ++i)
        pinned.insert(1024 + i * 97);
    pinned.insert(80); // one placeholder
    model.setPinned(pinned);
    // Every sixth record is named "node" in lower case, 834 of the 5000, so the search text
    // differs from them in case.
    model.setSearchText(state.range(0) ? QStringLiteral("NODE") : QString());
    for ([[maybe_unused]] auto _ : state) {
        PortList all = model.allPorts();
        benchmark::DoNotOptimize(all);
    }
    state.SetLabel(state.range(0) ? "search NODE" : "no search");
}
BENCHMARK(BM_ModelDerivations)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Members are destroyed in reverse order, so the view goes before the scanner and stores it was
// given, and the directory goes last.
struct Panel {
    QTemporaryDir dir;
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<FavoritesStore> favorites;
    std::unique_ptr<PortScanner> scanner;
    std::unique_ptr<PopoverView> view;

    Panel() {
        defaults = std::make_unique<Defaults>(QDir(dir.path()).filePath("defaults.json"));
        favorites = std::make_unique<FavoritesStore>(*defaults);
        scanner = std::make_unique<PortScanner>(std::make_shared<FixedSource>());
        view = std::make_unique<PopoverView>(*scanner, *favorites, *defaults);
        view->show();
        scanner->refresh();
        QElapsedTimer timer;
        timer.start();
        // The list arrives while events are processed, so the loop pumps them until all records
        // are there. After 30 seconds it gives up without an error, and the caller has to check
        // the size.
        while (scanner->ports().value().size() != recordCount && timer.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        QCoreApplication::processEvents();
    }
};

void BM_PanelRederiveAndRepaint(benchmark::State& state) {
    Panel panel;
    if (panel.scanner->ports().value().size() != recordCount) {
        state.SkipWithError("the scanner did not publish the list");
        return;
    }
    for ([[maybe_unused]] auto _ : state) {
        // A pin change re-derives both sections and rebuilds the list; grab() repaints it all.
        panel.favorites->toggle(2048);
        QPixmap pixmap = panel.view->grab();
        benchmark::DoNotOptimize(pixmap);
    }
}
BENCHMARK(BM_PanelRederiveAndRepaint)->Unit(benchmark::kMillisecond);

void BM_ListScrollStep(benchmark::State& state) {
    Panel panel;
    PortListView* list = panel.view->listView();
    QScrollBar* bar = list->verticalScrollBar();
    int value = 0;
    for ([[maybe_unused]] auto _ : state) {
        // Wraps before the end: with a maximum of 1000, 960 is followed by 80. The lower bound of
        // 1 avoids a modulo by zero when nothing scrolls.
        value = (value + 120) % std::max(1, bar->maximum());
        bar->setValue(value);
        QPixmap pixmap = list->viewport()->grab();
        benchmark::DoNotOptimize(pixmap);
    }
}
BENCHMARK(BM_ListScrollStep)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Qt reads the platform when QApplication is constructed, so this comes first; a platform set
    // by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installTranslations();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
