/*
 * Exercises LayoutCheck on widget trees built afresh for each case. Each data row holds a Builder
 * that creates a top widget; the check runs at the default font and at 10 pt, and offenders()
 * reduces its report lines to sorted names that are compared with the row's list. A second table
 * adds names allowed to be shared and a phrase each report line must contain, covering minimum
 * sizes, accessible names and shared names. Further cases check that 10 pt catches a cut the
 * current font hides, that hidden tab pages are checked and restored, and that one screenshot is
 * saved per tab.
 */
#include <QtTest>

#include <QCheckBox>
#include <QDialog>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "layoutcheck.h"
#include "logcapture.h"

using Builder = std::function<QWidget *()>;
// Registered as a metatype so a std::function can be a QTest data column; the widget is then built
// only inside the test function, where a unique_ptr owns it, not while the data table is filled.
Q_DECLARE_METATYPE(Builder)

namespace {

// Long enough that every small geometry in the cases below cuts it; it also serves as the long
// combo item and the wrapped label text of goodForm.
const QString longText = QStringLiteral("Включить резервирование БД приемника в указанную папку");
// Group titles sized by their text rather than by Fusion's bounding box.
const QString titleSheet = QStringLiteral("QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; }");

// A style that draws group titles in half the room their text needs.
class NarrowTitleStyle : public QProxyStyle
{
public:
    // Passes every rectangle through except a group box's label, whose width it halves, so a title
    // that needs 200 px is given 100 px while the box itself still gets its full size from its
    // layout.
    QRect subControlRect(ComplexControl cc, const QStyleOptionComplex *opt, SubControl sc, const QWidget *w) const override
    {
        QRect r = QProxyStyle::subControlRect(cc, opt, sc, w);
        if (cc == CC_GroupBox && sc == SC_GroupBoxLabel)
            r.setWidth(r.width() / 2);
        return r;
    }
};

// A window without layouts, as a form with fixed geometry is.
QWidget *fixedWindow()
{
    // With no layout the children keep the exact rectangles given to placed(), so a case controls
    // the sizes and overlaps the check sees; 300 by 200 is the bound the outside-the-parent case
    // crosses.
    auto *top = new QWidget;
    top->setObjectName(QStringLiteral("top"));
    top->resize(300, 200);
    return top;
}

// Creates W as a child of parent, names it so reports carry that name, and fixes its geometry; the
// typed pointer lets a case set a text or title afterwards.
template<class W>
W *placed(QWidget *parent, const QString &name, const QRect &geometry)
{
    auto *w = new W(parent);
    w->setObjectName(name);
    w->setGeometry(geometry);
    return w;
}

// Builds a page meant to produce no report: a form layout gives each text its room, and every
// field has a name, set directly or taken from its row label. The name suffix keeps names apart
// between pages, since one name on two pages is reported.
QWidget *laidOutPage(const QString &name)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    auto *form = new QFormLayout(page);
    auto *check = new QCheckBox(longText);
    check->setObjectName(name + "Check");
    check->setAccessibleName(longText + ' ' + name);
    auto *folder = new QLineEdit;
    folder->setAccessibleName(QStringLiteral("Папка резервирования ") + name);
    form->addRow(check, folder);
    // The label names its field.
    form->addRow(QStringLiteral("Интервал &разбиения архивов журнала ") + name, new QLineEdit);
    auto *box = new QGroupBox(QStringLiteral("Сообщения беспроводных датчиков Риэлта"));
    box->setCheckable(true);
    auto *inBox = new QVBoxLayout(box);
    inBox->addWidget(new QRadioButton(QStringLiteral("Отправлять тест контрольного объекта")));
    // Rich text whose markup is far longer than what it shows; the clean cases expect it not to be
    // reported as cut.
    inBox->addWidget(new QLabel(QStringLiteral("<html><body><p><span style=\" font-size:8pt;\">Порт TCP на ПЦН</span></p></body></html>")));
    form->addRow(box);
    return page;
}

