/*
 * Drives the journal window MainLog against real DataBaseWorker and ArchiveWorker threads over
 * temporary databases. init builds every case afresh: a system log file, a journal of JournalRows
 * rows from the last hour plus older ones, a current archive of 30 rows, two models handed to the
 * Controller, both workers started and the window loaded; cleanup takes this down again. Cases
 * click named buttons, wait with waitLoaded or QTRY for the workers' reply, and compare rows,
 * codes and labels. File dialogs, menus and message boxes block in their own loops, so poller
 * objects created before the click answer them.
 */
#include <QtTest>

#include <QClipboard>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QProgressDialog>
#include <QScrollBar>
#include <QTableView>
#include <QThread>
#include <QThreadPool>

#include <memory>
#include <thread>

#include "../core/modaldialogscript.h"
#include "core/appdirpath.h"
#include "core/controller.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "journal/databaseworker.h"
#include "journalfixture.h"
#include "layoutcheck.h"
#include "logcapture.h"
#include "mainlog.h"
#include "xlsreader.h"

using namespace JournalFixture;

namespace {

// One record of each kind the filters tell apart.
struct Kind
{
    quint16 code;
    const char *button;   // the category button that selects it, or null
};
// Ten codes with a category button and one without; journalRecords writes each once per round, so
// one category filter shows Rounds rows, and code 182 falls at row 10, which contextMenu uses.
const Kind Kinds[] = {
    {20, "alertFilterButt"},   {19, "panicFilterButt"}, {32, "fireFilterButt"},
    {11, "modeFilterButt"},    {601, "operFilterButt"}, {3, "compFilterButt"},
    {1370, "faultFilterButt"}, {22, "powerFilterButt"}, {33, "connectFilterButt"},
    {181, "regFilterButt"},    {182, nullptr},
};
const int KindCount = int(sizeof(Kinds) / sizeof(Kinds[0]));
// Objects 100 and 200, places 1 and 2: every kind for each pair.
const int Rounds = 4;
// 11 kinds times 4 rounds gives 44 rows. Rounds 0 and 2 go to object 100 and rounds 1 and 3 to
// 200; rounds 0 and 1 to place 1 and rounds 2 and 3 to place 2, so an object or a place filter
// leaves 22.
const int JournalRows = KindCount * Rounds;

// Answers the next file dialog with `answer` (a path), or cancels it when
// the answer is empty; records titles and filters of the dialogs seen.
class FileDialogAnswer : public QObject
{
public:
    // The 5 ms timer runs inside the event loop of the dialog's own exec, so the answer comes
    // while the click that opened it is still blocked; the object must therefore exist before that
    // click, and its polling ends when it goes out of scope.
    explicit FileDialogAnswer(const QString &answer) : m_answer(answer)
    {
        connect(&m_timer, &QTimer::timeout, this, &FileDialogAnswer::poll);
        m_timer.start(5);
    }
    QStringList titles;
    QStringList filters;
    QStringList directories;

private:
    // Acts only while a QFileDialog is the active modal widget, and records its title, filters and
    // directory before answering, so the number of titles is the number of dialogs opened while
    // the object lived.
    void poll()
    {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        titles << dialog->windowTitle();
        filters << dialog->nameFilters().join(QLatin1Char(';'));
        directories << dialog->directory().absolutePath();
        // An empty answer rejects the dialog, which the window sees as a cancelled choice.
        if (m_answer.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(m_answer);
            QMetaObject::invokeMethod(dialog, "accept");
        }
    }
    QString m_answer;
    QTimer m_timer;
};

// Records the entries of the next context menu and picks the first one.
class MenuAnswer : public QObject
{
public:
    // With pick set the first entry is chosen by Return, otherwise the menu is closed; entries are
    // recorded first in both cases, and a menu without actions is only closed.
    explicit MenuAnswer(bool pick) : m_pick(pick)
    {
        connect(&m_timer, &QTimer::timeout, this, &MenuAnswer::poll);
        m_timer.start(5);
    }
    QStringList entries;

private:
    void poll()
    {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions())
            entries << action->text();
        if (m_pick && !menu->actions().isEmpty()) {
            menu->setActiveAction(menu->actions().first());
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            menu->close();
        }
    }
    bool m_pick;
    QTimer m_timer;
};

// A record of the last minute on object 1234, place 7.
struct RecentRow
{
    quint16 code;
    QByteArray data;
    QString remark;
};

// Runs pdftotext with the layout kept and the text sent to standard output, waits up to 60 s and
// decodes the output as UTF-8; if the program cannot run the result is empty and the callers' text
// checks fail.
QString pdfText(const QString &file)
{
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
    pdftotext.waitForFinished(60000);
    return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

} // namespace

// The journal window against the real journal writer and archive worker.
class TestMainLog : public StorageWorkerCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void formAtStart();
    void categoryFilter_data();
    void categoryFilter();
    void groupButtons();
    void objectAndPlaceFilters();
    void reloadShowsProgressAndLocksFilters();
    void countersAndFollowing();
    void systemLog();
    void systemLogLimit();
    void debugList();
    void archiveFromCurrent_data();
    void archiveFromCurrent();
    void archiveFromFile();
    void archiveThatCannotBeLoaded_data();
    void archiveThatCannotBeLoaded();
    void contextMenu_data();
    void contextMenu();
    void printAndExport();
    void layoutAndScreenshots();
    void columnsShowTheirTexts();
    void messagesWholeBesideShortNotes();

