// Cost of showing a line in the diagnostics view as its area's tab grows: 1k lines
// appended to a fresh tab, set against 1k lines appended once the same tab holds
// 100k lines, measured in the same run.

#include "BenchSupport.h"

#include "data/gui/DiagnosticsForm.h"

#include <QApplication>
#include <QDateTime>
#include <QTabWidget>

#include <cstdio>

using namespace BenchSupport;

namespace
{
    QString Line(int i_index)
    {
        return "[" + QDateTime::currentDateTime().toString(Qt::TextDate) + "] " + LogLineText(i_index);
    }

    // Makes the area's tab (one line) and shows it, so its lines are laid out and painted.
    void ShowArea(DiagnosticsForm& io_form, const QString& i_area)
    {
        io_form.ShowLogLine(i_area, Line(0));
        QTabWidget* lp_tabs = io_form.findChild<QTabWidget*>("logTabWidget");
        lp_tabs->setCurrentIndex(lp_tabs->count() - 1);
        QApplication::processEvents();
    }

    double AppendMs(DiagnosticsForm& io_form, const QString& i_area, int i_first, int i_count)
    {
        return Time([&] {
            for (int l_index = i_first; l_index < i_first + i_count; ++l_index)
                io_form.ShowLogLine(i_area, Line(l_index));
            QApplication::processEvents();
        });
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);
    DiagnosticsForm l_form;
    l_form.show();
    // Only the view is measured: the lines do not go through the log files here.
    SetLogSink(nullptr);

    // The first lines pay for fonts and the first layout; they are not measured.
    ShowArea(l_form, "warm-up");
    AppendMs(l_form, "warm-up", 1, 1000);

    ShowArea(l_form, "fresh");
    double l_freshMs = AppendMs(l_form, "fresh", 1, 1000);
    ShowArea(l_form, "grown");
    AppendMs(l_form, "grown", 1, 99999);
    double l_grownMs = AppendMs(l_form, "grown", 100000, 1000);

    std::printf("1k lines appended to a fresh tab:           %.1f ms (%.2f us/line)\n", l_freshMs, l_freshMs);
    std::printf("1k lines appended to a tab of 100k lines:   %.1f ms (%.2f us/line)\n", l_grownMs, l_grownMs);
    std::printf("ratio at 100k / at 1k: %.2f\n", l_grownMs / l_freshMs);
    return 0;
}
