/*
 * Walks a widget tree and turns what looks broken into report lines, one per offending widget. A
 * Checker pass checks the start widget's own size and text, then descends through visible
 * children, recording clipping, overlap, squashing and text that does not fit, and collects the
 * controls it meets. check() runs one pass with the pages as they stand and one for each page that
 * forEachPage() makes current, merging lines without duplicates, then optionally judges the
 * window's minimum size and the control names. Geometry is read only after settle(), which must
 * follow every page or font change.
 */
#include "layoutcheck.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFocusFrame>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QRubberBand>
#include <QScreen>
#include <QScrollArea>
#include <QSizeGrip>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QToolButton>
#include <QWindow>
#include <QtMath>

#include <functional>

namespace {

// Lets posted layout requests run until the geometry stops changing: a
// child's new minimum reaches its parent's layout one event later.
void settle(QWidget *top)
{
    // The loop always runs five rounds, whether or not anything changed; each round flushes
    // pending layout requests, activates the top layout and processes the remaining events.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (top->layout())
            top->layout()->activate();
        QCoreApplication::processEvents();
    }
}

// Widgets whose children are their own business (the line edit of a combo
// box, a scroll area's bars, a tab bar's scroll buttons), or that are drawn
// over others on purpose.
bool isOpaque(const QWidget *w)
{
    // walk() stops at these widgets, but each is still checked for size and text by its parent's
    // pass.
    return qobject_cast<const QComboBox *>(w) || qobject_cast<const QAbstractSpinBox *>(w)
        || qobject_cast<const QLineEdit *>(w) || qobject_cast<const QTabBar *>(w)
        || qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QAbstractSlider *>(w)
        || qobject_cast<const QProgressBar *>(w) || qobject_cast<const QCalendarWidget *>(w)
        || qobject_cast<const QMenu *>(w) || qobject_cast<const QMenuBar *>(w);
}

// Ignored widgets are left out of the children list entirely: they are not checked, not compared
// for overlap and not walked.
bool isIgnored(const QWidget *w)
{
    return qobject_cast<const QSizeGrip *>(w) || qobject_cast<const QRubberBand *>(w)
        || qobject_cast<const QFocusFrame *>(w);
}