// Gathers containers the check must pass without false reports: tab pages, a stacked widget with a
// hidden page, a scroll area whose content exceeds its viewport, a long combo item, a tool button
// and a wrapped label. It is the clean row of both tables and gives screenshotPerTab its two tab
// images.
QWidget *goodForm()
{
    auto *top = new QWidget;
    top->setObjectName(QStringLiteral("goodForm"));
    top->setStyleSheet(titleSheet);
    auto *layout = new QVBoxLayout(top);
    auto *tabs = new QTabWidget;
    tabs->addTab(laidOutPage("one"), QStringLiteral("Общие настройки"));
    tabs->addTab(laidOutPage("two"), QStringLiteral("Настройка сообщений"));
    layout->addWidget(tabs);
    auto *stack = new QStackedWidget;
    stack->addWidget(new QLabel(longText));
    stack->addWidget(new QCheckBox(longText));
    layout->addWidget(stack);
    auto *area = new QScrollArea;
    auto *big = new QLabel(longText);
    // A 900 by 900 label in an 80 px high scroll area: scrolled content larger than its viewport
    // is expected not to count as cut.
    big->setMinimumSize(900, 900);
    area->setWidget(big);
    area->setFixedSize(200, 80);
    layout->addWidget(area);
    auto *combo = new QComboBox;
    combo->setAccessibleName(QStringLiteral("Протокол на ПЦН"));
    combo->addItems({QStringLiteral("ContactID (R)"), longText});
    layout->addWidget(combo);
    auto *tool = new QToolButton;
    tool->setText(QStringLiteral("Обзор..."));
    layout->addWidget(tool);
    layout->addWidget(new QPushButton(QStringLiteral("Применить &текущие настройки")));
    auto *wrapped = new QLabel(longText + ' ' + longText);
    wrapped->setWordWrap(true);
    layout->addWidget(wrapped);
    // Qt gives a window no height for its wrapped text: at its minimum size this one would be squashed.
    top->resize(760, 580);
    return top;
}

QWidget *goodMainWindow()
{
    auto *top = new QMainWindow;
    top->setObjectName(QStringLiteral("goodMainWindow"));
    top->menuBar()->addMenu(QStringLiteral("Файл"))->addAction(QStringLiteral("Печать"));
    QToolBar *bar = top->addToolBar(QStringLiteral("Журнал"));
    bar->addAction(QStringLiteral("Обновить"));
    bar->addAction(QStringLiteral("Экспорт в Excel"));
    top->statusBar()->addWidget(new QLabel(QStringLiteral("Записей: 1000")));
    auto *table = new QTableWidget(50, 6);
    table->setAccessibleName(QStringLiteral("Сообщения"));
    top->setCentralWidget(table);
    return top;
}

// A window that fits its texts at 8 pt exactly and no more.
QWidget *fitsOnlyTheSmallFont()
{
    auto *top = new QWidget;
    top->setObjectName(QStringLiteral("top"));
    auto *layout = new QVBoxLayout(top);
    auto *label = new QLabel(longText);
    label->setObjectName(QStringLiteral("exactLabel"));
    // Fixed at the label's size hint under the current application font;
    // tenPointsFindWhatTheDefaultHides sets 8 pt before building, so at 10 pt the same text needs
    // more than this width.
    label->setFixedWidth(label->sizeHint().width());
    layout->addWidget(label);
    return top;
}

// Takes the part of each report line before its first ": ", keeps one copy of each name and sorts
// them, so a widget reported at both font sizes or by two rules appears once and report order does
// not matter. For example "exactLabel: text ... (at 10 pt)" gives "exactLabel", and a shared-name
// line gives "printButton, pdfButton" as one entry.
QStringList offenders(const QStringList &problems)
{
    QStringList names;
    for (const QString &line : problems) {
        const QString name = line.section(QStringLiteral(": "), 0, 0);
        if (!names.contains(name))
            names << name;
    }
    names.sort();
    return names;
}

} // namespace

class TestLayoutCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }
    void findsOffenders_data();
    void findsOffenders();
    void tenPointsFindWhatTheDefaultHides();
    void windowRules_data();
    void windowRules();
    void pagesAreCheckedAndRestored();
    void screenshotPerTab();

private:
    // Quiets the offscreen platform's notes on window hints.
    std::unique_ptr<LogCapture> quiet;
};

// Each row pairs a builder with the offender names expected after offenders(), already in sorted
// order; an empty list means the window must pass.
void TestLayoutCheck::findsOffenders_data()
{
    QTest::addColumn<Builder>("build");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("laid out form") << Builder(goodForm) << QStringList{};
    QTest::newRow("main window") << Builder(goodMainWindow) << QStringList{};
    QTest::newRow("cut label") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QLabel>(top, "cutLabel", {10, 10, 40, 30})->setText(longText);
        return top;
    }) << QStringList{"cutLabel"};
    QTest::newRow("squashed line edit") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QLineEdit>(top, "squashedEdit", {10, 10, 4, 4});
        return top;
    }) << QStringList{"squashedEdit"};
    QTest::newRow("overlapping buttons") << Builder([] {
        // The buttons span x 10 to 130 and 100 to 220, y 10 to 50 and 30 to 70: a 30 by 20
        // overlap, so both are named.
        QWidget *top = fixedWindow();
        placed<QPushButton>(top, "firstButton", {10, 10, 120, 40})->setText("OK");
        placed<QPushButton>(top, "secondButton", {100, 30, 120, 40})->setText("Отмена");
        return top;
    }) << QStringList{"firstButton", "secondButton"};
    QTest::newRow("outside the parent") << Builder([] {
        QWidget *top = fixedWindow();
        // x 260 plus width 100 ends at 360, past the 300 px parent.
        placed<QPushButton>(top, "farButton", {260, 10, 100, 40})->setText("OK");
        return top;
    }) << QStringList{"farButton"};
    QTest::newRow("cut check box") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QCheckBox>(top, "cutCheck", {10, 10, 120, 30})->setText(longText);
        return top;
    }) << QStringList{"cutCheck"};
    QTest::newRow("cut group title") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QGroupBox>(top, "narrowBox", {10, 10, 120, 100})->setTitle(longText);
        return top;
    }) << QStringList{"narrowBox"};
    // Here the box gets its full width from a layout; only NarrowTitleStyle halves the title's
    // rectangle, so the check has to use the style's label rectangle rather than the text width
    // alone.
    QTest::newRow("title clipped by the style") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("top");
        auto *layout = new QVBoxLayout(top);
        auto *box = new QGroupBox(QStringLiteral("Сообщения Клавиатуры второго рубежа"));
        box->setObjectName("clippedBox");
        auto *style = new NarrowTitleStyle;
        style->setParent(box);
        box->setStyle(style);
        auto *code = new QLineEdit;
        code->setAccessibleName(QStringLiteral("Код сообщения"));
        (new QVBoxLayout(box))->addWidget(code);
        layout->addWidget(box);
        return top;
    }) << QStringList{"clippedBox"};
    QTest::newRow("field over a group title") << Builder([] {
        QWidget *top = fixedWindow();
        auto *box = placed<QGroupBox>(top, "box", {10, 10, 280, 150});
        box->setTitle("Код");
        // At y 0 inside the box the line edit lies over the strip where the title is drawn.
        placed<QLineEdit>(box, "titleCover", {5, 0, 100, 30});
        return top;
    }) << QStringList{"titleCover"};
    QTest::newRow("tab titles that do not fit") << Builder([] {
        QWidget *top = fixedWindow();
        auto *tabs = placed<QTabWidget>(top, "crampedTabs", {10, 10, 200, 150});
        for (const char *title : {"Общие настройки", "Настройка сообщений", "Пароль доступа"})
            tabs->addTab(new QWidget, QString::fromUtf8(title));
        return top;
    }) << QStringList{"crampedTabs"};
    QTest::newRow("window held smaller than its layout") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("top");
        auto *layout = new QVBoxLayout(top);
        auto *label = new QLabel(longText);
        label->setObjectName("heldLabel");
        layout->addWidget(label);
        auto *edit = new QLineEdit;
        edit->setObjectName("heldEdit");
        layout->addWidget(edit);
        // A fixed size below the layout's minimum, so both children are reported.
        top->setFixedSize(60, 30);
        return top;
    }) << QStringList{"heldEdit", "heldLabel"};
    QTest::newRow("unnamed offender") << Builder([] {
        QWidget *top = fixedWindow();
        // The label has no object name, so the report names it by class and the object names of
        // its ancestors, as "QLabel in top/holder".
        auto *holder = placed<QWidget>(top, "holder", {0, 0, 300, 200});
        (new QLabel(longText, holder))->setGeometry(10, 10, 40, 30);
        return top;
    }) << QStringList{"QLabel in top/holder"};
}

