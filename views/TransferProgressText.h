#pragma once

// The texts and numbers a progress report shows in a transfers row.

#include <QString>

namespace TransferProgressText
{
    // Done bytes as a share of the total in percent. A total of 0 (an empty file)
    // counts as finished; the sum is taken in floating point, so large parents do not
    // wrap.
    double Percent(long long i_done, long long i_total);
    // "1,234,567 (50.0%)"; at 0 bytes the number part is empty: " (0.0%)".
    QString ProgressText(long long i_done, double i_percent);
    // The whole percentage for a bar, within 0..100.
    int BarValue(double i_percent);
    // Remaining bytes over the speed; 0 without a speed.
    long long SecondsLeft(long long i_remaining, int i_bytesPerSecond);
    // "   5s", "   1m:0s", "   25h:1m:1s".
    QString TimeLeftText(long long i_seconds);
    // Kilobytes per second with one decimal: "1.5"; "0.0" without a speed.
    QString SpeedText(int i_bytesPerSecond);
}