private:
    QList<KelLogMessage> journalRecords() const;
    void waitLoaded();
    QSet<int> shownCodes() const;
    int shownRows() const { return live->rowCount(); }
    void click(const char *name);
    // Clicks the archive's export and print buttons: true when none of them
    // asked for a file.
    bool archiveButtonsAskNothing();
    QList<KelLogMessage> recentRows(const QList<RecentRow> &kinds) const;
    void showLoaded(const QSize &size, int rows);

    std::unique_ptr<LogCapture> quiet;
    // appDirPath is replaced by each case's temporary directory, so the window reads its system
    // log and archives there; the value saved at start is put back after each case and at the end.
    QString savedAppDir;
    BaseLogModel *live = nullptr;
    BaseLogModel *archive = nullptr;
    QThread *archiveThread = nullptr;
    MainLog *window = nullptr;
};

// One LogCapture for the whole run; the global directory path is saved before any case changes it.
void TestMainLog::initTestCase()
{
    quiet.reset(new LogCapture);
    savedAppDir = appDirPath;
}

void TestMainLog::cleanupTestCase()
{
    appDirPath = savedAppDir;
    quiet.reset();
}

// Times start an hour before the fixture clock and rise by one second per record, so the order
// written is the time order; every record carries the same eight data bytes.
QList<KelLogMessage> TestMainLog::journalRecords() const
{
    QList<KelLogMessage> records;
    for (int round = 0; round < Rounds; ++round) {
        for (const Kind &kind : Kinds) {
            KelLogMessage r;
            r.card = round % 2 ? 200 : 100;
            r.uoo = quint8(round < 2 ? 1 : 2);
            r.time = clock.now - 3600 + quint32(records.size());
            r.message = kind.code;
            r.mesdata = QByteArray::fromHex("0102030405060708");
            records << r;
        }
    }
    return records;
}

void TestMainLog::init()
{
    QVERIFY(beginCase());
    appDirPath = dir->path();
    {
        // Three lines; the second holds "ERROR:", which systemLog expects drawn red.
        QFile log(dir->filePath(QStringLiteral("kel_receiver.log")));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("23.11.14-22:13:20 >> [DEBUG] Запуск приемника\n"
                  "23.11.14-22:13:21 >> [WARNING] ERROR: нет связи со станцией\n"
                  "23.11.14-22:13:22 >> [DEBUG] Готово\n");
    }

    controller.reset(new Controller);
    controller->logDb = openDatabase(QStringLiteral("kel_log"), dir->filePath(QStringLiteral("kel_log.db")));
    QVERIFY(createJournalTables(controller->logDb));
    QVERIFY(insertJournalRows(controller->logDb, journalRecords()));
    // Older than a day: not in the live journal.
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(5, clock.now - 3 * 86400)));

    // The current archive, with rows of objects 100 and 300.
    QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("arc_pcn_logs"))));
    {
        QSqlDatabase arc = openDatabase(QStringLiteral("arcfill"), dir->filePath(QStringLiteral("arc_pcn_logs/kel_current.arc")), false);
        QVERIFY(createJournalTables(arc));
        QList<KelLogMessage> rows;
        // i divisible by 3 goes to object 300, 10 rows, the other 20 to object 100. Codes follow
        // Kinds by i mod 11, so the first eight kinds appear three times and the last three twice;
        // archiveFromCurrent_data counts on this.
        for (int i = 0; i < 30; ++i) {
            KelLogMessage r;
            r.card = i % 3 ? 100 : 300;
            r.uoo = 1;
            r.time = clock.now - 10 * 86400 + quint32(i);
            r.message = Kinds[i % KindCount].code;
            rows << r;
        }
        QVERIFY(insertJournalRows(arc, rows));
    }
    // The filling connection is closed before the archive worker opens the same file.
    closeDatabase(QStringLiteral("arcfill"));

    live = new BaseLogModel(controller.data(), controller.data());
    // With this limit the five rows three days old stay out of the live model, as the JournalRows
    // count at the end of init shows.
    live->setTimeLimit(1);
    archive = new BaseLogModel(controller.data(), controller.data());
    controller->mainLogModel = live;
    controller->archiveLogModel = archive;
    controller->setLifecycleFlags(true, true);

    auto *writer = new DataBaseWorker(controller.data());
    // A short flush interval, so records queued by countersAndFollowing reach the view quickly.
    writer->setFlushInterval(20);
    controller->dbWorker = writer;
    thread = startWorker(writer);
    auto *archiver = new ArchiveWorker(controller.data());
    archiver->setBaseDirectory(dir->path());
    // Both archive timers are far longer than a case, so no periodic archiving runs meanwhile.
    archiver->setTimerIntervals(3600000, 3600000);
    controller->archiveWorker = archiver;
    archiveThread = startWorker(archiver);

    // The window is created after both workers are set on the controller and before initialized is
    // emitted; waitLoaded then expects all JournalRows rows.
    window = new MainLog(controller.data());
    window->resize(948, 608);
    emit controller->initialized();
    controller->loadMainLog();
    waitLoaded();
    QCOMPARE(shownRows(), JournalRows);
}

void TestMainLog::cleanup()
{
    // The window goes first, then the archive thread; the worker pointers are cleared before
    // endCase gets the kel_log connection name.
    delete window;
    window = nullptr;
    stopWorker(archiveThread);
    archiveThread = nullptr;
    controller->dbWorker = nullptr;
    controller->archiveWorker = nullptr;
    endCase({QStringLiteral("kel_log")});
    appDirPath = savedAppDir;
}

void TestMainLog::waitLoaded()
{
    // A reload sets the flag at once and clears it with the worker's reset;
    // the first load only changes the counter.
    QElapsedTimer timer;
    timer.start();
    // Loops until no reload is running and the counter ends in " записей", for at most 10 s; the
    // checks after it fail the case if the time ran out.
    while ((window->isReloading() || !window->countLabel->text().endsWith(QStringLiteral(" записей")))
           && timer.elapsed() < 10000)
        QTest::qWait(2);
    QVERIFY(!window->isReloading());
    QVERIFY(window->filterWidget->isEnabled());
}

