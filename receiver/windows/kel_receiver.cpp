#include "kel_receiver.h"

#include <QApplication>
#include <QDebug>
#include <QMenu>
#include <QStyle>
#include <QTimer>

#include "core/controller.h"
#include "core/kelutils.h"

KEL_Receiver::KEL_Receiver(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Приемник КЕЛ %1 - %2").arg(Kel::version(), Kel::buildInfo()));
    m_controller = new Controller(this);

    // Without a tray (a bare X session, offscreen) the program still runs;
    // the launcher reaches the windows.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_trayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_ComputerIcon), this);
        m_trayIcon->setToolTip(windowTitle());
        QMenu *menu = new QMenu(this);
        menu->addAction(QStringLiteral("Открыть конфигуратор"), this, &KEL_Receiver::showConfig);
        menu->addAction(QStringLiteral("Открыть ресурсы КЕЛ"), this, &KEL_Receiver::showResources);
        menu->addAction(QStringLiteral("Открыть журнал"), this, &KEL_Receiver::showJournal);
        menu->addSeparator();
        menu->addAction(QStringLiteral("Выход"), this, &KEL_Receiver::quitRequested);
        m_trayIcon->setContextMenu(menu);
        connect(m_trayIcon, &QSystemTrayIcon::activated, this, &KEL_Receiver::trayClicked);
        m_trayIcon->show();
    }

    QTimer::singleShot(0, this, &KEL_Receiver::initializeController);
}

KEL_Receiver::~KEL_Receiver() = default;

void KEL_Receiver::initializeController()
{
    // By name: the Controller gains initialize() with its own component.
    if (!QMetaObject::invokeMethod(m_controller, "initialize"))
        qWarning() << "Controller::initialize недоступен, приемник не инициализирован";
}

void KEL_Receiver::quitRequested()
{
    QApplication::quit();
}

void KEL_Receiver::onControllerStart() {}

void KEL_Receiver::onControllerStop() {}

void KEL_Receiver::newLogEvent(QString) {}

void KEL_Receiver::showTrayPopupWarning(QString text, bool critical)
{
    if (m_trayIcon)
        m_trayIcon->showMessage(QStringLiteral("ПЦН КЕЛ"), text,
                                critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning, 10000);
}

void KEL_Receiver::showTrayPopupWarning(QString text)
{
    showTrayPopupWarning(text, false);
}

void KEL_Receiver::trayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        showConfig();
}

void KEL_Receiver::showJournal()
{
    qWarning() << "Окно журнала пока недоступно";
}

void KEL_Receiver::showResources()
{
    qWarning() << "Окно ресурсов пока недоступно";
}

void KEL_Receiver::showConfig()
{
    show();
    raise();
    activateWindow();
}
