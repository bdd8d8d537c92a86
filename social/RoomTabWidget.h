#pragma once

#include <QAbstractButton>
#include <QHash>
#include <QPointer>
#include <QSize>
#include <QTabBar>
#include <QTabWidget>

#include <utility>

// The tab bar of the private-chat tabs. Strangers can open chat tabs by the hundred,
// and the toolkit's bar lays out every tab that has a button, measuring its text,
// whenever one is added: with a close button on each tab, a new tab cost more the
// more were open. So only the current tab carries a close button (it asks to close
// through tabCloseRequested, as the toolkit's buttons do), and the size of a tab,
// which depends only on its text, its buttons and where it stands, is measured once
// and kept.
class ChatTabBar : public QTabBar
{
    Q_OBJECT

public:
    explicit ChatTabBar(QWidget* ip_parent = nullptr);

    // The close button of the current tab, or null while there is no tab.
    QAbstractButton* CloseButton() const { return mp_closeButton; }

protected:
    QSize tabSizeHint(int i_index) const override;
    QSize minimumTabSizeHint(int i_index) const override;
    void changeEvent(QEvent* ip_event) override;

private:
    // What a tab's measure depends on: a number for its place, buttons and being
    // current, and its text. Made without building a new string: the bar asks for
    // every tab's size whenever one is added.
    using SizeKey = std::pair<int, QString>;
    SizeKey SizeKeyOf(int i_index) const;
    // The size i_measure gives tab i_index, kept in io_kept under the tab's key.
    template <typename Measure>
    QSize KeptSize(QHash<SizeKey, QSize>& io_kept, int i_index, Measure i_measure) const;
    void OnCurrentChanged(int i_index);
    void OnCloseClicked();
    ButtonPosition CloseSide() const;

    QPointer<QAbstractButton> mp_closeButton;

    mutable QHash<SizeKey, QSize> m_sizes;
    mutable QHash<SizeKey, QSize> m_minimumSizes;
};

// The tab control that holds the private-chat tabs, with a bar that keeps what it
// measured.
class RoomTabWidget : public QTabWidget
{
    Q_OBJECT

public:
    explicit RoomTabWidget(QWidget* ip_parent = nullptr);
    ~RoomTabWidget() override;
};