QSet<int> TestMainLog::shownCodes() const
{
    QSet<int> codes;
    for (int r = 0; r < live->rowCount(); ++r)
        codes << live->messageAt(r);
    return codes;
}

// Finds a push button by object name anywhere under the window and clicks it with the left mouse
// button.
void TestMainLog::click(const char *name)
{
    auto *button = window->findChild<QPushButton *>(QString::fromLatin1(name));
    QVERIFY2(button, name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// An empty answer cancels any file dialog a button opens, and 50 ms gives the poller time to see
// one.
bool TestMainLog::archiveButtonsAskNothing()
{
    FileDialogAnswer answer{QString()};
    for (const char *name : {"saveArcToXLSBtn", "saveArcToPDFBtn", "printArcBtn"})
        click(name);
    QTest::qWait(50);
    return answer.titles.isEmpty();
}

void TestMainLog::formAtStart()
{
    QVERIFY(window->isWindow());
    QVERIFY(window->windowTitle().startsWith(QStringLiteral("Журналы КЕЛ (версия 2.08 - ")));
    QCOMPARE(window->tabLogWidget->currentIndex(), 0);
    QCOMPARE(window->tabLogWidget->tabText(0), QStringLiteral("Журнал приемника"));
    QCOMPARE(window->tabLogWidget->tabText(1), QStringLiteral("Системный журнал"));
    QCOMPARE(window->tabLogWidget->tabText(2), QStringLiteral("Отладка"));
    QCOMPARE(window->tabLogWidget->tabText(3), QStringLiteral("Архивы"));
    QVERIFY(!window->tabLogWidget->tabIcon(0).isNull());
    QCOMPARE(window->countLabel->text(), QStringLiteral("%1 записей").arg(JournalRows));
    QCOMPARE(window->arcCountLabel->text(), QStringLiteral("0 записей"));
    // Printing, export and the object and place buttons all start disabled, since no filter is set
    // and both fields are empty.
    for (QPushButton *b : {window->printCurrentLogBtn, window->saveCurrentLogToPDFBtn, window->saveCurrentLogToXLSBtn,
                           window->clearObjFilterBtn, window->showObjectBtn, window->clearGroupFilterBtn,
                           window->showGroupBtn})
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(!window->printCurrentLogBtn->icon().isNull());
    QCOMPARE(window->printCurrentLogBtn->toolTip(), QStringLiteral("Печать"));
    QCOMPARE(window->saveArcToXLSBtn->toolTip(), QStringLiteral("Сохранить в Excel"));
    QCOMPARE(window->leNumber->maxLength(), 10);
    QCOMPARE(window->leGroup->maxLength(), 2);
    QCOMPARE(window->arcFilterCombo->count(), 10);
    QCOMPARE(window->arcFilterCombo->itemText(9), QStringLiteral("Регистрации УОО"));
    QCOMPARE(window->arcObjectSpin->maximum(), 2100000000);
    QVERIFY(window->filterWidget->maximumWidth() <= 129);
    QVERIFY(window->logProgressBar->isHidden());

    // Column 0 hidden, the widths of the journal columns, one row height.
    QVERIFY(window->mainLogView->isColumnHidden(0));
    QVERIFY(window->arcLogView->isColumnHidden(0));
    QVERIFY(window->mainLogView->columnWidth(1) >= 65);
    QVERIFY(window->mainLogView->columnWidth(3) >= 120);
    QVERIFY(window->mainLogView->columnWidth(4) >= window->mainLogView->horizontalHeader()->sectionSizeHint(4));
    QVERIFY(window->mainLogView->horizontalHeader()->stretchLastSection());
    QCOMPARE(window->mainLogView->verticalHeader()->defaultSectionSize(), 22);
    QCOMPARE(window->mainLogView->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(window->mainLogView->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(window->sysLogText->uniformItemSizes());
    QVERIFY(window->debugLogList->uniformItemSizes());

    // The last row is current and followed.
    QCOMPARE(window->mainLogView->currentIndex().row(), JournalRows - 1);
    QVERIFY(window->isFollowing());
}

// One row per kind with a button: ten rows, each with the code it must show alone.
void TestMainLog::categoryFilter_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("code");
    for (const Kind &kind : Kinds) {
        if (kind.button)
            QTest::newRow(kind.button) << QString::fromLatin1(kind.button) << int(kind.code);
    }
}

// A checked category shows its bold button and only its code, Rounds rows, and enables printing
// and export; a second click reloads the whole day and disables printing again.
void TestMainLog::categoryFilter()
{
    QFETCH(QString, button);
    QFETCH(int, code);

    auto *b = window->findChild<QPushButton *>(button);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
    QVERIFY(b->isChecked());
    QVERIFY(b->font().bold());
    waitLoaded();
    QCOMPARE(shownCodes(), QSet<int>({code}));
    QCOMPARE(shownRows(), Rounds);
    QCOMPARE(window->countLabel->text(), QStringLiteral("%1 записей").arg(Rounds));
    QVERIFY(window->printCurrentLogBtn->isEnabled());
    QVERIFY(window->saveCurrentLogToXLSBtn->isEnabled());

    // Off again: the whole day.
    QTest::mouseClick(b, Qt::LeftButton);
    QVERIFY(!b->font().bold());
    waitLoaded();
    QCOMPARE(shownRows(), JournalRows);
    QVERIFY(!window->printCurrentLogBtn->isEnabled());
}

void TestMainLog::groupButtons()
{
    // "Все" of the guard group with none on: all four on.
    click("allGuardButt");
    waitLoaded();
    for (QPushButton *b : {window->alertFilterButt, window->panicFilterButt, window->fireFilterButt, window->modeFilterButt})
        QVERIFY(b->isChecked() && b->font().bold());
    QCOMPARE(shownCodes(), QSet<int>({20, 19, 32, 11}));
    for (int bit : {0, 1, 2, 3})
        QVERIFY(window->categoryBits().testBit(bit));

    // With one of them on, the group goes off.
    click("allGuardButt");
    waitLoaded();
    QCOMPARE(window->categoryBits().count(true), 0);
    QCOMPARE(shownRows(), JournalRows);
    click("fireFilterButt");
    waitLoaded();
    click("allGuardButt");
    waitLoaded();
    // Fire alone was on, so the group button turns everything off, fire included.
    QVERIFY(!window->fireFilterButt->isChecked());
    QCOMPARE(shownRows(), JournalRows);

    // The service group: bits 4 to 7, 9 and 10.
    click("allServButt");
    waitLoaded();
    QCOMPARE(shownCodes(), QSet<int>({601, 3, 1370, 22, 33, 181}));
    // Bits 4 to 10 without 8: the six service kinds, and no other bit among the first 20.
    for (int bit = 0; bit < 20; ++bit)
        QCOMPARE(window->categoryBits().testBit(bit), bit >= 4 && bit <= 10 && bit != 8);

    // "Все." clears categories and both fields.
    window->leNumber->setText(QStringLiteral("100"));
    window->leGroup->setText(QStringLiteral("1"));
    click("showObjectBtn");
    waitLoaded();
    click("allFilterButt");
    waitLoaded();
    QCOMPARE(window->categoryBits().count(true), 0);
    QVERIFY(window->leNumber->text().isEmpty());
    QVERIFY(window->leGroup->text().isEmpty());
    // -1 stands for no object or place filter.
    QCOMPARE(window->objectFilter(), -1);
    QCOMPARE(window->placeFilter(), -1);
    QVERIFY(!window->showObjectBtn->isEnabled());
    QVERIFY(!window->printCurrentLogBtn->isEnabled());
    QCOMPARE(shownRows(), JournalRows);
    for (QPushButton *b : window->filterWidget->findChildren<QPushButton *>())
        QVERIFY2(!b->isChecked(), qPrintable(b->objectName()));
}

void TestMainLog::objectAndPlaceFilters()
{
    // Typing does not reload; the button does.
    QTest::keyClicks(window->leNumber, QStringLiteral("100"));
    QCOMPARE(window->objectFilter(), 100);
    QVERIFY(window->showObjectBtn->isEnabled() && window->clearObjFilterBtn->isEnabled());
    QCOMPARE(shownRows(), JournalRows);
    click("showObjectBtn");
    waitLoaded();
    // Object 100 holds rounds 0 and 2: 22 of the 44 rows.
    QCOMPARE(shownRows(), JournalRows / 2);
    for (int r = 0; r < live->rowCount(); ++r)
        QCOMPARE(live->data(live->index(r, BaseLogModel::ColumnCard)).toString(), QStringLiteral("100"));
    QVERIFY(window->printCurrentLogBtn->isEnabled());

    // Not a number: no object filter, its buttons off; the next click reloads without it.
    window->leNumber->setText(QStringLiteral("12a"));
    QCOMPARE(window->objectFilter(), -1);
    QVERIFY(!window->showObjectBtn->isEnabled() && !window->clearObjFilterBtn->isEnabled());
    // A reload with fire on shows all Rounds fire rows of both objects, so the unreadable object
    // text left no filter behind.
    click("fireFilterButt");
    waitLoaded();
    QCOMPARE(shownRows(), Rounds);
    click("fireFilterButt");
    waitLoaded();

    // A place alone filters but does not enable printing.
    window->leNumber->clear();
    QTest::keyClicks(window->leGroup, QStringLiteral("2"));
    QCOMPARE(window->placeFilter(), 2);
    click("showGroupBtn");
    waitLoaded();
    // Place 2 holds rounds 2 and 3: again 22 rows.
    QCOMPARE(shownRows(), JournalRows / 2);
    QVERIFY(!window->printCurrentLogBtn->isEnabled());
    QVERIFY(!window->saveCurrentLogToPDFBtn->isEnabled());
    click("clearGroupFilterBtn");
    waitLoaded();
    QVERIFY(window->leGroup->text().isEmpty());
    QCOMPARE(shownRows(), JournalRows);
}

void TestMainLog::reloadShowsProgressAndLocksFilters()
{
    // The spy is created before the click so the writer thread's progress from the very start of
    // the reload is caught; its last value must be 100.
    QSignalSpy progress(controller->dbWorker, &DataBaseWorker::mainLogLoadingProgress);
    click("alertFilterButt");
    // Until the reload's reset arrives the panel is locked and the bar shown.
    QVERIFY(window->isReloading());
    QVERIFY(!window->filterWidget->isEnabled());
    QVERIFY(!window->logProgressBar->isHidden());
    waitLoaded();
    QVERIFY(window->filterWidget->isEnabled());
    QVERIFY(window->logProgressBar->isHidden());
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().first().toInt(), 100);
}

void TestMainLog::countersAndFollowing()
{
    // Queues the record to the writer, which lives in its own thread; the view changes only when
    // the writer's reply comes back, hence the QTRY waits.
    auto put = [this](quint16 code) {
        KelLogMessage r;
        r.card = 100;
        r.uoo = 1;
        r.time = clock.now;
        r.message = code;
        QVERIFY(QMetaObject::invokeMethod(controller->dbWorker, "putLogMessage", Qt::QueuedConnection,
                                          Q_ARG(KelLogMessage, r)));
    };

    // On the last row a new record is followed.
    QVERIFY(window->isFollowing());
    put(20);
    QTRY_COMPARE(shownRows(), JournalRows + 1);
    QCOMPARE(window->countLabel->text(), QStringLiteral("%1 записей").arg(JournalRows + 1));
    // The new row, index 44, became current.
    QCOMPARE(window->mainLogView->currentIndex().row(), JournalRows);
    QVERIFY(window->isFollowing());

    // On an older row the view stays put; the counter still grows.
    window->mainLogView->selectRow(3);
    QVERIFY(!window->isFollowing());
    put(32);
    QTRY_COMPARE(shownRows(), JournalRows + 2);
    QCOMPARE(window->countLabel->text(), QStringLiteral("%1 записей").arg(JournalRows + 2));
    QCOMPARE(window->mainLogView->currentIndex().row(), 3);
    QVERIFY(!window->isFollowing());

    // Back on the last row, following again.
    window->mainLogView->selectRow(shownRows() - 1);
    QVERIFY(window->isFollowing());
    put(11);
    // Back on the last row, the next record moves the current row to index 46, the 47th row.
    QTRY_COMPARE(window->mainLogView->currentIndex().row(), JournalRows + 2);

    // A record the filter does not accept does not arrive.
    click("alertFilterButt");
    waitLoaded();
    const int alarms = shownRows();
    // 601 is outside the alarm filter and 20 inside it, so only one row arrives and it carries 20.
    put(601);
    put(20);
    QTRY_COMPARE(shownRows(), alarms + 1);
    QCOMPARE(live->messageAt(shownRows() - 1), quint16(20));
}

void TestMainLog::systemLog()
{
    // Read at construction, as UTF-8, error lines red.
    QListWidget *list = window->sysLogText;
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->item(0)->text(), QStringLiteral("23.11.14-22:13:20 >> [DEBUG] Запуск приемника"));
    QCOMPARE(list->item(1)->foreground().color(), QColor(Qt::red));
    QVERIFY(list->item(0)->foreground().color() != QColor(Qt::red));
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);

    // New lines from any thread, trimmed.
    emit controller->newSyslogMessage(QStringLiteral("  x >> [DEBUG] новая строка \n"));
    // A direct emit on the test thread reaches the list at once.
    QCOMPARE(list->count(), 4);
    QCOMPARE(list->item(3)->text(), QStringLiteral("x >> [DEBUG] новая строка"));
    // From another thread the line arrives through the event loop, hence the QTRY wait.
    std::thread other([this]() { controller->sendToSysLog(QStringLiteral("y >> [CRITICAL] ERROR: сбой")); });
    other.join();
    QTRY_COMPARE(list->count(), 5);
    QCOMPARE(list->item(4)->foreground().color(), QColor(Qt::red));
    // "error" in lower case is not an error line.
    window->appendPlainText(QStringLiteral("no error here"));
    QVERIFY(list->item(5)->foreground().color() != QColor(Qt::red));

    // A missing log leaves the list empty.
    QFile::remove(dir->filePath(QStringLiteral("kel_receiver.log")));
    MainLog second(controller.data());
    QCOMPARE(second.sysLogText->count(), 0);
}