// The widget is built here and owned by the unique_ptr; on failure every report line is printed,
// and the check must leave a never shown window hidden.
void TestLayoutCheck::findsOffenders()
{
    QFETCH(Builder, build);
    QFETCH(QStringList, expected);
    std::unique_ptr<QWidget> top(build());
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(top.get());
    QVERIFY2(offenders(problems) == expected, qPrintable(problems.join('\n')));
    QVERIFY(!top->isVisible());
}

// Each row adds the names allowed to be shared and a phrase every report line must contain, so a
// row passes only when the expected widgets are reported for that rule.
void TestLayoutCheck::windowRules_data()
{
    QTest::addColumn<Builder>("build");
    QTest::addColumn<QStringList>("sharedNames");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("what");

    const QString tooBig = QStringLiteral("cannot be made smaller than");
    const QString noName = QStringLiteral("a screen reader finds no name for it");
    const QString shared = QStringLiteral("share the name");

    QTest::newRow("clean form") << Builder(goodForm) << QStringList{} << QStringList{} << QString();
    QTest::newRow("clean main window") << Builder(goodMainWindow) << QStringList{} << QStringList{} << QString();
    // Two tables of at least 700 px side by side make a minimum width above 1400 px, reported with
    // tooBig.
    QTest::newRow("window wider than a small screen") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("wideWindow");
        auto *layout = new QHBoxLayout(top);
        for (int i = 0; i < 2; ++i) {
            auto *table = new QTableWidget(3, 3);
            table->setAccessibleName(QStringLiteral("Таблица %1").arg(i));
            table->setMinimumWidth(700);
            layout->addWidget(table);
        }
        return top;
    }) << QStringList{} << QStringList{"wideWindow"} << tooBig;
    QTest::newRow("dialog taller than a small screen") << Builder([] {
        auto *top = new QDialog;
        top->setObjectName("tallDialog");
        top->setMinimumSize(634, 849);
        return static_cast<QWidget *>(top);
    }) << QStringList{} << QStringList{"tallDialog"} << tooBig;
    // A scroll area's minimum does not include its 900 px content, so a tall page inside one does
    // not make the window too big.
    QTest::newRow("tall page that scrolls") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("top");
        auto *area = new QScrollArea;
        area->setWidgetResizable(true);
        auto *page = new QWidget;
        page->setMinimumHeight(900);
        area->setWidget(page);
        auto *ok = new QPushButton(QStringLiteral("Применить"));
        auto *layout = new QVBoxLayout(top);
        layout->addWidget(area);
        layout->addWidget(ok);
        return top;
    }) << QStringList{} << QStringList{} << QString();
    // Icon-only tool buttons inside a titled group: neither the group title nor the tooltip counts
    // as their name, so both are reported with noName.
    QTest::newRow("icon buttons read their group's title") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("top");
        auto *box = new QGroupBox(QStringLiteral("Объекты"));
        auto *inBox = new QHBoxLayout(box);
        for (const char *name : {"filterAlarm", "filterService"}) {
            auto *tool = new QToolButton;
            tool->setObjectName(name);
            tool->setIcon(QApplication::style()->standardIcon(QStyle::SP_DialogApplyButton));
            tool->setToolTip(QString::fromUtf8(name));
            inBox->addWidget(tool);
        }
        (new QVBoxLayout(top))->addWidget(box);
        return top;
    }) << QStringList{} << QStringList{"filterAlarm", "filterService"} << noName;
    QTest::newRow("field without a label") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QLineEdit>(top, "bareEdit", {10, 10, 120, 30});
        placed<QLabel>(top, "nearLabel", {140, 10, 120, 30})->setText("Код");
        return top;
    }) << QStringList{} << QStringList{"bareEdit"} << noName;
    QTest::newRow("table without a name") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QTableWidget>(top, "bareTable", {10, 10, 200, 150});
        return top;
    }) << QStringList{} << QStringList{"bareTable"} << noName;
    // Buddy labels name their fields even with a mnemonic in one text and HTML markup in the
    // other.
    QTest::newRow("fields named by their labels") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("top");
        auto *grid = new QGridLayout(top);
        const char *texts[] = {"&Номер объекта", "<html><body><p>Порт TCP на ПЦН</p></body></html>"};
        QWidget *fields[] = {new QSpinBox, new QComboBox};
        for (int i = 0; i < 2; ++i) {
            auto *label = new QLabel(QString::fromUtf8(texts[i]));
            label->setBuddy(fields[i]);
            grid->addWidget(label, i, 0);
            grid->addWidget(fields[i], i, 1);
        }
        return top;
    }) << QStringList{} << QStringList{} << QString();
    QTest::newRow("two buttons with one name") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QPushButton>(top, "printButton", {10, 10, 120, 30})->setAccessibleName("Печать");
        // An accessible name and a text that are equal once the mnemonic sign is dropped; one
        // report line names both widgets.
        placed<QToolButton>(top, "pdfButton", {10, 50, 120, 30})->setText("&Печать");
        return top;
    }) << QStringList{} << QStringList{"printButton, pdfButton"} << shared;
    QTest::newRow("one name on two pages") << Builder([] {
        auto *top = new QWidget;
        top->setObjectName("top");
        auto *tabs = new QTabWidget;
        for (const char *name : {"firstPort", "secondPort"}) {
            auto *page = new QWidget;
            auto *form = new QFormLayout(page);
            auto *edit = new QLineEdit;
            edit->setObjectName(name);
            // Each page's row label gives its field the same name, so the two fields share it
            // though never visible together.
            form->addRow(QStringLiteral("Порт"), edit);
            tabs->addTab(page, QString::fromUtf8(name));
        }
        (new QVBoxLayout(top))->addWidget(tabs);
        return top;
    }) << QStringList{} << QStringList{"firstPort, secondPort"} << shared;
    QTest::newRow("a name allowed to two that do the same") << Builder([] {
        QWidget *top = fixedWindow();
        placed<QPushButton>(top, "closeTop", {10, 10, 120, 30})->setText("Закрыть");
        placed<QPushButton>(top, "closeBottom", {10, 150, 120, 30})->setText("Закрыть");
        placed<QPushButton>(top, "printTop", {140, 10, 120, 30})->setText("Печать");
        placed<QPushButton>(top, "printBottom", {140, 150, 120, 30})->setText("Печать");
        // Only names listed in sharedNames may repeat: the two close buttons pass, the two print
        // buttons are still reported.
        return top;
    }) << QStringList{"Закрыть"} << QStringList{"printTop, printBottom"} << shared;
}

