#include "screenfit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

// Long enough for a window manager to frame and place a mapped window.
const int SettlingMs = 1000;

} // namespace

ScreenFit::ScreenFit(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    m_settling.setSingleShot(true);
    m_settling.setInterval(SettlingMs);
    connect(&m_settling, &QTimer::timeout, this, &ScreenFit::fit);
    window->installEventFilter(this);
}

void ScreenFit::keep(QWidget *window)
{
    new ScreenFit(window);
}

QPoint ScreenFit::inside(const QRect &frame, const QRect &available)
{
    int x = qMin(frame.x(), available.x() + available.width() - frame.width());
    int y = qMin(frame.y(), available.y() + available.height() - frame.height());
    // The top left corner wins over the far edges: it holds the title bar.
    x = qMax(x, available.x());
    y = qMax(y, available.y());
    return QPoint(x, y);
}

bool ScreenFit::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Show:
            // A window shown again after minimising is where it was.
            if (!event->spontaneous()) {
                m_settling.start();
                fit();
            }
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (m_settling.isActive())
                fit();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ScreenFit::fit()
{
    if (!m_window->isVisible() || (m_window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized
                                                              | Qt::WindowFullScreen)))
        return;
    // The native window knows its frame as soon as the window manager has
    // framed it; the widget learns it only with its next move.
    QWindow *native = m_window->windowHandle();
    const QRect frame = native ? native->frameGeometry() : m_window->frameGeometry();
    QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = native ? native->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QPoint to = inside(frame, available);
    if (to == frame.topLeft())
        return;
    if (native)
        native->setFramePosition(to);
    else
        m_window->move(to);
}