void TestMainLog::systemLogLimit()
{
    QListWidget *list = window->sysLogText;
    list->clear();
    // Fills exactly SysLogLimit lines, which the count below shows to be 5000.
    for (int i = 0; i < MainLog::SysLogLimit; ++i)
        window->appendPlainText(QStringLiteral("line %1").arg(i));
    QCOMPARE(list->count(), 5000);
    window->appendPlainText(QStringLiteral("line 5000"));
    QCOMPARE(list->count(), 5001);
    // Above 5000: the oldest 200 go before the new line is added.
    window->appendPlainText(QStringLiteral("line 5001"));
    QCOMPARE(list->count(), 4802);
    QCOMPARE(list->item(0)->text(), QStringLiteral("line 200"));
    QCOMPARE(list->item(list->count() - 1)->text(), QStringLiteral("line 5001"));
}

void TestMainLog::debugList()
{
    // The window only shows it; the configurator fills it.
    QCOMPARE(window->debugLogList->count(), 0);
    QCOMPARE(window->findChild<QListWidget *>(QStringLiteral("debugLogList")), window->debugLogList);
}

void TestMainLog::archiveFromCurrent_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<int>("object");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("codes");

    // 30 rows: objects 100 (20 rows) and 300 (10); kinds in turn.
    QTest::newRow("object 300") << 0 << 300 << 10 << QList<int>();
    QTest::newRow("object 0") << 0 << 0 << 0 << QList<int>();
    QTest::newRow("all alarms") << 1 << 0 << 9 << QList<int>({20, 19, 32});
    QTest::newRow("fire") << 3 << 0 << 3 << QList<int>({32});
    QTest::newRow("registrations") << 9 << 0 << 2 << QList<int>({181});
}

