// The panel as a window of its own, with a fixed list of listening ports, for measuring what its
// repaints cost a real X server (bench/x_panel_cost.sh drives it with xdotool). Prints
// "ready WINDOW-ID" once the list is shown and "search TEXT" at each change of its search field,
// then runs until it is closed or killed.
//
// Usage: x_panel_host [--ports N]
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"
#include "ui/Localized.h"
#include "ui/PopoverView.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace vettra;

namespace {

PortList makeRecords(int n) {
    static const char* names[] = {"node", "postgres", "python3", "java", "my-service", "nginx"};
    PortList list;
    list.reserve(n);
    for (int i = 0; i < n; ++i)
        list.append(PortProcess(1024 + i, 1000 + i, QString::fromLatin1(names[i % 6]), i % 3 != 0));
    return list;
}

class FixedSource : public PortSource {
public:
    explicit FixedSource(int n)
        : count(n) {}
    PortList scan() override { return makeRecords(count); }

private:
    int count;
};

} // namespace

int main(int argc, char** argv) {
    int ports = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ports") == 0) {
            ports = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option: %s\n", argv[i]);
            return 2;
        }
    }
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    installTranslations();
    Defaults defaults(QDir(config.path()).filePath("defaults.json"));
    FavoritesStore favorites(defaults);
    PortScanner scanner(std::make_shared<FixedSource>(ports));
    PopoverView view(scanner, favorites, defaults);
    view.setWindowFlag(Qt::FramelessWindowHint);
    view.move(100, 100);
    view.show();
    view.panelShown();
    scanner.refresh();
    // Once the list is there and painted: the window's id for xdotool.
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, &app, [&] {
        if (scanner.ports().value().size() != ports || !view.isVisible())
            return;
        poll->stop();
        QTimer::singleShot(500, &app, [&] {
            std::printf("ready %llu\n", static_cast<unsigned long long>(view.winId()));
            std::fflush(stdout);
        });
    });
    poll->start(20);
    // Each change of the search, for the driver to count the presses that arrived.
    QObject::connect(view.searchField(), &QLineEdit::textChanged, &app, [](const QString& text) {
        std::printf("search %s\n", qPrintable(text));
        std::fflush(stdout);
    });
    return app.exec();
}
