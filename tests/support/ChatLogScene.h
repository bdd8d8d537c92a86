#pragma once

// What the tests of the chat logs share: chat text as careless or hostile senders
// write it, the check that a log's tracked HTML length is the real one, and a
// lowered bound for the tests that are not about the bound's size, and a user's chat
// tab with its text. Header only.

#include "social/ChatForm.h"
#include "social/ChatLog.h"
#include "social/ChatLogLength.h"

#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>

#include <random>
#include <string>

namespace ChatLogScene
{
    // Bytes of a chat text of up to i_pieces pieces, drawn from a fixed seed: words,
    // markup and entities to escape, links with "&", UTF-8 of one to four bytes,
    // bytes that are no UTF-8, control characters, a zero byte, runs of spaces.
    inline std::string RandomText(std::mt19937& io_random, int i_pieces)
    {
        static const std::string l_pieces[] = {
            "word ", "a", "&", "&amp;", "<b>", "</font>", "<a href=x>", "http://a.example/?q=1&r=2",
            " https://b.example/p#f ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\t", "\n",
            "\r", "   ", std::string("\0z", 2), "\x01", "\xe2\x80\xa8", "\xc2\xa0", "'\"", "[", "]", "&#65;",
            "\xef\xbb\xbf", "\xe2\x80\xae", std::string(300, 'q')};
        std::string l_text;
        const int l_count = int(io_random() % unsigned(i_pieces + 1));
        for (int l_piece = 0; l_piece < l_count; ++l_piece)
            l_text += l_pieces[io_random() % std::size(l_pieces)];
        return l_text;
    }

    // The real bound and cut divided by i_by for as long as it lives, then the real
    // ones again: a log is cut every few lines, and writing it out costs as much
    // less.
    class LoweredBound
    {
    public:
        explicit LoweredBound(int i_by = 10) { SetChatLogBound(DEFAULT_CHAT_LOG_MAX_HTML / i_by, DEFAULT_CHAT_LOG_CUT / i_by); }
        ~LoweredBound() { SetChatLogBound(DEFAULT_CHAT_LOG_MAX_HTML, DEFAULT_CHAT_LOG_CUT); }
        LoweredBound(const LoweredBound&) = delete;
        LoweredBound& operator=(const LoweredBound&) = delete;
    };

    // The log's tracked length and its real one, i_real when the caller wrote the
    // log out already: "tracked N, real N" when they differ or nothing is tracked;
    // empty when they agree.
    inline QString TrackedMismatch(QTextBrowser* ip_log, qsizetype i_real)
    {
        const qsizetype l_tracked = ChatLogLength::Of(ip_log)->Known();
        if (l_tracked == i_real)
            return QString();
        return QString("tracked %1, real %2").arg(l_tracked).arg(i_real);
    }
    inline QString TrackedMismatch(QTextBrowser* ip_log)
    {
        return TrackedMismatch(ip_log, ip_log->document()->toHtml().size());
    }

    // Follows a chat tab's log line by line: whether its tracked length is right
    // after each line, how often it was cut, and how often its length was measured
    // in full or told by a cut.
    class LengthWatch
    {
    public:
        explicit LengthWatch(QTextBrowser* ip_log) : mp_log(ip_log), m_start(Counted()) {}

        // After a line: what is wrong with the tracked length, or empty.
        QString AfterLine()
        {
            const qsizetype l_real = mp_log->document()->toHtml().size();
            if (l_real < m_previous)
                ++m_cuts;
            m_previous = l_real;
            return TrackedMismatch(mp_log, l_real);
        }
        int Cuts() const { return m_cuts; }
        int Counted() const { return ChatLogLength::Of(mp_log)->FullMeasures() + ChatLogLength::Of(mp_log)->Cuts(); }
        // Measured in full for the first line; each cut tells the length after it or
        // measures it; never line by line.
        int Expected() const { return m_start + 1 + m_cuts; }

    private:
        QTextBrowser* mp_log;
        int m_start;
        int m_cuts = 0;
        qsizetype m_previous = 0;
    };

    // The chat form of i_user's tab among ip_tabs; null when there is none.
    inline ChatForm* ChatTab(QTabWidget* ip_tabs, const QString& i_user)
    {
        for (int l_tab = 0; l_tab < ip_tabs->count(); ++l_tab)
            if (ip_tabs->tabText(l_tab) == i_user)
                return qobject_cast<ChatForm*>(ip_tabs->widget(l_tab));
        return nullptr;
    }

    // What i_user's chat log shows, or "-no tab-".
    inline QString ChatText(QTabWidget* ip_tabs, const QString& i_user)
    {
        ChatForm* lp_tab = ChatTab(ip_tabs, i_user);
        return lp_tab == nullptr ? QString("-no tab-") : lp_tab->findChild<QTextBrowser*>("chatView")->toPlainText();
    }
}
