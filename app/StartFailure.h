#pragma once

// The end of a start that cannot go on (the single-instance guard could not be
// set up): unlike a second start, which ends in silence, it says why, on standard
// error and, where a window can be shown, in a box, and ends with a failure code.

#include <QString>

#include <memory>

class QMessageBox;

namespace StartFailure
{
    // The process's exit code after such a start.
    inline constexpr int EXIT_CODE = 1;

    // The line that says why: "Cannot start: " + i_reason.
    QString Message(const QString& i_reason);
    // The box that shows i_message; not shown yet.
    std::unique_ptr<QMessageBox> Box(const QString& i_message);
    // Says why, on standard error first, then, where a window can be seen, in the
    // box until the user or the session closes it; returns EXIT_CODE. Call before
    // any application object exists; io_argc and ip_argv are the program's, whose
    // -platform, as well as the environment, says whether a window can be seen.
    int Report(int& io_argc, char** ip_argv, const QString& i_reason);
    // The two ends of Report: the line alone, and the line and the box whatever the
    // platform (tests show the box offscreen).
    int Say(const QString& i_reason);
    int ReportInBox(int& io_argc, char** ip_argv, const QString& i_reason);
}
