/*
 * Tests the resource window's subscriber key table, group and staff key tables, SMS recipients,
 * the repair of keys tied to places without a device, and the import of card files. Each test runs
 * against a freshly reset sandbox and a new rig that fill() has populated. It then drives the
 * window's buttons or slots. The modal dialogs that open are answered by helpers: ModalSteps and
 * DialogScript take their answers in the order listed, while FileDialogAnswer and BoxRecorder poll
 * every 10 ms. Afterwards each test checks the database, the guard controller and the views. The
 * window starts with operator rights, as editKey and deleteKeys show, so tests that change data
 * call rig->administrator() first.
 */
#include <QtTest>

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "../core/controllertestsupport.h"
#include "core/keycode.h"
#include "guard/uoo.h"
#include "keyusermodel.h"
#include "logcapture.h"
#include "modalsteps.h"
#include "pcncardbuilder.h"
#include "resourcewintestrig.h"
#include "smsuserdialog.h"
#include "userdialog.h"

namespace {

// Serials for holders 1 and 5 of object 7 in fill(). Only the low six bytes are non-zero, which is
// what the six-group display in the key table can show; keyTables expects KeyA as "12 34 56 78 9A
// BC".
const quint64 KeyA = 0x0000123456789ABCull;
const quint64 KeyB = 0x0000B1B2B3B4B5B6ull;

// Answers the file dialogs of the import: the folder or the file given.
// The dialog reads its folder in the background and may change its
// selection meanwhile, so it is accepted only in the same tick in which it
// reports the wanted path as chosen.
class FileDialogAnswer : public QObject
{
public:
    // Stored as an absolute path so it can be compared exactly with selectedFiles(), whatever form
    // of path the caller passed.
    explicit FileDialogAnswer(const QString &path)
        : m_path(QFileInfo(path).absoluteFilePath())
    {
        // On each tick the lambda finds the active modal file dialog, steers its directory and
        // name field, and accepts only when the dialog itself reports the wanted path. The click
        // that opens the dialog blocks in the dialog's event loop, and this timer keeps firing
        // inside that loop.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // Recorded on every tick that sees a visible dialog, even one that is later rejected.
            // An empty title therefore means that no file dialog was shown, which
            // operatorCannotImport relies on.
            title = dialog->windowTitle();
            const QFileInfo info(m_path);
            // For a folder the dialog should stand in the folder itself; for a file it should
            // stand in the file's parent folder.
            const QString folder = info.isDir() ? m_path : info.absolutePath();
            // Directories are compared as QFileInfo, and setDirectory is called only when they
            // differ, so a dialog that is already in the right place is not steered again on each
            // tick.
            if (QFileInfo(dialog->directory().absolutePath()) != QFileInfo(folder))
                dialog->setDirectory(folder);
            // The name field, typed into as a user would: empty for a folder,
            // so that the dialog answers with the folder itself.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(info.isDir() ? QString() : info.fileName());
            // The wanted state needs exactly one selected entry whose absolute path equals m_path.
            // A multi-file or empty selection keeps the timer waiting.
            const QStringList chosen = dialog->selectedFiles();
            const bool wanted = chosen.size() == 1 && QFileInfo(chosen.first()).absoluteFilePath() == m_path;
            // A dialog that never reports the path fails the test instead of hanging it.
            if (!wanted && ++m_ticks < 500)
                return;
            // Stopping before answering means each instance answers a single dialog. A later
            // dialog in the same test is left alone.
            m_timer.stop();
            // A dialog that never reaches the path within 500 ticks, about five seconds at 10 ms,
            // is rejected. The import then sees a cancel, and the test fails on its own checks
            // instead of hanging.
            if (wanted)
                static_cast<QDialog *>(dialog)->accept();
            else
                dialog->reject();
        });
        // The timer starts in the constructor, so the object must be created before the click that
        // opens the dialog.
        m_timer.start(10);
    }
    // Window title of the last visible file dialog seen; it stays empty if none appeared.
    QString title;

private:
    QString m_path;
    QTimer m_timer;
    // Counts the ticks on which a visible dialog had not yet reported the wanted path.
    int m_ticks = 0;
};

// Message boxes as they came, with their informative and detailed texts.
struct BoxRecord
{
    QString title, text, informative, details;
};

// Records every visible modal message box and closes it with Ok, for as long as the object lives.
// It therefore answers a series of boxes in turn, and boxes keeps them in the order they appeared.
class BoxRecorder : public QObject
{
public:
    BoxRecorder()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // The texts are copied before the click, because the box closes once Ok is clicked.
            boxes.append({box->windowTitle(), box->text(), box->informativeText(), box->detailedText()});
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(10);
    }
    QList<BoxRecord> boxes;

private:
    QTimer m_timer;
};

} // namespace

// The key tables, staff keys, SMS recipients, the check of redirected keys
// and the card import of the resource window.
class TestResourceWinKeys : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase and cleanupTestCase once around the whole run, and init and
    // cleanup around each test slot.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void keyTables();
    void addKey();
    void editKey();
    void editOfAKeylessRowAsksForAKey();
    void deleteKeys();
    void staffKeys();
    void staffKeysNumberIsNoObjects_data();
    void staffKeysNumberIsNoObjects();
    void copyKeyToClipboard();
    void checkRedirectedKeys_data();
    void checkRedirectedKeys();
    void smsRecipients();
    void importFolder();
    void importFile();
    void operatorCannotImport();