// For clean rows the report is empty and the phrase loop does not run.
void TestLayoutCheck::windowRules()
{
    QFETCH(Builder, build);
    QFETCH(QStringList, sharedNames);
    QFETCH(QStringList, expected);
    QFETCH(QString, what);
    std::unique_ptr<QWidget> top(build());
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(top.get(), sharedNames);
    QVERIFY2(offenders(problems) == expected, qPrintable(problems.join('\n')));
    for (const QString &line : problems)
        QVERIFY2(line.contains(what), qPrintable(line));
    QVERIFY(!top->isVisible());
}

// Builds at 8 pt a label fixed to exactly its text width: the plain check finds nothing at the
// current font, while the pass at the default font and 10 pt reports that label once, tagged "(at
// 10 pt)".
void TestLayoutCheck::tenPointsFindWhatTheDefaultHides()
{
    const QFont before = QApplication::font();
    QFont small = before;
    small.setPointSize(8);
    QApplication::setFont(small);
    std::unique_ptr<QWidget> top(fitsOnlyTheSmallFont());
    QVERIFY2(LayoutCheck::problems(top.get()).isEmpty(), qPrintable(LayoutCheck::problems(top.get()).join('\n')));
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(top.get());
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.first().startsWith("exactLabel: text \"" + longText + "\" needs "), qPrintable(problems.first()));
    QVERIFY(problems.first().endsWith(" (at 10 pt)"));
    // The check must give back the application font it changed, here the 8 pt set above, before
    // the earlier font is set back.
    QCOMPARE(QApplication::font().pointSize(), 8);
    QApplication::setFont(before);
}

