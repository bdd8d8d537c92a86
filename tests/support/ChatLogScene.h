#pragma once

// What the tests of the chat logs share: chat text as careless or hostile senders
// write it, and the check that a log's tracked HTML length is the real one.
// Header only.

#include "social/ChatLogLength.h"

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

    // The log's tracked length and its real one, "tracked N, real N", when they
    // differ or nothing is tracked; empty when they agree.
    inline QString TrackedMismatch(QTextBrowser* ip_log)
    {
        const qsizetype l_tracked = ChatLogLength::Of(ip_log)->Known();
        const qsizetype l_real = ip_log->document()->toHtml().size();
        if (l_tracked == l_real)
            return QString();
        return QString("tracked %1, real %2").arg(l_tracked).arg(l_real);
    }
}