private:
    // Fills the fixture database before the window is opened.
    void fill();
    // Selects one row of the subscriber key table; it returns false if the row is out of range or
    // the selection is not exactly one row.
    bool selectKeyRow(int row);
    // Reads the stored place map (the uoo column) of a subscriber key, for comparison with
    // ResourceFixture::placeMap.
    QByteArray keyMap(quint32 card, int uid);

    // quiet and sandbox live for the whole run. rig is replaced for each test. w is borrowed from
    // rig and becomes invalid once rig is reset.
    std::unique_ptr<LogCapture> quiet;
    std::unique_ptr<ControllerSandbox> sandbox;
    std::unique_ptr<ResourceWinRig> rig;
    ResourceWin *w = nullptr;
};

void TestResourceWinKeys::initTestCase()
{
    // The sandbox is created before the log capture, and cleanupTestCase destroys them in reverse
    // order.
    sandbox.reset(new ControllerSandbox);
    quiet.reset(new LogCapture);
}

void TestResourceWinKeys::cleanupTestCase()
{
    quiet.reset();
    sandbox.reset();
}

void TestResourceWinKeys::init()
{
    // The sandbox is reset before a new rig is built, so no test sees rows left by another test.
    // fill() runs before open() so that the window is opened on the filled data.
    sandbox->reset();
    rig.reset(new ResourceWinRig);
    QVERIFY(rig->bed.db.isValid());
    fill();
    rig->open();
    w = rig->window;
}

void TestResourceWinKeys::cleanup()
{
    // Destroying the rig also destroys the window, so w is cleared to keep it from dangling into
    // the next test.
    rig.reset();
    w = nullptr;
}

// Objects 7 and 8, device 700 of object 7 at place 4, three subscriber keys of object 7, and two
// keys on card 65536 with group ids 10 and 20. Tests count on this exact layout, for example the
// row order 1, 5, 2 and the single row in each staff table.
void TestResourceWinKeys::fill()
{
    ResourceFixture &db = rig->bed.db;
    QVERIFY(db.addObject(7, QStringLiteral("Магазин")));
    QVERIFY(db.addObject(8, QStringLiteral("Склад")));
    QVERIFY(db.addUoo(700, 7, 4, true));
    // Key holders 1, 5, 2 in row order; holder 2 has no key.
    QVERIFY(db.addKey(7, ResourceFixture::placeMap({4}), KeyA, 1, 0) > 0);
    QVERIFY(db.addKey(7, ResourceFixture::placeMap({4, 9}), KeyB, 5, 0) > 0);
    QVERIFY(db.addKey(7, ResourceFixture::placeMap({}), 0, 2, 0) > 0);
    // The card 65536 keys have an empty place map and non-zero group ids. The first appears in
    // groupKeyTableView and the second in stuffKeyTableView, as keyTables checks.
    QVERIFY(db.addKey(65536, QByteArray(), 0x0000C1C2C3C4C5C6ull, 1, 10) > 0);
    QVERIFY(db.addKey(65536, QByteArray(), 0x0000D1D2D3D4D5D6ull, 1, 20) > 0);
}

bool TestResourceWinKeys::selectKeyRow(int row)
{
    QTableView *view = w->keyTableView;
    // The check stops selectRow from being given a row that does not exist. Callers then fail on
    // QVERIFY instead of acting on a stale selection.
    if (row >= view->model()->rowCount())
        return false;
    view->selectRow(row);
    return view->selectionModel()->selectedRows().size() == 1;
}

QByteArray TestResourceWinKeys::keyMap(quint32 card, int uid)
{
    return rig->bed.db.value(QStringLiteral("SELECT uoo FROM keys WHERE card=? AND uid=?"), {card, uid}).toByteArray();
}

void TestResourceWinKeys::keyTables()
{
    // Object 7 has the three key holders from fill(). Columns 2 and 3 are part of the model but
    // hidden in the view.
    QVERIFY(rig->select(7));
    QAbstractItemModel *model = w->keyTableView->model();
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Абонент"));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Серийный номер ключа"));
    QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("12 34 56 78 9A BC"));
    QVERIFY(w->keyTableView->isColumnHidden(2));
    QVERIFY(w->keyTableView->isColumnHidden(3));

    // Another object, then none: the table follows.
    QVERIFY(rig->select(8));
    QCOMPARE(model->rowCount(), 0);

    // Tab 1 holds the group and staff key tables, which do not depend on the selected object.
    w->tabWidget->setCurrentIndex(1);
    QCOMPARE(w->groupKeyTableView->model()->rowCount(), 1);
    QCOMPARE(w->stuffKeyTableView->model()->rowCount(), 1);
    QCOMPARE(w->groupKeyTableView->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Номер"));
    QCOMPARE(w->stuffKeyTableView->model()->index(0, 1).data().toString(), QStringLiteral("D1 D2 D3 D4 D5 D6"));
    QVERIFY(w->stuffKeyTableView->isColumnHidden(3));
}