QString sizeText(const QSize &s)
{
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

// The controls an operator works with, each of which a screen reader must be able to name.
bool isControl(const QWidget *w)
{
    // Only these classes reach the name check; radio buttons, sliders and labels are never
    // collected.
    return qobject_cast<const QPushButton *>(w) || qobject_cast<const QToolButton *>(w)
        || qobject_cast<const QLineEdit *>(w) || qobject_cast<const QAbstractSpinBox *>(w)
        || qobject_cast<const QComboBox *>(w) || qobject_cast<const QCheckBox *>(w)
        || qobject_cast<const QTableView *>(w);
}

// A text as shown: mnemonic ampersands dropped, "&&" kept as one.
QString withoutMnemonics(QString text)
{
    // "&&" is parked as \x01 so remove('&') keeps it: "Save && &Quit" becomes "Save \x01 &Quit",
    // then "Save \x01 Quit", then "Save & Quit".
    return text.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(QLatin1Char('&'))
        .replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// A widget's name in a report: its object name, else its class and the path of its parents up to `top`.
QString reportName(const QWidget *w, const QWidget *top)
{
    // An object name wins even for the top widget itself.
    if (!w->objectName().isEmpty())
        return w->objectName();
    if (w == top)
        return QString::fromLatin1(w->metaObject()->className());
    // Parents are prepended walking upward, so the outermost comes first; the walk stops at `top`,
    // or at the root when `top` is not an ancestor. An unnamed QLineEdit in a group box "box"
    // inside an unnamed QDialog top gives "QLineEdit in QDialog/box".
    QStringList path;
    for (const QWidget *p = w->parentWidget(); p; p = p->parentWidget()) {
        path.prepend(p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName());
        if (p == top)
            break;
    }
    return QStringLiteral("%1 in %2").arg(QString::fromLatin1(w->metaObject()->className()), path.join(QLatin1Char('/')));
}

// Width and height of a plain or rich text as a label or button draws it.
QSize textSize(const QWidget *w, const QString &text, bool rich, bool mnemonic)
{
    if (rich) {
        // Rich text is laid out in the widget's font with no document margin; both dimensions are
        // rounded up.
        QTextDocument doc;
        doc.setDefaultFont(w->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        return QSize(qCeil(doc.idealWidth()), qCeil(doc.size().height()));
    }
    const QFontMetrics fm = w->fontMetrics();
    // A single line without mnemonics needs only the advance and the line height; otherwise
    // fm.size() handles the line breaks and, with TextShowMnemonic, leaves single ampersands out
    // of the width.
    if (!mnemonic && !text.contains(QLatin1Char('\n')))
        return QSize(fm.horizontalAdvance(text), fm.height());
    return fm.size(mnemonic ? Qt::TextShowMnemonic : 0, text);
}

class Checker
{
public:
    // `top` is not owned and must outlive the checker.
    explicit Checker(QWidget *top) : m_top(top) {}

    // walk() checks children, never the widget it is given, so the top widget's own size and text
    // are checked here first.
    void run()
    {
        checkSize(m_top);
        checkText(m_top);
        walk(m_top);
    }

    // The visible controls met, in the order met.
    const QList<QWidget *> &controls() const { return m_controls; }

    // Each widget yields one line with all its findings joined by "; " in the order they were
    // added, with `suffix` appended to every line.
    QStringList lines(const QString &suffix) const
    {
        QStringList out;
        for (const auto &entry : m_found)
            out << name(entry.first) + QStringLiteral(": ") + entry.second.join(QStringLiteral("; ")) + suffix;
        return out;
    }

private:
    // The linear search groups findings per widget while keeping widgets in the order first
    // reported.
    void add(const QWidget *w, const QString &what)
    {
        for (auto &entry : m_found) {
            if (entry.first == w) {
                entry.second << what;
                return;
            }
        }
        m_found.append({w, QStringList{what}});
    }

    QString name(const QWidget *w) const { return reportName(w, m_top); }

    void walk(QWidget *parent)
    {
        if (isOpaque(parent))
            return;
        // For a scroll area only its scrolled widget is checked and walked; the viewport and bars
        // are skipped, and the inner widget gets no outside-parent or overlap test.
        if (auto *area = qobject_cast<QScrollArea *>(parent)) {
            // The scrolled widget may be larger than the viewport: that is what scrolling is for.
            QWidget *inner = area->widget();
            if (inner && inner->isVisible()) {
                checkSize(inner);
                checkText(inner);
                walk(inner);
            }
            return;
        }
        // Other scroll areas, such as table views, are not descended into.
        if (qobject_cast<QAbstractScrollArea *>(parent))
            return;

        QList<QWidget *> kids;
        for (QObject *o : parent->children()) {
            auto *w = qobject_cast<QWidget *>(o);
            // Children that are windows of their own, hidden children and ignored ones are dropped
            // before any test.
            if (w && !w->isWindow() && w->isVisible() && !isIgnored(w))
                kids << w;
        }
        for (QWidget *w : std::as_const(kids)) {
            // geometry() is in the parent's coordinates, so a child reaching even one pixel past
            // the parent's rect() is reported with its size, position and the parent's size.
            if (!parent->rect().contains(w->geometry()))
                add(w, QStringLiteral("lies outside its parent (%1 at %2,%3 in %4)")
                           .arg(sizeText(w->size()))
                           .arg(w->x())
                           .arg(w->y())
                           .arg(sizeText(parent->size())));
            checkSize(w);
            checkText(w);
            if (isControl(w))
                m_controls << w;
        }
        // A tab widget's bar overlaps the frame of its pages by design.
        if (!qobject_cast<QTabWidget *>(parent)) {
            // Each pair is compared once and both widgets are reported, each naming the other.
            // Rectangles that only meet at an edge share no pixel, so a 10 px wide widget at x 0
            // and one at x 10 do not count.
            for (int i = 0; i < kids.size(); ++i)
                for (int j = i + 1; j < kids.size(); ++j)
                    if (kids[i]->geometry().intersects(kids[j]->geometry())) {
                        add(kids[i], QStringLiteral("overlaps %1").arg(name(kids[j])));
                        add(kids[j], QStringLiteral("overlaps %1").arg(name(kids[i])));
                    }
        }
        if (auto *box = qobject_cast<QGroupBox *>(parent)) {
            // An invalid title rectangle means nothing is drawn in the title line, so no child can
            // be said to cover it.
            const QRect title = groupTitleRect(box);
            for (QWidget *w : std::as_const(kids))
                if (title.isValid() && w->geometry().intersects(title))
                    add(w, QStringLiteral("lies over the title of %1").arg(name(box)));
        }
        // Descent happens only after every child of this level is checked, so findings come level
        // by level within each branch.
        for (QWidget *w : std::as_const(kids))
            walk(w);
    }

    void checkSize(QWidget *w)
    {
        // The tab bar's sizeHint, not its minimum, is compared along the direction the tabs run:
        // width for north and south shapes, height for west and east ones. The finding goes to the
        // owning tab widget when there is one.
        if (auto *bar = qobject_cast<QTabBar *>(w)) {
            // A bar too narrow for its tabs elides the titles or scrolls them.
            const bool across = bar->shape() == QTabBar::RoundedNorth || bar->shape() == QTabBar::RoundedSouth
                || bar->shape() == QTabBar::TriangularNorth || bar->shape() == QTabBar::TriangularSouth;
            const int need = across ? bar->sizeHint().width() : bar->sizeHint().height();
            const int have = across ? bar->width() : bar->height();
            QWidget *owner = qobject_cast<QTabWidget *>(bar->parentWidget()) ? bar->parentWidget() : bar;
            if (have < need)
                add(owner, QStringLiteral("tab titles need %1 px, have %2").arg(need).arg(have));
        }
        // In each direction the minimum starts from minimumSizeHint unless that direction's policy
        // is Ignored; a zero or negative hint sets no minimum.
        const QSize hint = w->minimumSizeHint();
        const QSizePolicy policy = w->sizePolicy();
        int minW = 0;
        int minH = 0;
        if (hint.width() > 0 && policy.horizontalPolicy() != QSizePolicy::Ignored)
            minW = hint.width();
        if (hint.height() > 0 && policy.verticalPolicy() != QSizePolicy::Ignored)
            minH = hint.height();
        // An explicit minimum is what the form asks for instead of the hint.
        if (w->minimumWidth() > 0)
            minW = w->minimumWidth();
        if (w->minimumHeight() > 0)
            minH = w->minimumHeight();
        // For height-for-width widgets the hint's height is dropped and the explicit minimum
        // height (0 if none) is the base. Without a layout the widget's own heightForWidth at its
        // current width is used, except for tab widgets. With a non-stacked layout, the layout is
        // asked at the content width and the vertical margins are added back: width 200 with 9 px
        // margins asks at 182 and adds 18. A stacked layout keeps only the explicit minimum.
        if (w->hasHeightForWidth()) {
            // The hint's height is for the narrowest width; what counts is the height at this width.
            minH = w->minimumHeight();
            QLayout *layout = w->layout();
            if (!layout && !qobject_cast<QTabWidget *>(w)) {
                minH = qMax(minH, w->heightForWidth(w->width()));
            } else if (layout && !qobject_cast<QStackedLayout *>(layout)) {
                const QMargins m = w->contentsMargins();
                minH = qMax(minH, layout->minimumHeightForWidth(w->width() - m.left() - m.right()) + m.top() + m.bottom());
            }
        }
        // Short in both directions prints "WxH"; short in one prints that dimension alone, e.g. an
        // 80x20 widget needing 100 x 18 gives "squashed to 80x20, needs at least 100 px of width".
        const bool narrow = w->width() < minW;
        const bool low = w->height() < minH;
        if (narrow || low)
            add(w, QStringLiteral("squashed to %1, needs at least %2")
                       .arg(sizeText(w->size()),
                            narrow && low ? sizeText(QSize(minW, minH))
                                          : narrow ? QStringLiteral("%1 px of width").arg(minW)
                                                   : QStringLiteral("%1 px of height").arg(minH)));
    }

    void checkText(QWidget *w)
    {
        // A widget gets at most one text check, tried as label, then button, then group box.
        if (auto *label = qobject_cast<QLabel *>(w))
            checkLabel(label);
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            checkButton(button);
        else if (auto *box = qobject_cast<QGroupBox *>(w))
            checkGroupTitle(box);
    }

    void reportText(const QWidget *w, const QString &text, const QSize &need, const QSize &room)
    {
        // Exceeding the room in either dimension is enough to report.
        if (need.width() > room.width() || need.height() > room.height())
            add(w, QStringLiteral("text \"%1\" needs %2, has %3").arg(text, sizeText(need), sizeText(room)));
    }

    void checkLabel(QLabel *label)
    {
        if (label->text().isEmpty())
            return;
        // AutoText is judged rich the way the label itself judges it, with Qt::mightBeRichText.
        const bool rich = label->textFormat() == Qt::RichText
            || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        // The room is the contents rect shrunk by the margin on all four sides; its width then
        // loses a positive indent, or, when the indent is negative and the label has a frame, half
        // the advance of 'x'.
        QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
        if (label->indent() > 0)
            room.setWidth(room.width() - label->indent());
        else if (label->indent() < 0 && label->frameWidth() > 0)
            room.setWidth(room.width() - label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2);
        // Wrapped text is judged only by the height it needs at the current width, and the width
        // check is skipped.
        if (label->wordWrap()) {
            const int need = label->heightForWidth(label->width());
            if (need > label->height())
                add(label, QStringLiteral("wrapped text \"%1\" needs %2 px of height, has %3")
                               .arg(label->text())
                               .arg(need)
                               .arg(label->height()));
            return;
        }
        // Ampersands are treated as mnemonics only for plain text with a buddy; otherwise each one
        // counts as a drawn character.
        const bool mnemonic = !rich && label->buddy();
        reportText(label, label->text(), textSize(label, label->text(), rich, mnemonic), room.size());
    }

    void checkButton(QAbstractButton *button)
    {
        if (button->text().isEmpty())
            return;
        QStyle *style = button->style();
        // The style option is filled from the button so subElementRect() answers for this button's
        // text, icon and state.
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        opt.icon = button->icon();
        opt.iconSize = button->iconSize();
        // The need is the text with mnemonics honoured, plus the icon width and 4 px when an icon
        // is set.
        QSize need = textSize(button, button->text(), false, true);
        if (!button->icon().isNull())
            need.rwidth() += button->iconSize().width() + 4;
        QRect room;
        if (qobject_cast<QCheckBox *>(button)) {
            room = style->subElementRect(QStyle::SE_CheckBoxContents, &opt, button);
        } else if (qobject_cast<QRadioButton *>(button)) {
            room = style->subElementRect(QStyle::SE_RadioButtonContents, &opt, button);
        } else if (auto *push = qobject_cast<QPushButton *>(button)) {
            // The default and flat features are passed on so the style computes the contents
            // rectangle for this kind of push button.
            if (push->autoDefault() || push->isDefault())
                opt.features |= QStyleOptionButton::AutoDefaultButton;
            if (push->isFlat())
                opt.features |= QStyleOptionButton::Flat;
            room = style->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
            // A push button with a menu loses the width of the menu indicator.
            if (push->menu())
                room.setWidth(room.width() - style->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, button));
        } else if (auto *tool = qobject_cast<QToolButton *>(button)) {
            // An icon-only tool button that has an icon draws no text, so there is nothing to
            // measure.
            if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !button->icon().isNull())
                return;
            // With the text alone or under the icon, the icon does not sit beside the text, so the
            // need goes back to the text's own size; other tool button styles keep the icon width
            // added.
            if (tool->toolButtonStyle() == Qt::ToolButtonTextOnly || tool->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
                need = textSize(button, button->text(), false, true);
            const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, button);
            // A tool button's room is its rect less the default frame width on every side, and
            // less the indicator width in MenuButtonPopup mode.
            room = button->rect().adjusted(frame, frame, -frame, -frame);
            if (tool->popupMode() == QToolButton::MenuButtonPopup)
                room.setWidth(room.width() - style->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, button));
        } else {
            // Any other button kind is given its whole rect.
            room = button->rect();
        }
        reportText(button, button->text(), need, room.size());
    }

    static QStyleOptionGroupBox groupOption(QGroupBox *box)
    {
        // The option is built as the group box paints itself: the label subcontrol only with a
        // title, and the check box subcontrol with its on or off state only when checkable, so
        // subControlRect() answers for the box as drawn.
        QStyleOptionGroupBox opt;
        opt.initFrom(box);
        opt.text = box->title();
        opt.lineWidth = 1;
        opt.midLineWidth = 0;
        opt.textAlignment = box->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame;
        if (box->isFlat())
            opt.features |= QStyleOptionFrame::Flat;
        if (!box->title().isEmpty())
            opt.subControls |= QStyle::SC_GroupBoxLabel;
        if (box->isCheckable()) {
            opt.subControls |= QStyle::SC_GroupBoxCheckBox;
            opt.state |= box->isChecked() ? QStyle::State_On : QStyle::State_Off;
        }
        return opt;
    }

    // Where the style draws the title text (and the title's check box).
    static QRect groupTitleRect(QGroupBox *box)
    {
        // An invalid QRect means neither title text nor check box is drawn.
        if (box->title().isEmpty() && !box->isCheckable())
            return QRect();
        const QStyleOptionGroupBox opt = groupOption(box);
        QStyle *style = box->style();
        QRect title;
        if (!box->title().isEmpty())
            title = style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
        // Uniting with a null rectangle yields the other one, so a checkable box without a title
        // gives the check box rectangle alone.
        if (box->isCheckable())
            title = title.united(style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxCheckBox, box));
        return title;
    }

    void checkGroupTitle(QGroupBox *box)
    {
        const QRect title = groupTitleRect(box);
        if (!title.isValid())
            return;
        // The style sizes the title to its text; what sticks out is cut.
        const QRect room = box->rect();
        // The need counts from the box's left edge to the title's right edge plus any part left of
        // the box: a title spanning -4 to 120 in a 100 px box needs 121 + 4 = 125 px.
        if (title.left() < room.left() || title.right() > room.right())
            add(box, QStringLiteral("title \"%1\" needs %2 px, has %3")
                         .arg(box->title())
                         .arg(title.right() + 1 + qMax(0, -title.left()))
                         .arg(room.width()));
        // A check box without title text has no text that the style could clip.
        if (box->title().isEmpty())
            return;
        // Fusion sizes the title's rectangle by the text's bounding box, which at
        // some font sizes is narrower than the text as drawn: the end is clipped.
        const QString shown = withoutMnemonics(box->title());
        if (shown.isEmpty())
            return;
        const QFontMetrics fm = box->fontMetrics();
        // Ink ends before the advance when the last character has a positive right bearing, so
        // that bearing is subtracted: an advance of 60 with a bearing of 2 needs 58 px. A negative
        // bearing is not added.
        const int need = fm.horizontalAdvance(shown) - qMax(0, fm.rightBearing(shown.back()));
        const QStyleOptionGroupBox opt = groupOption(box);
        // This compares against the label rectangle alone, without the check box.
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
        if (label.width() < need)
            add(box, QStringLiteral("title \"%1\" is clipped by the style: needs %2 px, drawn in %3 "
                                    "(the style sheet \"QGroupBox::title { subcontrol-origin: margin; "
                                    "subcontrol-position: top left; }\" on the window sizes titles by their text)")
                         .arg(box->title())
                         .arg(need)
                         .arg(label.width()));
    }

    // The root of the check, used to name widgets in reports.
    QWidget *m_top;
    // Findings per widget, in the order widgets were first reported.
    QList<QPair<const QWidget *, QStringList>> m_found;
    QList<QWidget *> m_controls;
};

