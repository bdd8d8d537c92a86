#pragma once

// The length of a chat log's HTML (QTextDocument::toHtml), kept line by line: the
// log is cut by that length before each chat line, and writing the whole document
// out to learn it costs milliseconds once the log is long.

#include <QFont>
#include <QObject>
#include <QString>

class QTextBrowser;
class QTextDocument;

class ChatLogLength : public QObject
{
    Q_OBJECT

public:
    // The tracker of that log, made at the first call; it lives as long as the log.
    static ChatLogLength* Of(QTextBrowser* ip_log);

    // The length of the log's HTML now; written out in full only when it is not known.
    qsizetype Length();
    // What is known without writing anything out: -1 when the next Length() must.
    qsizetype Known() const;
    // How often the whole log has been written out to measure it.
    int FullMeasures() const { return m_fullMeasures; }

    // Appends the line as QTextEdit::append does and adds what the new paragraph
    // adds to the HTML.
    void Append(const QString& i_line);
    // Writes the whole log out; for after a change of the log that was not a line.
    void Remeasure();
    // For after the log's first paragraphs were deleted: the length of its HTML
    // now, as the log written out for the cut tells, without writing it out again.
    void Cut(qsizetype i_length);
    // How often Cut was told the length after a cut.
    int Cuts() const { return m_cuts; }
    // For after the log was cleared and read back from the HTML a cut kept:
    // measures it whole.
    void Rebuilt();
    // How many cuts told the length since the log was last rebuilt.
    int CutsSinceRebuilt() const { return m_cutsSinceRebuilt; }

private:
    explicit ChatLogLength(QTextBrowser* ip_log);

    // Whether the log changed since it was last measured otherwise than through
    // Append, or its document now writes its HTML otherwise.
    bool IsStale() const;
    // What the line adds to the HTML as the log's next paragraph; -1 when that
    // cannot be told.
    qsizetype Growth(const QString& i_line);
    void OnContentsChange();

    QTextBrowser* mp_log;
    // The document measured last; a log given another document is measured anew.
    QTextDocument* mp_document = nullptr;
    // One paragraph at a time, in the log's font: what it writes between the body
    // tags is what the same paragraph writes in the log.
    QTextDocument* mp_line;
    QFont m_font;
    QString m_styleSheet;
    qsizetype m_length = -1;
    int m_characters = -1;
    int m_fullMeasures = 0;
    int m_cuts = 0;
    int m_cutsSinceRebuilt = 0;
    bool m_appending = false;
};