void TestLayoutCheck::pagesAreCheckedAndRestored()
{
    // Only the second page of the inner tab widget, on the second outer page, is cut.
    auto *top = new QWidget;
    std::unique_ptr<QWidget> owner(top);
    top->setObjectName("top");
    top->setStyleSheet(titleSheet);
    auto *layout = new QVBoxLayout(top);
    auto *outer = new QTabWidget;
    outer->addTab(laidOutPage("first"), "Общие");
    auto *inner = new QTabWidget;
    inner->addTab(laidOutPage("innerFirst"), "Один");
    auto *cutPage = new QWidget;
    cutPage->setMinimumSize(300, 200);
    placed<QLabel>(cutPage, "hiddenCut", {10, 10, 40, 30})->setText(longText);
    inner->addTab(cutPage, "Два");
    outer->addTab(inner, "Вложенные");
    layout->addWidget(outer);
    top->show();
    // Hidden at show because its inner tab is not current, so a check of visible widgets alone
    // would miss it.
    QVERIFY(!top->findChild<QLabel *>("hiddenCut")->isVisible());

    // The check has to switch both tab widgets to reach the cut page, then set them back to index
    // 0 and leave the shown window visible.
    QCOMPARE(offenders(LayoutCheck::problems(top)), QStringList{"hiddenCut"});
    QCOMPARE(outer->currentIndex(), 0);
    QCOMPARE(inner->currentIndex(), 0);
    QVERIFY(top->isVisible());
}

// Expects one image for the whole window and one per tab page, named with the prefix and the
// page's object name, in the screenshots folder beside the build tree; each image has the widget's
// size in device pixels and the window stays hidden.
void TestLayoutCheck::screenshotPerTab()
{
    std::unique_ptr<QWidget> top(goodForm());
    const QStringList paths = LayoutCheck::saveScreenshots(top.get(), "layoutcheck");
    const QString dir = QDir::cleanPath(QStringLiteral(KEL_BINARY_DIR "/../screenshots"));
    QCOMPARE(paths, (QStringList{dir + "/layoutcheck.png", dir + "/layoutcheck_one.png", dir + "/layoutcheck_two.png"}));
    for (const QString &path : paths) {
        const QImage image(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), top->size() * top->devicePixelRatioF());
    }
    QVERIFY(!top->isVisible());
}

QTEST_MAIN(TestLayoutCheck)
#include "tst_layoutcheck.moc"