// The tab and stacked widgets below `root`, without those inside them.
QList<QWidget *> outermostSwitchers(QWidget *root)
{
    // The search is depth-first and stops descending at the first tab or stacked widget on each
    // branch; child windows are skipped, while hidden switchers are included.
    QList<QWidget *> found;
    for (QObject *o : root->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || w->isWindow())
            continue;
        if (qobject_cast<QTabWidget *>(w) || qobject_cast<QStackedWidget *>(w))
            found << w;
        else
            found << outermostSwitchers(w);
    }
    return found;
}

int pageCount(QWidget *switcher)
{
    if (auto *tabs = qobject_cast<QTabWidget *>(switcher))
        return tabs->count();
    // Anything that is not a tab widget is taken to be a stacked widget; callers pass only
    // switchers found by outermostSwitchers().
    return static_cast<QStackedWidget *>(switcher)->count();
}

QWidget *page(QWidget *switcher, int i)
{
    if (auto *tabs = qobject_cast<QTabWidget *>(switcher))
        return tabs->widget(i);
    return static_cast<QStackedWidget *>(switcher)->widget(i);
}

int currentPage(QWidget *switcher)
{
    if (auto *tabs = qobject_cast<QTabWidget *>(switcher))
        return tabs->currentIndex();
    return static_cast<QStackedWidget *>(switcher)->currentIndex();
}

