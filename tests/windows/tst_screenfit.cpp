#include <QtTest>

#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "layoutcheck.h"
#include "screenfit.h"

// A plain top-level window kept within the screen's room, as every window
// of the program is.
class TestScreenFit : public QObject
{
    Q_OBJECT

private slots:
    void shownWindowComesInside_data();
    void shownWindowComesInside();
    void laterMoveIsLeftAlone();

private:
    static QRect frameOf(QWidget *window) { return window->windowHandle()->frameGeometry(); }
};

namespace {

// An expected coordinate that puts the frame flush with the room's far edge.
const int Far = -1;

} // namespace

void TestScreenFit::shownWindowComesInside_data()
{
    // The frame's top left corner before showing, from the room's top left
    // corner, and where it is expected after; the room is the offscreen
    // screen's, and its window frames have a border.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("placed");
    QTest::addColumn<QPoint>("expected");
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const int w = room.width();
    const int h = room.height();
    QTest::newRow("inside stays") << QSize(300, 200) << QPoint(50, 60) << QPoint(50, 60);
    QTest::newRow("above the top") << QSize(300, 200) << QPoint(50, -30) << QPoint(50, 0);
    QTest::newRow("left of the edge") << QSize(300, 200) << QPoint(-70, 60) << QPoint(0, 60);
    QTest::newRow("under the bottom") << QSize(300, 200) << QPoint(50, h - 150) << QPoint(50, Far);
    QTest::newRow("past the right") << QSize(300, 200) << QPoint(w - 100, 60) << QPoint(Far, 60);
    QTest::newRow("taller than the room") << QSize(300, h + 100) << QPoint(50, -40) << QPoint(50, 0);
    QTest::newRow("larger than the room") << QSize(w + 50, h + 50) << QPoint(-10, 20) << QPoint(0, 0);
}

void TestScreenFit::shownWindowComesInside()
{
    QFETCH(QSize, size);
    QFETCH(QPoint, placed);
    QFETCH(QPoint, expected);
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    ScreenFit::keep(&window);
    window.resize(size);
    window.move(room.topLeft() + placed);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize frame = frameOf(&window).size();
    if (expected.x() == Far)
        expected.setX(room.width() - frame.width());
    if (expected.y() == Far)
        expected.setY(room.height() - frame.height());
    QTRY_COMPARE(frameOf(&window).topLeft(), room.topLeft() + expected);
    QVERIFY2(LayoutCheck::offScreen(&window).isEmpty(), qPrintable(LayoutCheck::offScreen(&window)));
}

void TestScreenFit::laterMoveIsLeftAlone()
{
    // Once the window manager is done, a window the user drags partly off
    // the screen stays there; showing it again brings it back.
    QWidget window;
    ScreenFit::keep(&window);
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(1200);
    const QPoint dragged(-100, -50);
    window.windowHandle()->setFramePosition(dragged);
    QTRY_COMPARE(frameOf(&window).topLeft(), dragged);
    QTest::qWait(50);
    QCOMPARE(frameOf(&window).topLeft(), dragged);
    window.hide();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY2(LayoutCheck::offScreen(&window).isEmpty(), qPrintable(LayoutCheck::offScreen(&window)));
}

QTEST_MAIN(TestScreenFit)
#include "tst_screenfit.moc"
