#include "screenfit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <climits>

namespace {

// The frame's top left corner for it to lie within `room`, or as near as its
// size allows.
QPoint withinRoom(const QRect &frame, const QRect &room)
{
    int x = qMin(frame.x(), room.x() + room.width() - frame.width());
    int y = qMin(frame.y(), room.y() + room.height() - frame.height());
    // The top left corner wins over the far edges: it holds the title bar.
    x = qMax(x, room.x());
    y = qMax(y, room.y());
    return QPoint(x, y);
}

bool within(const QRect &frame, const QRegion &joint)
{
    return QRegion(frame).subtracted(joint).isEmpty();
}

} // namespace

ScreenFit::ScreenFit(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    window->installEventFilter(this);
}

void ScreenFit::keep(QWidget *window)
{
    new ScreenFit(window);
}

QPoint ScreenFit::inside(const QRect &frame, const QVector<QRect> &rooms)
{
    QRegion joint;
    for (const QRect &room : rooms)
        joint += room;
    if (joint.isEmpty() || within(frame, joint))
        return frame.topLeft();

    // Kept within the bounds of all screens, a frame that reaches only a
    // little past one edge moves only across that edge.
    QVector<QPoint> candidates{withinRoom(frame, joint.boundingRect())};
    for (const QRect &room : rooms) {
        if (!room.isEmpty())
            candidates << withinRoom(frame, room);
    }
    QPoint best = frame.topLeft();
    int shortest = INT_MAX;
    bool bestWithin = false;
    for (const QPoint &to : qAsConst(candidates)) {
        const bool toWithin = within(QRect(to, frame.size()), joint);
        const int distance = (to - frame.topLeft()).manhattanLength();
        if ((toWithin && !bestWithin) || (toWithin == bestWithin && distance < shortest)) {
            best = to;
            shortest = distance;
            bestWithin = toWithin;
        }
    }
    return best;
}

bool ScreenFit::eventFilter(QObject *watched, QEvent *event)
{
    QWindow *native = m_window->windowHandle();
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Show:
            // A window shown again after minimising is where it was.
            // Nothing is asked before the window manager has framed the
            // window: a position given while the frame is still unknown is
            // taken as the inner window's, and the title bar ends up above
            // it. The native window exists by now; its exposure ends the
            // placing.
            if (!event->spontaneous() && native) {
                native->installEventFilter(this);
                m_placing = true;
            }
            break;
        case QEvent::Hide:
            m_placing = false;
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (m_placing)
                fit();
            break;
        default:
            break;
        }
    } else if (watched == native && event->type() == QEvent::Expose && m_placing && native->isExposed()) {
        m_placing = false;
        fit();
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
    QVector<QRect> rooms;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (const QScreen *screen : screens)
        rooms << screen->availableGeometry();
    const QPoint to = inside(frame, rooms);
    if (to == frame.topLeft())
        return;
    if (native)
        native->setFramePosition(to);
    else
        m_window->move(to);
}
