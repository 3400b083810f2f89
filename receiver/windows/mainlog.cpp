/*
 * Shows the receiver's journals in one window: the live journal with object, group and category
 * filters, the archive loaded from the current database or a chosen .arc file, and the program's
 * text log. The Controller supplies both log models and both workers; initialize, run on its
 * initialized signal, attaches the models to the two views and wires their reset and insert
 * signals. A filter change empties the live model and asks the Controller to reload it, locking
 * the filter panel until the model resets. Archive loads go to the archive worker by method name,
 * and either view can be printed or exported to PDF or XLS.
 */
#include "mainlog.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTextStream>

#include "buttondefaults.h"
#include "core/appdirpath.h"
#include "core/controller.h"
#include "core/kelutils.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "journal/databaseworker.h"
#include "screenfit.h"
#include "tableexport.h"

namespace {

// addSysLogLine draws any system log line that contains this text in red.
const char ErrorMark[] = "ERROR";
// Size of both the live filter bits and the archive category bits; the LogFilter values are used
// as indexes into arrays of this size.
const int MaxCategoryBits = 20;

// Category bits of the archive filter entries; entry 0 filters by object.
const QList<QList<int>> &archiveEntryBits()
{
    // Indexed by the archive filter combo's current index. Through QList::value, an index past the
    // last entry gives an empty list, so no category is set.
    static const QList<QList<int>> entries = {
        {},
        {LogFilterAlarm, LogFilterPanic, LogFilterFire},
        {LogFilterAlarm},
        {LogFilterFire},
        {LogFilterPanic},
        {LogFilterGuardMode},
        {LogFilterFault},
        {LogFilterPower},
        {LogFilterLink},
        {LogFilterRegistration},
    };
    return entries;
}

// Records whose "Данные" column shows a key code.
bool showsKey(int code)
{
    // Compared with BaseLogModel::messageAt of the clicked row; only these records get the
    // copy-key entry on the data column.
    return code == 182 || code == 185 || code == 403 || code == 410;
}

// Where the notes' texts leave no room to spare, message and data texts
// wider than this many average characters end in "…" rather than push the
// note column out of the window.
const int MessageChars = 44;
const int DataChars = 30;

// Columns as wide as the loaded rows' texts need, the message and data
// columns within their caps; the note column takes what is left. A view on
// the screen also keeps its columns within its width, so no horizontal
// scroll bar appears. Room the notes' texts leave over lets the message
// column, then the data column, grow past its cap to its texts' width;
// without room even for the capped columns, they give up room in
// proportion, down to what the note column's title needs.
void fitColumns(QTableView *view)
{
    // A view with no model yet, before initialize has run, has no columns to size.
    if (!view->model())
        return;
    // Every column starts at its contents' width. The card and time widths below only grow from
    // there, while message and data are held to their caps.
    view->resizeColumnsToContents();
    QHeaderView *header = view->horizontalHeader();
    // Without rows the narrow columns still leave room for an object code
    // and a time in the cells' font.
    QFont cellFont = view->font();
    cellFont.setBold(true);
    // Row 0's font, when the model gives one, is the font the cells are drawn in. With no rows the
    // index is invalid, the variant holds no font, and the bold view font stands.
    const QVariant rowFont = view->model()->index(0, BaseLogModel::ColumnTime).data(Qt::FontRole);
    if (rowFont.canConvert<QFont>())
        cellFont = rowFont.value<QFont>();
    const QFontMetrics metrics(cellFont);
    // Measures a sample date and time made of zeros, plus 16 pixels of margin.
    const int timeWidth = metrics.horizontalAdvance(QStringLiteral("0000.00.00 00:00:00")) + 16;
    view->setColumnWidth(BaseLogModel::ColumnCard, qMax(65, header->sectionSize(BaseLogModel::ColumnCard)));
    view->setColumnWidth(BaseLogModel::ColumnTime, qMax(qMax(120, timeWidth), header->sectionSize(BaseLogModel::ColumnTime)));
    const int messageText = header->sectionSize(BaseLogModel::ColumnMessage);
    const int dataText = header->sectionSize(BaseLogModel::ColumnData);
    // The caps come from the average character width: with an 8-pixel average, message is held to
    // 352 pixels and data to 240.
    int message = qMin(messageText, MessageChars * metrics.averageCharWidth());
    int data = qMin(dataText, DataChars * metrics.averageCharWidth());

    // Only a shown view has a real viewport width, so a hidden view keeps the capped widths until
    // showEvent fits it again.
    if (view->isVisible()) {
        // The fixed space is the note column's header hint plus the card, uoo and time columns as
        // they now stand.
        int fixed = header->sectionSizeHint(BaseLogModel::ColumnRemark);
        for (int column : {BaseLogModel::ColumnCard, BaseLogModel::ColumnUoo, BaseLogModel::ColumnTime})
            fixed += header->sectionSize(column);
        const int room = view->viewport()->width() - fixed;
        // The title's width is already counted in the room.
        const int notes = static_cast<const QAbstractItemView *>(view)->sizeHintForColumn(BaseLogModel::ColumnRemark);
        // Whatever width the notes need beyond their title comes out of the room first. Example:
        // room 700, notes 50 over the title, message 300 and data 200 leave a spare of 150.
        int spare = room - qMax(0, notes - header->sectionSizeHint(BaseLogModel::ColumnRemark)) - message - data;
        if (spare > 0) {
            // Going on: with messageText 420, the message grows by min(150, 120) = 120 to 420, and
            // the remaining 30 goes to data, at most up to its own text width.
            const int grown = qMin(spare, messageText - message);
            message += grown;
            spare -= grown;
            data += qMin(spare, dataText - data);
        } else if (message + data > room && room > 0) {
            // Shrinking example: room 400, message 300 and data 200 give the message 300*400/500 =
            // 240 and the data 160, unless a header hint asks for more. A room of zero or less
            // leaves the capped widths as they are.
            const int shrunk = message * room / (message + data);
            data = qMax(header->sectionSizeHint(BaseLogModel::ColumnData), room - shrunk);
            message = qMax(header->sectionSizeHint(BaseLogModel::ColumnMessage), room - data);
        }
    }
    view->setColumnWidth(BaseLogModel::ColumnMessage, message);
    view->setColumnWidth(BaseLogModel::ColumnData, data);
}

void prepareTable(QTableView *view)
{
    // The id column is hidden in both journals.
    view->setColumnHidden(BaseLogModel::ColumnId, true);
    // The last column takes whatever width fitColumns leaves.
    view->horizontalHeader()->setStretchLastSection(true);
    fitColumns(view);
    // One height for all rows keeps 200 000 rows cheap to lay out.
    QHeaderView *rows = view->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // The minimum is lowered first so that the 22-pixel default is not below it; an existing
    // minimum that is already smaller is kept.
    rows->setMinimumSectionSize(qMin(rows->minimumSectionSize(), 22));
    rows->setDefaultSectionSize(22);
}

} // namespace

