/*
 * Turns byte counts and speeds into what a transfers row shows: a percentage, its text and bar
 * value, the seconds left with their text, and a speed in kilobytes. Each function stands alone
 * and keeps no state.
 */
#include "views/TransferProgressText.h"

#include "data/Utils.h"

#include <algorithm>

namespace TransferProgressText
{
    double Percent(long long i_done, long long i_total)
    {
        if (i_total <= 0)
            return 100.0;
        return double(i_done) * 100.0 / double(i_total);
    }

    QString ProgressText(long long i_done, double i_percent)
    {
        return QString("%1 (%2%)").arg(CommafyNumber(i_done), QString::number(i_percent, 'f', 1));
    }

    int BarValue(double i_percent)
    {
        // Written as a negation so that a NaN percent, which fails every comparison, also gives 0.
        if (!(i_percent > 0))
            return 0;
        return i_percent >= 100 ? 100 : int(i_percent);
    }

    long long SecondsLeft(long long i_remaining, int i_bytesPerSecond)
    {
        if (i_bytesPerSecond < 1 || i_remaining <= 0)
            return 0;
        return i_remaining / i_bytesPerSecond;
    }

    QString TimeLeftText(long long i_seconds)
    {
        QString l_text = QString("%1s").arg(i_seconds % 60);
        // For 3661 seconds: "1s", then "1m:1s" from 61 % 60, then "1h:1m:1s" from 3661 / 3600.
        if (i_seconds > 59)
            l_text = QString("%1m:").arg((i_seconds / 60) % 60) + l_text;
        if (i_seconds > 3599)
            l_text = QString("%1h:").arg(i_seconds / 3600) + l_text;
        return "   " + l_text;
    }

    QString SpeedText(int i_bytesPerSecond)
    {
        return QString::number(std::max(i_bytesPerSecond, 0) / 1024.0, 'f', 1);
    }
}
