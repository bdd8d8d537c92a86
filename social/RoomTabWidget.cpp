#include "social/RoomTabWidget.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace
{
    // Measured sizes kept before the bar starts again: names are short, but strangers
    // choose them and can send ever new ones.
    constexpr qsizetype MAXIMUM_KEPT_SIZES = 4096;

    // Drawn as the style draws the close buttons of closable tabs.
    class TabCloseButton : public QAbstractButton
    {
    public:
        explicit TabCloseButton(QWidget* ip_parent) : QAbstractButton(ip_parent)
        {
            setObjectName("chatTabCloseButton");
            setFocusPolicy(Qt::NoFocus);
            setCursor(Qt::ArrowCursor);
            setToolTip(QTabBar::tr("Close Tab"));
            resize(sizeHint());
        }

        QSize sizeHint() const override
        {
            ensurePolished();
            return QSize(style()->pixelMetric(QStyle::PM_TabCloseIndicatorWidth, nullptr, this),
                         style()->pixelMetric(QStyle::PM_TabCloseIndicatorHeight, nullptr, this));
        }

    protected:
        void enterEvent(QEnterEvent* ip_event) override
        {
            update();
            QAbstractButton::enterEvent(ip_event);
        }
        void leaveEvent(QEvent* ip_event) override
        {
            update();
            QAbstractButton::leaveEvent(ip_event);
        }
        void paintEvent(QPaintEvent*) override
        {
            QPainter l_painter(this);
            QStyleOption l_option;
            l_option.initFrom(this);
            if (isEnabled() && underMouse() && !isChecked() && !isDown())
                l_option.state |= QStyle::State_Raised;
            if (isDown())
                l_option.state |= QStyle::State_Sunken;
            l_option.state |= QStyle::State_Selected;
            style()->drawPrimitive(QStyle::PE_IndicatorTabClose, &l_option, &l_painter, this);
        }
    };
}

ChatTabBar::ChatTabBar(QWidget* ip_parent) : QTabBar(ip_parent)
{
    connect(this, &QTabBar::currentChanged, this, &ChatTabBar::OnCurrentChanged);
}

QTabBar::ButtonPosition ChatTabBar::CloseSide() const
{
    return ButtonPosition(style()->styleHint(QStyle::SH_TabBar_CloseButtonPosition, nullptr, this));
}

void ChatTabBar::OnCurrentChanged(int i_index)
{
    // The button leaves the tab it was on; a removed tab took its button along.
    if (!mp_closeButton.isNull())
    {
        for (int l_tab = 0; l_tab < count(); ++l_tab)
            if (tabButton(l_tab, LeftSide) == mp_closeButton || tabButton(l_tab, RightSide) == mp_closeButton)
                setTabButton(l_tab, tabButton(l_tab, LeftSide) == mp_closeButton ? LeftSide : RightSide, nullptr);
        // It may be the button whose click is closing its tab.
        mp_closeButton->hide();
        mp_closeButton->deleteLater();
    }
    if (i_index < 0)
        return;
    mp_closeButton = new TabCloseButton(this);
    connect(mp_closeButton, &QAbstractButton::clicked, this, &ChatTabBar::OnCloseClicked);
    setTabButton(i_index, CloseSide(), mp_closeButton);
}

void ChatTabBar::OnCloseClicked()
{
    for (int l_tab = 0; l_tab < count(); ++l_tab)
        if (tabButton(l_tab, LeftSide) == sender() || tabButton(l_tab, RightSide) == sender())
        {
            emit tabCloseRequested(l_tab);
            return;
        }
}

ChatTabBar::SizeKey ChatTabBar::SizeKeyOf(int i_index) const
{
    // What the style's measure reads of a tab besides its text: its place in the row
    // (the ends may be drawn apart), whether it is the current one, and its buttons.
    const int l_place = count() == 1 ? 0 : i_index == 0 ? 1 : i_index == count() - 1 ? 2 : 3;
    const int l_buttons = (tabButton(i_index, LeftSide) != nullptr ? 1 : 0) + (tabButton(i_index, RightSide) != nullptr ? 2 : 0);
    return SizeKey(l_place * 8 + l_buttons * 2 + (i_index == currentIndex() ? 1 : 0), tabText(i_index));
}

template <typename Measure>
QSize ChatTabBar::KeptSize(QHash<SizeKey, QSize>& io_kept, int i_index, Measure i_measure) const
{
    const SizeKey l_key = SizeKeyOf(i_index);
    auto l_kept = io_kept.constFind(l_key);
    if (l_kept != io_kept.constEnd())
        return *l_kept;
    if (io_kept.size() >= MAXIMUM_KEPT_SIZES)
        io_kept.clear();
    const QSize l_size = i_measure();
    io_kept.insert(l_key, l_size);
    return l_size;
}

QSize ChatTabBar::tabSizeHint(int i_index) const
{
    return KeptSize(m_sizes, i_index, [&] { return QTabBar::tabSizeHint(i_index); });
}

QSize ChatTabBar::minimumTabSizeHint(int i_index) const
{
    return KeptSize(m_minimumSizes, i_index, [&] { return QTabBar::minimumTabSizeHint(i_index); });
}

void ChatTabBar::changeEvent(QEvent* ip_event)
{
    // Another font or style measures every tab anew.
    if (ip_event->type() == QEvent::FontChange || ip_event->type() == QEvent::StyleChange)
    {
        m_sizes.clear();
        m_minimumSizes.clear();
    }
    QTabBar::changeEvent(ip_event);
}

RoomTabWidget::RoomTabWidget(QWidget* ip_parent) : QTabWidget(ip_parent)
{
    auto* lp_bar = new ChatTabBar(this);
    setTabBar(lp_bar);
    // The control passes its bar's close requests on only while its tabs are
    // closable in the toolkit's way, which these are not.
    connect(lp_bar, &QTabBar::tabCloseRequested, this, &QTabWidget::tabCloseRequested);
}

RoomTabWidget::~RoomTabWidget() = default;