void setCurrentPage(QWidget *switcher, int i)
{
    if (auto *tabs = qobject_cast<QTabWidget *>(switcher))
        tabs->setCurrentIndex(i);
    else
        static_cast<QStackedWidget *>(switcher)->setCurrentIndex(i);
}

// Calls `visit` once with the pages as they are, then once for every other
// page of every tab or stacked widget below `root` made current (pages of
// nested ones in turn while their outer page is current).
void forEachPage(QWidget *top, QWidget *root, const std::function<void(QWidget *page, QWidget *switcher)> &visit)
{
    // Every page of each switcher is made current in index order, including the page that was
    // already current, and the layout is settled before `visit` sees it. Switchers inside a page
    // are then handled recursively while that page stays current.
    for (QWidget *switcher : outermostSwitchers(root)) {
        const int before = currentPage(switcher);
        for (int i = 0; i < pageCount(switcher); ++i) {
            setCurrentPage(switcher, i);
            settle(top);
            visit(page(switcher, i), switcher);
            forEachPage(top, page(switcher, i), visit);
        }
        // The page current before is restored and settled, so later passes and the caller see the
        // tree as it was.
        setCurrentPage(switcher, before);
        settle(top);
    }
}

// The window's minimum size and the names of its controls on every page, one line per offender.
QStringList windowProblems(QWidget *top, const QList<QWidget *> &controls, const QStringList &sharedNames)
{
    QStringList out;
    // Only a real window is judged by its minimum size, read after settle() has activated its
    // layout.
    if (top->isWindow()) {
        // After its layout is activated a window's minimum size is what the window manager is told.
        const QSize least = top->minimumSize();
        const QSize screen = LayoutCheck::smallScreen();
        if (least.width() > screen.width() || least.height() > screen.height())
            out << QStringLiteral("%1: cannot be made smaller than %2, a small screen has room for %3")
                       .arg(reportName(top, top), sizeText(least), sizeText(screen));
    }
    // The hash groups controls by name; `order` keeps the names in first-met order so the output
    // is stable.
    QHash<QString, QStringList> byName;
    QStringList order;
    for (QWidget *w : controls) {
        const QString name = LayoutCheck::accessibleName(w);
        if (name.isEmpty()) {
            // A nameless control is reported on its own and never grouped.
            out << QStringLiteral("%1: a screen reader finds no name for it").arg(reportName(w, top));
            continue;
        }
        if (!byName.contains(name))
            order << name;
        byName[name] << reportName(w, top);
    }
    for (const QString &name : std::as_const(order)) {
        const QStringList &holders = byName[name];
        // A name is reported when two or more controls carry it, unless it is in `sharedNames`;
        // the line lists every holder.
        if (holders.size() > 1 && !sharedNames.contains(name))
            out << QStringLiteral("%1: share the name \"%2\"").arg(holders.join(QStringLiteral(", ")), name);
    }
    return out;
}