MainLog::MainLog(Controller *controller, QWidget *parent)
    : QWidget(parent)
    , controller(controller)
    , bits(MaxCategoryBits)
{
    // Registers the journal resource file before setupUi builds the form.
    Q_INIT_RESOURCE(journal);
    setupUi(this);
    // Although it has a parent, the widget opens as a separate top-level window.
    setWindowFlags(windowFlags() | Qt::Window);
    ScreenFit::keep(this);
    logProgressBar->hide();
    // The system log file is read once here; later lines arrive through newSyslogMessage.
    fetchSysLog();

    connect(controller, &Controller::initialized, this, &MainLog::initialize);
    // Typing only records the filter numbers. The journal reloads when a show button, a clear
    // button or a category button is pressed.
    connect(leNumber, &QLineEdit::textChanged, this, &MainLog::objFilterChanged);
    connect(leGroup, &QLineEdit::textChanged, this, &MainLog::objFilterChanged);
    connect(clearObjFilterBtn, &QPushButton::clicked, this, [this]() {
        leNumber->clear();
        applyFilters();
    });
    connect(clearGroupFilterBtn, &QPushButton::clicked, this, [this]() {
        leGroup->clear();
        applyFilters();
    });
    connect(showGroupBtn, &QPushButton::clicked, this, &MainLog::applyFilters);
    connect(showObjectBtn, &QPushButton::clicked, this, &MainLog::applyFilters);
    // Each category button goes through filterClicked, which maps it to its bit with categoryBit.
    for (QPushButton *button : guardButtons() + serviceButtons())
        connect(button, &QPushButton::clicked, this, &MainLog::filterClicked);
    connect(allGuardButt, &QPushButton::clicked, this, &MainLog::allGuardFilterToggle);
    connect(allServButt, &QPushButton::clicked, this, &MainLog::allServFilterToggle);
    connect(allFilterButt, &QPushButton::clicked, this, &MainLog::allFiltersOff);
    // All six print and export buttons share printLog, which tells them apart by sender().
    for (QPushButton *button : {printCurrentLogBtn, saveCurrentLogToPDFBtn, saveCurrentLogToXLSBtn, printArcBtn,
                                saveArcToPDFBtn, saveArcToXLSBtn})
        connect(button, &QPushButton::clicked, this, &MainLog::printLog);
    connect(arcFilterCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainLog::acrFilterComboChange);
    connect(controller, &Controller::newSyslogMessage, this, &MainLog::appendPlainText);
    connect(mainLogView, &QWidget::customContextMenuRequested, this, &MainLog::logContextMenuRequested);
    connect(arcLogView, &QWidget::customContextMenuRequested, this, &MainLog::logContextMenuRequested);

    // Range 0 to 100, into which the archive worker's loading progress values are set.
    arcProgress = new QProgressDialog(QStringLiteral("Загрузка данных из архива..."), QStringLiteral("Закрыть"), 0,
                                      100, this);
    arcProgress->setWindowModality(Qt::WindowModal);
    // Window-modal and shown only for loads expected to take over a second; the reset right after
    // leaves it idle until the worker first sets a value.
    arcProgress->setMinimumDuration(1000);
    arcProgress->setWindowTitle(QStringLiteral("Архив"));
    arcProgress->reset();

    setWindowTitle(QStringLiteral("Журналы КЕЛ (версия %1 - %2)").arg(Kel::version(), Kel::buildInfo()));
    clearButtonDefaults(this);
}