// With holders in row order 1, 5, 2, the proposed number is 2 + 1 = 3 rather than 5 + 1 = 6. The
// dialog's key is set directly, and place 4 (device 700) is checked.
void TestResourceWinKeys::addKey()
{
    QVERIFY(rig->select(7));
    const int keysBefore = rig->bed.guard->keyCount();
    int proposed = -1;
    ModalSteps steps({[&](QWidget *dialog) {
        auto *d = qobject_cast<UserDialog *>(dialog);
        proposed = d->userNumber->value();
        d->keyCode = 0x0000E1E2E3E4E5E6ull;
        d->uooList->item(4)->setCheckState(Qt::Checked);
        d->buttonBox->button(QDialogButtonBox::Ok)->click();
    }});
    w->addUserBtn->click();
    // The last row's number plus one, not the largest plus one.
    QCOMPARE(proposed, 3);
    QCOMPARE(keyMap(7, 3), ResourceFixture::placeMap({4}));
    QCOMPARE(rig->bed.guard->keyCount(), keysBefore + 1);
    // The new holder is appended as row 3 and is left selected.
    QCOMPARE(w->keyTableView->model()->rowCount(), 4);
    const QModelIndexList selected = w->keyTableView->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().row(), 3);

    // The guard layer admits the new key at its place.
    QByteArray touched(8, '\0');
    for (int i = 0; i < 6; ++i)
        touched[i] = char(0x0000E1E2E3E4E5E6ull >> (8 * i));
    int user = -1;
    // Looked up at device 700, the new key gives kind 2 and user number 3, so the guard controller
    // already holds the added key without a reload.
    QCOMPARE(rig->bed.guard->findKey(rig->bed.device(700), touched, user), 2);
    QCOMPARE(user, 3);
}

// Row 1 is holder 5, with KeyB and places 4 and 9. changeTo6 first checks those values, then
// renumbers the holder to 6 and clears place 9.
void TestResourceWinKeys::editKey()
{
    QVERIFY(rig->select(7));
    QVERIFY(selectKeyRow(1));
    auto changeTo6 = [](QWidget *dialog) {
        auto *d = qobject_cast<UserDialog *>(dialog);
        QCOMPARE(d->userNumber->value(), 5);
        QCOMPARE(d->keyCodeLable->text(), KeyCode::text(KeyB));
        QCOMPARE(d->uooList->item(9)->checkState(), Qt::Checked);
        d->userNumber->setValue(6);
        d->uooList->item(9)->setCheckState(Qt::Unchecked);
        d->buttonBox->button(QDialogButtonBox::Ok)->click();
    };
    // An operator may look but not change.
    {
        // As operator the edit dialog still runs through the step, but the row for holder 5 stays
        // in the database.
        ModalSteps steps({changeTo6});
        w->editUserBtn->click();
        QCOMPARE(rig->bed.db.count(QStringLiteral("SELECT COUNT(*) FROM keys WHERE card=7 AND uid=5")), 1);
    }
    rig->administrator();
    QVERIFY(selectKeyRow(1));
    {
        ModalSteps steps({changeTo6});
        w->editUserBtn->click();
    }
    // The stored map is compared byte by byte: 100 bytes with only index 4 set. This shows that
    // place 9 was cleared and place 4 kept.
    QByteArray map(100, '\0');
    map[4] = 'E';
    QCOMPARE(keyMap(7, 6), map);
    QCOMPARE(rig->bed.db.count(QStringLiteral("SELECT COUNT(*) FROM keys WHERE card=7 AND uid=5")), 0);
    const QModelIndexList selected = w->keyTableView->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    // After the renumbering, the selection follows the edited row, whose number column now reads
    // 6.
    QCOMPARE(selected.first().data().toInt(), 6);
}

// Holder 2 has key 0. The edit dialog must show zeros rather than the key read by an add that was
// cancelled earlier.
void TestResourceWinKeys::editOfAKeylessRowAsksForAKey()
{
    rig->administrator();
    QVERIFY(rig->select(7));
    // An add that read a key and was cancelled...
    {
        ModalSteps steps({[](QWidget *dialog) {
            auto *d = qobject_cast<UserDialog *>(dialog);
            d->keyCode = 0x0000F1F2F3F4F5F6ull;
            d->reject();
        }});
        w->addUserBtn->click();
    }
    // ...does not lend its key to holder 2, who has none.
    QVERIFY(selectKeyRow(2));
    // The first step confirms the keyless dialog with Ok, which brings up the missing-key warning
    // that ModalSteps records. The second step rejects the next dialog, so the stored key stays 0.
    ModalSteps steps({[](QWidget *dialog) {
                          auto *d = qobject_cast<UserDialog *>(dialog);
                          QCOMPARE(d->keyCodeLable->text(), QStringLiteral("00 00 00 00 00 00"));
                          d->buttonBox->button(QDialogButtonBox::Ok)->click();
                      },
                      [](QWidget *dialog) { qobject_cast<QDialog *>(dialog)->reject(); }});
    w->editUserBtn->click();
    QCOMPARE(steps.boxes, QStringList{QStringLiteral("Внимание|Серийный код ключа не введен!")});
    QCOMPARE(rig->bed.db.value(QStringLiteral("SELECT key FROM keys WHERE card=7 AND uid=2")).toULongLong(), 0ull);
}

