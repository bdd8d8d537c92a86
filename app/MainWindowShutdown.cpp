// The main window's destructor: the orderly shutdown of the whole client. The
// graph is saved while transfer workers may still run; then every manager goes in
// an order that stops the worker threads before the parts they report to.

#include "app/MainWindow.h"
#include "app/ActionSetToolBar.h"
#include "app/MainWindowSizeProxy.h"
#include "app/SizeManager.h"

#include "ui_MainWindow.h"

#include "data/DataSaver.h"
#include "data/DelayedInvoker.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"

#include <QApplication>

namespace
{
    // Nothing may reach a manager through its global once it is gone, whether or
    // not its own destructor clears the pointer.
    template <typename T>
    void DeleteAndClear(T*& io_global)
    {
        T* lp_object = io_global;
        io_global = nullptr;
        delete lp_object;
    }

    void ReachStep(std::string_view i_step)
    {
        if (MainWindow::s_onShutdownStep)
            MainWindow::s_onShutdownStep(i_step);
    }
}

std::function<void(std::string_view)> MainWindow::s_onShutdownStep;

MainWindow::~MainWindow()
{
    // Deleting the views moves the focus, and the slot would run on a window whose
    // managers are gone.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    g_showIsOver = true;

    if (gp_server != nullptr)
        gp_server->Disconnect();
    d.RemoveDisconnectedItems();
    ReachStep("save");
    if (dataSaver != nullptr)
        dataSaver->Save(&d, DataFileName().constData());

    ReachStep("transfers");
    DeleteAndClear(transferQueueManager);
    m_trayIcon.hide();
    DeleteAndClear(sharedFoldersManager);
    DeleteAndClear(delayedInvoker);
    DeleteAndClear(dnetManager);
    DeleteAndClear(peerMessenger);
    gp_server = nullptr;
    delete mp_server;
    mp_server = nullptr;
    DeleteAndClear(dataSaver);
    DeleteAndClear(timerManager);
    delete ui;
    ui = nullptr;
    DeleteAndClear(sizeManager);

    if (mainWindow == this)
        mainWindow = nullptr;
}