void TestMainLog::archiveFromCurrent()
{
    QFETCH(int, entry);
    QFETCH(int, object);
    QFETCH(int, rows);
    QFETCH(QList<int>, codes);

    window->tabLogWidget->setCurrentWidget(window->tab_2);
    window->arcFilterCombo->setCurrentIndex(entry);
    // Only entry 0 filters by object, so only then is the object number usable.
    QCOMPARE(window->arcObjectSpin->isEnabled(), entry == 0);
    QCOMPARE(window->arcObjectLabel->isEnabled(), entry == 0);
    window->arcObjectSpin->setValue(object);
    // Spy first, so the worker's last progress report of 100 is caught before the rows are
    // checked.
    QSignalSpy progress(controller->archiveWorker, &ArchiveWorker::arcLogLoadingProgress);
    click("loadCurrentArc");
    QTRY_VERIFY(!progress.isEmpty() && progress.last().first().toInt() == 100);
    QTRY_COMPARE(archive->rowCount(), rows);
    QTRY_COMPARE(window->arcCountLabel->text(), QStringLiteral("%1 записей").arg(rows));
    for (int r = 0; r < archive->rowCount(); ++r) {
        // By-object rows must all carry that object; category rows only codes of their category.
        if (entry == 0)
            QCOMPARE(archive->data(archive->index(r, BaseLogModel::ColumnCard)).toString(), QString::number(object));
        else
            QVERIFY(codes.contains(archive->messageAt(r)));
    }
    if (rows > 0)
        QCOMPARE(window->arcLogView->currentIndex().row(), rows - 1);
}

