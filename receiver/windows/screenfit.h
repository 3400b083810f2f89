#ifndef SCREENFIT_H
#define SCREENFIT_H

#include <QObject>
#include <QPoint>
#include <QVector>

class QRect;
class QWidget;

// Keeps a window's title bar within reach: when a shown window is placed
// with its frame reaching beyond the available area of every screen (above
// the top edge, under a panel, past the outer side, on a monitor that is
// gone), the window is moved inside, by the shortest way. A frame within the
// screens' joint area stays where it is, also one across two monitors. A
// window larger than a screen's room keeps its top left corner, and so its
// title bar, inside.
// Only the placement of a window being shown is corrected. Until the window
// is exposed nobody but Qt and the window manager can have moved it, so each
// move the window manager makes till then is checked; at its exposure the
// frame, now framed and placed, is checked a last time. Every later move is
// left alone: it is the user's, or follows from one.
// GUI thread.
class ScreenFit : public QObject
{
public:
    // Watches `window`; the watcher is the window's child.
    static void keep(QWidget *window);

    // Where a frame's top left corner goes: unchanged when the frame lies
    // within the union of `rooms` (the screens' available areas), else the
    // nearest place within that union or, failing one, within one room, or
    // as near as the frame's size allows.
    static QPoint inside(const QRect &frame, const QVector<QRect> &rooms);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ScreenFit(QWidget *window);
    void fit();

    QWidget *m_window;
    // Shown, and not yet exposed.
    bool m_placing = false;
};

#endif // SCREENFIT_H
