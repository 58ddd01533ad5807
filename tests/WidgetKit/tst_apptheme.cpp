/*
 * Tests theme storage, the application and widget palettes, the colour helpers, the section
 * widgets and the symbol icons. After each test, cleanup reapplies the system theme and clears the
 * workspace settings keys, so neither a stored theme nor a changed palette reaches the next test.
 * Only the exact raw strings read back as a theme; any other stored value falls back to system.
 */
#include "support/IsolatedHome.h"

#include "WidgetKit/Alert.h"
#include "WidgetKit/AppTheme.h"
#include "WidgetKit/Color.h"
#include "WidgetKit/Header.h"
#include "WidgetKit/SymbolIcon.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

class TestAppTheme : public QObject {
    Q_OBJECT

private slots:
    // Isolates the home once for the whole run; m_home keeps it alive until the end.
    void initTestCase() { m_home.setUp(); }
    void cleanup()
    {
        AppThemes::apply(AppTheme::system);
        IsolatedHome::clearWorkspaceKeys();
    }

    void storedTheme_data()
    {
        // An invalid QVariant leaves the settings key unset.
        QTest::addColumn<QVariant>("stored"); // invalid: key missing
        QTest::addColumn<int>("expected");
        QTest::newRow("missing") << QVariant() << int(AppTheme::system);
        QTest::newRow("Dark") << QVariant("Dark") << int(AppTheme::dark);
        QTest::newRow("Light") << QVariant("Light") << int(AppTheme::light);
        QTest::newRow("System") << QVariant("System") << int(AppTheme::system);
        // Only exact raw values match: a different case, surrounding blanks, an empty string or an
        // unknown name all give system.
        QTest::newRow("lower case") << QVariant("dark") << int(AppTheme::system);
        QTest::newRow("blank around") << QVariant(" Dark") << int(AppTheme::system);
        QTest::newRow("empty") << QVariant("") << int(AppTheme::system);
        QTest::newRow("other") << QVariant("Sepia") << int(AppTheme::system);
    }
    void storedTheme()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, expected);
        if (stored.isValid())
            Settings::shared().setValue(AppThemes::SettingsKey, stored);
        QCOMPARE(int(AppThemes::stored()), expected);
    }

    void casesAndRawValues()
    {
        // The cases come in the order system, light, dark, and each raw value converts back to the
        // same theme.
        QCOMPARE(AppThemes::allCases(), (QList<AppTheme>{AppTheme::system, AppTheme::light, AppTheme::dark}));
        QCOMPARE(AppThemes::id(AppTheme::light), QStringLiteral("Light"));
        for (AppTheme theme : AppThemes::allCases())
            QCOMPARE(AppThemes::fromRawValue(AppThemes::rawValue(theme)), theme);
    }

    void applyingSetsAndRestoresTheApplicationPalette()
    {
        // Read after cleanup has restored the system theme, so it holds the platform's own window
        // colour.
        const QColor platformWindow = QApplication::palette().color(QPalette::Window);
        QWidget window;
        window.show();
        AppThemes::apply(AppTheme::dark);
        QVERIFY(Color::isDark(QApplication::palette()));
        // A shown widget picks up the new application palette through events, so the check retries
        // until it does.
        QTRY_VERIFY(Color::isDark(window.palette()));
        AppThemes::apply(AppTheme::light);
        QVERIFY(!Color::isDark(QApplication::palette()));
        AppThemes::apply(AppTheme::system);
        // Applying system must restore the platform palette exactly, not a light approximation.
        QCOMPARE(QApplication::palette().color(QPalette::Window), platformWindow);
    }

    void paletteColours()
    {
        const QPalette dark = AppThemes::darkPalette();
        const QPalette light = AppThemes::lightPalette();
        QCOMPARE(Color::chromeBackground(dark), QColor::fromRgbF(0.08f, 0.08f, 0.10f));
        QCOMPARE(Color::editorBackground(dark), QColor::fromRgbF(0.12f, 0.12f, 0.14f));
        QCOMPARE(Color::chromeBackground(light), QColor::fromRgbF(0.94f, 0.93f, 0.89f));
        QCOMPARE(Color::editorBackground(light), QColor(Qt::white));
        QCOMPARE(Color::accentGold(), QColor::fromRgbF(0.76f, 0.60f, 0.28f));
        QCOMPARE(Color::selectedSegmentFill(), QColor::fromRgbF(0.027f, 0.067f, 0.137f));
        // An appearance that is neither clearly light nor dark resolves to the light values.
        QPalette flat;
        flat.setColor(QPalette::Window, Qt::gray);
        flat.setColor(QPalette::WindowText, Qt::gray);
        QCOMPARE(Color::chromeBackground(flat), Color::chromeBackground(light));
    }

    void sectionViews()
    {
        auto *trailing = new QPushButton("x");
        Header header("Open Files", trailing);
        QCOMPARE(header.title(), QStringLiteral("Open Files"));
        QCOMPARE(header.trailing(), trailing);
        QVERIFY(header.findChild<QLabel *>("headerTitle")->font().bold());

        Alert plain("No Open Files");
        // Without a description the Alert reports none and creates no description label.
        QVERIFY(!plain.description());
        QVERIFY(!plain.findChild<QLabel *>("alertDescription"));

        auto *content = new QPushButton("Add Project...");
        Alert described("No projects added.", QStringLiteral("A long description that wraps."), content);
        QCOMPARE(described.description(), QStringLiteral("A long description that wraps."));
        QVERIFY(described.findChild<QLabel *>("alertDescription")->wordWrap());
        QCOMPARE(described.content(), content);
        QCOMPARE(described.layout()->spacing(), 6);

        // The notice follows the theme: its secondary text is recomputed from the new palette.
        auto *title = described.findChild<QLabel *>("alertTitle");
        described.show();
        AppThemes::apply(AppTheme::dark);
        // The title is expected to take the secondary colour of the new application palette once
        // the change has propagated through events.
        QTRY_COMPARE(title->palette().color(QPalette::WindowText), Color::secondary(QApplication::palette()));
    }

    void symbolsExist()
    {
        for (const char *name : {"folder", "text.document", "doc.plaintext", "doc", "xmark", "arrow.clockwise",
                                 "folder.badge.plus"}) {
            QVERIFY2(SymbolIcon::exists(QString::fromLatin1(name)), name);
            // Each symbol is drawn in red at 16 pixels, and the scan stops at the first pixel with
            // any alpha, so an icon that exists but draws nothing still fails.
            const QImage image = SymbolIcon::pixmap(QString::fromLatin1(name), Qt::red, 16).toImage();
            bool drawn = false;
            for (int y = 0; y < image.height() && !drawn; ++y)
                for (int x = 0; x < image.width() && !drawn; ++x)
                    drawn = qAlpha(image.pixel(x, y)) > 0;
            QVERIFY2(drawn, name);
        }
    }

private:
    IsolatedHome m_home;
};

QTEST_MAIN(TestAppTheme)
#include "tst_apptheme.moc"