// `withWindowRules` adds windowProblems() over the controls seen on all pages.
QStringList check(QWidget *top, const QString &suffix, bool withWindowRules, const QStringList &sharedNames)
{
    QStringList out;
    QList<QWidget *> controls;
    // Each pass uses a fresh Checker; lines seen on several pages are kept once, and controls are
    // deduplicated by pointer.
    auto once = [&] {
        Checker checker(top);
        checker.run();
        for (const QString &line : checker.lines(suffix))
            if (!out.contains(line))
                out << line;
        for (QWidget *w : checker.controls())
            if (!controls.contains(w))
                controls << w;
    };
    settle(top);
    once();
    forEachPage(top, top, [&](QWidget *, QWidget *) { once(); });
    // Window rules run after all pages, so the controls of every page are judged together.
    if (withWindowRules)
        out << windowProblems(top, controls, sharedNames);
    return out;
}

// Shows `top` for the measuring when it is hidden; hides it again after.
class ShownWhileMeasured
{
public:
    // Visibility is read once at construction, and the destructor hides only what the constructor
    // showed.
    explicit ShownWhileMeasured(QWidget *top) : m_top(top), m_wasHidden(!top->isVisible())
    {
        if (m_wasHidden)
            m_top->show();
    }
    ~ShownWhileMeasured()
    {
        if (m_wasHidden)
            m_top->hide();
    }

private:
    QWidget *m_top;
    bool m_wasHidden;
};

