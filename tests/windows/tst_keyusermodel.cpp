/*
 * Checks that KeyUserModel, filled by a plain SQL query over a fixture database, returns each
 * column of a keys row as stored, shows the 48-bit key as six spaced hex byte pairs, gives keyAt
 * the raw value and answers no role but display.
 */
#include <QtTest>

#include "keyusermodel.h"
#include "resourcefixture.h"

class TestKeyUserModel : public QObject
{
    Q_OBJECT

private slots:
    void rows();
};

void TestKeyUserModel::rows()
{
    ResourceFixture db;
    const int id = db.addKey(5, ResourceFixture::placeMap({2}), 0x123456789ABCull, 3, 0);
    QVERIFY(id > 0);
    QVERIFY(db.addKey(5, QByteArray(), 0, 4, 0) > 0);
    KeyUserModel model;
    model.setQuery(QStringLiteral("SELECT uid, key, uoo, id FROM keys WHERE card = 5"), db.database());
    QCOMPARE(model.rowCount(), 2);
    // The test expects the rows in the order they were added: row 0 is the first key, with uid 3
    // and the id the fixture returned.
    QCOMPARE(model.data(model.index(0, 0)).toInt(), 3);
    QCOMPARE(model.data(model.index(0, 1)).toString(), QStringLiteral("12 34 56 78 9A BC"));
    QCOMPARE(model.data(model.index(0, 2)).toByteArray(), ResourceFixture::placeMap({2}));
    QCOMPARE(model.data(model.index(0, 3)).toInt(), id);
    QCOMPARE(model.data(model.index(1, 1)).toString(), QStringLiteral("00 00 00 00 00 00"));
    QCOMPARE(model.keyAt(0), qint64(0x123456789ABCll));
    QCOMPARE(model.keyAt(1), qint64(0));
    // No tooltips, alignment or edit values.
    QVERIFY(!model.data(model.index(0, 1), Qt::ToolTipRole).isValid());
    QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
    QVERIFY(!model.data(model.index(0, 1), Qt::TextAlignmentRole).isValid());
}

QTEST_MAIN(TestKeyUserModel)
#include "tst_keyusermodel.moc"
