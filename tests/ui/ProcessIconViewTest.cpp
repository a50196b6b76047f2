/*
 * Checks how a process gets its icon: from a running desktop application if one matches, else from
 * a table of known names, else a generic terminal symbol. Painting is tested on small transparent
 * images whose pixels are read back. The search for applications is tested with real processes,
 * copies of sleep started from a temporary folder whose desktop entries point at them. The desktop
 * index has to be ready before its snapshot is used, and the shared index must find its
 * environment set before its first use. The last test draws all icons into one picture and
 * compares it with a reference.
 */
#include "ui/ProcessIconView.h"
#include "ReferenceImage.h"
#include "desktop/DesktopEntries.h"
#include "desktop/Symbols.h"
#include "desktop/SystemColors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;

namespace {

// An upper limit in milliseconds; the waits return as soon as their condition holds, so a large
// value costs time only on failure.
constexpr int kWaitMs = 20000;

// Only the window colour is set, and it is all that separates light from dark here.
QPalette paletteFor(bool dark) {
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(246, 246, 246));
    return palette;
}

QImage render(const std::optional<QIcon>& icon, const QString& name, bool dark = false,
              qreal opacity = 1.0) {
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. Starting from full transparency also makes each alpha
    // read back later the painter's own.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ProcessIconView::paint(&painter, QRectF(0, 0, 24, 24), icon, name, paletteFor(dark), opacity);
    return image;
}

// Each channel may differ by up to 23. The slack is needed for faint pixels: at 15 % opacity alpha
// is about 38 of 255, so one step of a premultiplied channel becomes about 7 once converted back.
bool sameHue(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// A folder of fixtures: desktop entries, a red icon, and copies of sleep to run as processes.
class Fixture {
public:
    Fixture() {
        apps = dir.filePath("apps");
        bin = dir.filePath("bin");
        icon = dir.filePath("red.png");
        // Both folders must exist before entries are written or programs copied, since neither
        // QFile::open nor QFile::copy creates them.
        QDir().mkpath(apps);
        QDir().mkpath(bin);
        QImage red(16, 16, QImage::Format_ARGB32);
        red.fill(QColor(255, 0, 0));
        red.save(icon);
    }
    // The three values are filled in by one arg call, so a "%" sequence inside a name or path is
    // not taken for a placeholder. The file is flushed and closed when the function returns.
    void entry(const QString& id, const QString& name, const QString& exec,
               const QString& iconPath) {
        QFile file(apps + u'/' + id);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nIcon=%3\n")
                       .arg(name, exec, iconPath)
                       .toUtf8());
    }
    // Each copy has a path of its own, so processes can be told apart by executable. QFile::copy
    // carries the permissions over, which keeps the copy runnable.
    QString program(const QString& name) {
        const QString path = bin + u'/' + name;
        QFile::copy("/bin/sleep", path);
        return path;
    }
    // Removes the folder with everything in it when the fixture goes. Tests create the fixture
    // before their processes, so those are stopped first.
    QTemporaryDir dir;
    QString apps, bin, icon;
};

// Runs a copied program for the lifetime of the object. The 600 seconds only have to outlast the
// test, as the destructor ends the process.
struct Sleeper {
    explicit Sleeper(const QString& path) {
        process.start(path, {"600"});
        // Before the process has started its id is 0, so the tests can check for a positive id to
        // see that the start worked.
        process.waitForStarted(kWaitMs);
    }
    ~Sleeper() {
        process.kill();
        // Waits for the end, so that the program no longer counts as running when the next case
        // begins.
        process.waitForFinished(kWaitMs);
    }
    qint64 pid() const { return process.processId(); }
    QProcess process;
};

} // namespace

