#ifndef SCREENFIT_H
#define SCREENFIT_H

#include <QObject>
#include <QPoint>
#include <QTimer>

class QRect;
class QWidget;

// Keeps a window's title bar within reach: when the window is shown and its
// frame reaches beyond the available geometry of its screen (above the top
// edge, under a panel, past a side), the window is moved inside. A window
// larger than that room keeps its top left corner, and so its title bar,
// inside.
// The window manager frames and places a window some time after show(), so
// the frame is checked at once and again whenever the window moves or
// resizes during a short while after each showing. A window the user drags
// partly off the screen later stays where it is put.
// GUI thread.
class ScreenFit : public QObject
{
public:
    // Watches `window`; the watcher is the window's child.
    static void keep(QWidget *window);

    // Where a frame's top left corner goes for the frame to lie within
    // `available`, or as near as its size allows.
    static QPoint inside(const QRect &frame, const QRect &available);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ScreenFit(QWidget *window);
    void fit();

    QWidget *m_window;
    // Runs while the window manager may still be placing a shown window.
    QTimer m_settling;
};

#endif // SCREENFIT_H
