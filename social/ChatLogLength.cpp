#include "social/ChatLogLength.h"

#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

ChatLogLength* ChatLogLength::Of(QTextBrowser* ip_log)
{
    auto* lp_length = ip_log->findChild<ChatLogLength*>(QString(), Qt::FindDirectChildrenOnly);
    return lp_length != nullptr ? lp_length : new ChatLogLength(ip_log);
}

ChatLogLength::ChatLogLength(QTextBrowser* ip_log) : QObject(ip_log), mp_log(ip_log), mp_line(new QTextDocument(this))
{
}

qsizetype ChatLogLength::Known() const
{
    return IsStale() ? -1 : m_length;
}

qsizetype ChatLogLength::Length()
{
    if (IsStale())
        Remeasure();
    return m_length;
}

bool ChatLogLength::IsStale() const
{
    const QTextDocument* lp_document = mp_log->document();
    // A new font or style sheet changes how every paragraph is written.
    return m_length < 0 || lp_document != mp_document || lp_document->characterCount() != m_characters
           || lp_document->defaultFont() != m_font || lp_document->defaultStyleSheet() != m_styleSheet;
}

void ChatLogLength::Remeasure()
{
    QTextDocument* lp_document = mp_log->document();
    if (lp_document != mp_document)
    {
        if (mp_document != nullptr)
            disconnect(mp_document, nullptr, this, nullptr);
        mp_document = lp_document;
        connect(mp_document, &QTextDocument::contentsChange, this, &ChatLogLength::OnContentsChange);
        connect(mp_document, &QObject::destroyed, this, [this] { mp_document = nullptr; });
    }
    m_font = lp_document->defaultFont();
    m_styleSheet = lp_document->defaultStyleSheet();
    mp_line->setDefaultFont(m_font);
    mp_line->setDefaultStyleSheet(m_styleSheet);
    m_length = lp_document->toHtml().size();
    m_characters = lp_document->characterCount();
    ++m_fullMeasures;
}

void ChatLogLength::Cut(qsizetype i_length)
{
    if (mp_log->document() != mp_document)
    {
        Remeasure();
        return;
    }
    m_length = i_length;
    m_characters = mp_document->characterCount();
    ++m_cuts;
    ++m_cutsSinceRebuilt;
}

void ChatLogLength::Rebuilt()
{
    m_cutsSinceRebuilt = 0;
    Remeasure();
}

void ChatLogLength::OnContentsChange()
{
    if (!m_appending)
        m_length = -1;
}

void ChatLogLength::Append(const QString& i_line)
{
    // The first line of an empty log takes the place of its empty paragraph rather
    // than following it; a log of one line costs nothing to measure.
    if (mp_log->document()->isEmpty())
    {
        mp_log->append(i_line);
        Remeasure();
        return;
    }
    // Known first: a change of font makes the log measured anew, and the paragraph
    // below is written in the new font.
    const qsizetype l_before = Length();
    const qsizetype l_growth = Growth(i_line);
    m_appending = true;
    mp_log->append(i_line);
    m_appending = false;
    if (l_growth < 0)
    {
        // Not a paragraph between body tags: nothing is assumed.
        Remeasure();
        return;
    }
    m_length = l_before + l_growth;
    m_characters = mp_log->document()->characterCount();
}

qsizetype ChatLogLength::Growth(const QString& i_line)
{
    // QTextEdit::append makes a paragraph in the formats of the edit's cursor and
    // inserts the line there, as HTML when it looks like HTML. The HTML of a document
    // writes each paragraph on a line of its own, from nothing but that paragraph
    // and the document's font, so the same paragraph alone in a document of that font
    // writes the same characters between its body tags.
    const QTextCursor l_logCursor = mp_log->textCursor();
    mp_line->clear();
    QTextCursor l_cursor(mp_line);
    l_cursor.setBlockFormat(l_logCursor.blockFormat());
    l_cursor.setBlockCharFormat(l_logCursor.charFormat());
    l_cursor.setCharFormat(l_logCursor.charFormat());
    if (Qt::mightBeRichText(i_line))
        l_cursor.insertHtml(i_line);
    else
        l_cursor.insertText(i_line);
    const QString l_html = mp_line->toHtml();
    const qsizetype l_body = l_html.indexOf(QLatin1String("<body"));
    const qsizetype l_start = l_body < 0 ? -1 : l_html.indexOf(QLatin1Char('>'), l_body);
    const qsizetype l_end = l_html.lastIndexOf(QLatin1String("</body>"));
    if (l_start < 0 || l_end <= l_start)
        return -1;
    return l_end - (l_start + 1);
}
