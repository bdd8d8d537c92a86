#pragma once

// Drives the real client window the way a user would, by object name: read what a
// widget shows, type, press Enter, trigger an action, answer the modal dialog that
// is open. Used by window tests inside the test process and by the client_node
// program, which offers the same operations line by line (ClientNode.h). Header
// only: the includer links the widgets.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QSplitter>
#include <QStringList>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>
#include <QTreeWidget>
#include <QWidget>

#include "platform/ProfileFolder.h"

#include <QTimer>

#include <cstdlib>
#include <memory>

namespace ClientScene
{
    // The first object of that name under any top-level widget (the top-level
    // widgets themselves included); actions are found as well as widgets. Where two
    // windows use one name, "Window/name" looks only under the window of that name.
    inline QObject* Find(const QString& i_name)
    {
        if (i_name.contains('/'))
        {
            for (QWidget* lp_top : QApplication::topLevelWidgets())
                if (lp_top->objectName() == i_name.section('/', 0, 0))
                    return lp_top->findChild<QObject*>(i_name.section('/', 1));
            // Otherwise the first part names any object, and the rest is looked for
            // under it: "chatTabControl/chatView" is a private chat's log, not a room's.
            if (QObject* lp_outer = Find(i_name.section('/', 0, 0)))
                return lp_outer->findChild<QObject*>(i_name.section('/', 1));
            return nullptr;
        }
        for (QWidget* lp_top : QApplication::topLevelWidgets())
        {
            if (lp_top->objectName() == i_name)
                return lp_top;
            if (QObject* lp_found = lp_top->findChild<QObject*>(i_name))
                return lp_found;
        }
        return nullptr;
    }

    inline QWidget* FindWidget(const QString& i_name)
    {
        return qobject_cast<QWidget*>(Find(i_name));
    }

    // What the widget shows as text: a line edit's or label's text, a button's or
    // action's text, a text view's plain text, a window's title, the current tab's
    // title of a tab widget.
    inline QString Text(QObject* ip_object)
    {
        if (auto* lp_edit = qobject_cast<QLineEdit*>(ip_object))
            return lp_edit->text();
        if (auto* lp_label = qobject_cast<QLabel*>(ip_object))
            return lp_label->text();
        if (auto* lp_button = qobject_cast<QAbstractButton*>(ip_object))
            return lp_button->text();
        if (auto* lp_action = qobject_cast<QAction*>(ip_object))
            return lp_action->text();
        if (auto* lp_text = qobject_cast<QTextEdit*>(ip_object))
            return lp_text->toPlainText();
        if (auto* lp_tabs = qobject_cast<QTabWidget*>(ip_object))
            return lp_tabs->currentIndex() < 0 ? QString() : lp_tabs->tabText(lp_tabs->currentIndex());
        if (auto* lp_widget = qobject_cast<QWidget*>(ip_object); lp_widget != nullptr && lp_widget->isWindow())
            return lp_widget->windowTitle();
        return QString();
    }

    // The rows of a list: a tree's top-level rows with their columns joined by "|"
    // (the header first, as "header: ..."), a list widget's items, a tab widget's tab
    // titles, a toolbar's buttons with text, a splitter's pane sizes.
    inline QStringList Rows(QObject* ip_object)
    {
        QStringList l_rows;
        if (auto* lp_tree = qobject_cast<QTreeWidget*>(ip_object))
        {
            QStringList l_header;
            for (int l_column = 0; l_column < lp_tree->columnCount(); ++l_column)
                l_header << lp_tree->headerItem()->text(l_column);
            l_rows << "header: " + l_header.join('|');
            for (int l_row = 0; l_row < lp_tree->topLevelItemCount(); ++l_row)
            {
                QStringList l_cells;
                for (int l_column = 0; l_column < lp_tree->columnCount(); ++l_column)
                    l_cells << lp_tree->topLevelItem(l_row)->text(l_column);
                l_rows << l_cells.join('|');
            }
        }
        else if (auto* lp_list = qobject_cast<QListWidget*>(ip_object))
        {
            for (int l_row = 0; l_row < lp_list->count(); ++l_row)
                l_rows << lp_list->item(l_row)->text();
        }
        else if (auto* lp_tabs = qobject_cast<QTabWidget*>(ip_object))
        {
            for (int l_tab = 0; l_tab < lp_tabs->count(); ++l_tab)
                l_rows << lp_tabs->tabText(l_tab);
        }
        else if (auto* lp_bar = qobject_cast<QToolBar*>(ip_object))
        {
            for (QAction* lp_action : lp_bar->actions())
                if (lp_action->isVisible() && !lp_action->text().isEmpty())
                    l_rows << lp_action->text();
        }
        else if (auto* lp_splitter = qobject_cast<QSplitter*>(ip_object))
        {
            for (int l_size : lp_splitter->sizes())
                l_rows << QString::number(l_size);
        }
        return l_rows;
    }

