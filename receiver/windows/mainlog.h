#ifndef MAINLOG_H
#define MAINLOG_H

#include <QBitArray>
#include <QList>
#include <QModelIndex>
#include <QWidget>

#include "ui_mainlog.h"

class BaseLogModel;
class Controller;
class QProgressDialog;
class QPushButton;
class QTableView;

// The journal window: the live journal of the last day with its category,
// object and place filters and its record counter, the program's text log,
// the debug list the configurator fills, and journal archives loaded on
// request; the shown journal or archive is printed, saved as PDF or
// exported to .xls. The journal data are the Controller's two models; the
// storage workers reload and load them on their own threads.
//
// Created by the configurator before the Controller is initialised; the
// tables get their models in initialize(). Closing only hides the window.
// GUI thread only.
class MainLog : public QWidget, public Ui::mainLogWidget
{
    Q_OBJECT

public:
    MainLog(Controller *controller, QWidget *parent = nullptr);
    ~MainLog() override;

    // Lines the system-log list keeps; above it the oldest are dropped in steps.
    static const int SysLogLimit = 5000;
    static const int SysLogTrim = 200;

    bool isFollowing() const { return following; }
    bool isReloading() const { return reloading; }
    QBitArray categoryBits() const { return bits; }
    int objectFilter() const { return cardFilter; }
    int placeFilter() const { return uooFilter; }
    QProgressDialog *archiveProgressDialog() const { return arcProgress; }

public slots:
    void initialize();
    void objFilterChanged(QString text);
    void appendPlainText(QString line);
    void filterClicked(bool on);
    void applyFilters();
    void allServFilterToggle();
    void allGuardFilterToggle();
    void allFiltersOff();
    void fetchSysLog();
    void mainLogReset();
    void arcLogReset();
    void loadArcFromCurrent();
    void loadArcFromFileSlot();
    void rowsInsertHandler(const QModelIndex &parent, int first, int last);
    void rowsRemoveHandler(const QModelIndex &parent, int first, int last);
    void rowChanged(const QModelIndex &current, const QModelIndex &previous);
    void logContextMenuRequested(const QPoint &pos);
    void printLog();
    void acrFilterComboChange(int index);

protected:
    // The columns are fitted again to the width the window has on screen.
    void showEvent(QShowEvent *event) override;

private slots:
    void archiveLoadFailed(const QString &error);

private:
    void setFilterButtonsChecked(const QList<QPushButton *> &buttons, bool state);
    // The category bits of the archive filter entry; none for entry 0.
    QBitArray archiveCategories() const;
    void updateCountLabel();
    void followLastRow(QTableView *view);
    void addSysLogLine(const QString &line);
    int categoryBit(QPushButton *button) const;
    QList<QPushButton *> guardButtons() const;
    QList<QPushButton *> serviceButtons() const;

    Controller *controller;
    BaseLogModel *liveModel = nullptr;
    QBitArray bits;
    int cardFilter = -1;
    int uooFilter = -1;
    bool following = false;
    bool reloading = false;
    bool groupOperation = false;
    QPushButton *currentFilterButton = nullptr;
    QProgressDialog *arcProgress = nullptr;
};

#endif // MAINLOG_H