void TestMainLog::archiveFromFile()
{
    // Another archive file, opened read-only and left unchanged.
    const QString file = dir->filePath(QStringLiteral("old archive.arc"));
    {
        QSqlDatabase arc = openDatabase(QStringLiteral("oldarc"), file, false);
        QVERIFY(createJournalTables(arc));
        QList<KelLogMessage> rows;
        for (int i = 0; i < 7; ++i) {
            KelLogMessage r;
            r.card = 555;
            r.uoo = 4;
            r.time = clock.now - 40 * 86400 + quint32(i);
            // Odd i gives code 32 at i 1, 3 and 5, the rest 601: seven rows, three of them fire.
            r.message = i % 2 ? 32 : 601;
            rows << r;
        }
        QVERIFY(insertJournalRows(arc, rows));
    }
    closeDatabase(QStringLiteral("oldarc"));
    const QDateTime modified = QFileInfo(file).lastModified();

    // With the object number set to 555, all seven rows of this file match.
    window->arcObjectSpin->setValue(555);
    {
        FileDialogAnswer answer(file);
        click("loadArcFromFile");
        QCOMPARE(answer.titles, QStringList(QStringLiteral("Выберите файл архива")));
        QCOMPARE(answer.filters, QStringList(QStringLiteral("Архивы КЕЛ (*.arc)")));
        // The dialog starts in the archive folder under the application directory.
        QCOMPARE(answer.directories, QStringList(dir->filePath(QStringLiteral("arc_pcn_logs"))));
    }
    QTRY_COMPARE(archive->rowCount(), 7);
    QTRY_COMPARE(window->arcCountLabel->text(), QStringLiteral("7 записей"));

    window->arcFilterCombo->setCurrentIndex(3);   // fire
    {
        FileDialogAnswer answer(file);
        click("loadArcFromFile");
    }
    QTRY_COMPARE(archive->rowCount(), 3);
    // An unchanged modification time shows the archive was only read.
    QCOMPARE(QFileInfo(file).lastModified(), modified);

    // A cancelled dialog changes nothing.
    {
        FileDialogAnswer answer{QString()};
        click("loadArcFromFile");
        // The cancelled dialog was still opened once; the wait below gives any load time to show.
        QCOMPARE(answer.titles.size(), 1);
    }
    QTest::qWait(100);
    QCOMPARE(archive->rowCount(), 3);
}

void TestMainLog::archiveThatCannotBeLoaded_data()
{
    QTest::addColumn<bool>("damagedPage");
    QTest::newRow("not a database") << false;
    // Readable up to a damaged page in the middle: nothing of what was read
    // before the damage may pass for the whole archive.
    QTest::newRow("damaged page in the middle") << true;
}

// Either file must end in one warning box, an empty view and counter, a hidden progress dialog and
// an unchanged file size; afterwards the archive buttons must open no file dialog and no further
// box.
void TestMainLog::archiveThatCannotBeLoaded()
{
    QFETCH(bool, damagedPage);
    const QString file = dir->filePath(QStringLiteral("unreadable.arc"));
    if (damagedPage) {
        {
            QSqlDatabase arc = openDatabase(QStringLiteral("damaged"), file, false);
            QVERIFY(createJournalTables(arc));
            // 20000 rows spread the archive over many pages, so the damaged page sits after rows
            // that read correctly.
            QVERIFY(insertJournalRows(arc, makeRecords(20000, clock.now - 40 * 86400)));
        }
        closeDatabase(QStringLiteral("damaged"));
        QVERIFY(damageMiddlePage(file));
    } else {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("This is not a database at all.\n").repeated(100));
    }
    const qint64 size = QFile(file).size();

    window->tabLogWidget->setCurrentWidget(window->tab_2);
    window->arcFilterCombo->setCurrentIndex(0);
    window->arcObjectSpin->setValue(1);
    // With no scripted answers the helper records each message box as title and text joined by
    // "|", as the comparisons below read it.
    ModalDialogScript boxes({});
    {
        FileDialogAnswer answer(file);
        click("loadArcFromFile");
    }
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QVERIFY2(boxes.boxes.first().startsWith(QStringLiteral("Внимание!|Не удалось загрузить архив")),
             qPrintable(boxes.boxes.first()));
    QTest::qWait(50);
    QCOMPARE(archive->rowCount(), 0);
    QCOMPARE(window->arcCountLabel->text(), QStringLiteral("0 записей"));
    QTRY_VERIFY(!window->archiveProgressDialog()->isVisible());
    // Loading only reads the file.
    QCOMPARE(QFile(file).size(), size);

    // An empty view offers nothing to print or export.
    QVERIFY(archiveButtonsAskNothing());
    QCOMPARE(boxes.boxes.size(), 1);
}

void TestMainLog::contextMenu_data()
{
    // Column 5 of the key arrival offers copying the key, column 1 of any row copying the object;
    // the other cells show no menu.
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("entry");

    // Row 10 is the key arrival (182), row 0 an alarm.
    QTest::newRow("key of a key arrival") << 10 << 5 << "Скопировать ключ в буфер обмена";
    QTest::newRow("data of an alarm") << 0 << 5 << QString();
    QTest::newRow("object") << 0 << 1 << "Скопировать код объекта в буфер обмена";
    QTest::newRow("message") << 10 << 4 << QString();
}

