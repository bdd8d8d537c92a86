#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "data/Data.h"

class QSplitter;
class QTreeWidget;
class ResizableWindow;

// Keeps window geometry across runs: the main window's place and size, splitter
// panes and tree column widths, as items the data file keeps. A widget is
// registered under a key: it opens with the key's record when there is one, else
// the record is made from what it shows. Widgets that share a key follow each
// other's changes.
class SizeManager : public QObject
{
    Q_OBJECT

public:
    // Must come after the data saver and before the data file is loaded.
    explicit SizeManager(QObject* ip_parent = nullptr);
    ~SizeManager() override;

    void RegisterResizableWindow(QString i_name, ResizableWindow* ip_window);
    // i_sizes is recorded when the key has no record yet (empty: what the splitter
    // shows); it is never applied.
    void RegisterSplitter(QString i_name, QSplitter* ip_splitter, QList<int> i_sizes);
    void RegisterTreeWidget(QString i_name, QTreeWidget* ip_tree);

public slots:
    void OnWindowMoved(int i_x, int i_y);
    void OnWindowResized(int i_width, int i_height);
    void OnSplitterMoved(int i_position, int i_index);
    void OnSplitterDestroyed(QObject* ip_splitter);
    void OnTreeColumnResizedMoved(int i_index, int i_newSize, int i_oldSize);
    void OnTreeDestroyed(QObject* ip_tree);

private:
    // Connects the owner to the value item of the number, in place of its present
    // one, and removes the present one once nothing uses it any more.
    void ReplaceValue(ItemPtr i_owner, const char* ip_type, int i_number);
    void FollowWindow(const char* ip_firstType, int i_first, const char* ip_secondType, int i_second);

    // True while the manager itself passes a change on to the other widgets of a
    // key, so that it is not recorded again.
    bool m_resizing = false;
};

extern SizeManager* sizeManager;