// The name is cut at the first space and compared whole, without regard to case: "go run main.go"
// finds "go", while "gofmt" and "python3.11" find nothing. A leading space leaves an empty first
// word and so no match.
TEST(ProcessIconView, SymbolForNames) {
    const struct {
        const char* name;
        const char* symbol; // nullptr: no entry
        SystemColor color;
    } cases[] = {
        {"node", "chevron.left.forwardslash.chevron.right", SystemColor::Green},
        {"python3", "function", SystemColor::Blue},
        {"Python3", "function", SystemColor::Blue},
        {"PYTHON3", "function", SystemColor::Blue},
        {"python3 -m http.server", "function", SystemColor::Blue},
        {"go run main.go", "hare.fill", SystemColor::Cyan},
        {"go", "hare.fill", SystemColor::Cyan},
        {"Docker", "shippingbox.fill", SystemColor::Blue},
        {"redis-server", "memorychip.fill", SystemColor::Red},
        {"python3.11", nullptr, {}},
        {"gofmt", nullptr, {}},
        {"nodemon", nullptr, {}},
        {" node", nullptr, {}},
        {"", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto known = ProcessIconView::symbolFor(QString::fromUtf8(c.name));
        if (!c.symbol) {
            EXPECT_FALSE(known);
            continue;
        }
        ASSERT_TRUE(known);
        EXPECT_EQ(known->symbol, c.symbol);
        EXPECT_EQ(known->resolvedColor(false), systemColor(c.color, false));
    }
    // Its colour is fixed rather than taken from the system colours, so it needs a lighter variant
    // of its own in dark mode.
    const auto deno = ProcessIconView::symbolFor("deno");
    ASSERT_TRUE(deno);
    EXPECT_EQ(deno->resolvedColor(false), QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    // Near black would vanish on a dark panel.
    EXPECT_GT(deno->resolvedColor(true).lightnessF(), 0.7);
}

TEST(ProcessIconView, EveryKnownProcessHasADrawableSymbol) {
    // Written out by hand, so a process added to the table is covered only once its key is added
    // here too.
    const QStringList keys = {"node",   "python",   "python3",    "ruby",         "java",
                              "nginx",  "postgres", "postgresql", "redis-server", "redis",
                              "mongod", "bun",      "deno",       "php",          "puma",
                              "go",     "gopls",    "vite",       "caddy",        "docker"};
    for (const QString& key : keys) {
        SCOPED_TRACE(key.toStdString());
        const auto known = ProcessIconView::symbolFor(key);
        ASSERT_TRUE(known);
        EXPECT_TRUE(Symbols::has(known->symbol));
    }
}

TEST(ProcessIconView, DrawsTintedCircleSymbolOrGenericTerminal) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Known: a faint circle of the entry's colour with the symbol in that colour.
        const QColor green = systemColor(SystemColor::Green, dark);
        const QImage node = render(std::nullopt, "node", dark);
        EXPECT_EQ(node.pixelColor(0, 0).alpha(), 0); // outside the circle
        // The circle has its centre at 12, 12 and a radius of 12. This pixel lies about 10.5 from
        // the centre, while the corner pixel above lies about 16 away.
        const QColor rim = node.pixelColor(12, 1);   // inside the circle, clear of the symbol
        EXPECT_NEAR(rim.alphaF(), 0.15, 0.03);
        EXPECT_TRUE(sameHue(rim.toRgb(), green));
        int symbolPixels = 0;
        for (int y = 6; y < 18; ++y)
            for (int x = 6; x < 18; ++x)
                if (node.pixelColor(x, y).alpha() > 128 && sameHue(node.pixelColor(x, y), green))
                    ++symbolPixels;
        EXPECT_GT(symbolPixels, 6); // the centre holds only the faint fill without it

        // Anything else: the secondary fill at 12 % and the terminal symbol in secondary ink.
        const QImage other = render(std::nullopt, "python3.11", dark);
        const QColor otherRim = other.pixelColor(12, 1);
        EXPECT_NEAR(otherRim.alphaF(), 0.12, 0.03);
        EXPECT_TRUE(sameHue(otherRim, systemColor(SystemColor::SecondaryFill, dark)));
        EXPECT_NE(other, render(std::nullopt, "node", dark));
        // Two different unknown names must give the same picture, so nothing of the name itself is
        // drawn.
        EXPECT_EQ(other, render(std::nullopt, "some-unknown-daemon", dark));
    }
    // The row's opacity applies to the whole icon.
    const QImage full = render(std::nullopt, "node");
    const QImage dimmed = render(std::nullopt, "node", false, 0.35);
    // Measured as a ratio, so the fill's own opacity cancels out. The tolerance is wide because
    // such small alphas are coarse: about 13 over 38 gives 0.34 rather than 0.35.
    EXPECT_NEAR(dimmed.pixelColor(12, 1).alphaF() / full.pixelColor(12, 1).alphaF(), 0.35, 0.1);
}