void TestResourceWinKeys::deleteKeys()
{
    QVERIFY(rig->select(7));
    QVERIFY(selectKeyRow(0));
    // Operators do not delete keys, not even by calling the slot.
    {
        // Invoking the slot directly bypasses any disabled button. One answer left unused means no
        // confirmation was ever shown. qWait gives a box the time to appear if one would.
        DialogScript script({"yes"});
        QMetaObject::invokeMethod(w, "deleteUser");
        QTest::qWait(30);
        QCOMPARE(script.left(), 1);
    }
    rig->administrator();
    {
        // Answering "no" to the confirmation for holder 1 leaves all three rows in place.
        DialogScript script({"no"});
        w->delUserBtn->click();
        QCOMPARE(script.boxes, QStringList{QStringLiteral("Внимание!|Удалить абонента 1?")});
        QCOMPARE(w->keyTableView->model()->rowCount(), 3);
    }
    const int keysBefore = rig->bed.guard->keyCount();
    {
        DialogScript script({"yes"});
        w->delUserBtn->click();
    }
    QCOMPARE(w->keyTableView->model()->rowCount(), 2);
    QCOMPARE(rig->bed.db.count(QStringLiteral("SELECT COUNT(*) FROM keys WHERE card=7 AND uid=1")), 0);
    // Deleting holder 1 also removes exactly one key from the guard controller's cache.
    QCOMPARE(rig->bed.guard->keyCount(), keysBefore - 1);
}

// The group key is added before administrator() is called, and the row count shows it is stored
// with group id 10. The dialog hides the place list for group keys.
void TestResourceWinKeys::staffKeys()
{
    w->tabWidget->setCurrentIndex(1);
    {
    ModalSteps steps({[](QWidget *dialog) {
        auto *d = qobject_cast<UserDialog *>(dialog);
        QCOMPARE(d->windowTitle(), QStringLiteral("Добавление ключа группы"));
        QVERIFY(d->uooList->isHidden());
        d->keyCode = 0x0000A0A0A0A0A0A0ull;
        d->userNumber->setValue(2);
        d->buttonBox->button(QDialogButtonBox::Ok)->click();
    }});
    w->addGroupBtn->click();
    QCOMPARE(rig->bed.db.count(QStringLiteral("SELECT COUNT(*) FROM keys WHERE card=65536 AND groupid=10 AND uid=2")), 1);
    QCOMPARE(w->groupKeyTableView->model()->rowCount(), 2);
    }

    rig->administrator();
    // Row 1 is the group key just added, number 2. Deleting it leaves the original group key and
    // the staff table unchanged.
    w->groupKeyTableView->selectRow(1);
    DialogScript script({"yes"});
    w->delGroupBtn->click();
    QCOMPARE(script.boxes, QStringList{QStringLiteral("Внимание!|Удалить ключ 2?")});
    QCOMPARE(w->groupKeyTableView->model()->rowCount(), 1);
    QCOMPARE(w->stuffKeyTableView->model()->rowCount(), 1);
}

void TestResourceWinKeys::staffKeysNumberIsNoObjects_data()
{
    // way selects the action taken. message is the only expected box text, and an empty message
    // skips that check. objects lists the cards shown afterwards, sorted. subscriberCards lists
    // the cards of all keys with group id 0, sorted.
    QTest::addColumn<QString>("way");
    // An object 65536 left from an older database, with its own device,
    // key holder and SMS recipient.
    QTest::addColumn<bool>("oldObject");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QList<quint32>>("objects");
    QTest::addColumn<QList<quint32>>("subscriberCards");

    const QString reserved =
        QStringLiteral("Внимание!|Код 65536 зарезервирован для ключей ГБР и технического персонала! "
                       "Выберите другой код объекта.");
    QTest::newRow("new object") << "add" << false << reserved << QList<quint32>{7, 8} << QList<quint32>{7, 7, 7};
    QTest::newRow("renumbered object") << "renumber 7" << false << reserved << QList<quint32>{7, 8}
                                       << QList<quint32>{7, 7, 7};
    QTest::newRow("card import") << "import" << false
                                 << "65536.kel: номер объекта 65536 зарезервирован для ключей ГБР и технического персонала"
                                 << QList<quint32>{7, 8} << QList<quint32>{7, 7, 7};
    QTest::newRow("old 65536 deleted") << "delete" << true << QString() << QList<quint32>{7, 8}
                                       << QList<quint32>{7, 7, 7};
    // Renumbering the old object to 13 moves its key holder with it, so 13 appears both among the
    // objects and among the subscriber cards.
    QTest::newRow("old 65536 renumbered") << "renumber 65536" << true << QString() << QList<quint32>{7, 8, 13}
                                          << QList<quint32>{7, 7, 7, 13};
    QTest::newRow("database cleared") << "clear" << true << QString() << QList<quint32>() << QList<quint32>();
}