MainLog::~MainLog() = default;

void MainLog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // fitColumns sizes columns against the viewport only once a view is visible, so both views are
    // refitted each time the window is shown.
    for (QTableView *view : {mainLogView, arcLogView})
        fitColumns(view);
}

QList<QPushButton *> MainLog::guardButtons() const
{
    return {alertFilterButt, panicFilterButt, fireFilterButt, modeFilterButt};
}

QList<QPushButton *> MainLog::serviceButtons() const
{
    return {faultFilterButt, powerFilterButt, operFilterButt, compFilterButt, connectFilterButt, regFilterButt};
}

// Maps a category button to its LogFilter bit. Any other button gives -1, which filterClicked
// treats as a bad sender.
int MainLog::categoryBit(QPushButton *button) const
{
    if (button == alertFilterButt)
        return LogFilterAlarm;
    if (button == panicFilterButt)
        return LogFilterPanic;
    if (button == fireFilterButt)
        return LogFilterFire;
    if (button == modeFilterButt)
        return LogFilterGuardMode;
    if (button == operFilterButt)
        return LogFilterOperator;
    if (button == compFilterButt)
        return LogFilterEquipment;
    if (button == faultFilterButt)
        return LogFilterFault;
    if (button == powerFilterButt)
        return LogFilterPower;
    if (button == connectFilterButt)
        return LogFilterLink;
    if (button == regFilterButt)
        return LogFilterRegistration;
    return -1;
}

// ------------------------------------------------------------ set-up