void TestMainLog::contextMenu()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, entry);

    // Shown and exposed so visualRect gives real coordinates for the cell.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(live->messageAt(10), quint16(182));
    QTableView *view = window->mainLogView;
    view->scrollTo(live->index(row, column));
    const QPoint pos = view->visualRect(live->index(row, column)).center();
    // A known clipboard text proves that a case without a menu copied nothing.
    QApplication::clipboard()->setText(QStringLiteral("before"));

    MenuAnswer answer(true);
    // The signal is emitted directly, as a right click would; MenuAnswer picks the first entry.
    emit view->customContextMenuRequested(pos);
    QTest::qWait(50);
    if (entry.isEmpty()) {
        QVERIFY(answer.entries.isEmpty());
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    } else {
        QCOMPARE(answer.entries, QStringList(entry));
        QCOMPARE(QApplication::clipboard()->text(), live->index(row, column).data().toString());
        QVERIFY(!QApplication::clipboard()->text().isEmpty());
    }
    window->hide();
}

void TestMainLog::printAndExport()
{
    // An empty archive view: the buttons do nothing.
    QVERIFY(archiveButtonsAskNothing());

    // The live journal of object 200 with markup in nothing but its texts.
    window->leNumber->setText(QStringLiteral("200"));
    click("showObjectBtn");
    waitLoaded();
    // Object 200 holds rounds 1 and 3: 22 rows.
    QCOMPARE(shownRows(), JournalRows / 2);

    const QString pdf = dir->filePath(QStringLiteral("журнал"));
    {
        FileDialogAnswer answer(pdf);
        click("saveCurrentLogToPDFBtn");
        QCOMPARE(answer.titles, QStringList(QStringLiteral("Укажите название целевого файла")));
        QCOMPARE(answer.filters, QStringList(QStringLiteral("PDF Files (*.pdf)")));
    }
    // Waits for the global thread pool before the file is read, as the export may still run there.
    QThreadPool::globalInstance()->waitForDone();
    // A name typed without its suffix gets one.
    QFile out(pdf + QStringLiteral(".pdf"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.read(5), QByteArray("%PDF-"));
    const QString text = pdfText(out.fileName());
    QVERIFY2(text.contains(QStringLiteral("Объект")) && text.contains(QStringLiteral("Сообщение")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("200")));
    // No cell of object 100 may reach the PDF.
    QVERIFY2(!text.contains(QStringLiteral("100 ")), qPrintable(text));

    const QString xls = dir->filePath(QStringLiteral("журнал.xls"));
    {
        FileDialogAnswer answer(xls);
        click("saveCurrentLogToXLSBtn");
        QCOMPARE(answer.filters, QStringList(QStringLiteral("Excel Files (*.xls)")));
    }
    const QJsonObject book = XlsReader::read(xls);
    QVERIFY2(!book.contains(QStringLiteral("error")), qPrintable(book.value(QStringLiteral("error")).toString()));
    const QJsonObject sheet = book.value(QStringLiteral("sheets")).toArray().at(0).toObject();
    // One header row plus the 22 journal rows; cells are keyed "row,column" and the hidden column
    // 0 is left out.
    QCOMPARE(sheet.value(QStringLiteral("rows")).toInt(), JournalRows / 2 + 1);
    const QJsonObject cells = sheet.value(QStringLiteral("cells")).toObject();
    QCOMPARE(cells.value(QStringLiteral("0,1")).toString(), QStringLiteral("Объект"));
    QCOMPARE(cells.value(QStringLiteral("0,6")).toString(), QStringLiteral("Примечание"));
    QVERIFY(!cells.contains(QStringLiteral("0,0")));
    QCOMPARE(cells.value(QStringLiteral("1,1")).toString(), QStringLiteral("200"));
    QCOMPARE(cells.value(QStringLiteral("1,4")).toString(), live->index(0, 4).data().toString());

    // The print question answered No prints nothing; cancelled save dialogs write nothing.
    {
        ModalDialogScript boxes({}, QMessageBox::No);
        click("printCurrentLogBtn");
        // Answering No to the count question prints nothing; its text carries the 22 rows.
        QCOMPARE(boxes.boxes, QStringList(QStringLiteral("Печать журнала|Вывести на печать %1 записей?").arg(JournalRows / 2)));
    }
    {
        FileDialogAnswer answer{QString()};
        click("saveCurrentLogToXLSBtn");
        click("saveCurrentLogToPDFBtn");
        QCOMPARE(answer.titles.size(), 2);
    }
    QThreadPool::globalInstance()->waitForDone();
    // Still only the PDF and the .xls written above.
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("журнал*")}, QDir::Files).size(), 2);
}

void TestMainLog::layoutAndScreenshots()
{
    window->resize(948, 608);
    // The window at 948 by 608 must pass at the default font and at 10 pt.
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));

    // The archive page with rows, a filter on, and a red system-log line.
    window->arcFilterCombo->setCurrentIndex(0);
    window->arcObjectSpin->setValue(100);
    click("loadCurrentArc");
    QTRY_COMPARE(archive->rowCount(), 20);
    click("alertFilterButt");
    waitLoaded();
    click("alertFilterButt");
    waitLoaded();
    window->debugLogList->addItem(QStringLiteral("Пн дек 14 12:00:00 2026 >> Линия станции: 5012 18 1130 01 001"));
    const QStringList shots = LayoutCheck::saveScreenshots(window, QStringLiteral("mainlog"));
    // One image for the window and one for each of its four tabs.
    QCOMPARE(shots.size(), 5);
    for (const QString &shot : shots)
        QVERIFY2(QFileInfo(shot).size() > 0, qPrintable(shot));

    // The archive progress dialog.
    QProgressDialog *progress = window->archiveProgressDialog();
    QCOMPARE(progress->windowTitle(), QStringLiteral("Архив"));
    QCOMPARE(progress->labelText(), QStringLiteral("Загрузка данных из архива..."));
    // Window-modal and shown only after 1000 ms, so a quick load never flashes it.
    QCOMPARE(progress->windowModality(), Qt::WindowModal);
    QCOMPARE(progress->minimumDuration(), 1000);
    QVERIFY(!progress->isVisible());
    const QStringList dialogProblems = LayoutCheck::problemsAtDefaultAnd10pt(progress);
    QVERIFY2(dialogProblems.isEmpty(), qPrintable(dialogProblems.join(QLatin1Char('\n'))));
    QCOMPARE(LayoutCheck::saveScreenshots(progress, QStringLiteral("mainlog_archiveprogress")).size(), 1);
}