// Checks that no way of creating, renumbering, importing, deleting or clearing an object numbered
// 65536 touches the staff keys on card 65536. Their database rows and the guard controller's
// answers must be identical before and after.
void TestResourceWinKeys::staffKeysNumberIsNoObjects()
{
    QFETCH(QString, way);
    QFETCH(bool, oldObject);
    QFETCH(QString, message);
    QFETCH(QList<quint32>, objects);
    QFETCH(QList<quint32>, subscriberCards);

    const quint64 OwnKey = 0x0000E1E2E3E4E5E6ull;
    // The rig from init() is dropped and rebuilt so that the old object can be added before the
    // window opens. The old rig goes first, then the sandbox is reset.
    rig.reset();
    sandbox->reset();
    rig.reset(new ResourceWinRig);
    fill();
    ResourceFixture &db = rig->bed.db;
    if (oldObject) {
        QVERIFY(db.addObject(65536, QStringLiteral("Старый")));
        QVERIFY(db.addUoo(6500, 65536, 2, false));
        QVERIFY(db.addKey(65536, ResourceFixture::placeMap({2}), OwnKey, 1, 0) > 0);
        QVERIFY(db.addSms(65536, QStringLiteral("Петров"), QStringLiteral("89001234567"), 1));
    }
    rig->open();
    w = rig->window;
    rig->administrator();
    GuardController *guard = rig->bed.guard;

    const QString staffRows = QStringLiteral("SELECT id, card, uid, key, groupid FROM keys WHERE groupid IN (10, 20) "
                                             "ORDER BY id");
    const auto staffKeys = [&db, &staffRows] {
        QStringList rows;
        QSqlQuery q(db.database());
        q.exec(staffRows);
        while (q.next())
            rows << QStringLiteral("%1 %2 %3 %4 %5").arg(q.value(0).toInt()).arg(q.value(1).toUInt())
                        .arg(q.value(2).toInt()).arg(q.value(3).toULongLong()).arg(q.value(4).toInt());
        return rows;
    };
    // What the guard layer holds and answers for each staff key.
    const auto cachedStaffKeys = [&db, &staffRows, guard] {
        // A probe device whose code and card fill() ties to no key, so any match comes from the
        // staff keys themselves.
        UOO probe(guard);
        probe.deviceCode = 999;
        probe.card = 8;
        QStringList cached;
        QSqlQuery q(db.database());
        q.exec(staffRows);
        while (q.next()) {
            const KeyRec record = guard->keyRecord(q.value(0).toInt());
            QByteArray touched(8, '\0');
            for (int i = 0; i < 6; ++i)
                touched[i] = char(record.serial >> (8 * i));
            int user = -1;
            const int kind = guard->findKey(&probe, touched, user);
            cached << QStringLiteral("%1 %2 %3 %4 %5 -> %6 %7").arg(record.id).arg(record.card).arg(record.uid)
                          .arg(record.serial).arg(record.groupid).arg(kind).arg(user);
        }
        return cached;
    };
    const QStringList staffBefore = staffKeys();
    const QStringList cachedBefore = cachedStaffKeys();
    QCOMPARE(staffBefore.size(), 2);
    QCOMPARE(cachedBefore.size(), 2);
    // Baseline: the group id 10 key, which is first by id, answers kind 3 and user 1, and the
    // group id 20 key answers kind 4 and user 1.
    QVERIFY2(cachedBefore.first().endsWith(QStringLiteral("-> 3 1")), qPrintable(cachedBefore.first()));
    QVERIFY2(cachedBefore.last().endsWith(QStringLiteral("-> 4 1")), qPrintable(cachedBefore.last()));
    // The old object shares card 65536 with the staff keys, yet its table lists only its own
    // holder with OwnKey.
    if (oldObject) {
        // Its key table lists its own key holder only.
        QVERIFY(rig->select(65536));
        QCOMPARE(w->keyTableView->model()->rowCount(), 1);
        QCOMPARE(w->keyTableView->model()->index(0, 1).data().toString(), QStringLiteral("E1 E2 E3 E4 E5 E6"));
    }

    QTemporaryDir folder;
    QStringList boxes;
    if (way == QLatin1String("add")) {
        // The code prompt is answered with 65536, the refusal with Ok, and the repeated prompt
        // with Cancel. No answers left over shows that all three dialogs came.
        DialogScript script({"65536", "ok", "cancel"});
        w->uooObjectAction()->trigger();
        QCOMPARE(script.left(), 0);
        boxes = script.boxes;
    } else if (way == QLatin1String("renumber 7") || way == QLatin1String("renumber 65536")) {
        const bool old = way.endsWith(QLatin1String("65536"));
        QVERIFY(rig->select(old ? 65536 : 7));
        // Moving the old object to 13 needs only the new code. Moving object 7 to 65536 is refused
        // in the same way as adding a new object.
        DialogScript script(old ? QStringList{"13"} : QStringList{"65536", "ok", "cancel"});
        QTest::mouseClick(w->changeObjCodeBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
        boxes = script.boxes;
    } else if (way == QLatin1String("import")) {
        const QString path = folder.filePath(QStringLiteral("65536.kel"));
        // A card numbered 65536 with device 65000. The import reports 0 of 1 loaded, and device
        // 65000 must not exist in the guard controller.
        QVERIFY(PcnCardBuilder().number(65536).device(0, 65000).key(0, KeyA, {0}).write(path));
        FileDialogAnswer answer(path);
        BoxRecorder recorder;
        w->importFromFileBtn->click();
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes.first().text, QStringLiteral("Ошибка импорта карточек ПЦН КЕЛ. Смотрите системный "
                                                             "журнал. Загружено 0 карточек из 1"));
        boxes << recorder.boxes.first().informative;
        QVERIFY(!guard->uoo(65000));
    } else if (way == QLatin1String("delete")) {
        DialogScript script({"yes"});
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        QCOMPARE(script.boxes, QStringList{"Внимание!|Вы уверены, что хотите удалить объект 65536"});
    } else if (way == QLatin1String("clear")) {
        // "yes" confirms the clearing and "ok" closes the closing message. That message is the
        // last box.
        DialogScript script({"yes", "ok"});
        QTest::mouseClick(w->clearDBBtn, Qt::LeftButton);
        QCOMPARE(script.boxes.last(),
                 QStringLiteral("Внимание!|База данных приемника КЕЛ очищена. Удалены все объекты и УОО."));
    }
    // Only the refusing ways expect a box text; for the others, boxes stays empty and is not
    // compared.
    if (!message.isEmpty())
        QCOMPARE(boxes, QStringList{message});

    QCOMPARE(staffKeys(), staffBefore);
    QCOMPARE(cachedStaffKeys(), cachedBefore);
    QList<quint32> shown = rig->shownCards();
    std::sort(shown.begin(), shown.end());
    QCOMPARE(shown, objects);
    QList<quint32> cards;
    QSqlQuery q(db.database());
    QVERIFY(q.exec(QStringLiteral("SELECT card FROM keys WHERE groupid=0 ORDER BY card")));
    while (q.next())
        cards << q.value(0).toUInt();
    QCOMPARE(cards, subscriberCards);
    // The old object's own rows went with it or moved with it.
    QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM uoo WHERE card=65536")), 0);
    QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM sms WHERE card=65536")), 0);
    // The cache holds one key per subscriber row plus the two staff keys. For example, renumbering
    // 65536 gives 4 + 2 = 6, and clearing gives 0 + 2 = 2.
    QCOMPARE(guard->keyCount(), subscriberCards.size() + 2);
    // Both staff tables still list their single key after every way.
    w->tabWidget->setCurrentIndex(1);
    QCOMPARE(w->groupKeyTableView->model()->rowCount(), 1);
    QCOMPARE(w->stuffKeyTableView->model()->rowCount(), 1);
}