    // The state as "word=value" pairs: enabled, visible, checked (check boxes and
    // actions), current (tab widgets), closable (tab widgets), focus (a widget that
    // holds the keyboard focus, or contains it), minimized and maximized (windows).
    inline QString State(QObject* ip_object)
    {
        QStringList l_state;
        if (auto* lp_action = qobject_cast<QAction*>(ip_object))
        {
            l_state << QString("enabled=%1").arg(int(lp_action->isEnabled()));
            l_state << QString("visible=%1").arg(int(lp_action->isVisible()));
            if (lp_action->isCheckable())
                l_state << QString("checked=%1").arg(int(lp_action->isChecked()));
            return l_state.join(' ');
        }
        auto* lp_widget = qobject_cast<QWidget*>(ip_object);
        if (lp_widget == nullptr)
            return QString();
        l_state << QString("enabled=%1").arg(int(lp_widget->isEnabled()));
        l_state << QString("visible=%1").arg(int(lp_widget->isVisible()));
        if (auto* lp_button = qobject_cast<QAbstractButton*>(lp_widget); lp_button != nullptr && lp_button->isCheckable())
            l_state << QString("checked=%1").arg(int(lp_button->isChecked()));
        if (auto* lp_tabs = qobject_cast<QTabWidget*>(lp_widget))
        {
            l_state << QString("current=%1").arg(lp_tabs->currentIndex());
            l_state << QString("closable=%1").arg(int(lp_tabs->tabsClosable()));
        }
        QWidget* lp_focus = QApplication::focusWidget();
        l_state << QString("focus=%1").arg(int(lp_focus != nullptr && (lp_focus == lp_widget || lp_widget->isAncestorOf(lp_focus))));
        if (lp_widget->isWindow())
        {
            l_state << QString("minimized=%1").arg(int(lp_widget->isMinimized()));
            l_state << QString("maximized=%1").arg(int(lp_widget->isMaximized()));
        }
        return l_state.join(' ');
    }

    // Gives the widget the focus and types the text into it.
    inline void Type(QWidget* ip_widget, const QString& i_text)
    {
        ip_widget->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(ip_widget, i_text);
    }

    inline void PressEnter(QWidget* ip_widget)
    {
        ip_widget->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(ip_widget, Qt::Key_Return);
    }

    // The modal widget the user would have to answer now, if any.
    inline QWidget* ActiveModal()
    {
        return QApplication::activeModalWidget();
    }

    // "none", or the modal widget's class, title and text: "QMessageBox|TITLE|TEXT"
    // for a message box, "CLASS|TITLE" for another dialog.
    inline QString DescribeModal()
    {
        QWidget* lp_modal = ActiveModal();
        if (lp_modal == nullptr)
            return "none";
        QString l_description = QString::fromLatin1(lp_modal->metaObject()->className()) + "|" + lp_modal->windowTitle();
        if (auto* lp_box = qobject_cast<QMessageBox*>(lp_modal))
            l_description += "|" + lp_box->text();
        return l_description;
    }

    // Answers the modal dialog: OK/accept or cancel/reject. False when none is open.
    inline bool AnswerModal(bool i_accept)
    {
        auto* lp_dialog = qobject_cast<QDialog*>(ActiveModal());
        if (lp_dialog == nullptr)
            return false;
        if (i_accept)
            lp_dialog->accept();
        else
            lp_dialog->reject();
        return true;
    }

    // Answers every modal dialog that opens while the returned timer lives, for code
    // that runs a dialog's own event loop (the first-run dialog of start-up).
    inline std::unique_ptr<QTimer> AnswerModalsMeanwhile(bool i_accept)
    {
        auto lp_timer = std::make_unique<QTimer>();
        QObject::connect(lp_timer.get(), &QTimer::timeout, [i_accept] { AnswerModal(i_accept); });
        lp_timer->start(10);
        return lp_timer;
    }

    // Whether two icons look the same at the given size (QIcon keeps no path).
    inline bool SameIcon(const QIcon& i_icon, const QIcon& i_other, int i_size = 16)
    {
        const QImage l_image = i_icon.pixmap(i_size, i_size).toImage();
        return !l_image.isNull() && l_image == i_other.pixmap(i_size, i_size).toImage();
    }

    // "online", "offline", "null" or "other": which state icon an icon shows.
    inline QString IconName(const QIcon& i_icon)
    {
        if (i_icon.isNull() || i_icon.pixmap(16, 16).isNull())
            return "null";
        if (SameIcon(i_icon, QIcon(":/icons/online_icon")))
            return "online";
        if (SameIcon(i_icon, QIcon(":/icons/offline_icon")))
            return "offline";
        return "other";
    }

    // Whether an image has more than one colour: a blank grab is one colour only.
    inline bool HasContent(const QImage& i_image)
    {
        if (i_image.isNull())
            return false;
        const QRgb l_first = i_image.pixel(0, 0);
        for (int l_y = 0; l_y < i_image.height(); l_y += 3)
            for (int l_x = 0; l_x < i_image.width(); l_x += 3)
                if (i_image.pixel(l_x, l_y) != l_first)
                    return true;
        return false;
    }

    // Gives this process a private home, data, state, configuration and temporary
    // folder under i_root, so that a window test reads and writes only its own files.
    // Call before the application object exists.
    inline void UsePrivateFolders(const QString& i_root)
    {
        QProcessEnvironment l_environment;
        platform::UseProfileFolder(l_environment, i_root);
        for (const QString& l_name : l_environment.keys())
            qputenv(l_name.toLatin1().constData(), QFile::encodeName(l_environment.value(l_name)));
    }
}