void MainLog::initialize()
{
    // initialize may run again on a later initialized signal; UniqueConnection keeps each
    // connection single. If either model is missing, the views stay untouched.
    liveModel = controller->mainLogModel;
    BaseLogModel *archiveModel = controller->archiveLogModel;
    if (!liveModel || !archiveModel)
        return;
    mainLogView->setModel(liveModel);
    arcLogView->setModel(archiveModel);
    prepareTable(mainLogView);
    prepareTable(arcLogView);

    connect(liveModel, &QAbstractItemModel::modelReset, this, &MainLog::mainLogReset, Qt::UniqueConnection);
    connect(liveModel, &QAbstractItemModel::rowsInserted, this, &MainLog::rowsInsertHandler, Qt::UniqueConnection);
    connect(liveModel, &QAbstractItemModel::rowsRemoved, this, &MainLog::rowsRemoveHandler, Qt::UniqueConnection);
    // Connected only after setModel, because setting a model gives the view a new selection model.
    connect(mainLogView->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &MainLog::rowChanged,
            Qt::UniqueConnection);
    connect(archiveModel, &QAbstractItemModel::modelReset, this, &MainLog::arcLogReset, Qt::UniqueConnection);
    connect(loadCurrentArc, &QPushButton::clicked, this, &MainLog::loadArcFromCurrent, Qt::UniqueConnection);
    connect(loadArcFromFile, &QPushButton::clicked, this, &MainLog::loadArcFromFileSlot, Qt::UniqueConnection);
    // Each worker is optional; without one, its progress display simply gets no values.
    if (controller->dbWorker) {
        connect(controller->dbWorker, &DataBaseWorker::mainLogLoadingProgress, logProgressBar,
                &QProgressBar::setValue, Qt::UniqueConnection);
    }
    if (controller->archiveWorker) {
        connect(controller->archiveWorker, &ArchiveWorker::arcLogLoadingProgress, arcProgress,
                &QProgressDialog::setValue, Qt::UniqueConnection);
        connect(controller->archiveWorker, &ArchiveWorker::arcLogLoadingFailed, this, &MainLog::archiveLoadFailed,
                Qt::UniqueConnection);
    }

    // Selecting the last row also sets following through rowChanged, so new records keep the view
    // at the bottom.
    if (liveModel->rowCount() > 0)
        followLastRow(mainLogView);
    // The archive view starts empty until the user loads an archive.
    archiveModel->setModeldata(QList<KelLogMessage>());
}

// ------------------------------------------------------------ live journal filters

void MainLog::objFilterChanged(QString text)
{
    // Empty or non-numeric text gives -1, meaning no filter, and disables the matching buttons;
    // "15" sets the filter to 15.
    bool isNumber = false;
    const int value = text.toInt(&isNumber, 10);
    // One slot serves both fields, told apart by sender(): the group field sets uooFilter, and the
    // object field sets cardFilter.
    const bool fromGroup = sender() == leGroup;
    if (fromGroup) {
        uooFilter = isNumber ? value : -1;
        clearGroupFilterBtn->setEnabled(isNumber);
        showGroupBtn->setEnabled(isNumber);
    } else {
        cardFilter = isNumber ? value : -1;
        clearObjFilterBtn->setEnabled(isNumber);
        showObjectBtn->setEnabled(isNumber);
    }
}

void MainLog::filterClicked(bool on)
{
    auto *pressed = qobject_cast<QPushButton *>(sender());
    // In a group operation, sender() is the all-button whose slot is running, not a category
    // button, so the button to update comes from currentFilterButton.
    const bool fromGroup = groupOperation || !pressed || pressed == allGuardButt || pressed == allServButt
                           || pressed == allFilterButt;
    QPushButton *button = fromGroup ? currentFilterButton : pressed;
    const int bit = button ? categoryBit(button) : -1;
    if (bit < 0) {
        qDebug() << "Неверный источник сигнала кнопки фильтра";
        return;
    }
    // A checked category shows in bold.
    QFont font = button->font();
    font.setWeight(on ? QFont::Bold : QFont::Normal);
    button->setFont(font);
    bits.setBit(bit, on);
    // Only a single button press reloads at once; a group operation reloads once, in its caller.
    if (!fromGroup)
        applyFilters();
}