void TestResourceWinKeys::copyKeyToClipboard()
{
    QVERIFY(rig->select(7));
    QApplication::clipboard()->clear();
    QString entry;
    QTimer poll;
    // The context menu blocks in its own event loop. This poll finds the visible QMenu among the
    // top-level widgets, records its first entry and activates it with Return.
    connect(&poll, &QTimer::timeout, this, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *menu = qobject_cast<QMenu *>(widget);
            if (!menu || !menu->isVisible())
                continue;
            entry = menu->actions().value(0)->text();
            menu->setActiveAction(menu->actions().value(0));
            QTest::keyClick(menu, Qt::Key_Return);
            poll.stop();
        }
    });
    poll.start(10);
    // Column 1 is the key column. The clipboard receives the serial as the bare hex digits,
    // without the spaces of the table display.
    const QRect cell = w->keyTableView->visualRect(w->keyTableView->model()->index(0, 1));
    w->keyTableContextMenuRequested(cell.center());
    QCOMPARE(entry, QStringLiteral("Скопировать ключ в буфер обмена"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("123456789ABC"));

    // Outside the key column nothing opens.
    QApplication::clipboard()->clear();
    const QRect number = w->keyTableView->visualRect(w->keyTableView->model()->index(0, 0));
    w->keyTableContextMenuRequested(number.center());
    QVERIFY(QApplication::clipboard()->text().isEmpty());
}

void TestResourceWinKeys::checkRedirectedKeys_data()
{
    // allKeys is the answer to the second question. "yestoall" also repairs holders numbered below
    // 6, while "no" repairs only holders numbered from 6 upward.
    QTest::addColumn<QString>("allKeys");
    QTest::addColumn<bool>("lowNumberRepaired");
    QTest::newRow("yes to all") << "yestoall" << true;
    QTest::newRow("numbers from 6") << "no" << false;
}