// The 32 × 16 picture is scaled by 0.75 to 24 × 12, which centred covers rows 6 to 17. Rows 3 and
// 20 must therefore stay empty, and the pixel at 0, 6 is the picture's top left corner.
TEST(ProcessIconView, AppIconIsScaledToFitAndRoundedAndWins) {
    QImage wide(32, 16, QImage::Format_ARGB32);
    wide.fill(QColor(255, 0, 0));
    const QIcon icon(QPixmap::fromImage(wide));
    // The icon wins over the table entry of the same name.
    const QImage image = render(icon, "node");
    EXPECT_EQ(image.pixelColor(12, 12), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(1, 12), QColor(255, 0, 0)); // full width once scaled to fit
    EXPECT_EQ(image.pixelColor(12, 3).alpha(), 0);         // aspect kept: 24 × 12, centred
    EXPECT_EQ(image.pixelColor(0, 6).alpha(), 0);          // rounded corner clipped
    EXPECT_EQ(image.pixelColor(12, 20).alpha(), 0);
}

TEST(ProcessIconView, AppIconOfRunningApplicationsOnly) {
    Fixture fx;
    const QString withIcon = fx.program("vettra-fixture-app");
    const QString withoutIcon = fx.program("vettra-fixture-bare");
    const QString console = fx.program("myserver-console");
    fx.entry("app.desktop", "Fixture App", withIcon, fx.icon);
    // The icon file named here is never created, so the entry matches its program but yields no
    // icon.
    fx.entry("bare.desktop", "Bare", withoutIcon, fx.dir.filePath("missing.png"));
    fx.entry("console.desktop", "Myserver Console", console, fx.icon);
    DesktopEntries entries({fx.apps});
    // The index becomes ready only later, and qWaitFor keeps the event loop running meanwhile. A
    // snapshot taken sooner could lack the entries written above.
    ASSERT_TRUE(QTest::qWaitFor([&] { return entries.isReady(); }, kWaitMs));
    const DesktopIndex index = entries.snapshot();

    // The console program is left out on purpose; each case below decides whether it runs.
    Sleeper app(withIcon), bare(withoutIcon);
    ASSERT_GT(app.pid(), 0);
    ASSERT_GT(bare.pid(), 0);
    // The test's own process is alive but belongs to none of the entries, so only the name can
    // lead to an icon.
    const qint64 self = QCoreApplication::applicationPid();
    const struct {
        const char* what;
        qint64 pid;
        const char* name;
        bool consoleRuns;
        bool icon;
    } cases[] = {
        {"by executable, even for a known name", app.pid(), "node", false, true},
        {"own entry without an icon, the named one not running", bare.pid(), "myserver", false,
         false},
        {"own entry without an icon: a running application's name decides", bare.pid(), "myserver",
         true, true},
        {"name matches an installed application that does not run", self, "myserver --port 80",
         false, false},
        {"name matches a running application", self, "myserver --port 80", true, true},
        {"pid 0 never searches", 0, "myserver", true, false},
        {"negative pid never searches", -5, "Fixture App", true, false},
        {"nothing matches", self, "unrelated", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass of the loop. Its destructor stops the program and waits, so a later
        // case that wants it absent does not find it running.
        std::optional<Sleeper> consoleProcess;
        if (c.consoleRuns) {
            consoleProcess.emplace(console);
            ASSERT_GT(consoleProcess->pid(), 0);
        }
        const auto found = ProcessIconView::appIcon(c.pid, QString::fromUtf8(c.name), index);
        EXPECT_EQ(found.has_value(), c.icon);
        if (found) {
            // The fixture's icon is plain red, so a red centre shows that the entry's own icon
            // file was loaded.
            EXPECT_EQ(found->pixmap(16).toImage().pixelColor(8, 8), QColor(255, 0, 0));
        }
    }
}

TEST(ProcessIconView, WidgetShowsTheIconOnceTheSharedIndexIsRead) {
    // The shared index reads the XDG folders on first use; point them at fixtures first.
    Fixture fx;
    const QString program = fx.program("vettra-fixture-widget");
    fx.entry("widget.desktop", "Widget App", program, fx.icon);
    qputenv("XDG_DATA_HOME", fx.dir.path().toUtf8()); // its applications folder is fx.apps
    // Data folders are searched for entries in a subfolder called "applications". The entry has to
    // be written before this, since the fixture's path still names the old folder.
    QDir(fx.dir.path()).rename("apps", "applications");
    // Points at a folder that does not exist, which keeps the desktop entries installed on the
    // machine out of the index.
    qputenv("XDG_DATA_DIRS", fx.dir.filePath("none").toUtf8());
    Sleeper process(program);
    ASSERT_GT(process.pid(), 0);

    ProcessIconView view(process.pid(), "vettra-fixture-widget");
    EXPECT_EQ(view.size(), QSize(24, 24));
    // The widget is drawn again on each try, because the icon can appear only after the index has
    // been read.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return view.grab().toImage().pixelColor(12, 12) == QColor(255, 0, 0); }, kWaitMs));

    // A pid of 0 is never searched for, so this one shows the table's symbol and its centre must
    // not be red.
    ProcessIconView inactive(0, "node");
    inactive.setOpacity(0.35);
    EXPECT_DOUBLE_EQ(inactive.opacity(), 0.35);
    EXPECT_NE(inactive.grab().toImage().pixelColor(12, 12), QColor(255, 0, 0));
}

TEST(ProcessIconView, PreviewOfEveryKnownProcess) {
    // A picture for a person to look at: every table entry, the generic icon and an app icon,
    // light above dark, at 1× and at 2×.
    const QStringList names = {"node",     "python",     "python3",      "ruby",  "java",   "nginx",
                               "postgres", "postgresql", "redis-server", "redis", "mongod", "bun",
                               "deno",     "php",        "puma",         "go",    "gopls",  "vite",
                               "caddy",    "docker",     "sshd",         "app"};
    QImage appImage(48, 48, QImage::Format_ARGB32);
    appImage.fill(Qt::transparent);
    {
        // The inner block ends this painter before the image is turned into a pixmap.
        QPainter p(&appImage);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(90, 120, 250));
        p.setPen(Qt::NoPen);
        p.drawRect(0, 0, 48, 48);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(14, 14, 20, 20));
    }
    const QIcon app(QPixmap::fromImage(appImage));
    // A cell is the 24-wide icon with 6 on each side. With 22 names at scale 2 the picture is 1584
    // × 144 pixels.
    const int cell = 36, scale = 2;
    const int columns = int(names.size());
    QImage image(columns * cell * scale, 2 * cell * scale, QImage::Format_ARGB32_Premultiplied);
    // Set before painting begins, so the code below works in unscaled coordinates: the second icon
    // of the dark row has its frame at 42, 42.
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    for (int row = 0; row < 2; ++row) {
        const bool dark = row == 1;
        // The two bands together cover the whole image, which is not cleared anywhere else.
        painter.fillRect(QRectF(0, row * cell, columns * cell, cell),
                         paletteFor(dark).color(QPalette::Window));
        for (int i = 0; i < names.size(); ++i) {
            const QRectF frame(i * cell + 6, row * cell + 6, 24, 24);
            const std::optional<QIcon> icon =
                names[i] == "app" ? std::optional<QIcon>(app) : std::nullopt;
            ProcessIconView::paint(&painter, frame, icon, names[i], paletteFor(dark), 1.0);
        }
    }
    // Painting must be finished before the image is read for the comparison.
    painter.end();
    EXPECT_TRUE(test::matchesReference(image, QStringLiteral("process-icons")));
}
