#pragma once

#include <QPointer>
#include <QString>
#include <QToolBar>

#include <string>

#include "data/Data.h"

class QAction;
class QTabWidget;
class QTreeWidget;

// Set first thing while the main window is torn down; from then on the shell's
// toolbars leave the graph and their buttons alone.
extern bool g_showIsOver;

// The context toolbar. Views declare named sets of actions once, tie their widgets
// to a set and attach the key values their action handlers need; the bar then
// shows the set of whichever registered widget encloses the keyboard focus and
// tells every listener which action was clicked. All of its state is kept as items
// of the graph, none of them saved.
class ActionSetToolBar : public QToolBar
{
    Q_OBJECT

public:
    explicit ActionSetToolBar(QWidget* ip_parent = nullptr);
    ~ActionSetToolBar() override;

    // Adds one action to a set; every call adds another, also for a known identifier.
    void AddSetAction(std::string i_set, std::string i_actionID, std::string i_actionText, std::string i_icon, bool i_needsSelection);
    // Ties a widget to a set, replacing its earlier set.
    void RegisterWidget(QWidget* ip_widget, QString i_set);
    // A key published whenever the widget gets the bar.
    void AddWidgetKey(QWidget* ip_widget, QString i_key, QString i_value);
    // A key read from a column of the first selected row when an action is clicked.
    void AddWidgetColumnKey(QWidget* ip_widget, QString i_key, int i_column);
    // The text the action shows while this widget's set is on the bar.
    void SetWidgetActionText(QWidget* ip_widget, QString i_action, QString i_text);
    // The value last published for the key; "" when none ever was.
    QString GetKey(QString i_key);
    // Gives each page that becomes current the keyboard focus, so the bar follows it.
    void AutoFocusTabWidget(QTabWidget* ip_tabWidget);
    // Only the placeholder stays on the bar.
    void Clear();

signals:
    void ActionTriggered(std::string i_action);

public slots:
    void OnApplicationFocusChanged(QWidget* ip_oldWidget, QWidget* ip_widget);
    void OnActionTriggered(bool i_checked);
    void OnAutoFocusedTabWidgetCurrentChanged(int i_index);

private slots:
    void OnRegisteredWidgetDestroyed(QObject* ip_widget);

private:
    void ChangeSet(QWidget* ip_widget, const char* ip_setName);
    // Attaches a new key pair to a registered widget: its key and its value (a text
    // or a column); an unregistered widget gets nothing.
    void AddWidgetPair(QWidget* ip_widget, const char* ip_pairType, const QString& i_key, const char* ip_valueType, Value i_value);
    // Takes every action off the bar. The ones made for a set go, together with the
    // items that name them; a click may still be emitting, so they go later.
    void RemoveBarActions();
    void PublishKey(const std::string& i_key, const std::string& i_value);

    std::string m_currentSet;
    ItemPtr m_selectedWidgetItem;
    // Both may be destroyed while the bar still remembers them.
    QPointer<QTreeWidget> mp_selectedTreeWidget;
    QPointer<QWidget> mp_selectedWidget;
    quint64 m_actionOrderCounter = 0;

    // Stays the bar's own: it is put back whenever nothing else is to be shown.
    QAction* mp_placeholder = nullptr;
};

extern ActionSetToolBar* actionBar;
