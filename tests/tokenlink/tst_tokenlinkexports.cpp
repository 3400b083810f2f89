/*
 * Loads the built libTokenLink.so with dlopen and checks its dynamic interface.
 * exportsOnlyTheInterface looks up the eight C entry points and confirms that a mangled KeyReader
 * member is not visible. When nm is available, it also requires the defined dynamic symbols to be
 * exactly those eight. resultsWithoutAdapter calls the entry points with bad handles, null buffers
 * or out-of-range arguments and expects fixed result codes, without any adapter being opened.
 */
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <dlfcn.h>

// The shipped shared library: its exported names and the results it gives
// without touching any adapter.
class TestTokenLinkExports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void exportsOnlyTheInterface();
    void resultsWithoutAdapter();

private:
    QString m_path;
    void *m_library = nullptr;
};

void TestTokenLinkExports::initTestCase()
{
    m_path = QStringLiteral(KEL_BINARY_DIR "/libTokenLink.so");
    QVERIFY2(QFile::exists(m_path), qPrintable(m_path));
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
    // than at the first call.
    m_library = dlopen(QFile::encodeName(m_path).constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(m_library, dlerror());
}

void TestTokenLinkExports::cleanupTestCase()
{
    // The library keeps its state for the whole process; it is not unloaded.
    m_library = nullptr;
}

void TestTokenLinkExports::exportsOnlyTheInterface()
{
    // The list is kept in sorted order because it is compared with the sorted nm output.
    const QStringList expected = {"Close1WirePort", "Enum1WirePorts", "Open1WirePort", "Read1WireBlocking",
                                  "Read1WireNonBlocking", "Setup1WireSHAKeyBlocking", "StopAll1WireOperations",
                                  "TokenLinkSetReceiver"};
    for (const QString &name : expected)
        QVERIFY2(dlsym(m_library, name.toLatin1().constData()), qPrintable(name));
    // A mangled C++ member of KeyReader must not be reachable through dlsym.
    QVERIFY(!dlsym(m_library, "_ZN9KeyReader12readBlockingEiPh"));

    const QString nm = QStandardPaths::findExecutable(QStringLiteral("nm"));
    if (nm.isEmpty())
        QSKIP("nm is not installed");
    QProcess process;
    // nm -D --defined-only prints address, type and name for each defined dynamic symbol. Lines
    // with any other number of fields, such as the empty last line, are skipped.
    process.start(nm, {QStringLiteral("-D"), QStringLiteral("--defined-only"), m_path});
    QVERIFY(process.waitForFinished(10000));
    QStringList exported;
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 3)
            exported << QString::fromLatin1(fields[2]);
    }
    exported.sort();
    QCOMPARE(exported, expected);
}

void TestTokenLinkExports::resultsWithoutAdapter()
{
    using OpenFn = int (*)(unsigned int);
    using PortFn = int (*)(int);
    using ReadFn = int (*)(int, unsigned char *);
    using NonBlockingFn = int (*)(int, void *, unsigned int, unsigned char *);
    using StopFn = int (*)();
    const auto open = reinterpret_cast<OpenFn>(dlsym(m_library, "Open1WirePort"));
    const auto close = reinterpret_cast<PortFn>(dlsym(m_library, "Close1WirePort"));
    const auto read = reinterpret_cast<ReadFn>(dlsym(m_library, "Read1WireBlocking"));
    const auto readLater = reinterpret_cast<NonBlockingFn>(dlsym(m_library, "Read1WireNonBlocking"));
    const auto setup = reinterpret_cast<ReadFn>(dlsym(m_library, "Setup1WireSHAKeyBlocking"));
    const auto stop = reinterpret_cast<StopFn>(dlsym(m_library, "StopAll1WireOperations"));
    QVERIFY(open && close && read && readLater && setup && stop);

    unsigned char buffer[40] = {};
    int window = 0;
    // The pinned results are -1 from Open1WirePort(11), 4 for invalid handles, null buffers and
    // the tested Read1WireNonBlocking arguments, and 0 from StopAll1WireOperations.
    QCOMPARE(open(11), -1);
    QCOMPARE(close(-1), 4);
    QCOMPARE(read(-1, buffer), 4);
    QCOMPARE(read(0, nullptr), 4);
    QCOMPARE(readLater(0, &window, 0x7FFF, buffer), 4);
    QCOMPARE(readLater(0, nullptr, 0x8000, buffer), 4);
    QCOMPARE(setup(0, nullptr), 4);
    QCOMPARE(stop(), 0);
}

QTEST_APPLESS_MAIN(TestTokenLinkExports)
#include "tst_tokenlinkexports.moc"
