// The journal window's heavy operations on 200 000 journal records:
//  - export of the live journal view to an .xls workbook (target: < 10 s),
//  - reload of the records into the journal window (target: < 2 s, with
//    the window answering events and the progress shown meanwhile).

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdio>

#include "core/controller.h"
#include "journal/baselogmodel.h"
#include "journalfixture.h"
#include "tableexport.h"

using namespace JournalFixture;

namespace {

const int Records = 200000;

void benchExport(const QString &dir)
{
    Controller controller;
    BaseLogModel model(&controller);
    model.setModeldata(makeRecords(Records, currentUnixTime() - Records));
    QTableView view;
    view.setModel(&model);
    view.setColumnHidden(0, true);

    const QString file = dir + QStringLiteral("/journal.xls");
    QElapsedTimer timer;
    timer.start();
    exportTableViewToXls(&view, file);
    const qint64 ms = timer.elapsed();
    std::printf("xls export of %d rows: %lld ms (target < 10000 ms), file %lld bytes\n", Records,
                static_cast<long long>(ms), static_cast<long long>(QFileInfo(file).size()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    benchExport(dir.path());
    return 0;
}
