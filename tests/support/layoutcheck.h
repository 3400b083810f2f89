#ifndef LAYOUTCHECK_H
#define LAYOUTCHECK_H

#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

// Finds what a user would see as broken in a window: widgets cut by their
// parent, squashed below their minimum size hint, lying over a sibling, and
// texts of labels, buttons, check boxes and group titles wider than their
// room. Forms are laid out for whatever font the desktop has, so the tests
// run it at the default font and again at a larger one.
//
// At the default font it also finds what stops the window being used: a
// top-level window that cannot be made smaller than 1366 x 728 (a common
// laptop screen less a panel), and an interactive control (push or tool
// button, line edit, spin box, combo box, check box, table) that a screen
// reader cannot name, or whose name another control of the window shares.
// A control's name is its accessible name, else a button's text, else the
// text of the label whose buddy it is; a group box's title is not a name.
//
// `top` is shown if hidden (and hidden again afterwards); layouts are
// settled before measuring. GUI thread only.
namespace LayoutCheck {

// One line per offender ("<objectName>: <what is wrong>") in `top` at the current application
// font: every visible widget inside its parent, at least its minimumSizeHint, not overlapping a
// visible sibling, and no label/button/check box/group title whose text is wider than its room.
// Every page of every QTabWidget/QStackedWidget below `top` is made current and checked in turn.
// An unnamed offender is named by its class and the path of its parents.
// Also the window's minimum size and the controls' names, as above. `sharedNames` lists the
// names that several controls may carry because they do the same thing.
QStringList problems(QWidget *top, const QStringList &sharedNames = {});

// problems() at the default application font and again with a 10 pt application font (restored
// after); the window's minimum size and the names are checked at the default font only.
QStringList problemsAtDefaultAnd10pt(QWidget *top, const QStringList &sharedNames = {});

// The largest minimum size a top-level window may have.
QSize smallScreen();

// Empty when the frame of the shown window `top` lies within the union of the screens' available
// geometry, or, for a frame larger than the room of the screen holding it, starts at that room's
// top or left edge; else a line saying where the frame reaches out.
QString offScreen(QWidget *top);

// What a screen reader reads as the name of `control`, by the rule above.
QString accessibleName(const QWidget *control);

// Saves top->grab() as "<dir>/<name>.png" and, for each page of each tab widget below top,
// "<dir>/<name>_<page objectName>.png", where dir is "<build dir>/screenshots". Returns the paths.
// The folder is $KEL_SCREENSHOT_DIR when set, else "screenshots" beside the test's bin folder.
QStringList saveScreenshots(QWidget *top, const QString &name);

} // namespace LayoutCheck

#endif // LAYOUTCHECK_H