void MainLog::setFilterButtonsChecked(const QList<QPushButton *> &buttons, bool state)
{
    // setChecked does not emit clicked, so filterClicked is called by hand for each button.
    // groupOperation tells it to take currentFilterButton and to skip the reload.
    groupOperation = true;
    for (QPushButton *button : buttons) {
        currentFilterButton = button;
        button->setChecked(state);
        filterClicked(state);
    }
    groupOperation = false;
}

void MainLog::allGuardFilterToggle()
{
    // If any guard button is checked, all four are turned off; if none is checked, all four are
    // turned on.
    bool anyOn = false;
    for (QPushButton *button : guardButtons())
        anyOn = anyOn || button->isChecked();
    setFilterButtonsChecked(guardButtons(), !anyOn);
    applyFilters();
}

void MainLog::allServFilterToggle()
{
    bool anyOn = false;
    for (QPushButton *button : serviceButtons())
        anyOn = anyOn || button->isChecked();
    setFilterButtonsChecked(serviceButtons(), !anyOn);
    applyFilters();
}

void MainLog::allFiltersOff()
{
    // The live view is emptied first. Clearing the two fields resets both number filters to -1
    // through objFilterChanged before the single reload.
    if (liveModel)
        liveModel->setModeldata(QList<KelLogMessage>());
    setFilterButtonsChecked(guardButtons() + serviceButtons(), false);
    leNumber->clear();
    leGroup->clear();
    applyFilters();
}

void MainLog::applyFilters()
{
    const bool anyCategory = bits.count(true) > 0;
    // Print and export need an object number or at least one category; a group number alone does
    // not enable them.
    printCurrentLogBtn->setEnabled(cardFilter != -1 || anyCategory);
    saveCurrentLogToPDFBtn->setEnabled(cardFilter != -1 || anyCategory);
    saveCurrentLogToXLSBtn->setEnabled(cardFilter != -1 || anyCategory);
    if (!liveModel)
        return;
    liveModel->setCardFilter(cardFilter);
    liveModel->setUooFilter(uooFilter);
    liveModel->setFilterBits(bits);
    // The model is emptied, then refilled by the Controller. While reloading is set,
    // rowsInsertHandler ignores incoming rows, and the filter panel stays locked until
    // mainLogReset runs on the model's reset.
    liveModel->setModeldata(QList<KelLogMessage>());

    logProgressBar->reset();
    logProgressBar->show();
    reloading = true;
    filterWidget->setEnabled(false);
    controller->loadMainLog();
}

// ------------------------------------------------------------ counters and following

void MainLog::updateCountLabel()
{
    countLabel->setText(QStringLiteral("%1 записей").arg(liveModel ? liveModel->rowCount() : 0));
}

void MainLog::followLastRow(QTableView *view)
{
    const int rows = view->model() ? view->model()->rowCount() : 0;
    if (rows > 0)
        view->selectRow(rows - 1);
    view->scrollToBottom();
}

void MainLog::mainLogReset()
{
    // Ends a reload started by applyFilters: updates the count, follows the last row, refits the
    // columns and unlocks the filters.
    reloading = false;
    updateCountLabel();
    followLastRow(mainLogView);
    fitColumns(mainLogView);
    logProgressBar->hide();
    filterWidget->setEnabled(true);
}

void MainLog::rowChanged(const QModelIndex &current, const QModelIndex &)
{
    // Following holds only while the current row is the last one; selecting an earlier row, say
    // row 10 of 50, stops new records from moving the view.
    following = liveModel && current.isValid() && current.row() == liveModel->rowCount() - 1;
}

