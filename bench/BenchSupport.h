#pragma once

// What several benchmarks share: clocks, a guard against the optimiser, frames and
// blocking sends, resident memory and measuring processes, the count argument, and
// generators of the same made-up music collection (words, numbers, file records and
// whole share lists). Header-only, since every bench/*.cpp is a program of its own.

#include "data/FileInfo.h"
#include "data/MemStream.h"
#include "data/TimerManager.h"
#include "data/UserStats.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QString>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace BenchSupport
{
    // ---- timing -------------------------------------------------------------------

    using Clock = std::chrono::steady_clock;

    // Keeps a result alive so that the work producing it is not optimised away.
    inline void DoNotOptimize(const void* ip_pointer)
    {
        asm volatile("" : : "r"(ip_pointer) : "memory");
    }

    inline double Milliseconds(Clock::time_point i_start)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - i_start).count();
    }

    // One run of i_call, in milliseconds.
    inline double Time(const std::function<void()>& i_call)
    {
        Clock::time_point l_start = Clock::now();
        i_call();
        return Milliseconds(l_start);
    }

    // One run of i_work, in seconds.
    inline double Seconds(const std::function<void()>& i_work)
    {
        Clock::time_point l_start = Clock::now();
        i_work();
        return std::chrono::duration<double>(Clock::now() - l_start).count();
    }

    // The best of several runs; a negative run stops the measurement.
    inline double Best(int i_runs, const std::function<double()>& i_run)
    {
        double l_best = -1;
        for (int l_run = 0; l_run < i_runs; ++l_run)
        {
            double l_elapsed = i_run();
            if (l_elapsed < 0)
                return -1;
            l_best = l_run == 0 ? l_elapsed : std::min(l_best, l_elapsed);
        }
        return l_best;
    }

    // Two sides of one ratio, run in turns round after round, each side's best kept:
    // whatever else the machine does then falls on both sides alike, where two
    // blocks of runs one after the other can catch a busy spell on one side only.
    inline void BestInTurns(int i_rounds, const std::function<double()>& i_one, const std::function<double()>& i_other,
                            double& o_one, double& o_other)
    {
        o_one = -1;
        o_other = -1;
        for (int l_round = 0; l_round < i_rounds; ++l_round)
        {
            const double l_one = i_one();
            const double l_other = i_other();
            o_one = l_round == 0 ? l_one : std::min(o_one, l_one);
            o_other = l_round == 0 ? l_other : std::min(o_other, l_other);
        }
    }

    // The fastest of a few runs of i_call, in milliseconds.
    inline double BestTime(int i_runs, const std::function<void()>& i_call)
    {
        return Best(i_runs, [&] { return Time(i_call); });
    }

    // The fastest per-call time in nanoseconds over a few batches, each batch long
    // enough (i_batchMilliseconds) that the clock's resolution does not matter.
    inline double Measure(const std::function<void()>& i_call, double i_batchMilliseconds)
    {
        long l_repeats = 1;
        for (;;)
        {
            Clock::time_point l_start = Clock::now();
            for (long l_index = 0; l_index < l_repeats; ++l_index)
                i_call();
            double l_elapsed = std::chrono::duration<double, std::nano>(Clock::now() - l_start).count();
            if (l_elapsed > i_batchMilliseconds * 1e6)
                break;
            l_repeats *= 2;
        }
        double l_best = 0;
        for (int l_batch = 0; l_batch < 5; ++l_batch)
        {
            Clock::time_point l_start = Clock::now();
            for (long l_index = 0; l_index < l_repeats; ++l_index)
                i_call();
            double l_perCall = std::chrono::duration<double, std::nano>(Clock::now() - l_start).count() / l_repeats;
            l_best = l_batch == 0 ? l_perCall : std::min(l_best, l_perCall);
        }
        return l_best;
    }

    // ---- event loop and engine -----------------------------------------------------

    // Spins the event loop until i_done holds, each turn with i_flags and waiting at
    // most i_waitMilliseconds; false when it took over i_limitMilliseconds.
    inline bool RunUntil(const std::function<bool()>& i_done, qint64 i_limitMilliseconds,
                         QEventLoop::ProcessEventsFlags i_flags, int i_waitMilliseconds)
    {
        QElapsedTimer l_limit;
        l_limit.start();
        while (!i_done())
        {
            if (l_limit.elapsed() > i_limitMilliseconds)
                return false;
            QCoreApplication::processEvents(i_flags, i_waitMilliseconds);
        }
        return true;
    }

    // Stops the engine's periodic timers, so that nothing reconnects or renews in
    // the middle of a measurement.
    inline void StopTimers(TimerManager& io_timers)
    {
        io_timers.m_everyHalfMinute.stop();
        io_timers.m_everyFiveMinutes.stop();
        io_timers.m_everyHour.stop();
    }

    // ---- resident memory and measuring processes -----------------------------------

    // A "Vm...:" figure of /proc/self/status, in bytes (-1 when missing).
    inline long long StatusBytes(const char* ip_field)
    {
        std::ifstream l_status("/proc/self/status");
        std::string l_line;
        const std::size_t l_length = std::strlen(ip_field);
        while (std::getline(l_status, l_line))
            if (l_line.compare(0, l_length, ip_field) == 0 && l_line.size() > l_length && l_line[l_length] == ':')
                return std::stoll(l_line.substr(l_length + 1)) * 1024;
        return -1;
    }

    // Starts a new peak at the current resident size; returns that size.
    inline long long ResetPeak()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        return StatusBytes("VmRSS");
    }

    inline double MiB(long long i_bytes)
    {
        return double(i_bytes) / (1024.0 * 1024.0);
    }

    // The figures a measuring process printed, one "NAME VALUE..." a line, by name.
    using ChildFigures = std::map<QByteArray, QList<QByteArray>>;

    // Runs this program again with i_arguments, so that a measurement inherits no
    // heap of another, and returns the figures it printed; an empty map when it
    // failed.
    inline ChildFigures RunChild(const QStringList& i_arguments)
    {
        QProcess l_child;
        l_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        l_child.start(QCoreApplication::applicationFilePath(), i_arguments);
        ChildFigures l_figures;
        if (!l_child.waitForFinished(-1) || l_child.exitStatus() != QProcess::NormalExit || l_child.exitCode() != 0)
        {
            std::fprintf(stderr, "%s failed\n", qPrintable(i_arguments.value(0)));
            return l_figures;
        }
        for (const QByteArray& l_line : l_child.readAllStandardOutput().split('\n'))
        {
            QList<QByteArray> l_words = l_line.split(' ');
            if (l_words.size() >= 2)
                l_figures[l_words.takeFirst()] = l_words;
        }
        return l_figures;
    }

    // Runs this program once in each of i_modes, round after round as BestInTurns
    // does, and gives per mode (in o_best, in the order of i_modes) the figures of
    // its run with the lowest first of i_lowest, but each of i_lowest the lowest of
    // all its runs. False when a run failed or lacked one of i_lowest or i_others.
    inline bool BestChildFigures(int i_rounds, const QStringList& i_modes, const QList<QByteArray>& i_lowest,
                                 const QList<QByteArray>& i_others, std::vector<ChildFigures>& o_best)
    {
        o_best.assign(std::size_t(i_modes.size()), ChildFigures());
        auto l_less = [](const QList<QByteArray>& i_one, const QList<QByteArray>& i_other) {
            return i_one.value(0).toDouble() < i_other.value(0).toDouble();
        };
        for (int l_round = 0; l_round < i_rounds; ++l_round)
            for (qsizetype l_mode = 0; l_mode < i_modes.size(); ++l_mode)
            {
                const ChildFigures l_figures = RunChild({i_modes[l_mode]});
                for (const QByteArray& l_name : i_lowest + i_others)
                    if (l_figures.count(l_name) == 0 || l_figures.at(l_name).isEmpty())
                        return false;
                ChildFigures& l_best = o_best[std::size_t(l_mode)];
                if (l_round == 0)
                {
                    l_best = l_figures;
                    continue;
                }
                ChildFigures l_next = l_less(l_figures.at(i_lowest.first()), l_best.at(i_lowest.first())) ? l_figures : l_best;
                for (const QByteArray& l_name : i_lowest)
                    l_next[l_name] = l_less(l_figures.at(l_name), l_best.at(l_name)) ? l_figures.at(l_name) : l_best.at(l_name);
                l_best = l_next;
            }
        return true;
    }

    // ---- wire bytes ---------------------------------------------------------------

    // A little-endian 32-bit value, as the network writes every number.
    inline void PutUInt32(QByteArray& io_bytes, quint32 i_value)
    {
        char l_bytes[4] = {char(i_value), char(i_value >> 8), char(i_value >> 16), char(i_value >> 24)};
        io_bytes.append(l_bytes, 4);
    }

    // A frame as peers and the server send it: the body's length, then the body.
    inline QByteArray Frame(const QByteArray& i_body)
    {
        QByteArray l_frame;
        PutUInt32(l_frame, quint32(i_body.size()));
        return l_frame + i_body;
    }

    // Writes all of i_bytes to a blocking socket; false when the link fails.
    inline bool SendAll(int i_fd, const QByteArray& i_bytes)
    {
        for (qsizetype l_sent = 0; l_sent < i_bytes.size();)
        {
            const ssize_t l_step = ::send(i_fd, i_bytes.constData() + l_sent, std::size_t(i_bytes.size() - l_sent), MSG_NOSIGNAL);
            if (l_step <= 0)
                return false;
            l_sent += l_step;
        }
        return true;
    }

    // ---- the command line ---------------------------------------------------------

    // The optional count N of "program [N]": i_default without it; false (with a
    // message) when it is below i_minimum.
    inline bool CountArgument(int argc, char* argv[], std::size_t i_default, std::size_t i_minimum, std::size_t& o_count)
    {
        o_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : i_default;
        if (o_count < i_minimum)
        {
            std::fprintf(stderr, "N must be at least %zu\n", i_minimum);
            return false;
        }
        return true;
    }

    // ---- made-up data -------------------------------------------------------------

    // i_count words from a small vocabulary, picked by a simple generator from i_seed.
    inline std::string Words(unsigned int i_seed, int i_count)
    {
        static const char* const s_words[] = {"Love", "Night", "River", "Blue", "Fire", "Dream", "Morning", "Ghost",
                                              "Summer", "Rain", "Heart", "City", "Lights", "Silver", "Road", "Echo"};
        std::string l_text;
        for (int l_index = 0; l_index < i_count; ++l_index)
        {
            if (l_index > 0)
                l_text += ' ';
            i_seed = i_seed * 1103515245u + 12345u;
            l_text += s_words[(i_seed >> 16) % 16];
        }
        return l_text;
    }

    // At least two digits: "07".
    inline std::string Number(unsigned int i_value)
    {
        char l_text[16];
        std::snprintf(l_text, sizeof l_text, "%02u", i_value);
        return l_text;
    }

    // File names like "07 - Silver River Lights.mp3"; most are mp3 with a bitrate
    // and a VBR flag, the rest cover art and lossless files without attributes.
    inline FileInfo MakeFile(unsigned int i_index, const std::string& i_prefix)
    {
        FileInfo l_file;
        unsigned int l_kind = i_index % 10;
        std::string l_extension = l_kind < 8 ? ".mp3" : (l_kind == 8 ? ".flac" : ".jpg");
        l_file.m_name = i_prefix + Number(i_index % 20 + 1) + " - " + Words(i_index, 2 + i_index % 3) + l_extension;
        l_file.m_fileSize = 3000000 + static_cast<long long>(i_index) * 7919 % 9000000;
        if (l_kind < 8)
        {
            l_file.m_attributeMap.m_extension = "mp3";
            l_file.m_attributeMap.m_map.push_back({0, i_index % 3 == 0 ? 320u : 192u});
            l_file.m_attributeMap.m_map.push_back({2, i_index % 5 == 0 ? 1u : 0u});
        }
        return l_file;
    }

    inline std::string FolderName(unsigned int i_folder)
    {
        return "Music\\" + Words(i_folder * 31 + 7, 2) + " " + Number(i_folder) + "\\" + Words(i_folder * 17 + 3, 3);
    }

    // i_files files spread over 100 folders.
    inline FileInfoMap MakeShareList(unsigned int i_files)
    {
        const unsigned int l_folders = 100;
        FileInfoMap l_map;
        for (unsigned int l_index = 0; l_index < i_files; ++l_index)
        {
            unsigned int l_folder = l_index % l_folders;
            l_map[FolderName(l_folder)].insert(MakeFile(l_index, ""));
        }
        return l_map;
    }

    // The text of a typical log line; i_index makes each one different.
    inline QString LogLineText(int i_index)
    {
        return QString("Peer connection to user%1 established on socket %2").arg(i_index % 97).arg(i_index);
    }

    // The countries the made-up room members come from, in turn.
    inline const char* const g_countries[] = {"DE", "FR", "NL", "SE", "IT", "ES", "PL", "US"};

    // The body of the answer to entering a room, as the server sends it after the
    // code: the room, then per member its name, status 2 (online), the statistics
    // i_stats gives, 0 slots and a country of g_countries in turn.
    inline MemStream EnterRoomBody(const std::string& i_room, int i_members, const std::function<std::string(int)>& i_name,
                                   const std::function<UserStats(int)>& i_stats)
    {
        std::list<std::string> l_names;
        std::list<int> l_statuses;
        std::list<UserStats> l_stats;
        std::list<int> l_slots;
        std::list<std::string> l_countries;
        for (int l_member = 0; l_member < i_members; ++l_member)
        {
            l_names.push_back(i_name(l_member));
            l_statuses.push_back(2);
            l_stats.push_back(i_stats(l_member));
            l_slots.push_back(0);
            l_countries.push_back(g_countries[l_member % 8]);
        }
        MemStream l_body;
        l_body.Write(i_room);
        l_body.Write(l_names);
        l_body.Write(l_statuses);
        l_body.Write(l_stats);
        l_body.Write(l_slots);
        l_body.Write(l_countries);
        return l_body;
    }
}