// Only holders of object 9 with a single place that has no device get place 0 added. That is
// holder 7 in both rows, and holder 3 only with "yestoall". Holder 8 with two places, holder 9 on
// device place 1, and object 10 with no devices stay unchanged.
void TestResourceWinKeys::checkRedirectedKeys()
{
    QFETCH(QString, allKeys);
    QFETCH(bool, lowNumberRepaired);
    ResourceFixture &db = rig->bed.db;
    // Object 9 has devices at places 0 and 1; object 10 has none.
    QVERIFY(db.addObject(9, QStringLiteral("Гараж")));
    QVERIFY(db.addObject(10, QStringLiteral("Дача")));
    QVERIFY(db.addUoo(900, 9, 0, true));
    QVERIFY(db.addUoo(901, 9, 1, true));
    QVERIFY(db.addKey(9, ResourceFixture::placeMap({37}), 1, 7, 0) > 0);       // repaired
    QVERIFY(db.addKey(9, ResourceFixture::placeMap({40}), 2, 3, 0) > 0);       // only with yes to all
    QVERIFY(db.addKey(9, ResourceFixture::placeMap({40, 41}), 3, 8, 0) > 0);   // two places
    QVERIFY(db.addKey(9, ResourceFixture::placeMap({1}), 4, 9, 0) > 0);        // a device is there
    QVERIFY(db.addKey(10, ResourceFixture::placeMap({50}), 5, 10, 0) > 0);     // no devices
    rig->administrator();

    // The answers are "yes" to start, allKeys to the question about all keys, "yes" to apply, and
    // "ok" to the final message. Box 2 is the report, which names object 9 and counts 2 keys or 1.
    DialogScript script({"yes", allKeys, "yes", "ok"});
    w->checkRedirectedKeysBtn->click();
    QCOMPARE(script.boxes.size(), 4);
    QVERIFY(script.boxes[2].contains(QStringLiteral("найдены ключи, привязанные к несуществующим УОО:\n\n9\n\n")));
    QVERIFY(script.boxes[2].contains(QStringLiteral("Всего %1 ключей в 1 объектах").arg(lowNumberRepaired ? 2 : 1)));
    QCOMPARE(script.boxes[3], QStringLiteral("Внимание!|Исправление привязки ключей завершено успешно"));
    QCOMPARE(keyMap(9, 7), ResourceFixture::placeMap({0, 37}));
    QCOMPARE(keyMap(9, 3), ResourceFixture::placeMap(lowNumberRepaired ? QList<int>{0, 40} : QList<int>{40}));
    QCOMPARE(keyMap(9, 8), ResourceFixture::placeMap({40, 41}));
    QCOMPARE(keyMap(9, 9), ResourceFixture::placeMap({1}));
    QCOMPARE(keyMap(10, 10), ResourceFixture::placeMap({50}));
    QVERIFY(!w->importProgress->isVisible());

    // Nothing left to repair.
    DialogScript again({"yes", allKeys, "ok"});
    w->checkRedirectedKeysBtn->click();
    QCOMPARE(again.boxes.last(),
             QStringLiteral("Внимание!|В базе Приемника КЕЛ не найдено ключей, привязанных к фиктивным УОО"));
}

void TestResourceWinKeys::smsRecipients()
{
    QVERIFY(rig->select(7));
    GuardController *guard = rig->bed.guard;
    // The fields and setValues are both filled, so the dialog's values and its check boxes agree
    // before Ok is clicked.
    auto fillIn = [](const QString &fio, const QString &number, quint32 flags) {
        return [=](QWidget *dialog) {
            auto *d = qobject_cast<SmsUserDialog *>(dialog);
            d->fioEdit->setText(fio);
            d->numberEdit->setText(number);
            d->setValues(fio, number, flags);
            d->buttonBox->button(QDialogButtonBox::Ok)->click();
        };
    };
    {
        // Flags 4 is shown as the fire kind. The guard controller answers this number for (7, 9)
        // but not for (7, 7).
        ModalSteps steps({fillIn(QStringLiteral("Иванов"), QStringLiteral("89001234567"), 4)});
        w->addSmsUserBtn->click();
    }
    QAbstractItemModel *model = w->smsTableView->model();
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("Пожар"));
    QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Сообщения"));
    QCOMPARE(guard->smsRecipients(7, 9), QStringList{QStringLiteral("89001234567")});
    QVERIFY(guard->smsRecipients(7, 7).isEmpty());

    // The same number again for this object is refused, for another one not.
    {
        // A number already stored for object 7 is refused with a warning box, and no row is added.
        ModalSteps steps({fillIn(QString(), QStringLiteral("89001234567"), 1)});
        w->addSmsUserBtn->click();
        QCOMPARE(steps.boxes,
                 QStringList{QStringLiteral("Внимание!|Получатель с таким номером телефона уже есть в БД")});
        QCOMPARE(model->rowCount(), 1);
    }

    // An edit changes only the kinds, and the guard layer follows.
    w->smsTableView->selectRow(0);
    {
        ModalSteps steps({[](QWidget *dialog) {
            auto *d = qobject_cast<SmsUserDialog *>(dialog);
            QVERIFY(!d->numberEdit->isEnabled());
            QCOMPARE(d->numberEdit->text(), QStringLiteral("89001234567"));
            d->fireCheck->setChecked(false);
            d->alarmCheck->setChecked(true);
            d->buttonBox->button(QDialogButtonBox::Ok)->click();
        }});
        w->editSmsUserBtn->click();
    }
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("Тревога"));
    QCOMPARE(guard->smsRecipients(7, 7), QStringList{QStringLiteral("89001234567")});
    QVERIFY(guard->smsRecipients(7, 9).isEmpty());

    w->smsTableView->selectRow(0);
    {
        DialogScript script({"yes"});
        w->delSmsUserBtn->click();
        QCOMPARE(script.boxes, QStringList{QStringLiteral("Внимание!|Удалить получателя SMS Иванов?")});
    }
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(guard->smsRecipients(7, 7).isEmpty());

    // The same number is accepted for object 8 without any box.
    QVERIFY(rig->select(8));
    {
        ModalSteps steps({fillIn(QString(), QStringLiteral("89001234567"), 1)});
        w->addSmsUserBtn->click();
        QVERIFY(steps.boxes.isEmpty());
    }
    QCOMPARE(guard->smsRecipients(8, 1), QStringList{QStringLiteral("89001234567")});
}

