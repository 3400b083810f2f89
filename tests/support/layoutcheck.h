#ifndef LAYOUTCHECK_H
#define LAYOUTCHECK_H

#include <QString>
#include <QStringList>

class QWidget;

// Finds what a user would see as broken in a window: widgets cut by their
// parent, squashed below their minimum size hint, lying over a sibling, and
// texts of labels, buttons, check boxes and group titles wider than their
// room. Forms are laid out for whatever font the desktop has, so the tests
// run it at the default font and again at a larger one.
//
// `top` is shown if hidden (and hidden again afterwards); layouts are
// settled before measuring. GUI thread only.
namespace LayoutCheck {

// One line per offender ("<objectName>: <what is wrong>") in `top` at the current application
// font: every visible widget inside its parent, at least its minimumSizeHint, not overlapping a
// visible sibling, and no label/button/check box/group title whose text is wider than its room.
// Every page of every QTabWidget/QStackedWidget below `top` is made current and checked in turn.
// An unnamed offender is named by its class and the path of its parents.
QStringList problems(QWidget *top);

// problems() at the default application font and again with a 10 pt application font (restored after).
QStringList problemsAtDefaultAnd10pt(QWidget *top);

// Saves top->grab() as "<dir>/<name>.png" and, for each page of each tab widget below top,
// "<dir>/<name>_<page objectName>.png", where dir is "<build dir>/screenshots". Returns the paths.
// The folder is $KEL_SCREENSHOT_DIR when set, else "screenshots" beside the test's bin folder.
QStringList saveScreenshots(QWidget *top, const QString &name);

} // namespace LayoutCheck

#endif // LAYOUTCHECK_H
