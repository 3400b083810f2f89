#include <QtTest>

#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QXmlStreamReader>

namespace {

QString sourcePath(const QString &relative)
{
    return QStringLiteral(KEL_SOURCE_DIR "/") + relative;
}

} // namespace

// Every built-in image a window form or window source names, read from the
// sources so that an image named later is checked too: a missing one leaves a
// button blank without any warning.
class TestFormImages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyNamedImageLoads_data();
    void everyNamedImageLoads();
    void everyImageProvidedOnce();
};

void TestFormImages::initTestCase()
{
    // As the windows do: resources of a static library stay out unless registered.
    Q_INIT_RESOURCE(configurator);
    Q_INIT_RESOURCE(resourcewin);
    Q_INIT_RESOURCE(journal);
}

void TestFormImages::everyNamedImageLoads_data()
{
    QTest::addColumn<QString>("path");
    // '%' is kept in a match so that a path completed at run time shows up as a
    // failing row: such a pattern needs its real names listed here instead.
    const QRegularExpression resourcePath(QStringLiteral("(?:^|[\">\\s])(:/[\\w./%-]+)"));
    const QDir windows(sourcePath(QStringLiteral("receiver/windows")));
    const QStringList files = windows.entryList({QStringLiteral("*.ui"), QStringLiteral("*.cpp")}, QDir::Files,
                                                QDir::Name);
    QVERIFY(files.contains(QStringLiteral("userdialog.ui")));
    QSet<QString> seen;
    for (const QString &file : files) {
        QFile source(windows.filePath(file));
        QVERIFY2(source.open(QIODevice::ReadOnly), qPrintable(source.fileName()));
        QSet<QString> inFile;
        QRegularExpressionMatchIterator it = resourcePath.globalMatch(QString::fromUtf8(source.readAll()));
        while (it.hasNext()) {
            const QString path = it.next().captured(1);
            if (inFile.contains(path))
                continue;
            inFile.insert(path);
            seen.insert(path);
            QTest::newRow(qPrintable(file + QLatin1Char(' ') + path)) << path;
        }
    }
    // The reading itself works: a form icon, a pixmap named in code, a second prefix.
    QVERIFY(seen.contains(QStringLiteral(":/img/images/icons/journal/journal.png")));
    QVERIFY(seen.contains(QStringLiteral(":/img/settings")));
    QVERIFY(seen.contains(QStringLiteral(":/morvel/images/morvel/Bitmap_35.bmp")));
}

void TestFormImages::everyNamedImageLoads()
{
    QFETCH(QString, path);
    QVERIFY2(QFile::exists(path), "no such resource");
    QVERIFY2(!QPixmap(path).isNull(), "not a readable image");
    QVERIFY(!QIcon(path).pixmap(16, 16).isNull());
}

void TestFormImages::everyImageProvidedOnce()
{
    // One path given by two .qrc files would silently show whichever registers last.
    const QDir resources(sourcePath(QStringLiteral("receiver/resources")));
    QHash<QString, QString> providedBy;
    QStringList problems;
    for (const QString &file : resources.entryList({QStringLiteral("*.qrc")}, QDir::Files, QDir::Name)) {
        QFile qrc(resources.filePath(file));
        QVERIFY2(qrc.open(QIODevice::ReadOnly), qPrintable(qrc.fileName()));
        QXmlStreamReader xml(&qrc);
        QString prefix;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("qresource")) {
                prefix = xml.attributes().value(QLatin1String("prefix")).toString();
                if (!prefix.endsWith(QLatin1Char('/')))
                    prefix += QLatin1Char('/');
            } else if (xml.name() == QLatin1String("file")) {
                const QString alias = xml.attributes().value(QLatin1String("alias")).toString();
                const QString text = xml.readElementText();
                const QString path = QLatin1Char(':') + prefix + (alias.isEmpty() ? text : alias);
                if (providedBy.contains(path))
                    problems << QStringLiteral("%1: in %2 and %3").arg(path, providedBy.value(path), file);
                else
                    providedBy.insert(path, file);
                // Also catches a .qrc that nobody registers.
                if (!QFile::exists(path))
                    problems << QStringLiteral("%1: not registered (%2)").arg(path, file);
            }
        }
        QVERIFY2(!xml.hasError(), qPrintable(file + QLatin1String(": ") + xml.errorString()));
    }
    QVERIFY(!providedBy.isEmpty());
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestFormImages)
#include "tst_formimages.moc"
