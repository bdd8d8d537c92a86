// Whether a start that cannot go on may show its box: only where the platform the
// toolkit will load shows windows to someone, whether the environment or the
// program's arguments name it.

#include "platform/Display.h"

#include <QtTest>

namespace
{
    // These three variables decide the outcome, so every row sets or removes each of them, and
    // their values at the start are put back at the end.
    const QList<QByteArray> WINDOW_VARIABLES = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    const QByteArray X_DISPLAY = ":0";
    const QByteArray WAYLAND_SOCKET = "wayland-0";
    // This is a null array, not merely an empty one. SetOrUnset removes the variable for it.
    const QByteArray UNSET;

    // A null value unsets the variable. Any other value, even an empty non-null array, is written.
    void SetOrUnset(const char* i_variable, const QByteArray& i_value)
    {
        if (i_value.isNull())
            qunsetenv(i_variable);
        else
            qputenv(i_variable, i_value);
    }
}

class TestDisplay : public QObject
{
    Q_OBJECT

private:
    // Holds each window variable's value from the start of the test case, or UNSET where it was
    // absent.
    QHash<QByteArray, QByteArray> m_saved;

private slots:
    // Checking isSet first makes an absent variable record as UNSET, so cleanup removes it rather
    // than leaving it set.
    void initTestCase()
    {
        for (const QByteArray& l_variable : WINDOW_VARIABLES)
            m_saved.insert(l_variable, qEnvironmentVariableIsSet(l_variable.constData()) ? qgetenv(l_variable.constData()) : UNSET);
    }

    // Runs once after every row and puts back or removes each variable.
    void cleanupTestCase()
    {
        for (auto l_saved = m_saved.cbegin(); l_saved != m_saved.cend(); ++l_saved)
            SetOrUnset(l_saved.key().constData(), l_saved.value());
    }

    void displayAvailable_data()
    {
        QTest::addColumn<QByteArray>("platformVariable");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<bool>("shown");

        // Each row first names the platform in the variable. Since DISPLAY is set, a false result
        // shows that a display alone does not decide the outcome.
        const QStringList l_none;
        QTest::newRow("offscreen from the variable") << QByteArray("offscreen") << l_none << X_DISPLAY << UNSET << false;
        QTest::newRow("minimal from the variable") << QByteArray("minimal") << l_none << X_DISPLAY << UNSET << false;
        QTest::newRow("offscreen with options from the variable")
            << QByteArray("offscreen:fontengine=freetype") << l_none << X_DISPLAY << UNSET << false;
        QTest::newRow("offscreen first of a list in the variable")
            << QByteArray("offscreen;xcb") << l_none << X_DISPLAY << UNSET << false;
        QTest::newRow("offscreen from -platform")
            << UNSET << QStringList{"-platform", "offscreen"} << X_DISPLAY << UNSET << false;
        QTest::newRow("minimal from -platform") << UNSET << QStringList{"-platform", "minimal"} << X_DISPLAY << UNSET << false;
        QTest::newRow("offscreen with options from -platform")
            << UNSET << QStringList{"-platform", "offscreen:fontengine=freetype"} << X_DISPLAY << UNSET << false;
        // The double-dash form is found among unrelated switches. The result is false even with
        // both displays set.
        QTest::newRow("offscreen from --platform, among other arguments")
            << UNSET << QStringList{"-style", "Fusion", "--platform", "offscreen", "-reverse"} << X_DISPLAY << WAYLAND_SOCKET
            << false;
        // The argument wins over the variable, and the last argument over the others.
        QTest::newRow("-platform xcb over the variable's offscreen")
            << QByteArray("offscreen") << QStringList{"-platform", "xcb"} << X_DISPLAY << UNSET << true;
        // xcb comes first and offscreen second, so offscreen, the later one, decides the result:
        // false.
        QTest::newRow("the last -platform wins")
            << UNSET << QStringList{"-platform", "xcb", "-platform", "offscreen"} << X_DISPLAY << UNSET << false;
        // The toolkit ignores a switch with no name after it.
        QTest::newRow("-platform with no name") << QByteArray("offscreen") << QStringList{"-platform"} << X_DISPLAY << UNSET
                                                << false;
        // With no platform named, either display variable is enough for the box to show.
        QTest::newRow("DISPLAY only (the box)") << UNSET << l_none << X_DISPLAY << UNSET << true;
        QTest::newRow("WAYLAND_DISPLAY only") << UNSET << l_none << UNSET << WAYLAND_SOCKET << true;
        QTest::newRow("none") << UNSET << l_none << UNSET << UNSET << false;
        // Naming xcb is not enough without a display to reach.
        QTest::newRow("xcb named, with no display") << UNSET << QStringList{"-platform", "xcb"} << UNSET << UNSET << false;
    }

    // Applies the row's three values, with UNSET removing a variable, so nothing is left over from
    // earlier rows.
    void displayAvailable()
    {
        QFETCH(QByteArray, platformVariable);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, wayland);
        QFETCH(bool, shown);
        SetOrUnset("QT_QPA_PLATFORM", platformVariable);
        SetOrUnset("DISPLAY", display);
        SetOrUnset("WAYLAND_DISPLAY", wayland);
        // A program name is put first so the switches start after it, as they would in a real
        // argument list.
        QCOMPARE(platform::DisplayAvailable(QStringList{"quillfen-client"} + arguments), shown);
    }
};

QTEST_GUILESS_MAIN(TestDisplay)
#include "tst_display.moc"
