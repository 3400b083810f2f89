/*
 * Colours an object's device-grid button by the state of its device. Six style sheets, one for
 * each state 1..6, are built the first time any button needs one and are shared by all buttons.
 * setState picks a sheet by state - 1 and remembers the state, so repeating the same state changes
 * nothing.
 */
#include "uoobutton.h"

#include <QStringList>

namespace {

struct Colours
{
    const char *middle;
    const char *end;
    const char *border;
    const char *hover;
    const char *hoverEnd;
};

// Each sheet paints a reflected vertical gradient from a fixed light stop through middle to end,
// the same shape through hover and hoverEnd while hovered, and a border in the border colour that
// thickens from 1 to 2 pixels on focus.
QString sheet(const Colours &c)
{
    const QString gradient = QStringLiteral(
        "qlineargradient(spread:reflect, x1:1, y1:0, x2:1, y2:1, stop:0 rgba(230, 234, 227, 255), "
        "stop:0.344633 rgba(%1), stop:1 rgba(%2))");
    // QString::arg fills every %2, so the normal border and the focus border share one colour.
    return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 4px; }\n"
                          "QPushButton:focus { border: 2px solid %2; }\n"
                          "QPushButton:hover { background: %3; }")
        .arg(gradient.arg(QLatin1String(c.middle), QLatin1String(c.end)), QLatin1String(c.border),
             gradient.arg(QLatin1String(c.hover), QLatin1String(c.hoverEnd)));
}

// Built once and shared by every button; index = state - 1.
const QStringList &styleSheets()
{
    // The lambda runs once, at the first call from any button, and the list lives until the
    // program ends.
    static const QStringList sheets = [] {
        const Colours colours[] = {
            {"120, 122, 108, 255", "167, 167, 167, 255", "brown", "178, 181, 161, 255", "167, 167, 167, 255"},
            {"134, 245, 132, 255", "15, 107, 53, 255", "brown", "144, 255, 142, 255", "19, 117, 63, 255"},
            {"117, 157, 182, 255", "60, 101, 167, 255", "blue", "188, 230, 247, 255", "60, 101, 167, 255"},
            {"243, 108, 40, 255", "167, 28, 28, 255", "brown", "255, 199, 67, 255", "167, 28, 28, 255"},
            {"221, 223, 64, 255", "158, 151, 74, 255", "brown", "255, 255, 73, 255", "158, 151, 74, 255"},
            {"156, 69, 180, 255", "97, 62, 111, 255", "brown", "166, 79, 190, 255", "97, 62, 111, 255"},
        };
        QStringList list;
        for (const Colours &c : colours)
            list << sheet(c);
        return list;
    }();
    return sheets;
}

} // namespace

UooButton::UooButton(QWidget *parent)
    : QPushButton(parent)
{
}

UooButton::UooButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
}

UooButton::~UooButton() = default;

void UooButton::setState(int newState)
{
    if (newState == state)
        return;
    // A state outside 1..6, Constructed included, is stored but leaves whatever style sheet the
    // button already has.
    if (newState >= NoDevice && newState <= OffService)
        setStyleSheet(styleSheets().at(newState - 1));
    state = newState;
}