QString screenshotDir()
{
    // The environment variable wins; otherwise the folder is "../screenshots" beside the
    // executable's directory. mkpath's result is not checked, so a failed save is reported per
    // file.
    QString dir = qEnvironmentVariable("KEL_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    dir = QDir::cleanPath(dir);
    QDir().mkpath(dir);
    return dir;
}

} // namespace

namespace LayoutCheck {

QStringList problems(QWidget *top, const QStringList &sharedNames)
{
    ShownWhileMeasured shown(top);
    return check(top, QString(), true, sharedNames);
}

// The first pass uses the current application font with window rules. Then only the point size is
// changed to 10 and the pass is repeated with a suffix and no window rules. The font is restored,
// then `top` is settled, resized back to its size from before and settled again, because the
// larger font can grow the window.
QStringList problemsAtDefaultAnd10pt(QWidget *top, const QStringList &sharedNames)
{
    ShownWhileMeasured shown(top);
    const QFont before = QApplication::font();
    const QSize size = top->size();
    QStringList out = check(top, QString(), true, sharedNames);
    QFont larger = before;
    larger.setPointSize(10);
    QApplication::setFont(larger);
    out << check(top, QStringLiteral(" (at 10 pt)"), false, sharedNames);
    QApplication::setFont(before);
    settle(top);
    top->resize(size);
    settle(top);
    return out;
}

QSize smallScreen()
{
    // A fixed size, used by windowProblems() as the limit for a window's minimum size.
    return QSize(1366, 728);
}

QString offScreen(QWidget *top)
{
    const QWindow *native = top->windowHandle();
    // The native window's frame geometry is preferred when a native window exists.
    const QRect frame = native ? native->frameGeometry() : top->frameGeometry();
    // The screen under the frame's centre is used, else the window's own screen, else the primary
    // one.
    const QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = native ? native->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return QStringLiteral("%1: on no screen").arg(reportName(top, top));
    // A frame across several screens is on the screen when every part of it is.
    QRegion joint;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (const QScreen *each : screens)
        joint += each->availableGeometry();
    // A frame wholly inside the union of all screens' available areas passes even when it spans
    // several screens.
    if (QRegion(frame).subtracted(joint).isEmpty())
        return QString();
    const QRect room = screen->availableGeometry();
    // Too wide or too tall a frame can only start at the room's edge.
    const bool across = frame.left() >= room.left()
                        && (frame.right() <= room.right() || (frame.width() > room.width() && frame.left() == room.left()));
    const bool down = frame.top() >= room.top()
                      && (frame.bottom() <= room.bottom() || (frame.height() > room.height() && frame.top() == room.top()));
    if (across && down)
        return QString();
    const auto text = [](const QRect &r) {
        return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    };
    return QStringLiteral("%1: frame %2 reaches out of the screen's room %3")
        .arg(reportName(top, top), text(frame), text(room));
}

QString accessibleName(const QWidget *control)
{
    // A non-blank accessible name is returned as set, without trimming.
    if (!control->accessibleName().trimmed().isEmpty())
        return control->accessibleName();
    if (auto *button = qobject_cast<const QAbstractButton *>(control)) {
        const QString text = withoutMnemonics(button->text());
        if (!text.trimmed().isEmpty())
            return text;
    }
    // Only siblings of the control are searched for its label; the first buddy label with
    // non-empty text wins, rich text reduced to plain text and whitespace simplified.
    if (QWidget *parent = control->parentWidget()) {
        for (QObject *o : parent->children()) {
            auto *label = qobject_cast<QLabel *>(o);
            if (!label || label->buddy() != control)
                continue;
            QString text = label->text();
            if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
                QTextDocument doc;
                doc.setHtml(text);
                text = doc.toPlainText();
            }
            text = withoutMnemonics(text).simplified();
            if (!text.isEmpty())
                return text;
        }
    }
    return QString();
}

QStringList saveScreenshots(QWidget *top, const QString &name)
{
    ShownWhileMeasured shown(top);
    const QString dir = screenshotDir();
    QStringList paths;
    auto save = [&](const QString &file) {
        const QString path = dir + QLatin1Char('/') + file + QStringLiteral(".png");
        // A failed save only warns, and its path is left out of the result.
        if (top->grab().save(path))
            paths << path;
        else
            qWarning("Could not save %s", qPrintable(path));
    };
    settle(top);
    save(name);
    // Pages of stacked widgets are visited but not saved; the state before any page change is
    // saved under `name` alone, and an unnamed tab page is named by its index, as in "page2".
    forEachPage(top, top, [&](QWidget *page, QWidget *switcher) {
        if (!qobject_cast<QTabWidget *>(switcher))
            return;
        QString pageName = page->objectName();
        if (pageName.isEmpty())
            pageName = QStringLiteral("page%1").arg(static_cast<QTabWidget *>(switcher)->indexOf(page));
        save(name + QLatin1Char('_') + pageName);
    });
    return paths;
}

} // namespace LayoutCheck