void TestResourceWinKeys::importFolder()
{
    QTemporaryDir folder;
    // writeFolder produces three cards numbered from 300, with device codes from 30000. Three more
    // files are added: a valid card 310, card 311 reusing device 700 of object 7, and a card cut
    // to 1687 bytes.
    QVERIFY(PcnCardBuilder::writeFolder(folder.path(), 3, 300, 30000, 2, 2));
    QVERIFY(PcnCardBuilder().number(310).device(0, 30100).write(folder.filePath(QStringLiteral("extra.kel"))));
    QVERIFY(PcnCardBuilder().number(311).device(0, 700).write(folder.filePath(QStringLiteral("zz_code.kel"))));
    QFile shortFile(folder.filePath(QStringLiteral("short.kel")));
    QVERIFY(shortFile.open(QIODevice::WriteOnly));
    shortFile.write(PcnCardBuilder().number(312).bytes().left(1687));
    shortFile.close();
    rig->administrator();
    QVERIFY(rig->select(7));

    FileDialogAnswer answer(folder.path());
    BoxRecorder boxes;
    w->importFromFolderBtn->click();
    QCOMPARE(answer.title, QStringLiteral("Выберите каталог с карточками ПЦН КЕЛ"));
    // Of the six files, four are loaded (300, 301, 302 and 310). The informative text names the
    // two rejected files and the details split into exactly two lines.
    QCOMPARE(boxes.boxes.size(), 1);
    const BoxRecord box = boxes.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Внимание!"));
    QCOMPARE(box.text, QStringLiteral("Ошибка импорта карточек ПЦН КЕЛ. Смотрите системный журнал. "
                                      "Загружено 4 карточек из 6"));
    QVERIFY2(box.informative.contains(QStringLiteral("zz_code.kel: код УОО 700 уже занят объектом 7")),
             qPrintable(box.informative));
    QVERIFY2(box.informative.contains(QStringLiteral("short.kel: неверный размер файла: 1687 байт")),
             qPrintable(box.informative));
    QCOMPARE(box.details.split('\n').size(), 2);

    // The list shows the new objects and nothing is selected.
    const QList<quint32> shown = rig->shownCards();
    for (quint32 card : {300u, 301u, 302u, 310u})
        QVERIFY2(shown.contains(card), qPrintable(QString::number(card)));
    QVERIFY(!shown.contains(311u));
    QCOMPARE(w->currentCard(), -1);
    QVERIFY(w->cardList->selectionModel()->selectedRows().isEmpty());
    QCOMPARE(w->keyTableView->model()->rowCount(), 0);
    QVERIFY(!w->importProgress->isVisible());
    QVERIFY(w->tabWidget->isEnabled());
    QVERIFY(rig->bed.device(30100));
}

void TestResourceWinKeys::importFile()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("one.kel"));
    // nameB and nameA are joined with a space into the object name "Аптека №1". The key is stored
    // for holder 3.
    QVERIFY(PcnCardBuilder()
                .number(400)
                .nameB(QStringLiteral("Аптека"))
                .nameA(QStringLiteral("№1"))
                .device(0, 40000, true)
                .key(3, KeyA, {0})
                .write(path));
    rig->administrator();
    FileDialogAnswer answer(path);
    BoxRecorder boxes;
    w->importFromFileBtn->click();
    QCOMPARE(answer.title, QStringLiteral("Выберите файл(ы) карточки ПЦН КЕЛ"));
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Выбранные карточки были успешно импортированы."));
    QVERIFY(rig->shownCards().contains(400u));
    QVERIFY(rig->select(400));
    QCOMPARE(w->objNameEdit->text(), QStringLiteral("Аптека №1"));
    QCOMPARE(w->keyTableView->model()->rowCount(), 1);
    QCOMPARE(w->keyTableView->model()->index(0, 0).data().toInt(), 3);
}

void TestResourceWinKeys::operatorCannotImport()
{
    // As operator, neither slot opens a file dialog, so the title stays empty. The object count
    // stays at the 2 objects from fill(). qWait gives a dialog time to appear if one would.
    QTemporaryDir folder;
    QVERIFY(PcnCardBuilder::writeFolder(folder.path(), 2, 500, 50000, 1, 1));
    FileDialogAnswer answer(folder.path());
    QMetaObject::invokeMethod(w, "importCardFromFolder");
    QMetaObject::invokeMethod(w, "checkRedirectedKeys");
    QTest::qWait(50);
    QVERIFY(answer.title.isEmpty());
    QCOMPARE(rig->bed.db.count(QStringLiteral("SELECT COUNT(*) FROM objects")), 2);
}

// QTEST_MAIN creates the application object and runs the private slots. The moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestResourceWinKeys)
#include "tst_resourcewin_keys.moc"