void MainLog::rowsInsertHandler(const QModelIndex &, int, int last)
{
    if (reloading)
        return;
    // last == 0 means the first row has just entered an empty model, so it is followed even when
    // no row was current.
    if (last == 0 || following)
        followLastRow(mainLogView);
    updateCountLabel();
}

void MainLog::rowsRemoveHandler(const QModelIndex &, int, int)
{
    updateCountLabel();
}

void MainLog::arcLogReset()
{
    arcCountLabel->setText(QStringLiteral("%1 записей").arg(arcLogView->model() ? arcLogView->model()->rowCount() : 0));
    followLastRow(arcLogView);
    fitColumns(arcLogView);
}

// ------------------------------------------------------------ archives

void MainLog::acrFilterComboChange(int index)
{
    // The object number applies only to entry 0, the filter by object; the category entries ignore
    // it.
    arcObjectLabel->setEnabled(index == 0);
    arcObjectSpin->setEnabled(index == 0);
}

QBitArray MainLog::archiveCategories() const
{
    QBitArray categories(MaxCategoryBits);
    // An unknown combo index gives an empty bit list, so no category is set.
    for (int bit : archiveEntryBits().value(arcFilterCombo->currentIndex()))
        categories.setBit(bit);
    return categories;
}

void MainLog::loadArcFromCurrent()
{
    QObject *worker = controller->archiveWorker;
    // The archive view is cleared before any load and stays empty when there is no worker.
    if (controller->archiveLogModel)
        controller->archiveLogModel->setModeldata(QList<KelLogMessage>());
    if (!worker)
        return;
    // The worker builds its condition from numbers, never from text.
    if (arcFilterCombo->currentIndex() == 0) {
        QMetaObject::invokeMethod(worker, "loadArcFromCurrent", Qt::AutoConnection,
                                  Q_ARG(int, arcObjectSpin->value()));
        return;
    }
    const QBitArray categories = archiveCategories();
    // The request is made only when the category bits produce a non-empty condition.
    if (!BaseLogModel::filterWhereClause(categories).isEmpty())
        QMetaObject::invokeMethod(worker, "loadArcFromCurrentWhere", Qt::AutoConnection,
                                  Q_ARG(QBitArray, categories));
}

void MainLog::loadArcFromFileSlot()
{
    // The dialog opens in the arc_pcn_logs folder under the program directory; cancelling gives an
    // empty name, and nothing is loaded.
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Выберите файл архива"),
                                                      appDirPath + QStringLiteral("/arc_pcn_logs"),
                                                      QStringLiteral("Архивы КЕЛ (*.arc)"));
    if (file.isEmpty())
        return;
    QObject *worker = controller->archiveWorker;
    if (controller->archiveLogModel)
        controller->archiveLogModel->setModeldata(QList<KelLogMessage>());
    if (!worker)
        return;
    if (arcFilterCombo->currentIndex() == 0) {
        QMetaObject::invokeMethod(worker, "loadArcFromFile", Qt::AutoConnection,
                                  Q_ARG(int, arcObjectSpin->value()), Q_ARG(QString, file));
        return;
    }
    const QBitArray categories = archiveCategories();
    if (!BaseLogModel::filterWhereClause(categories).isEmpty())
        QMetaObject::invokeMethod(worker, "loadArcFromFileWhere", Qt::AutoConnection, Q_ARG(QString, file),
                                  Q_ARG(QBitArray, categories));
}

void MainLog::archiveLoadFailed(const QString &error)
{
    // The progress dialog is reset before the warning shows the worker's error text.
    arcProgress->reset();
    QMessageBox::warning(this, QStringLiteral("Внимание!"),
                         QStringLiteral("Не удалось загрузить архив:\n%1").arg(error));
}

// ------------------------------------------------------------ system log

void MainLog::addSysLogLine(const QString &line)
{
    auto *item = new QListWidgetItem(line);
    if (line.contains(QLatin1String(ErrorMark)))
        item->setForeground(Qt::red);
    sysLogText->addItem(item);
}

