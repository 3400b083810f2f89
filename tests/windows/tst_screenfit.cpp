#include <QtTest>

#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "layoutcheck.h"
#include "screenfit.h"

typedef QVector<QRect> Rooms;

// A plain top-level window kept within the screens' room, as every window
// of the program is.
class TestScreenFit : public QObject
{
    Q_OBJECT

private slots:
    void insideTheScreens_data();
    void insideTheScreens();
    void shownWindowComesInside_data();
    void shownWindowComesInside();
    void moveAfterShowingIsLeftAlone();

private:
    static QRect frameOf(QWidget *window) { return window->windowHandle()->frameGeometry(); }
};

namespace {

// An expected coordinate that puts the frame flush with the room's far edge.
const int Far = -1;

// Two monitors side by side, each less a panel at its bottom; the right one
// is shorter.
const QRect Left(0, 0, 1920, 1040);
const QRect Right(1920, 0, 1280, 984);

} // namespace

void TestScreenFit::insideTheScreens_data()
{
    QTest::addColumn<Rooms>("rooms");
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QPoint>("expected");

    const QRect one(0, 0, 1366, 728);
    QTest::newRow("one screen, inside") << Rooms{one} << QRect(50, 60, 300, 200) << QPoint(50, 60);
    QTest::newRow("one screen, above the top") << Rooms{one} << QRect(50, -30, 300, 200) << QPoint(50, 0);
    QTest::newRow("one screen, under the panel") << Rooms{one} << QRect(50, 600, 300, 200) << QPoint(50, 528);
    QTest::newRow("one screen, larger") << Rooms{one} << QRect(-10, 20, 1400, 800) << QPoint(0, 0);
    QTest::newRow("across two monitors") << Rooms{Left, Right} << QRect(1700, 100, 600, 400) << QPoint(1700, 100);
    QTest::newRow("across two monitors, wider than each")
        << Rooms{Left, Right} << QRect(100, 50, 2500, 900) << QPoint(100, 50);
    QTest::newRow("across two monitors, above the top")
        << Rooms{Left, Right} << QRect(1700, -20, 600, 400) << QPoint(1700, 0);
    QTest::newRow("on the right monitor, past its side")
        << Rooms{Left, Right} << QRect(3000, 100, 300, 200) << QPoint(2900, 100);
    QTest::newRow("below the shorter monitor")
        << Rooms{Left, Right} << QRect(2000, 900, 300, 200) << QPoint(2000, 784);
    QTest::newRow("across, reaching below the shorter monitor")
        << Rooms{Left, Right} << QRect(1800, 900, 300, 120) << QPoint(1920, 864);
    QTest::newRow("on a monitor that is gone") << Rooms{Left} << QRect(2500, 300, 300, 200) << QPoint(1620, 300);
    QTest::newRow("monitors one above the other")
        << Rooms{QRect(0, 0, 1920, 1080), QRect(0, 1080, 1920, 1040)} << QRect(100, 1000, 300, 200)
        << QPoint(100, 1000);
    QTest::newRow("no screen known") << Rooms{} << QRect(-50, -50, 300, 200) << QPoint(-50, -50);
}

void TestScreenFit::insideTheScreens()
{
    QFETCH(Rooms, rooms);
    QFETCH(QRect, frame);
    QFETCH(QPoint, expected);
    QCOMPARE(ScreenFit::inside(frame, rooms), expected);
}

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

void TestScreenFit::moveAfterShowingIsLeftAlone()
{
    // Once the window is on the screen, a move is the user's: a window
    // dragged partly off the screen right away stays there, and one put
    // anywhere inside stays there through hiding and showing; showing the
    // one left outside brings it back.
    QWidget window;
    ScreenFit::keep(&window);
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QPoint dragged(-100, -50);
    window.windowHandle()->setFramePosition(dragged);
    QTRY_COMPARE(frameOf(&window).topLeft(), dragged);
    QTest::qWait(100);
    QCOMPARE(frameOf(&window).topLeft(), dragged);

    const QPoint inside = QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(37, 53);
    window.windowHandle()->setFramePosition(inside);
    QTRY_COMPARE(frameOf(&window).topLeft(), inside);
    window.hide();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);
    QCOMPARE(frameOf(&window).topLeft(), inside);

    window.windowHandle()->setFramePosition(dragged);
    QTRY_COMPARE(frameOf(&window).topLeft(), dragged);
    window.hide();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY2(LayoutCheck::offScreen(&window).isEmpty(), qPrintable(LayoutCheck::offScreen(&window)));
}

QTEST_MAIN(TestScreenFit)
#include "tst_screenfit.moc"