// Records on object 1234, place 7, starting a minute before the fixture clock, one second apart in
// list order.
QList<KelLogMessage> TestMainLog::recentRows(const QList<RecentRow> &kinds) const
{
    QList<KelLogMessage> rows;
    for (const RecentRow &kind : kinds) {
        KelLogMessage r;
        r.card = 1234;
        r.uoo = 7;
        r.time = clock.now - 60 + quint32(rows.size());
        r.message = kind.code;
        r.mesdata = kind.data;
        r.remark = kind.remark;
        rows << r;
    }
    return rows;
}

// Shows the window at `size` with the live journal loaded: its columns lie
// within the view, the notes reaching to its edge.
void TestMainLog::showLoaded(const QSize &size, int rows)
{
    QTableView *view = window->mainLogView;
    window->resize(size);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    controller->loadMainLog();
    QTRY_COMPARE(shownRows(), rows);
    QTest::qWait(20);
    QVERIFY(!view->horizontalScrollBar()->isVisible());
    // The header's length equals the viewport width: the columns fill the view exactly, with no
    // horizontal scroll bar.
    QCOMPARE(view->horizontalHeader()->length(), view->viewport()->width());
}

void TestMainLog::columnsShowTheirTexts()
{
    // Rows as devices write them: zone bits, key codes, the sender's address.
    const QString address = QStringLiteral("192.168.100.200:10501");
    // Eight rows on top of the journal, each with a sender address as its note.
    const QList<KelLogMessage> rows = recentRows({
        {20, QByteArray::fromHex("0300"), address}, {182, QByteArray::fromHex("f6e5d4c3b2a10000"), address},
        {11, QByteArray::fromHex("f6e5d4c3b2a10000"), address}, {33, QByteArray(), address},
        {22, QByteArray(), address}, {1370, QByteArray(), address}, {19, QByteArray::fromHex("01"), address},
        {32, QByteArray::fromHex("0100"), address},
    });
    QVERIFY(insertJournalRows(controller->logDb, rows));
    QTableView *view = window->mainLogView;
    QStyleOptionViewItem option;
    option.initFrom(view);

    // A narrow window: every column within it, the notes to its edge.
    showLoaded(QSize(948, 608), JournalRows + int(rows.size()));
    // A failed check inside showLoaded returns only from it, so the case stops here.
    if (QTest::currentTestFailed())
        return;

    // With room enough, the ordinary rows' texts are shown whole.
    window->resize(1340, 608);
    QTest::qWait(20);
    // The row count does not change on reload, so the model reset shows it has finished.
    QSignalSpy reloaded(live, &QAbstractItemModel::modelReset);
    controller->loadMainLog();
    QTRY_COMPARE(reloaded.count(), 1);
    QTest::qWait(20);
    QVERIFY(!view->horizontalScrollBar()->isVisible());
    // Only the added rows, from JournalRows on, must show message, data and note whole: the
    // delegate's width hint may not exceed the column.
    for (int row = JournalRows; row < view->model()->rowCount(); ++row) {
        for (int column : {BaseLogModel::ColumnMessage, BaseLogModel::ColumnData, BaseLogModel::ColumnRemark}) {
            const QModelIndex index = view->model()->index(row, column);
            QVERIFY2(view->itemDelegate()->sizeHint(option, index).width() <= view->columnWidth(column),
                     qPrintable(index.data().toString()));
        }
    }
}

void TestMainLog::messagesWholeBesideShortNotes()
{
    // Operators' commands with their short notes, refusals with a key: the
    // longest message texts of an ordinary day.
    const QString byOperator = QStringLiteral("Оператор");
    const QByteArray key = QByteArray::fromHex("f6e5d4c3b2a10000");
    // Operator commands with their note, two codes with a key and an alarm with an address: seven
    // rows.
    const QList<KelLogMessage> rows = recentRows({
        {601, QByteArray(), byOperator}, {602, QByteArray(), byOperator}, {603, QByteArray(), byOperator},
        {604, QByteArray(), byOperator}, {403, key, QString()}, {410, key, QString()},
        {20, QByteArray::fromHex("0300"), QStringLiteral("10.0.0.7:10501")},
    });
    QVERIFY(insertJournalRows(controller->logDb, rows));
    QTableView *view = window->mainLogView;
    QStyleOptionViewItem option;
    option.initFrom(view);

    // The window's default size.
    showLoaded(QSize(1260, 640), JournalRows + int(rows.size()));
    if (QTest::currentTestFailed())
        return;
    // Every message whole; these rows' data and notes too.
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        // The message column is checked on all 51 rows; data and note only on the seven added
        // ones.
        QList<int> columns = {BaseLogModel::ColumnMessage};
        if (row >= JournalRows)
            columns << BaseLogModel::ColumnData << BaseLogModel::ColumnRemark;
        for (int column : columns) {
            const QModelIndex index = view->model()->index(row, column);
            QVERIFY2(view->itemDelegate()->sizeHint(option, index).width() <= view->columnWidth(column),
                     qPrintable(QStringLiteral("%1 in %2 px").arg(index.data().toString()).arg(view->columnWidth(column))));
        }
    }
    const QStringList shots = LayoutCheck::saveScreenshots(window, QStringLiteral("mainlog_default_size"));
    QVERIFY(!shots.isEmpty());
}

QTEST_MAIN(TestMainLog)
#include "tst_mainlog.moc"