void MainLog::fetchSysLog()
{
    // If the file is missing or cannot be opened, the list stays empty, and the scroll still runs.
    QFile file(appDirPath + QStringLiteral("/kel_receiver.log"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        // The file is read as UTF-8 whatever the system locale is.
        in.setCodec("UTF-8");
        QString line;
        while (in.readLineInto(&line))
            addSysLogLine(line);
    }
    sysLogText->scrollToBottom();
}

void MainLog::appendPlainText(QString line)
{
    // Once the list holds more than SysLogLimit lines, the SysLogTrim oldest lines are removed
    // before the new one is added, which keeps the list bounded.
    if (sysLogText->count() > SysLogLimit) {
        for (int i = 0; i < SysLogTrim; ++i)
            delete sysLogText->takeItem(0);
    }
    // Trimming drops the line ending and the surrounding spaces of the incoming message.
    addSysLogLine(line.trimmed());
    sysLogText->scrollToBottom();
}

// ------------------------------------------------------------ context menu, print and export

void MainLog::logContextMenuRequested(const QPoint &pos)
{
    // Both table views share this slot; the view comes from sender() and must hold a BaseLogModel.
    auto *view = qobject_cast<QTableView *>(sender());
    auto *model = view ? qobject_cast<BaseLogModel *>(view->model()) : nullptr;
    if (!model)
        return;
    const QModelIndex index = view->indexAt(pos);
    if (!index.isValid())
        return;
    QString entry;
    // The menu appears only on the data cell of a record that shows a key, or on an object code
    // cell; any other cell gets no menu.
    if (index.column() == BaseLogModel::ColumnData && showsKey(model->messageAt(index.row())))
        entry = QStringLiteral("Скопировать ключ в буфер обмена");
    else if (index.column() == BaseLogModel::ColumnCard)
        entry = QStringLiteral("Скопировать код объекта в буфер обмена");
    else
        return;
    // The displayed text is copied, so a key goes to the clipboard as the model shows it.
    const QString text = index.data(Qt::DisplayRole).toString();
    QMenu menu(this);
    QAction *copy = menu.addAction(entry);
    if (menu.exec(view->viewport()->mapToGlobal(pos)) == copy)
        QApplication::clipboard()->setText(text);
}

void MainLog::printLog()
{
    QObject *button = sender();
    // The button decides the view: the three archive buttons use the archive view, and the rest
    // use the live journal.
    const bool archive = button == printArcBtn || button == saveArcToPDFBtn || button == saveArcToXLSBtn;
    QTableView *view = archive ? arcLogView : mainLogView;
    // An empty journal is never printed or exported.
    if (!view->model() || view->model()->rowCount() == 0)
        return;

    auto askFile = [this](const QString &filter, const QString &suffix) {
        QString name = QFileDialog::getSaveFileName(this, QStringLiteral("Укажите название целевого файла"),
                                                    QString(), filter);
        // A name typed without its suffix still gets a file of the chosen kind.
        if (!name.isEmpty() && QFileInfo(name).suffix().isEmpty())
            name += suffix;
        return name;
    };

    if (button == saveCurrentLogToPDFBtn || button == saveArcToPDFBtn) {
        const QString name = askFile(QStringLiteral("PDF Files (*.pdf)"), QStringLiteral(".pdf"));
        if (!name.isEmpty())
            printTableView(view, name);
    } else if (button == saveCurrentLogToXLSBtn || button == saveArcToXLSBtn) {
        const QString name = askFile(QStringLiteral("Excel Files (*.xls)"), QStringLiteral(".xls"));
        if (!name.isEmpty())
            exportTableViewToXls(view, name);
    } else if (button == printCurrentLogBtn || button == printArcBtn) {
        // Printing first asks for confirmation with the row count, for example "print 350
        // records?".
        const QMessageBox::StandardButton answer =
            QMessageBox::question(this, QStringLiteral("Печать журнала"),
                                  QStringLiteral("Вывести на печать %1 записей?").arg(view->model()->rowCount()),
                                  QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes)
            printTableView(view, QString());
    }
}
